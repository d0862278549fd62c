// The publisher against a real mosquitto broker: what a subscriber sees, the will, a broker that
// restarts, writes by topic. Over TLS: test_publisher_tls.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include "mqtt_support.h"
#include "broker.h"
#include "mqtt/publisher.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Received;

using mqtt_test::parse;

using mqtt_test::kTime;

// The discovery site of a publisher on prefix t/unit with this unit id.
mqtt::DiscoverySite site(const std::string& unitId) {
    // Only the prefix and unit id are set here, the rest keeps its defaults. For "u1" both match
    // what settings() gives the publisher, so configs built from this site land on the topics the
    // publisher itself uses.
    mqtt::DiscoverySite s;
    s.prefix = "t/unit";
    s.unitId = unitId;
    return s;
}

using mqtt_test::has;

// Each test gets a fresh fixture and so a broker of its own: retained messages and connection
// counts start from nothing. Publishers and subscribers are locals of the test body and are gone
// before broker_ is destroyed.
class PublisherTest : public testing::Test {
protected:
    // Tests that need a small queue, another protocol or writes change the returned copy, after
    // mqtt::finish has run on it. The port is read from broker_ at the call.
    mqtt::Settings settings(const std::string& prefix = "t/unit") {
        mqtt::Settings s;
        s.enabled = true;
        s.host = "127.0.0.1";
        s.port = broker_.port();
        s.prefix = prefix;
        s.unitId = "u1";
        mqtt::finish(s, "test");
        return s;
    }
    // The default filter covers what is published under t/, but not the discovery configs, which
    // live under homeassistant/. The check is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<mqtt_test::Subscriber> subscribe(std::vector<std::string> topics = {"t/#"}) {
        auto sub = std::make_unique<mqtt_test::Subscriber>(mqtt_test::Subscriber::Options{broker_.port(), topics, "", "", ""});
        EXPECT_TRUE(sub->ready());
        return sub;
    }
    // Tests call this before they stop or freeze the broker, so that a first connection exists to
    // be lost. It gives up after 10 seconds and returns false.
    static bool connected(mqtt::Publisher& p) {
        return p.wait_for([](const mqtt::PublisherStatus& s) { return s.connected; }, 10s);
    }

    mqtt_test::Broker broker_;
};

