// devhost's MQTT observer against a real mosquitto, driven by hand: a settable clock for the
// bus-health minute, and a fake poller that keeps the commands it is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "broker.h"
#include "commission/bus_health.h"
#include "devhost/Backoff.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/MqttObserver.h"
#include "mqtt_support.h"

namespace {

using namespace std::chrono_literals;
using devhost::Command;
using devhost::RoundEnd;
using mqtt_test::parse;
using mqtt_test::Received;

// Matches the whole topic, with no wildcards. Each comparison adds 1 or 0, so a wait predicate can
// ask for an exact number of messages on one topic.
std::size_t count(const std::vector<Received>& all, const std::string& topic) {
    std::size_t n = 0;
    for (const auto& m : all) n += m.topic == topic;
    return n;
}

class MqttObserverTest : public testing::Test {
protected:
    // The display writes to a temporary file, which shown() reads back. out_ is declared before
    // display_, so it is open when the display is built from it.
    MqttObserverTest() : out_(std::tmpfile()), display_(out_, true) {}

    std::unique_ptr<devhost::MqttObserver> observer(bool writes, bool discovery = false) {
        mqtt::Settings s;
        s.enabled = true;
        s.host = "127.0.0.1";
        s.port = broker_.port();
        s.prefix = "t/u";
        s.discovery = discovery;
        s.writes = writes;
        s.allowedRegisters = {9};
        s.unitId = "u1";
        mqtt::finish(s, "test");
        return std::make_unique<devhost::MqttObserver>(
            s, std::vector<devhost::MqttObserver::DeviceInfo>{{1, 1, "Cold store", "Hall 2", 30000}, {2, 5, "", "", 30000}}, display_,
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
    // change: what the scheduler made of the failure.
    void failed_round(devhost::MqttObserver& o, devhost::Backoff::Change change = devhost::Backoff::Change::None) {
        RoundEnd end{false, rounds_, "timeout", nullptr, health_};
        end.change = change;
        o.round_ended(1, end);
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
    // The observer reads this through its clock callback, so bus-health time passes only when a
    // test adds to it.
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
    // 30 s after the first bus message is less than a minute, so this round brings a state and no
    // bus message.
    now_ += 30s;
    round(*o, R"({"温度": 25.4})");
    // Now 61 s have passed since the first bus message. The next round has no whole record, so it
    // gives no state, yet the second bus message still goes out.
    now_ += 31s;
    round(*o, "not json");
    o->finish();  // status online and offline, two states, two bus messages, availability of
                  // both devices offline at the start and the end, and data id 1's online

    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/status") == 2; }));
    const auto states = sub->on("t/u/1/state");
    ASSERT_EQ(states.size(), 2u);
    // The live value under the label 温度 is published under the key "temperature".
    EXPECT_DOUBLE_EQ(parse(states[1].payload)["temperature"].asDouble(), 25.4);
    const auto bus = sub->on("t/u/1/bus");
    EXPECT_EQ(parse(bus[0].payload)["time"].asString(), "2026-12-26T12:22:26Z");
    // The start at 12:22:26 plus 30 s and 31 s is 12:23:27.
    EXPECT_EQ(parse(bus[1].payload)["time"].asString(), "2026-12-26T12:23:27Z");
    // 2 status, 2 states, 2 bus, 4 offline for the two devices and 1 online make 11.
    EXPECT_NE(shown().find("mqtt: 11 messages delivered, 0 dropped"), std::string::npos) << shown();
}

// Keeps the order of arrival, so comparing the result checks the sequence as well as the words.
std::vector<std::string> payloads(const std::vector<Received>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.payload);
    return out;
}

// Unavailable from the start until it answers, offline again at the round the console says
// "down", online at the next completed round, offline when devhost stops.
TEST_F(MqttObserverTest, AvailabilityFollowsTheDeviceAndTheRun) {
    auto sub = subscribe();
    auto o = observer(false);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/availability") == 1; }));
    failed_round(*o);
    round(*o, R"({"温度": 25.3})");
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/availability") == 2; }));
    failed_round(*o);
    failed_round(*o);
    failed_round(*o, devhost::Backoff::Change::Down);  // down now
    failed_round(*o);                                  // still down
    round(*o, R"({"温度": 25.4})");
    round(*o, R"({"温度": 25.5})");
    o->finish();
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/status") == 2; }));
    EXPECT_EQ(payloads(sub->on("t/u/1/availability")),
              (std::vector<std::string>{"offline", "online", "offline", "online", "offline"}));
    EXPECT_EQ(payloads(sub->on("t/u/2/availability")), (std::vector<std::string>{"offline", "offline"}));
    // Retained: a subscriber that comes later sees the last word.
    mqtt_test::Subscriber late({broker_.port(), {"t/u/+/availability"}, "", "", ""});
    ASSERT_TRUE(late.wait([](const std::vector<Received>& all) { return all.size() == 2; }));
    for (const auto& m : late.all()) {
        EXPECT_TRUE(m.retain) << m.topic;
        EXPECT_EQ(m.payload, "offline") << m.topic;
    }
    EXPECT_EQ(sub->on("t/u/status").back().payload, "offline");
}

// Every configured device has its entities before its first round, once each; the first round
// completes data id 1's with what only the sensor tells (its version, its rules).
TEST_F(MqttObserverTest, DiscoveryOfEveryConfiguredDeviceAtStartAndOnceMoreWhenItAnswers) {
    // A subscriber of its own, since subscribe() listens under "t/" only.
    mqtt_test::Subscriber sub({broker_.port(), {"homeassistant/#"}, "", "", ""});
    ASSERT_TRUE(sub.ready());
    auto o = observer(false, true);
    const std::string temp1 = "homeassistant/sensor/quelvar_u1_1/temperature/config";
    const std::string temp2 = "homeassistant/sensor/quelvar_u1_2/temperature/config";
    ASSERT_TRUE(sub.wait([&](const std::vector<Received>& all) { return count(all, temp1) == 1 && count(all, temp2) == 1; }));
    const Json::Value first = parse(sub.on(temp1).at(0).payload);
    EXPECT_EQ(first["device"]["name"], "Cold store");
    EXPECT_EQ(first["device"]["suggested_area"], "Hall 2");
    EXPECT_EQ(first["expire_after"], 150);
    EXPECT_FALSE(first["device"].isMember("sw_version"));
    // With no name configured, the name is made from the data id and the slave address.
    EXPECT_EQ(parse(sub.on(temp2).at(0).payload)["device"]["name"], "quelvar 2 (slave 5)");

    const std::string alarmId = "TEMPALM001", label = "温度", value = "31", desc = "d";
    // Told before the first round, so the rule is known when that round completes the entities.
    o->threshold_state(1, devhost::ThresholdState{2, label, alarmId, value, desc, true, 0});
    round(*o, R"({"温度": 25.3})");
    round(*o, R"({"温度": 25.4})");
    const std::string rule = "homeassistant/binary_sensor/quelvar_u1_1/rule_TEMPALM001/config";
    // The rule's entity is published after the first round, so its arrival shows that the second
    // discovery has begun.
    ASSERT_TRUE(sub.wait([&](const std::vector<Received>& all) { return count(all, rule) == 1; }));
    o->finish();
    // One at the start and one at the first round; the second round must not add a third.
    EXPECT_EQ(count(sub.all(), temp1), 2u) << broker_.log();
    EXPECT_EQ(count(sub.all(), temp2), 1u);  // untouched by data id 1's first round
    EXPECT_EQ(parse(sub.on(temp1).at(1).payload)["device"]["sw_version"], "0.0");
    // Home Assistant knows an entity by its unique_id, so the same id makes the second message an
    // update and not a new entity.
    EXPECT_EQ(parse(sub.on(temp1).at(1).payload)["unique_id"], first["unique_id"]);
}

// With writes off, a write is still answered, and the console says so once per reason.
TEST_F(MqttObserverTest, AWriteWhileWritesAreOffIsRefusedOnSetResultAndShownOnce) {
    auto sub = subscribe();
    auto o = observer(false);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/status") == 1; }));
    ASSERT_TRUE(o->status().connected);
    for (int i = 0; i < 3; ++i) {
        // Each one may come before the broker has the set subscription: send until answered.
        for (int tries = 0; count(sub->all(), "t/u/1/set/result") <= static_cast<std::size_t>(i) && tries < 50; ++tries) {
            // Sent up to 50 times, 200 ms apart, so about 10 s for each answer.
            sub->publish("t/u/1/set", R"({"register": 9, "value": 360, "correlation_id": )" + std::to_string(i) + "}");
            sub->wait([&](const std::vector<Received>& all) { return count(all, "t/u/1/set/result") > static_cast<std::size_t>(i); },
                      200ms);
        }
    }
    // At least three and not exactly three: an answer slower than 200 ms lets the write be sent
    // again, and both copies are answered.
    ASSERT_GE(count(sub->all(), "t/u/1/set/result"), 3u);
    const Json::Value r = parse(sub->on("t/u/1/set/result").at(0).payload);
    EXPECT_EQ(r["result"], "refused");
    EXPECT_EQ(r["error"], "writes by topic are off");
    o->finish();
    // Asked after finish(), when no write can still be on its way to the poller.
    EXPECT_TRUE(commands(0).empty());
    const std::string text = shown();
    const std::string line = "mqtt: a write on t/u/1/set refused: writes by topic are off";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    // The first and the last find are at the same place, so the line is there once, however many
    // writes were refused.
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(MqttObserverTest, EachWriteByTopicGetsOneResultFromItsOutcome) {
    auto sub = subscribe();
    auto o = observer(true);
    // Each write below is sent once and the results are counted exactly, so the observer must be
    // listening before the first one.
    wait_listening(*o, *sub);

    using W = devhost::WriteOutcome;
    struct Case {
        const char* correlation;
        W outcome;
        const char* result;
        const char* detail;  // under "exception" for an exception, else under "error"
    };
    // After the kind come the value the sensor echoed, then the exception code or the driver's
    // return value, then the milliseconds waited. Exception code 2 is shown as "illegal data
    // address".
    const Case cases[] = {
        {"c1", {W::Confirmed, 0, 0, 0}, "confirmed", ""},
        {"c2", {W::NotConfirmed, 359, 0, 0}, "not confirmed", "not confirmed (the sensor echoed 359)"},
        {"c3", {W::Exception, 0, 2, 0}, "exception", "illegal data address"},
        {"c4", {W::NoReply, 0, 0, 734}, "no reply", "no reply within 734 ms"},
        {"c5", {W::Refused, 0, -1, 0}, "refused", "refused by the driver (-1)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sub->publish("t/u/1/set", std::string(R"({"register": 9, "value": 360, "correlation_id": ")") + cases[i].correlation + "\"}");
        // Waits for this write's command before its outcome is given, so the commands stay in step
        // with the cases.
        const std::vector<Command> got = commands(i + 1);
        ASSERT_EQ(got.size(), i + 1);
        const Command& c = got[i];
        EXPECT_EQ(c.code, 206);
        // The register comes first, then the value to write.
        EXPECT_EQ(c.words, (std::vector<std::uint16_t>{9, 360}));
        EXPECT_EQ(c.text, "206:9,360 from MQTT");
        // The five commands are alike in code, words and text, so it is the correlation id that
        // tells their results apart below.
        o->write_outcome(1, c, cases[i].outcome);
    }
    // One for another data id, refused here; one left waiting when the run ends.
    sub->publish("t/u/7/set", R"({"register": 9, "value": 1, "correlation_id": "other"})");
    sub->publish("t/u/1/set", R"({"register": 9, "value": 2, "correlation_id": "late"})");
    // Holds until the "late" write is with the poller, so that finish() finds it unanswered. The
    // write for data id 7 never gets there and is not counted.
    commands(std::size(cases) + 1);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/7/set/result") == 1; }));
    o->finish();

    // Five cases and the "late" one make six.
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/set/result") == 6; }));
    std::map<std::string, Json::Value> results;
    for (const auto& m : sub->on("t/u/1/set/result")) {
        const Json::Value v = parse(m.payload);
        // Kept by correlation id, so the checks do not depend on the order of the results. A
        // missing one reads as null and fails its own case.
        results[v["correlation_id"].asString()] = v;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.correlation);
        const Json::Value& r = results[c.correlation];
        EXPECT_EQ(r["result"].asString(), c.result);
        // A confirmed write has no detail: the absent "error" reads as an empty string, which
        // equals the one in its case.
        EXPECT_EQ(r[c.outcome.kind == W::Exception ? "exception" : "error"].asString(), c.detail);
        // Only the value written comes back here, without the register.
        EXPECT_EQ(r["values"], parse("[360]"));
    }
    // No outcome was ever given for this write, so finish() had to answer it.
    EXPECT_EQ(results["late"]["result"].asString(), "no reply");
    const Json::Value other = parse(sub->on("t/u/7/set/result").at(0).payload);
    EXPECT_EQ(other["result"].asString(), "refused");
    EXPECT_EQ(other["error"].asString(), "no device with data id 7");
}

TEST_F(MqttObserverTest, WritesBeyondThoseWaitingAlreadyAreRefused) {
    auto sub = subscribe();
    auto o = observer(true);
    wait_listening(*o, *sub);
    // 0 to 32 is 33 writes, and none gets an outcome: 0 to 31 fill the 32 places, and the one with
    // id 32 is refused.
    for (int i = 0; i <= 32; ++i)
        sub->publish("t/u/1/set", R"({"register": 9, "value": )" + std::to_string(i) + R"(, "correlation_id": )" +
                                      std::to_string(i) + "}");
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count(all, "t/u/1/set/result") == 1; }));
    // commands() returns as soon as there are 32, and the exact size also shows that the refused
    // write was not handed on.
    EXPECT_EQ(commands(32).size(), 32u);
    const Json::Value refused = parse(sub->on("t/u/1/set/result").at(0).payload);
    EXPECT_EQ(refused["correlation_id"].asInt(), 32);
    EXPECT_EQ(refused["result"].asString(), "refused");
    EXPECT_EQ(refused["error"].asString(), "32 writes are waiting already");
}

}  // namespace
