// A restart with a stored history: devhost hands the newest record back to the driver, then polls
// the sensor, whose values have changed meanwhile. Every round's display line, published state and
// the driver's evaluation of the first round come from that round's own stored record, never the
// cached one, and rounds within one second never repeat an earlier round's values.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "broker.h"
#include "common/history.h"
#include "quelvar/quelvar_Data.h"
#include "support.h"

using namespace e2e;

namespace {

const std::string kMode5 = std::string(EXAMPLES_DIR) + "/settings/mode5.json";

quelvar_Data_t as_record(const std::string& bytes) {
    quelvar_Data_t r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

std::string tenths(unsigned word) {
    return std::to_string(word / 10) + "." + std::to_string(word % 10);
}

std::string stamp(const quelvar_Data_t& r) {
    return std::to_string(r.update_year) + "-" + std::to_string(r.update_month) + "-" + std::to_string(r.update_day) +
           " " + std::to_string(r.update_hour) + ":" + std::to_string(r.update_minute) + ":" +
           std::to_string(r.update_second);
}

Json::Value parse(const std::string& text) {
    Json::Value v;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// The published value of a tenths field, back in tenths.
long tenths_of(const Json::Value& state, const char* label) { return std::lround(state[label].asDouble() * 10); }

void expect_state_is(const Json::Value& state, const quelvar_Data_t& r) {
    // Fields of the packed record by value: a reference to one may be misaligned.
    EXPECT_EQ(tenths_of(state, "温度"), +r.temperature);
    EXPECT_EQ(tenths_of(state, "湿度"), +r.humidity);
    EXPECT_EQ(tenths_of(state, "露点温度"), +r.dew_point);
    EXPECT_EQ(state["更新时间"].asString(), stamp(r));
}

struct Case {
    const char* name;
    std::vector<std::string> flags;  // of the second run
    unsigned rounds;
};

}  // namespace

TEST(DevhostRestart, EveryRoundShowsPublishesAndEvaluatesItsOwnRecord) {
    const Case cases[] = {
        {"default interval", {"--sim-reg", "0=301"}, 2},
        {"250 ms", {"--sim-reg", "0=301", "--interval-ms", "250"}, 2},
        // Temperature and humidity change every round: four rounds within about a second.
        {"250 ms, drifting", {"--sim-reg", "0=301", "--interval-ms", "250", "--sim-drift"}, 4},
    };
    mqtt_test::Broker broker;
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string db = dir.file("h.sqlite");
        const std::string prefix = "t/" + std::to_string(++n);
        const std::vector<std::string> mqtt = {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(broker.port()),
                                               "--mqtt-prefix", prefix, "--mqtt-no-discovery", "--mqtt-labels",
                                               "--mqtt-unit-id", "u1", "--settings", kMode5};
        std::vector<std::string> first = {"--rounds", "1", "--sim-reg", "0=211", "--history", db};
        first.insert(first.end(), mqtt.begin(), mqtt.end());
        const Result before = devhost(dir, first);
        ASSERT_EQ(before.exitCode, 0) << before.err;

        const std::string topic = prefix + "/1/state";
        mqtt_test::Subscriber sub({broker.port(), {topic}, "", "", ""});
        ASSERT_TRUE(sub.ready());
        ASSERT_TRUE(sub.wait([&](const std::vector<mqtt_test::Received>& all) { return !all.empty(); }));

        std::vector<std::string> second = {"--rounds", std::to_string(c.rounds), "--history", db};
        second.insert(second.end(), c.flags.begin(), c.flags.end());
        second.insert(second.end(), mqtt.begin(), mqtt.end());
        const Result after = devhost(dir, second);
        ASSERT_EQ(after.exitCode, 0) << after.err;
        ASSERT_TRUE(contains(after.out, "cached record loaded")) << after.out;

        // The stored records of the second run, round by round.
        qtools::History history(db, qtools::History::Access::ReadOnly);
        std::vector<quelvar_Data_t> stored;
        for (unsigned i = 0; i < c.rounds; ++i) stored.push_back(as_record(*history.newest(1, c.rounds - 1 - i)));
        ASSERT_EQ(+stored.front().temperature, 301);

        const auto lines = after.lines("round ");
        ASSERT_EQ(lines.size(), c.rounds) << after.out;
        for (unsigned i = 0; i < c.rounds; ++i) {
            SCOPED_TRACE(lines[i]);
            const quelvar_Data_t& r = stored[i];
            EXPECT_TRUE(contains(lines[i], "round " + std::to_string(i + 1) + ": 温度 " + tenths(r.temperature) +
                                               ", 湿度 " + tenths(r.humidity) + ", 露点温度 " + tenths(r.dew_point) + ","));
            EXPECT_TRUE(contains(lines[i], "更新时间 " + stamp(r)));
        }

        // The retained state of the first run came first; then one state per round.
        ASSERT_TRUE(sub.wait([&](const std::vector<mqtt_test::Received>& all) { return all.size() >= 1 + c.rounds; }));
        const auto states = sub.on(topic);
        ASSERT_EQ(states.size(), 1 + c.rounds);
        EXPECT_TRUE(states[0].retain);
        EXPECT_EQ(tenths_of(parse(states[0].payload), "温度"), 211);
        for (unsigned i = 0; i < c.rounds; ++i) {
            SCOPED_TRACE("state of round " + std::to_string(i + 1));
            EXPECT_FALSE(states[i + 1].retain);
            expect_state_is(parse(states[i + 1].payload), stored[i]);
        }
        // What a newcomer is given is the last round's.
        mqtt_test::Subscriber late({broker.port(), {topic}, "", "", ""});
        ASSERT_TRUE(late.ready());
        ASSERT_TRUE(late.wait([&](const std::vector<mqtt_test::Received>& all) { return !all.empty(); }));
        expect_state_is(parse(late.on(topic).at(0).payload), stored.back());

        // The driver's rules judged the first polled round by the sensor's value, not the cached
        // one: the evaluations after the first request are of 30.1.
        bool polled = false;
        unsigned judged = 0;
        for (const auto& e : after.events) {
            const std::string op = e["op"].asString();
            polled = polled || op == "request";
            if (op == "RefreshStatus" && judged != 0) break;
            if (!polled || op != "CheckThresholdBool" || e["label"].asString() != "温度") continue;
            EXPECT_EQ(e["value"].asString().rfind("30.1", 0), 0u) << e["value"].asString();
            ++judged;
        }
        EXPECT_NE(judged, 0u);
    }
}
