// The history topic at the publisher, against a real broker: its pace on a clock the test sets,
// its order, the live state going first, and what becomes of a message the broker will not take.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "broker.h"
#include "mqtt/publisher.h"
#include "mqtt_support.h"
#include "publisher_support.h"
#include "settable_clock.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::kTime;
using mqtt_test::parse;
using mqtt_test::Received;

using mqtt_test::subscriber;

mqtt::Settings settings(int port, unsigned historyRate, mqtt::Protocol protocol = mqtt::Protocol::V311) {
    mqtt::Settings s = mqtt_test::unit_settings(port);
    s.historyRate = historyRate;
    s.protocol = protocol;
    mqtt::finish(s, "test");
    return s;
}

Json::Value live(int n) {
    Json::Value v;
    v["temperature"] = 20 + n;
    return v;
}

// Handed to the library so far.
std::size_t sent(const mqtt::PublisherStatus& s, std::size_t given) { return given - s.historyQueued; }

struct PaceCase {
    const char* name;
    unsigned rate;
    // Each step: the clock moved by this much, and the history messages sent by then in all.
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps;
};

TEST(HistoryTopic, OneMessagePerGapOfTheRateInTheOrderGivenAndNoBurstAfterAPause) {
    const PaceCase cases[] = {
        {"10 a second", 10, {{0ms, 1}, {50ms, 1}, {50ms, 2}, {100ms, 3}, {350ms, 4}, {99ms, 4}, {1ms, 5}}},
        {"4 a second", 4, {{0ms, 1}, {249ms, 1}, {1ms, 2}, {1000ms, 3}, {250ms, 4}, {250ms, 5}}},
        {"1 a second", 1, {{0ms, 1}, {999ms, 1}, {1ms, 2}, {1s, 3}}},
    };
    mqtt_test::Broker broker;
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::SettableClock clock;
        mqtt_test::Subscriber sub(subscriber(broker.port(), {"t/unit/+/history"}));
        ASSERT_TRUE(sub.ready());
        mqtt::Publisher publisher(settings(broker.port(), c.rate), clock);
        constexpr std::size_t kGiven = 6;
        // Two devices interleaved: one queue, in the order given.
        for (std::size_t i = 0; i < kGiven; ++i)
            publisher.history(i % 2 ? 4 : 3, live(static_cast<int>(i)), kTime + std::chrono::seconds(i), std::to_string(i));
        for (const auto& [move, expected] : c.steps) {
            clock.advance(move);
            const std::size_t want = expected;  // a lambda may not capture a structured binding in C++17
            ASSERT_TRUE(publisher.wait_for([&](const auto& s) { return sent(s, kGiven) >= want; }, 10s))
                << sent(publisher.status(), kGiven) << " sent after +" << move.count() << " ms";
            // The clock stands still now: no more may go until it moves.
            ASSERT_EQ(sent(publisher.status(), kGiven), expected) << "after +" << move.count() << " ms";
        }
        const std::size_t last = c.steps.back().second;
        ASSERT_TRUE(sub.wait([&](const auto& all) { return all.size() >= last; }));
        const auto all = sub.all();
        ASSERT_EQ(all.size(), last);
        for (std::size_t i = 0; i < last; ++i) {
            EXPECT_EQ(all[i].topic, std::string("t/unit/") + (i % 2 ? "4" : "3") + "/history");
            EXPECT_EQ(parse(all[i].payload)["temperature"].asInt(), 20 + static_cast<int>(i));
            EXPECT_FALSE(all[i].retain);
        }
    }
}

