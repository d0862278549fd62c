// Topics and payloads: what a subscriber reads for each kind of message.
#include <gtest/gtest.h>


#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "mqtt_support.h"
#include "mqtt/live_keys.h"
#include "mqtt/payloads.h"
#include "quelvar/live_values.h"

namespace {

using mqtt::Message;

using mqtt_test::kTime;

using mqtt_test::parse;

// The live values as the driver makes them: tenths in single precision, widened.
Json::Value live_values() {
    Json::Value v(Json::objectValue);
    // Each label gets 0.0 first, so the state is complete; the lines below replace the ones whose
    // values the tests look at.
    for (const auto& row : quelvar_live::kLiveValues) v[row.label] = 0.0;
    // In single precision 25.3 is about 25.2999992, and widening keeps that error. The published
    // state must still read 25.3.
    v["温度"] = static_cast<double>(253.0f / 10.0f);
    v["湿度"] = static_cast<double>(456.0f / 10.0f);
    v["设备地址"] = 7.0;
    // A number given as text, unlike the address above; both have to come out as whole numbers.
    v["波特率"] = "9600";
    v["温度过高告警"] = "告警";
    v["露点温度"] = static_cast<double>(65535.0f / 10.0f);
    // Local time without an offset, so what it is published as depends on TZ. A test that checks
    // it sets TZ first.
    v["更新时间"] = "2026-12-26 20:22:26";
    return v;
}

TEST(LiveKeys, EveryLabelHasExactlyOneRowAndEveryKeyIsDistinct) {
    std::set<std::string> labels, keys;
    for (std::size_t i = 0; i < mqtt::kLiveKeyCount; ++i) {
        // insert() reports false in second when the text is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(labels.insert(mqtt::kLiveKeys[i].label).second) << mqtt::kLiveKeys[i].label;
        EXPECT_TRUE(keys.insert(mqtt::kLiveKeys[i].key).second) << mqtt::kLiveKeys[i].key;
    }
    std::set<std::string> driver;
    for (const auto& row : quelvar_live::kLiveValues) driver.insert(row.label);
    // Equal sets work both ways: a driver label without a key fails, and so does a key whose label
    // the driver does not have.
    EXPECT_EQ(labels, driver);
}

TEST(Payloads, TopicsRetainAndKindOfEachMessage) {
    const Json::Value empty(Json::objectValue);
    struct Case {
        Message m;
        const char* topic;
        bool retain;
        // Only the state message is of kind State; the others here are events.
        Message::Kind kind;
    } cases[] = {
        {mqtt::status_message("quelvar/u1", true), "quelvar/u1/status", true, Message::Kind::Event},
        {mqtt::state_message("quelvar/u1", 3, empty, kTime), "quelvar/u1/3/state", true, Message::Kind::State},
        {mqtt::alarm_message("quelvar/u1", 3, {"TEMP001", "温度", 1, true, "31", "d"}, kTime),
         "quelvar/u1/3/alarm/TEMP001", true, Message::Kind::Event},
        {mqtt::report_message("quelvar/u1", 3, "TEMPSIG01", 1.5f, kTime), "quelvar/u1/3/report/TEMPSIG01", false,
         Message::Kind::Event},
        {mqtt::bus_message("quelvar/u1", 3, empty, kTime), "quelvar/u1/3/bus", false, Message::Kind::Event},
        {mqtt::availability_message("quelvar/u1", 3, true), "quelvar/u1/3/availability", true, Message::Kind::Event},
        // Identifiers from configuration files cannot add levels or wildcards.
        {mqtt::alarm_message("p", 3, {"a/b+#", "", 0, false, "", ""}, kTime), "p/3/alarm/a_b__", true,
         Message::Kind::Event},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.topic, c.topic);
        EXPECT_EQ(c.m.retain, c.retain) << c.topic;
        EXPECT_EQ(c.m.kind, c.kind) << c.topic;
    }
    // These two are bare words, not JSON, so they are compared without parsing.
    EXPECT_EQ(mqtt::status_message("p", false).payload, "offline");
    EXPECT_EQ(mqtt::status_message("p", true).payload, "online");
    EXPECT_EQ(mqtt::availability_message("p", 3, false).payload, "offline");
    EXPECT_EQ(mqtt::availability_message("p", 3, true).payload, "online");
}