TEST_F(PublisherTest, ALateSubscriberSeesTheRetainedStateAndOnline) {
    mqtt::Publisher publisher(settings());
    Json::Value live;
    // The division is done in float and then widened, which gives about 25.2999992 and not 25.3.
    // The payload must still read as exactly 25.3, so the publisher has to undo the float noise.
    live["温度"] = static_cast<double>(253.0f / 10.0f);
    publisher.state(3, live, kTime);
    // Draining first makes sure the broker holds both messages before anybody subscribes. What the
    // late subscriber gets can then only be retained copies.
    ASSERT_TRUE(publisher.drain(10s)) << publisher.status().lastError;

    auto late = subscribe();
    ASSERT_TRUE(late->wait([](auto& all) { return all.size() >= 2; }));
    auto state = late->on("t/unit/3/state");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_TRUE(state[0].retain);
    EXPECT_EQ(parse(state[0].payload)["temperature"].asDouble(), 25.3);
    auto status = late->on("t/unit/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_TRUE(status[0].retain);
    EXPECT_EQ(publisher.status().dropped, 0u);
}

TEST_F(PublisherTest, BothProtocolVersionsPublish) {
    for (auto protocol : {mqtt::Protocol::V311, mqtt::Protocol::V5}) {
        // A prefix for each version keeps the two runs on separate topics, so the retained status
        // of the first is not overwritten by the second.
        mqtt::Settings s = settings(protocol == mqtt::Protocol::V5 ? "t/v5" : "t/v311");
        s.protocol = protocol;
        mqtt::Publisher publisher(s);
        publisher.report(1, "TEMPSIG01", 21.5f, kTime);
        EXPECT_TRUE(publisher.drain(10s)) << publisher.status().lastError;
        EXPECT_EQ(publisher.status().delivered, 2u);  // online and the report
    }
}

TEST_F(PublisherTest, CleanStopSaysOffline) {
    // Subscribed before the publisher exists, to see "online" and then "offline" as they happen. A
    // later subscriber would get only the last retained status.
    auto sub = subscribe();
    {
        mqtt::Publisher publisher(settings());
        ASSERT_TRUE(connected(publisher));
        // True means "offline" was delivered within the default time; the test below has the
        // opposite case.
        EXPECT_TRUE(publisher.stop());
    }
    EXPECT_TRUE(sub->wait([](auto& all) { return has(all, "t/unit/status", "offline"); }));
    EXPECT_EQ(sub->on("t/unit/status").front().payload, "online");
}

// A broker that answers nothing while devhost stops (the window of unacknowledged messages full):
// "offline" cannot be sent in time, so the connection ends without DISCONNECT and the will says
// it. A clean DISCONNECT here would leave "online" retained for good.
TEST_F(PublisherTest, AStopThatCannotDeliverOfflineLeavesItToTheWill) {
    mqtt::Publisher publisher(settings());
    publisher.availability(3, true);
    ASSERT_TRUE(connected(publisher));
    // With "online" and the availability acknowledged, nothing is in flight, so the 20 counted
    // below are reports only.
    ASSERT_TRUE(publisher.drain(10s));
    broker_.pause();
    // Thirty reports are more than the window of 20 takes: 20 go in flight and 10 stay queued,
    // which leaves no place for "offline".
    for (int i = 0; i < 30; ++i) publisher.report(3, "S", static_cast<float>(i), kTime);
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return s.inflight == 20; }, 10s)) << publisher.status().inflight;
    EXPECT_FALSE(publisher.stop(200ms));
    // The broker has to run again before it can notice the ended connection and publish the will,
    // or serve the subscriber below.
    broker_.resume();

    auto late = subscribe({"t/unit/status"});
    // The newest message decides, so an "online" that comes first does not fail the wait.
    ASSERT_TRUE(late->wait([](auto& all) { return !all.empty() && all.back().payload == "offline"; }))
        << (late->all().empty() ? "nothing" : late->all().back().payload);
    EXPECT_TRUE(late->all().back().retain);
}

// The publisher runs in a process of its own, because SIGKILL must end it without any of its code
// running, and the test has to survive that.
TEST_F(PublisherTest, TheWillSaysOfflineWhenThePublisherIsKilled) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard output becomes the pipe, which is how it tells the test that it is
        // ready.
        dup2(out[1], 1);
        close(out[0]);
        execl(QUELVAR_MQTT_CHILD, QUELVAR_MQTT_CHILD, std::to_string(broker_.port()).c_str(), "t/child",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running the exit handlers or
        // destructors copied from the test process, so the child does not touch the parent's
        // fixture.
        _exit(127);
    }
    // The parent must give up its own write end: otherwise the read below would wait forever if
    // the child died early, instead of returning 0 at end of file.
    close(out[1]);
    char ready[6] = {};
    ASSERT_EQ(read(out[0], ready, 6), 6) << "the child publisher did not get ready";
    close(out[0]);
    auto sub = subscribe({"t/child/status"});
    // Seeing "online" first proves the child had connected, so there is a will for the broker to
    // publish.
    ASSERT_TRUE(sub->wait([](auto& all) { return has(all, "t/child/status", "online"); }));

    // SIGKILL cannot be caught, so no DISCONNECT is sent and the broker sees only a lost
    // connection. waitpid then collects the dead child.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(sub->wait([](auto& all) { return has(all, "t/child/status", "offline"); })) << broker_.log();
}

