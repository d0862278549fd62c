// devhost's MQTT observer against a real mosquitto, driven by hand: a settable clock for the
// bus-health minute, and a fake poller that keeps the commands it is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "broker.h"
#include "commission/bus_health.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/MqttObserver.h"
#include "mqtt_support.h"

namespace {

using namespace std::chrono_literals;
using devhost::Command;
using devhost::RoundEnd;
using mqtt_test::parse;
using mqtt_test::Received;

std::size_t count(const std::vector<Received>& all, const std::string& topic) {
    std::size_t n = 0;
    for (const auto& m : all) n += m.topic == topic;
    return n;
}

class MqttObserverTest : public testing::Test {
protected:
    MqttObserverTest() : out_(std::tmpfile()), display_(out_, true) {}

    std::unique_ptr<devhost::MqttObserver> observer(bool writes) {
        mqtt::Settings s;
        s.enabled = true;
        s.host = "127.0.0.1";
        s.port = broker_.port();
        s.prefix = "t/u";
        s.discovery = false;
        s.writes = writes;
        s.allowedRegisters = {9};
        mqtt::finish(s, "test");
        return std::make_unique<devhost::MqttObserver>(
            s, std::vector<devhost::MqttObserver::DeviceInfo>{{1, 1}}, display_,
            [this](unsigned, const Command& c) {
                std::lock_guard<std::mutex> lock(mutex_);
                submitted_.push_back(c);
                changed_.notify_all();
            },
            [this] { return now_; });
    }
    // Returns once the observer's publisher hears set topics: the subscription is confirmed after
    // "online", and a message of the subscriber's own marks each moment after it.
    void wait_listening(devhost::MqttObserver& o, mqtt_test::Subscriber& sub) {
        ASSERT_TRUE(sub.wait([](const std::vector<Received>& all) { return count(all, "t/u/status") == 1; }));
        for (int i = 0; !o.status().listening && i < 100; ++i) {
            sub.publish("t/u/marker", std::to_string(i));
            sub.wait([&](const std::vector<Received>& all) { return count(all, "t/u/marker") > static_cast<std::size_t>(i); });
        }
        ASSERT_TRUE(o.status().listening);
    }
    std::unique_ptr<mqtt_test::Subscriber> subscribe() {
        auto sub = std::make_unique<mqtt_test::Subscriber>(mqtt_test::Subscriber::Options{broker_.port(), {"t/#"}, "", "", ""});
        EXPECT_TRUE(sub->ready());
        return sub;
    }
    // A round's end, completed with the live values of the given JSON text; a text that is not
    // a JSON object stands for a round that brought no whole record.
    void round(devhost::MqttObserver& o, const std::string& text) {
        Json::Value values;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        reader->parse(text.data(), text.data() + text.size(), &values, &errors);
        o.round_ended(1, RoundEnd{true, ++rounds_, "", values.isObject() ? &values : nullptr, health_});
    }
    // Waits for the fake poller to hold n commands.
    std::vector<Command> commands(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return submitted_.size() >= n; });
        return submitted_;
    }
    std::string shown() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        return text;
    }

    mqtt_test::Broker broker_;
    std::FILE* out_;
    devhost::Display display_;
    commission::BusHealth health_;
    mqtt::Time now_ = mqtt_test::kTime;
    unsigned rounds_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Command> submitted_;
};

