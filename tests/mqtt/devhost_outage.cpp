// devhost and a broker that is away longer than the queue holds: the rounds the queue dropped,
// and those a killed run left undelivered, come again on the history topic from the history
// database, and a subscriber with a persistent session ends with every stored round once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker.h"
#include "common/history.h"
#include "devhost/observers/RoundValues.h"
#include "mqtt/payloads.h"
#include "mqtt_support.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Received;


// A payload without its "time": a live state's time is taken at the round's end, the history's
// when the round was stored, and the two may fall in different seconds.
std::string without_time(const std::string& payload) {
    Json::Value v = mqtt_test::parse(payload);
    v.removeMember("time");
    return mqtt::json_text(v);
}

struct Tally {
    std::size_t stored = 0;
    std::size_t received = 0;    // state and history, live messages only
    std::size_t history = 0;     // of them on the history topic
    std::size_t missing = 0;     // stored, never received
    std::size_t duplicates = 0;  // received more often than stored
    std::string duplicated;      // their topics and payloads, for a failure's message
};

// Every round of the history against what the subscriber received, by topic and payload.
Tally tally(const std::string& historyPath, const std::vector<Received>& all) {
    std::map<std::string, long> count;  // stored minus received
    std::map<std::string, std::string> arrivals;  // the topics each arrived on, in order
    Tally t;
    for (const auto& row : qtools::read_history(historyPath, std::nullopt)) {
        Json::Value live;
        if (!devhost::round_values(row.record, live)) continue;
        const auto m = mqtt::state_message("t/u", row.dataId, live,
                                           std::chrono::system_clock::from_time_t(row.storedUnix));
        ++count[m.topic + " " + without_time(m.payload)];
        ++t.stored;
    }
    for (const auto& r : all) {
        // A retained state comes again with every subscription: the broker's memory, not a round.
        if (r.retain) continue;
        std::string topic = r.topic;
        const auto h = topic.rfind("/history");
        if (h != std::string::npos && h + 8 == topic.size()) {
            topic = topic.substr(0, h) + "/state";
            ++t.history;
        }
        ++t.received;
        const std::string key = topic + " " + without_time(r.payload);
        --count[key];
        arrivals[key] += " " + r.topic;
    }
    for (const auto& [key, n] : count) {
        if (n > 0) t.missing += static_cast<std::size_t>(n);
        if (n < 0) {
            t.duplicates += static_cast<std::size_t>(-n);
            t.duplicated += key.substr(0, 60) + "... on" + arrivals[key] + "\n";
        }
    }
    return t;
}

// The number in the end summary's "mqtt: N messages delivered, M dropped".
std::size_t dropped_line(const std::string& out) {
    const auto end = out.find(" dropped", out.find("mqtt: "));
    if (end == std::string::npos) return 0;
    const auto start = out.rfind(", ", end);
    return std::stoul(out.substr(start + 2, end - start - 2));
}

// The number in "mqtt: N missed rounds left in the history", 0 without that line.
std::size_t left_line(const std::string& out) {
    const std::string marker = " missed rounds left in the history";
    const auto end = out.find(marker);
    if (end == std::string::npos) return 0;
    const auto start = out.rfind("mqtt: ", end);
    return std::stoul(out.substr(start + 6, end - start - 6));
}

std::string tail(const std::string& out) { return out.size() > 2000 ? "..." + out.substr(out.size() - 2000) : out; }

std::size_t live_count(const std::vector<Received>& all) {
    std::size_t n = 0;
    for (const auto& r : all) n += r.retain ? 0 : 1;
    return n;
}