// Retained alarms on distinct topics: after a restart a new subscriber reads what arrived.
TEST_F(PublisherTest, NothingIsLostWhileTheBrokerRestartsWithinTheQueueSize) {
    mqtt::Publisher publisher(settings());
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));  // "online" is out: the queue holds only what follows
    broker_.stop();
    // The publisher must have noticed the loss first. Alarms given while it still believed itself
    // connected could go in flight, and the queued count below would fall short of 50.
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return !s.connected; }, 10s));
    for (int i = 0; i < 50; ++i)
        publisher.alarm(3, {"A" + std::to_string(i), "温度", 1, true, std::to_string(i), "d"}, kTime);
    EXPECT_EQ(publisher.status().queued, 50u);
    broker_.start();
    // The count covers the whole life of the publisher: 1 is the connection made at the start, 2
    // the one to the restarted broker.
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return s.connects == 2; }, 20s)) << publisher.status().lastError;
    ASSERT_TRUE(publisher.drain(10s));

    auto sub = subscribe({"t/unit/3/alarm/+"});
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 50; })) << sub->all().size();
    EXPECT_EQ(publisher.status().dropped, 0u);
}

// A frozen broker takes messages and acknowledges none; killed, it takes them to its grave. The
// library sends them again to the broker that follows.
TEST_F(PublisherTest, MessagesInFlightWhenTheBrokerDiesAreSentAgain) {
    mqtt::Publisher publisher(settings());
    ASSERT_TRUE(connected(publisher));
    // Nothing may be in flight before the freeze, or the count of 5 below would include "online".
    ASSERT_TRUE(publisher.drain(10s));
    // The process stops running but its sockets stay open: the kernel still accepts what is sent,
    // so the publisher sees no disconnect.
    kill(broker_.pid(), SIGSTOP);
    for (int i = 0; i < 5; ++i) publisher.alarm(3, {"A" + std::to_string(i), "温度", 1, true, "31", "d"}, kTime);
    // Waiting for all five makes sure they have left the queue. Otherwise the test could pass on
    // messages that were merely queued, as in the test above.
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return s.inflight == 5; }, 10s));
    // SIGKILL ends a stopped process without waking it, so it never gets to acknowledge the five.
    kill(broker_.pid(), SIGKILL);
    broker_.stop();
    broker_.start();
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return s.connects == 2; }, 20s)) << publisher.status().lastError;
    ASSERT_TRUE(publisher.drain(10s));

    auto sub = subscribe({"t/unit/3/alarm/+"});
    EXPECT_TRUE(sub->wait([](auto& all) { return all.size() == 5; })) << sub->all().size();
    EXPECT_EQ(publisher.status().dropped, 0u);
}

TEST_F(PublisherTest, AFullQueueDropsTheOldestStatesFirstAndCountsThem) {
    mqtt::Settings s = settings();
    // Small enough that twelve messages overflow it, and that the survivors can be listed by name
    // below.
    s.queueSize = 5;
    mqtt::Publisher publisher(s);
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));  // "online" is out: the queue holds only what follows
    broker_.stop();
    ASSERT_TRUE(publisher.wait_for([](auto& st) { return !st.connected; }, 10s));
    Json::Value live(Json::objectValue);
    publisher.alarm(3, {"A1", "温度", 1, true, "31", "d"}, kTime);
    // A1 and states 1 to 4 fill the queue. States 5 to 10 each push out the oldest state, 1 to 6,
    // leaving A1 and 7 to 10. A2 then pushes out state 7, which makes seven dropped. A1 stays
    // although it is the oldest message, since states go first.
    for (unsigned id = 1; id <= 10; ++id) publisher.state(id, live, kTime);
    publisher.alarm(3, {"A2", "温度", 1, true, "31", "d"}, kTime);
    // Five kept: the two alarms and the three newest states.
    EXPECT_EQ(publisher.status().dropped, 7u);
    broker_.start();
    ASSERT_TRUE(publisher.wait_for([](auto& st) { return st.connects == 2; }, 20s));
    ASSERT_TRUE(publisher.drain(10s));

    auto sub = subscribe({"t/unit/+/state", "t/unit/3/alarm/+"});
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 5; })) << sub->all().size();
    // A set, as the order in which the broker hands over retained messages does not matter here.
    std::set<std::string> topics;
    for (const auto& r : sub->all()) topics.insert(r.topic);
    EXPECT_EQ(topics, (std::set<std::string>{"t/unit/3/alarm/A1", "t/unit/3/alarm/A2", "t/unit/8/state",
                                             "t/unit/9/state", "t/unit/10/state"}));
}