TEST(Payloads, StateCarriesEachValueOnceUnderItsEnglishKeyWithTime) {
    // The update time is turned from local time into one with an offset. TZ belongs to the whole
    // process and outlives the test, so each test that depends on it sets it for itself.
    setenv("TZ", "UTC0", 1);
    tzset();
    Json::Value state = parse(mqtt::state_message("p", 1, live_values(), kTime).payload);
    EXPECT_EQ(state["time"], "2026-12-26T12:22:26Z");
    // The sensor's reading exactly; counts and codes as whole numbers; alarm words as flags.
    EXPECT_EQ(state["temperature"], 25.3);
    EXPECT_EQ(state["humidity"], 45.6);
    EXPECT_EQ(state["dew_point"], 6553.5);
    EXPECT_TRUE(state["address"].isIntegral());
    // Json::Value compares types as well as numbers, so a 7.0 that was read back as a real would
    // not equal this 7.
    EXPECT_EQ(state["address"], 7);
    EXPECT_EQ(state["baud_rate"], 9600);
    EXPECT_EQ(state["temperature_high_alarm"], true);
    EXPECT_EQ(state["temperature_low_alarm"], Json::Value());  // 0.0 is no alarm word: not valid
    // The driver's local time with the machine's offset written out, whereas "time" above is the
    // publisher's own clock in UTC with a Z.
    EXPECT_EQ(state["update_time"], "2026-12-26T20:22:26+00:00");
    for (std::size_t i = 0; i < mqtt::kLiveKeyCount; ++i) {
        EXPECT_TRUE(state.isMember(mqtt::kLiveKeys[i].key)) << mqtt::kLiveKeys[i].key;
        // By default the driver's labels are replaced by the keys and not sent beside them.
        EXPECT_FALSE(state.isMember(mqtt::kLiveKeys[i].label)) << mqtt::kLiveKeys[i].key;
    }
    // Twenty keys and time.
    EXPECT_EQ(state.size(), 21u);

    // With labels: each labelled value again under its label, as the driver wrote it.
    Json::Value both = parse(mqtt::state_message("p", 1, live_values(), kTime, true).payload);
    // Twenty labels, twenty keys and time.
    EXPECT_EQ(both.size(), 41u);
    EXPECT_EQ(both["温度过高告警"], "告警");
    EXPECT_EQ(both["temperature_high_alarm"], true);
}

// The state's text is written by hand: it must read back as the same members the stream writer
// would write, whatever the values hold (quotes, control characters, Chinese text, numbers at the
// edges of seven digits, a member that is not a scalar).
TEST(Payloads, TheStateTextReadsBackAsTheStreamWriterWouldWriteIt) {
    setenv("TZ", "UTC0", 1);
    tzset();
    Json::Value odd = live_values();
    odd["温度"] = 1e-7;
    odd["湿度"] = 123456789.0;
    // A label with no row in the key table passes through under its own name, so here both the
    // name and the value need escaping.
    odd["unknown \"label\"\n\x01"] = "a\\b\t/c 告警";
    odd["a list"][0] = 1;
    odd["a bool"] = true;
    odd["nothing"] = Json::Value();
    odd["whole"] = Json::Value(static_cast<Json::Int64>(-42));
    // Collides with the key that 温度 is published under. The published value must win, and the text
    // must not hold the member twice.
    odd["temperature"] = "an unknown label named as a published key";
    Json::Value englishOnly(Json::objectValue);  // no label publishes "temperature" here: it stays
    englishOnly["temperature"] = 21;
    englishOnly["time"] = "replaced by the state's own";
    // The last two hold no members at all, the very last not even being an object; their state is
    // the time alone.
    const Json::Value cases[] = {live_values(), odd, englishOnly, Json::Value(Json::objectValue),
                                 Json::Value("not an object")};
    for (bool labels : {false, true})
        for (const Json::Value& live : cases) {
            SCOPED_TRACE(mqtt::json_text(live) + (labels ? " with labels" : ""));
            // The same members built as a tree.
            Json::Value tree(Json::objectValue);
            // The first pass takes the members that keep their own name: unknown labels, and known
            // ones too when labels are wanted. The second pass writes the published keys over
            // them. In one pass, the text under "temperature" in odd could overwrite the reading
            // from 温度, depending on member order.
            if (live.isObject())
                for (auto it = live.begin(); it != live.end(); ++it) {
                    const mqtt::LiveKey* key = mqtt::live_key(it.name().c_str());
                    if (!key || labels) tree[it.name()] = *it;
                }
            if (live.isObject())
                for (auto it = live.begin(); it != live.end(); ++it)
                    if (const mqtt::LiveKey* key = mqtt::live_key(it.name().c_str()))
                        tree[key->key] = mqtt::published_value(key->kind, *it);
            // Comes last so that it replaces a member of the live values that is also called
            // "time".
            tree["time"] = mqtt::utc_text(kTime);
            const std::string text = mqtt::state_message("p", 1, live, kTime, labels).payload;
            EXPECT_EQ(parse(text), parse(mqtt::json_text(tree))) << text;
            // Parsing hides a member written twice, since the later one just replaces the earlier;
            // the extra length gives it away. Only lengths are compared, so the members may come
            // in another order.
            EXPECT_EQ(text.size(), mqtt::json_text(tree).size()) << text;
        }
}