class DevhostOutage : public testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    // Every wait of a test ends by then, well inside CTest's 120 s, with what it waited for; a
    // test takes about 15 s here.
    static constexpr std::chrono::seconds kBudget{90};
    // A devhost left running when a test ends is stopped, and killed at the deadline.
    struct Ender {
        Clock::time_point deadline;
        void operator()(e2e::Background* devhost) const {
            devhost->signal(SIGTERM);
            devhost->wait(deadline);
            delete devhost;
        }
    };
    using Devhost = std::unique_ptr<e2e::Background, Ender>;

    static mqtt_test::Broker::Options persistent() {
        mqtt_test::Broker::Options o;
        o.persistent = true;
        // Nothing queued for the subscriber is dropped by the broker itself.
        // The debug lines name each message sent again to the subscriber.
        o.extra = "max_queued_messages 0\nlog_type debug\n";
        return o;
    }
    DevhostOutage() : broker_(persistent()) {}

    Devhost start(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--history", history(), "--interval-ms", "10", "--sim-drift", "--mqtt-queue-size",
                                      "20", "--mqtt-history-rate", "200", "--mqtt-host", "127.0.0.1", "--mqtt-port",
                                      std::to_string(devhostPort_ ? devhostPort_ : broker_.port()), "--mqtt-prefix",
                                      "t/u", "--mqtt-unit-id", "u1", "--mqtt-stop-drain", "60"};
        args.insert(args.end(), more.begin(), more.end());
        return Devhost(new e2e::Background(DEVHOST_PATH, args, "mqtt: publishing"), Ender{deadline_});
    }
    std::chrono::milliseconds time_left() const {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
    }
    // devhost's next line holding part; devhost killed and the test ended when none comes by the
    // deadline.
    std::string line(e2e::Background& devhost, const std::string& part) {
        std::string l = devhost.wait_for_line(part, deadline_);
        if (!l.empty()) return l;
        const bool late = Clock::now() >= deadline_;
        devhost.signal(SIGKILL);
        throw std::runtime_error("no line from devhost holding \"" + part + "\": " +
                                 (late ? "none within " + std::to_string(kBudget.count()) + " s of the test's start"
                                       : std::string("its output ended")) +
                                 "; the end of its output:\n" + tail(devhost.out()));
    }
    std::unique_ptr<mqtt_test::Subscriber> subscribe() {
        auto sub = std::make_unique<mqtt_test::Subscriber>(mqtt_test::Subscriber::Options{
            broker_.port(), {"t/u/+/state", "t/u/+/history"}, "", "", "", "outage-subscriber"});
        EXPECT_TRUE(sub->ready());
        return sub;
    }
    // Messages the broker sent the subscriber again, from its session after a restart.
    std::size_t redelivered() const { return count(broker_.log(), "Sending PUBLISH to outage-subscriber (d1"); }
    static std::size_t count(const std::string& log, const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    std::string history() const { return dir_.file("history.sqlite"); }
    std::size_t stored() const { return qtools::read_history(history(), std::nullopt).size(); }

    // Reads devhost's rounds until the subscriber holds at least n live messages, or gives up.
    bool received(e2e::Background& devhost, mqtt_test::Subscriber& sub, std::size_t n) {
        for (int i = 0; i < 20000; ++i) {
            if (live_count(sub.all()) >= n) return true;
            line(devhost, "round ");
        }
        return false;
    }
    // The broker away for a hundred rounds and more, five queues' worth at the least.
    void outage(e2e::Background& devhost) { outage(devhost, broker_, true); }
    void outage(e2e::Background& devhost, mqtt_test::Broker& broker, bool devhostsOwn) {
        broker.stop();
        if (devhostsOwn) line(devhost, "mqtt: not connected: ");
        const std::string from = line(devhost, "round ");
        const unsigned first = std::stoul(from.substr(6));
        line(devhost, "round " + std::to_string(first + 120) + ":");
    }

    // Messages a broker sent again (with the dup flag, or otherwise); QoS 1 is at least once on the
    // brokers' legs too.
    virtual std::size_t resent() const { return redelivered(); }

    // A clean stop, then every stored round against what arrived. The stop gives the history
    // topic time to catch up: nothing is left for the next run, nothing is missing, and the only
    // duplicates are those a broker sent again: devhost gives every round once.
    Tally stop_and_tally(e2e::Background& devhost, mqtt_test::Subscriber& sub, const char* name) {
        devhost.signal(SIGTERM);
        EXPECT_EQ(devhost.wait(deadline_), 0) << "devhost stopped (137: killed, not ended by the deadline):\n"
                                              << tail(devhost.out());
        const std::size_t all = stored();
        EXPECT_TRUE(sub.wait([&](const std::vector<Received>& r) { return live_count(r) >= all; }, time_left()))
            << live_count(sub.all()) << " of " << all << " stored rounds received by the deadline";
        EXPECT_EQ(left_line(devhost.out()), 0u) << devhost.out();
        const Tally t = tally(history(), sub.all());
        std::printf("%s: %zu rounds stored, %zu received (%zu on history), %zu duplicates (%zu sent again by a broker), "
                    "%zu missing\n", name, t.stored, t.received, t.history, t.duplicates, resent(), t.missing);
        EXPECT_EQ(t.missing, 0u);
        if (resentIsABound_) EXPECT_LE(t.duplicates, resent()) << t.duplicated;
        else EXPECT_EQ(t.duplicates, resent()) << t.duplicated;
        EXPECT_EQ(t.received, t.stored + t.duplicates);
        return t;
    }

    // resent() may count a message whose first sending was lost too: no duplicate then.
    bool resentIsABound_ = false;
    mqtt_test::Broker broker_;
    int devhostPort_ = 0;  // another broker than broker_, when set
    e2e::TempDir dir_;
    const Clock::time_point deadline_ = Clock::now() + kBudget;
};

TEST_F(DevhostOutage, RoundsTheQueueDroppedComeOnTheHistoryTopicEachOnce) {
    auto sub = subscribe();
    auto devhost = start();
    line(*devhost, "mqtt: connected");
    line(*devhost, "round 20:");
    outage(*devhost);
    broker_.start();
    line(*devhost, "mqtt: connected");
    ASSERT_TRUE(received(*devhost, *sub, stored())) << tally(history(), sub->all()).missing << " missing";
    const Tally t = stop_and_tally(*devhost, *sub, "outage");
    EXPECT_GT(dropped_line(devhost->out()), 0u) << devhost->out();  // the queue did overflow
    EXPECT_GT(t.history, 0u);
}