// A frozen broker acknowledges nothing: the caller hands a window of messages to the library
// and never more, whatever it publishes; the rest wait in the bounded queue by its loss rules.
TEST_F(PublisherTest, AFrozenBrokerHoldsNoCallerAndTheLibraryGetsAWindowAtMost) {
    mqtt::Settings s = settings();
    s.queueSize = 50;
    mqtt::Publisher publisher(s);
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));
    kill(broker_.pid(), SIGSTOP);
    Json::Value live(Json::objectValue);
    live["text"] = std::string(1000, 'x');  // the socket's buffers fill as well
    // The ids cycle through 1 to 8, so topics repeat many times, yet states on the same topic are
    // not merged in the queue: each one pushed out counts as dropped, 1930 in all.
    for (unsigned i = 0; i < 2000; ++i) publisher.state(1 + i % 8, live, kTime);
    // The status is copied while the broker is still frozen. After SIGCONT acknowledgements would
    // come in and the three numbers would change.
    const mqtt::PublisherStatus st = publisher.status();
    kill(broker_.pid(), SIGCONT);
    EXPECT_EQ(st.inflight, 20u);
    EXPECT_EQ(st.queued, 50u);
    EXPECT_EQ(st.dropped, 2000u - 20u - 50u);
    // The 70 messages that were kept, in flight and queued, go out once the broker answers again.
    EXPECT_TRUE(publisher.drain(10s));
}

// Messages given from several threads, while a backlog from a frozen broker drains, reach the
// subscriber each in the order its thread gave them, none lost.
TEST_F(PublisherTest, EachCallersMessagesArriveInTheirOrderWhileABacklogDrains) {
    mqtt::Publisher publisher(settings());
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));
    // This must be in place before the first report, because every message is checked and not just
    // the last one of a topic.
    auto sub = subscribe({"t/unit/+/report/+"});
    constexpr int kThreads = 4, kEach = 150;
    kill(broker_.pid(), SIGSTOP);
    // Of these 150, 20 fill the window and 130 wait in the queue. Data id 9 gives the backlog a
    // topic apart from those of the threads.
    for (int i = 0; i < kEach; ++i) publisher.report(9, "backlog", static_cast<float>(i), kTime);
    // Resumed just before the threads start, so that they publish while the backlog is still going
    // out. A message that overtook it or its own thread's earlier ones would show below.
    kill(broker_.pid(), SIGCONT);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&publisher, t] {
            // Each thread has a data id and so a topic of its own, and its values count up from 0.
            // Order is promised within a thread, not between threads.
            for (int i = 0; i < kEach; ++i) publisher.report(1 + t, "n", static_cast<float>(i), kTime);
        });
    // Joined before the drain, which could otherwise find the queue empty while a thread still had
    // messages to give.
    for (auto& c : callers) c.join();
    ASSERT_TRUE(publisher.drain(10s));
    // Four threads and the backlog with 150 each: 750 messages.
    const std::size_t expected = (kThreads + 1) * kEach;
    ASSERT_TRUE(sub->wait([&](auto& all) { return all.size() == expected; })) << sub->all().size();
    std::map<std::string, int> next;  // topic -> the value expected next
    for (const auto& r : sub->all()) {
        const int value = parse(r.payload)["value"].asInt();
        // A topic seen for the first time gets 0 from the map, which is the first value each
        // caller sends.
        EXPECT_EQ(value, next[r.topic]) << r.topic;
        // Counting on from the value received, not from the one expected, reports a single gap
        // once and not again for each message after it.
        next[r.topic] = value + 1;
    }
    EXPECT_EQ(publisher.status().dropped, 0u);
}