TEST_F(MqttObserverTest, StateEveryRoundBusOnceAMinuteAndNoStateFromATextThatIsNotJson) {
    auto sub = subscribe();
    auto o = observer(false);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/status") == 1; }));
    round(*o, R"({"温度": 25.3})");
    now_ += 30s;
    round(*o, R"({"温度": 25.4})");
    now_ += 31s;
    round(*o, "not json");
    o->finish();  // status online and offline, two states, two bus messages

    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/bus") == 2; }));
    const auto states = sub->on("t/u/1/state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_DOUBLE_EQ(parse(states[1].payload)["temperature"].asDouble(), 25.4);
    const auto bus = sub->on("t/u/1/bus");
    EXPECT_EQ(parse(bus[0].payload)["time"].asString(), "2026-12-26T12:22:26Z");
    EXPECT_EQ(parse(bus[1].payload)["time"].asString(), "2026-12-26T12:23:27Z");
    EXPECT_NE(shown().find("mqtt: 6 messages delivered, 0 dropped"), std::string::npos) << shown();
}

TEST_F(MqttObserverTest, EachWriteByTopicGetsOneResultFromItsOutcome) {
    auto sub = subscribe();
    auto o = observer(true);
    wait_listening(*o, *sub);

    using W = devhost::WriteOutcome;
    struct Case {
        const char* correlation;
        W outcome;
        const char* result;
        const char* detail;  // under "exception" for an exception, else under "error"
    };
    const Case cases[] = {
        {"c1", {W::Confirmed, 0, 0, 0}, "confirmed", ""},
        {"c2", {W::NotConfirmed, 359, 0, 0}, "not confirmed", "not confirmed (the sensor echoed 359)"},
        {"c3", {W::Exception, 0, 2, 0}, "exception", "illegal data address"},
        {"c4", {W::NoReply, 0, 0, 734}, "no reply", "no reply within 734 ms"},
        {"c5", {W::Refused, 0, -1, 0}, "refused", "refused by the driver (-1)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sub->publish("t/u/1/set", std::string(R"({"register": 9, "value": 360, "correlation_id": ")") + cases[i].correlation + "\"}");
        const std::vector<Command> got = commands(i + 1);
        ASSERT_EQ(got.size(), i + 1);
        const Command& c = got[i];
        EXPECT_EQ(c.code, 206);
        EXPECT_EQ(c.words, (std::vector<std::uint16_t>{9, 360}));
        EXPECT_EQ(c.text, "206:9,360 from MQTT");
        o->write_outcome(1, c, cases[i].outcome);
    }
    // One for another data id, refused here; one left waiting when the run ends.
    sub->publish("t/u/7/set", R"({"register": 9, "value": 1, "correlation_id": "other"})");
    sub->publish("t/u/1/set", R"({"register": 9, "value": 2, "correlation_id": "late"})");
    commands(std::size(cases) + 1);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/7/set/result") == 1; }));
    o->finish();

    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/set/result") == 6; }));
    std::map<std::string, Json::Value> results;
    for (const auto& m : sub->on("t/u/1/set/result")) {
        const Json::Value v = parse(m.payload);
        results[v["correlation_id"].asString()] = v;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.correlation);
        const Json::Value& r = results[c.correlation];
        EXPECT_EQ(r["result"].asString(), c.result);
        EXPECT_EQ(r[c.outcome.kind == W::Exception ? "exception" : "error"].asString(), c.detail);
        EXPECT_EQ(r["values"], parse("[360]"));
    }
    EXPECT_EQ(results["late"]["result"].asString(), "no reply");
    const Json::Value other = parse(sub->on("t/u/7/set/result").at(0).payload);
    EXPECT_EQ(other["result"].asString(), "refused");
    EXPECT_EQ(other["error"].asString(), "no device with data id 7");
}

TEST_F(MqttObserverTest, WritesBeyondThoseWaitingAlreadyAreRefused) {
    auto sub = subscribe();
    auto o = observer(true);
    wait_listening(*o, *sub);
    for (int i = 0; i <= 32; ++i)
        sub->publish("t/u/1/set", R"({"register": 9, "value": )" + std::to_string(i) + R"(, "correlation_id": )" +
                                      std::to_string(i) + "}");
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/set/result") == 1; }));
    EXPECT_EQ(commands(32).size(), 32u);
    const Json::Value refused = parse(sub->on("t/u/1/set/result").at(0).payload);
    EXPECT_EQ(refused["correlation_id"].asInt(), 32);
    EXPECT_EQ(refused["result"].asString(), "refused");
    EXPECT_EQ(refused["error"].asString(), "32 writes are waiting already");
}

}  // namespace