TEST(HistoryTopic, TheLiveStateGoesWhileTheHistoryWaitsForItsTurn) {
    mqtt_test::Broker broker;
    mqtt_test::SettableClock clock;
    mqtt_test::Subscriber sub(subscriber(broker.port(), {"t/unit/+/state", "t/unit/+/history"}));
    ASSERT_TRUE(sub.ready());
    mqtt::Publisher publisher(settings(broker.port(), 1), clock);
    for (int i = 0; i < 3; ++i) publisher.history(3, live(i), kTime, std::to_string(i));
    ASSERT_TRUE(publisher.wait_for([](const auto& s) { return s.historyQueued == 2; }, 10s));
    for (int i = 0; i < 5; ++i) publisher.state(3, live(10 + i), kTime);
    ASSERT_TRUE(sub.wait([](const auto& all) { return all.size() >= 6; }));
    EXPECT_EQ(sub.on("t/unit/3/state").size(), 5u);
    EXPECT_EQ(sub.on("t/unit/3/history").size(), 1u);
    EXPECT_EQ(publisher.status().historyQueued, 2u);
}

// Each fate of a tagged message as the delivered handler hears it.
class Fates {
public:
    void operator()(const mqtt::Publisher::Delivery& d) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(d);
    }
    std::vector<mqtt::Publisher::Delivery> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::vector<mqtt::Publisher::Delivery> all_;
};

struct RefusalCase {
    const char* name;
    const char* brokerLines;  // with {acl}: the path of an access list that denies the history topic
    std::string historyPayloadPadding;
    const char* why;  // in the refusal's reason
};

// A message the broker will not take is told as refused, with the reason, counted and shown
// once; it never counts as delivered, and the messages after it go on.
TEST(HistoryTopic, AMessageTheBrokerRefusesIsToldAsRefusedWithItsReason) {
    const RefusalCase cases[] = {
        {"access list", "acl_file {acl}\n", "", "Not authorized"},
        {"larger than the broker's packet limit", "max_packet_size 400\n", std::string(600, 'x'), "not sent: "},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::TempDir dir;
        dir.write("acl", "topic readwrite #\ntopic deny t/unit/+/history\n");
        mqtt_test::Broker::Options o;
        o.extra = c.brokerLines;
        const auto at = o.extra.find("{acl}");
        if (at != std::string::npos) o.extra.replace(at, 5, dir.file("acl"));
        mqtt_test::Broker broker(o);
        mqtt_test::Subscriber sub(subscriber(broker.port(), {"t/unit/#"}));
        ASSERT_TRUE(sub.ready());

        mqtt::Publisher publisher(settings(broker.port(), 1000, mqtt::Protocol::V5));
        Fates fates;
        publisher.on_delivered(std::ref(fates));
        std::vector<std::string> lines;
        std::mutex linesMutex;
        publisher.on_notice([&](const std::string& l) {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back(l);
        });
        Json::Value big = live(1);
        big["padding"] = c.historyPayloadPadding;
        publisher.history(3, big, kTime, "7");
        publisher.history(3, big, kTime, "8");
        publisher.state(3, live(2), kTime, "live");
        ASSERT_TRUE(publisher.wait_for([](const auto& s) { return s.refused == 2 && s.historyQueued == 0; }, 10s))
            << publisher.status().refused << " refused; " << publisher.status().lastError;
        ASSERT_TRUE(publisher.drain(10s));
        const auto told = fates.all();
        ASSERT_EQ(told.size(), 3u);
        std::map<std::string, mqtt::Publisher::Delivery> byTag;
        for (const auto& d : told) byTag[d.tag] = d;
        for (const char* tag : {"7", "8"}) {
            EXPECT_TRUE(byTag[tag].history);
            EXPECT_NE(byTag[tag].refused.find(c.why), std::string::npos) << byTag[tag].refused;
        }
        EXPECT_EQ(byTag["live"].refused, "");
        EXPECT_FALSE(byTag["live"].history);
        EXPECT_TRUE(sub.wait([](const auto& all) {
            for (const auto& r : all)
                if (r.topic == "t/unit/3/state") return true;
            return false;
        }));
        EXPECT_TRUE(sub.on("t/unit/3/history").empty());
        std::lock_guard<std::mutex> lock(linesMutex);
        ASSERT_EQ(lines.size(), 1u);  // once for the reason
        EXPECT_NE(lines[0].find("t/unit/3/history was refused"), std::string::npos) << lines[0];
    }
}

}  // namespace