// What a consumer must show as unknown is null, never 0 or false.
TEST(Payloads, ValuesTheDriverDoesNotGiveAsValidAreNull) {
    using K = mqtt::ValueKind;
    const Json::Value null;
    // Text must be a number from its first to its last character: " 1", "1x" and "nan" are
    // refused, although strtod would take something from each. Whole numbers may not be negative
    // or have a fraction. A date must exist: 2026-2-30 is null and does not roll over to 2 March.
    struct Case {
        K kind;
        Json::Value driver;
        Json::Value published;
    } cases[] = {
        {K::Real, 25.3, 25.3},
        {K::Real, "30.2000008", 30.2000008},
        {K::Real, "无效值", null},
        {K::Real, "", null},
        {K::Real, " 1", null},
        {K::Real, "1x", null},
        {K::Real, "nan", null},
        {K::Real, true, null},
        {K::Real, null, null},
        {K::Whole, 7.0, 7},
        {K::Whole, "19200", 19200},
        {K::Whole, "无效值", null},
        {K::Whole, 7.5, null},
        {K::Whole, -1.0, null},
        {K::Flag, "告警", true},
        {K::Flag, "正常", false},
        {K::Flag, "无效值", null},
        {K::Flag, 1.0, null},
        {K::Time, "2026-12-21 15:26:8", "2026-12-21T15:26:08+00:00"},
        {K::Time, "0-0-0 0:0:0", null},  // a record never stamped
        {K::Time, "2026-2-30 1:2:3", null},
        {K::Time, "2026-12-21 15:26:8 ", null},
        {K::Time, "15:26:8", null},
    };
    setenv("TZ", "UTC0", 1);
    tzset();
    for (const auto& c : cases) {
        const Json::Value got = mqtt::published_value(c.kind, c.driver);
        EXPECT_EQ(got, c.published) << c.driver << " -> " << got;
        // Keeps whole numbers and reals apart: 7.0 from the driver must be published as the
        // integer 7.
        EXPECT_EQ(got.type(), c.published.type()) << c.driver;
    }
    // The machine's offset at that time, summer time included.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(mqtt::local_time_iso("2026-12-21 15:26:8"), "2026-12-21T15:26:08+01:00");
    EXPECT_EQ(mqtt::local_time_iso("2026-7-1 0:0:0"), "2026-07-01T00:00:00+02:00");
    // Three and a half hours behind UTC: the sign must hold for the whole offset, and the minutes
    // must not be lost.
    setenv("TZ", "<-0330>3:30", 1);
    tzset();
    EXPECT_EQ(mqtt::local_time_iso("2026-7-1 0:0:0"), "2026-07-01T00:00:00-03:30");
    // Puts UTC back for whatever runs next in this process.
    setenv("TZ", "UTC0", 1);
    tzset();
}

TEST(Payloads, StateOfNoRoundYetHoldsTimeAndNothingElse) {
    // A null value stands for a device that has not been read yet.
    Json::Value state = parse(mqtt::state_message("p", 1, Json::Value(), kTime).payload);
    EXPECT_EQ(state.size(), 1u);
}

TEST(Payloads, AlarmReportAndBus) {
    Json::Value raised = parse(mqtt::alarm_message("p", 1, {"TEMP001", "温度", 2, true, "31", "当前值31高于阈值:30"}, kTime).payload);
    Json::Value expected = parse(R"({"state":"raised","alarm_id":"TEMP001","label":"温度","level":2,"value":31.0,
        "value_text":"31","description":"当前值31高于阈值:30","time":"2026-12-26T12:22:26Z"})");
    // The whole object is compared, so an added member fails too. The text "31" appears twice: as
    // the real number 31.0 in "value" and unchanged in "value_text".
    EXPECT_EQ(raised, expected);
    Json::Value cleared = parse(mqtt::alarm_message("p", 1, {"TEMP001", "温度", 2, false, "28", ""}, kTime).payload);
    EXPECT_EQ(cleared["state"], "cleared");
    EXPECT_EQ(cleared["description"], "");
    // The digits that single precision leaves behind are dropped: 30.2000008 is published as 30.2.
    EXPECT_EQ(parse(mqtt::alarm_message("p", 1, {"T", "温度", 2, true, "30.2000008", ""}, kTime).payload)["value"], 30.2);
    // An alarm whose text is no number is still sent, with null as its value.
    EXPECT_EQ(parse(mqtt::alarm_message("p", 1, {"T", "温度", 2, true, "无效值", ""}, kTime).payload)["value"],
              Json::Value());

    EXPECT_EQ(parse(mqtt::report_message("p", 1, "TEMPSIG01", 25.3f, kTime).payload),
              parse(R"({"signal_id":"TEMPSIG01","value":25.3,"time":"2026-12-26T12:22:26Z"})"));

    Json::Value health = parse(R"({"op":"bus_health","blocks":[{"fc":3,"start":0,"count":1,"requests":4}],"unsolicited":0})");
    Json::Value bus = parse(mqtt::bus_message("p", 1, health, kTime).payload);
    // The bus report's own members go through unchanged, and the time is added beside them.
    EXPECT_EQ(bus["blocks"], health["blocks"]);
    EXPECT_EQ(bus["time"], "2026-12-26T12:22:26Z");
}

}  // namespace