TEST_F(PublisherTest, AnAlarmIsPublishedWhenItsStateChanges) {
    // Subscribed first, because all these messages share one topic and only the last would be
    // retained.
    auto sub = subscribe({"t/unit/3/alarm/+"});
    mqtt::Publisher publisher(settings());
    publisher.alarm(3, {"TEMP001", "温度", 1, true, "30", "当前值30高于阈值:30"}, kTime);
    // Still raised, with only the value and the text changed, so nothing is sent for it. Two
    // messages arrive: the raising with its text for 30, then the clearing.
    publisher.alarm(3, {"TEMP001", "温度", 1, true, "31", "当前值31高于阈值:30"}, kTime);
    publisher.alarm(3, {"TEMP001", "温度", 1, false, "28", ""}, kTime);
    ASSERT_TRUE(publisher.drain(10s));
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 2; }));
    auto got = sub->all();
    EXPECT_EQ(parse(got[0].payload)["description"], "当前值30高于阈值:30");
    EXPECT_EQ(parse(got[1].payload)["state"], "cleared");
}

// The test broker keeps nothing across a restart.
TEST_F(PublisherTest, ARestartedBrokerGetsTheAlarmsAndDiscoveryAgain) {
    mqtt::Publisher publisher(settings());
    mqtt::DiscoveryDevice device;
    device.dataId = 3;
    publisher.discovery({device});
    publisher.alarm(3, {"TEMP001", "温度", 1, true, "31", "当前值31高于阈值:30"}, kTime);
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));
    // The test gives nothing again after this, so whatever the new broker holds comes from what
    // the publisher remembers.
    broker_.restart();
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return s.connects == 2; }, 20s)) << publisher.status().lastError;
    ASSERT_TRUE(publisher.drain(10s));

    auto sub = subscribe({"t/unit/3/alarm/+", "homeassistant/#"});
    // Seven configs for a device without rules, and one alarm.
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 8; })) << sub->all().size();
    auto alarm = sub->on("t/unit/3/alarm/TEMP001");
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_EQ(parse(alarm[0].payload)["state"], "raised");
}

TEST_F(PublisherTest, DevicesNoLongerInTheSiteLoseTheirDiscovery) {
    mqtt::Publisher publisher(settings());
    mqtt::DiscoveryDevice one, two;
    one.dataId = 1;
    two.dataId = 2;
    // The list is the whole site, not an addition: the later call with only data id 1 is what
    // takes data id 2 away. Each device has seven configs, hence the 14 below.
    publisher.discovery({one, two});
    ASSERT_TRUE(connected(publisher));
    ASSERT_TRUE(publisher.drain(10s));
    auto sub = subscribe({"homeassistant/#"});
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 14; })) << sub->all().size();

    publisher.discovery({one});
    ASSERT_TRUE(publisher.drain(10s));
    // A new subscriber is needed to count what is left. The first one still has its 14 messages
    // and would get the removals on top, while a config cleared with an empty retained payload is
    // not sent to newcomers.
    auto late = subscribe({"homeassistant/#"});
    ASSERT_TRUE(late->wait([](auto& all) { return all.size() == 7; })) << late->all().size();
    // The node is made of the unit id and the data id. The slashes around it keep a node such as
    // quelvar_u1_12 from matching.
    for (const auto& r : late->all()) EXPECT_NE(r.topic.find("/quelvar_u1_1/"), std::string::npos) << r.topic;
}