TEST_F(DevhostOutage, ARunKilledWhileTheBrokerIsAwayLeavesItsRoundsToTheNext) {
    auto sub = subscribe();
    {
        auto devhost = start();
        line(*devhost, "mqtt: connected");
        line(*devhost, "round 20:");
        outage(*devhost);
        devhost->signal(SIGKILL);
        devhost->wait(deadline_);
    }
    broker_.start();
    auto devhost = start();
    line(*devhost, "mqtt: connected");
    ASSERT_TRUE(received(*devhost, *sub, stored())) << tally(history(), sub->all()).missing << " missing";
    EXPECT_GT(stop_and_tally(*devhost, *sub, "killed").history, 100u);
}

// A stop while the broker is away cannot drain: the summary says how many rounds are left, and
// the next run brings exactly those.
TEST_F(DevhostOutage, AStopWhileTheBrokerIsAwaySaysWhatIsLeftAndTheNextRunSendsIt) {
    auto sub = subscribe();
    std::size_t left = 0;
    {
        auto devhost = start();
        line(*devhost, "mqtt: connected");
        ASSERT_TRUE(received(*devhost, *sub, 20));
        outage(*devhost);
        devhost->signal(SIGTERM);
        EXPECT_EQ(devhost->wait(deadline_), 0) << tail(devhost->out());
        left = left_line(devhost->out());
        EXPECT_GT(left, 100u) << devhost->out();
    }
    broker_.start();
    // What reached the broker before it went is the subscriber's by now, from its session.
    ASSERT_TRUE(sub->wait([&](const std::vector<Received>& r) { return live_count(r) + left >= stored(); },
                          std::min<std::chrono::milliseconds>(60s, time_left())))
        << live_count(sub->all()) << " received, " << left << " left, " << stored() << " stored";
    EXPECT_EQ(tally(history(), sub->all()).missing, left);
    auto devhost = start();
    line(*devhost, "mqtt: connected");
    ASSERT_TRUE(received(*devhost, *sub, stored())) << tally(history(), sub->all()).missing << " missing";
    stop_and_tally(*devhost, *sub, "stopped");
}

// A unit's own broker bridged to a central one, where the subscriber is: the bridge cut by the
// central broker going away (the unit's broker keeps the rounds), then by the unit's broker going
// away for longer than devhost's queue (the history topic brings them). The central subscriber
// ends with every stored round once. QoS 1 on every leg (a bridge at QoS 2 sends more at a time
// than the central broker takes in flight, and is disconnected for it).
class DevhostBridgedOutage : public DevhostOutage {
protected:
    static mqtt_test::Broker::Options bridged(int central) {
        mqtt_test::Broker::Options o = persistent();
        o.extra += "connection central\naddress 127.0.0.1:" + std::to_string(central) +
                   "\ntopic t/u/# out 1\ncleansession false\nremote_clientid unit-bridge\nrestart_timeout 1\n"
                   "bridge_protocol_version mqttv311\n";
        return o;
    }
    DevhostBridgedOutage() : local_(bridged(broker_.port())) {
        devhostPort_ = local_.port();
        // The bridge's sending to a central broker going down counts, whether it arrived or not.
        resentIsABound_ = true;
    }
    // Rounds the brokers sent more often than devhost gave them to its broker: at least once on
    // each leg. The bridge subscribes on the unit's broker again at every reconnection, which
    // hands it each retained state once more (forwarded as a live message), and a restarted broker
    // sends its stored messages again; the central broker sends its own again to the subscriber.
    std::size_t resent() const override {
        std::size_t fromDevhost = 0, toBridge = 0;
        std::istringstream log(local_.log());
        for (std::string line; std::getline(log, line);) {
            if (line.find("/state'") == std::string::npos && line.find("/history'") == std::string::npos) continue;
            fromDevhost += line.find("Received PUBLISH from quelvar-") != std::string::npos &&
                           line.find(" (d0, ") != std::string::npos;
            toBridge += line.find("Sending PUBLISH to local.unit-bridge") != std::string::npos;
        }
        return (toBridge > fromDevhost ? toBridge - fromDevhost : 0) + redelivered();
    }
    mqtt_test::Broker local_;
};

TEST_F(DevhostBridgedOutage, NothingIsLostAtTheCentralBrokerWhenTheBridgeIsCut) {
    auto sub = subscribe();
    auto devhost = start();
    line(*devhost, "mqtt: connected");
    ASSERT_TRUE(received(*devhost, *sub, 20)) << "nothing through the bridge";
    outage(*devhost, broker_, false);  // the central broker: the bridge is cut, devhost's broker is there
    broker_.start();
    ASSERT_TRUE(received(*devhost, *sub, stored())) << tally(history(), sub->all()).missing << " missing";
    outage(*devhost, local_, true);  // devhost's own broker, and the bridge with it
    local_.start();
    line(*devhost, "mqtt: connected");
    ASSERT_TRUE(received(*devhost, *sub, stored())) << tally(history(), sub->all()).missing << " missing";
    const Tally t = stop_and_tally(*devhost, *sub, "bridged");
    EXPECT_GT(dropped_line(devhost->out()), 0u) << devhost->out();  // devhost's queue did overflow
    EXPECT_GT(t.history, 0u);
}

}  // namespace