// An earlier run left data ids 3 and 4 with two rules each, and another unit its own device; this
// run has data id 3 with one rule.
TEST_F(PublisherTest, ConfigsAnEarlierRunLeftAreRemovedUnlessCurrentOrAnotherPrefixs) {
    // A device that has answered, so its rules count as known; the next test also needs one that
    // has not.
    auto dev = [](unsigned id, std::vector<mqtt::DiscoveryRule> rules) {
        mqtt::DiscoveryDevice d;
        d.dataId = id;
        d.answered = true;
        d.rules = std::move(rules);
        return d;
    };
    const mqtt::DiscoveryRule kept{"T1", "温度", 1}, dropped{"T2", "温度", 2};
    std::vector<mqtt::Message> earlier, current, other;
    for (const auto& d : {dev(3, {kept, dropped}), dev(4, {kept, dropped})})
        for (auto& m : mqtt::discovery_messages(site("u1"), d)) earlier.push_back(m);
    // Node quelvar_u1_b_4: starts like ours, but is another unit's.
    other = mqtt::discovery_messages(site("u1_b"), dev(4, {kept}));
    current = mqtt::discovery_messages(site("u1"), dev(3, {kept}));
    {
        // Used only to publish, so its own filter matches nothing the test sends.
        auto before = subscribe({"t/none"});
        for (const auto& m : earlier) before->publish(m.topic, m.payload, true);
        for (const auto& m : other) before->publish(m.topic, m.payload, true);
        auto check = subscribe({"homeassistant/#"});
        const std::size_t all = earlier.size() + other.size();
        // The leftovers must all be at the broker before the publisher starts, or it could look
        // for stale configs before they are there and the count would be short.
        ASSERT_TRUE(check->wait([&](auto& got) { return got.size() == all; })) << check->all().size();
    }

    mqtt::Publisher publisher(settings());
    // Names the data ids of the site. Data id 4 is missing, so everything the earlier run left for
    // it is stale.
    publisher.configured({3});
    publisher.discovery({dev(3, {kept})});
    // The subtraction works because the configs of data id 3 with one rule are a subset of those
    // it had with two.
    const std::size_t stale = earlier.size() - current.size();  // data id 4's configs and rule T2 of 3
    ASSERT_TRUE(publisher.wait_for([&](auto& st) { return st.staleRemoved == stale; }, 10s))
        << publisher.status().staleRemoved;
    ASSERT_TRUE(publisher.drain(10s));

    // Subscriptions are served in order: once the status is in, every retained config is.
    auto late = subscribe({"homeassistant/#", "t/unit/status"});
    ASSERT_TRUE(late->wait([](auto& got) { return !got.empty() && got.back().topic == "t/unit/status"; }));
    // Comparing topic and payload shows both that the stale configs are gone and that the other
    // unit's are unchanged.
    std::map<std::string, std::string> seen, want;
    for (const auto& r : late->all())
        if (r.topic != "t/unit/status") {
            EXPECT_TRUE(r.retain) << r.topic;
            seen[r.topic] = r.payload;
        }
    for (const auto& m : current) want[m.topic] = m.payload;
    for (const auto& m : other) want[m.topic] = m.payload;
    EXPECT_EQ(seen, want);
    // Checked again after the drain: nothing more was taken for stale in the meantime.
    EXPECT_EQ(publisher.status().staleRemoved, stale);
}

// A device of the site that has not answered yet keeps what an earlier run left for it: only
// the rule its own discovery no longer has goes once it is given.
TEST_F(PublisherTest, ConfigsOfAConfiguredDeviceNotDiscoveredYetStay) {
    auto dev = [](unsigned id, std::vector<mqtt::DiscoveryRule> rules) {
        mqtt::DiscoveryDevice d;
        d.dataId = id;
        d.answered = true;
        d.rules = std::move(rules);
        return d;
    };
    const mqtt::DiscoveryRule kept{"T1", "温度", 1}, dropped{"T2", "温度", 2};
    std::vector<mqtt::Message> earlier, want;
    for (const auto& d : {dev(3, {kept, dropped}), dev(4, {kept})})
        for (auto& m : mqtt::discovery_messages(site("u1"), d)) earlier.push_back(m);
    // Differs from what the earlier run left only by rule T2 of data id 3, which is the single
    // removal expected.
    for (const auto& d : {dev(3, {kept}), dev(4, {kept})})
        for (auto& m : mqtt::discovery_messages(site("u1"), d)) want.push_back(m);
    {
        auto before = subscribe({"t/none"});
        for (const auto& m : earlier) before->publish(m.topic, m.payload, true);
        auto check = subscribe({"homeassistant/#"});
        ASSERT_TRUE(check->wait([&](auto& got) { return got.size() == earlier.size(); })) << check->all().size();
    }

    // Data id 4 is given as devhost gives it before its first round: no rules known yet.
    mqtt::DiscoveryDevice waiting;
    waiting.dataId = 4;
    mqtt::Publisher publisher(settings());
    // Unlike in the test above, data id 4 is listed here, and that alone protects its rule T1
    // while its discovery knows no rules.
    publisher.configured({3, 4});
    publisher.discovery({dev(3, {kept}), waiting});
    ASSERT_TRUE(publisher.wait_for([&](auto& st) { return st.staleRemoved == 1; }, 10s))
        << publisher.status().staleRemoved;
    ASSERT_TRUE(publisher.drain(10s));

    auto late = subscribe({"homeassistant/#", "t/unit/status"});
    ASSERT_TRUE(late->wait([](auto& got) { return !got.empty() && got.back().topic == "t/unit/status"; }));
    std::map<std::string, std::string> seen, expected;
    for (const auto& r : late->all())
        if (r.topic != "t/unit/status") seen[r.topic] = r.payload;
    for (const auto& m : want) expected[m.topic] = m.payload;
    // Laid over the earlier configs, because the publisher also sends what it already knows of
    // data id 4. Where a topic is in both the newer payload wins; the config of T1 has no newer
    // one and stays.
    for (const auto& m : mqtt::discovery_messages(site("u1"), waiting)) expected[m.topic] = m.payload;
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(publisher.status().staleRemoved, 1u);
}

TEST_F(PublisherTest, WritesByTopicReachTheHandlerOnlyWhenWellFormedAndAllowed) {
    mqtt::Settings s = settings();
    s.writes = true;
    s.allowedRegisters = {8, 9};
    mqtt::Publisher publisher(s);
    std::mutex m;
    std::condition_variable cv;
    std::vector<mqtt::SetRequest> requests;
    // Requests may arrive on another thread than the test's, so the list is filled under the lock
    // and the test is woken through cv.
    publisher.on_set([&](const mqtt::SetRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        requests.push_back(r);
        cv.notify_all();
    });
    // Writes are not retained, so one published before the publisher has subscribed would be lost
    // and never answered.
    ASSERT_TRUE(publisher.wait_for([](auto& st) { return st.listening; }, 10s));
    auto sub = subscribe({"t/unit/3/set/result"});
    // Well formed, but 7 is not among the allowed registers: the publisher answers by itself,
    // without the handler.
    sub->publish("t/unit/3/set", R"({"register": 7, "value": 1, "correlation_id": "r1"})");
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 1; }));
    EXPECT_EQ(parse(sub->all()[0].payload),
              parse(R"({"result":"refused","correlation_id":"r1","register":7,"values":[1],
                        "error":"register 7 may not be written"})"));
    // Neither "value" nor "values" is given, so this is answered as malformed. It goes out before
    // the good write, which makes its result the second one received.
    sub->publish("t/unit/3/set", R"({"register": 9})");
    sub->publish("t/unit/3/set", R"({"register": 8, "values": [60, 340], "correlation_id": "w1"})");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !requests.empty(); }));
        // One request and not three: the refused and the malformed write never reached the
        // handler.
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], (mqtt::SetRequest{3, 210, 8, {60, 340}, "w1"}));
    }
    // The handler only records, so the test plays the part of the writer and reports the outcome
    // itself.
    publisher.set_result(3, {mqtt::SetOutcome::Confirmed, requests[0].correlation, requests[0], ""});
    ASSERT_TRUE(sub->wait([](auto& all) { return all.size() == 3; }));
    EXPECT_EQ(parse(sub->all()[1].payload)["result"], "malformed");
    EXPECT_EQ(parse(sub->all()[2].payload),
              parse(R"({"result":"confirmed","correlation_id":"w1","register":8,"values":[60,340]})"));
}

}  // namespace
