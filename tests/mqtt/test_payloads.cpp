// Topics and payloads: what a subscriber reads for each kind of message.
#include <gtest/gtest.h>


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
    for (const auto& row : quelvar_live::kLiveValues) v[row.label] = 0.0;
    v["温度"] = static_cast<double>(253.0f / 10.0f);
    v["湿度"] = static_cast<double>(456.0f / 10.0f);
    v["设备地址"] = 7.0;
    v["波特率"] = "9600";
    v["温度过高告警"] = "告警";
    v["露点温度"] = static_cast<double>(65535.0f / 10.0f);
    v["更新时间"] = "2026-12-26 20:22:26";
    return v;
}

TEST(LiveKeys, EveryLabelHasExactlyOneRowAndEveryKeyIsDistinct) {
    std::set<std::string> labels, keys;
    for (std::size_t i = 0; i < mqtt::kLiveKeyCount; ++i) {
        EXPECT_TRUE(labels.insert(mqtt::kLiveKeys[i].label).second) << mqtt::kLiveKeys[i].label;
        EXPECT_TRUE(keys.insert(mqtt::kLiveKeys[i].key).second) << mqtt::kLiveKeys[i].key;
    }
    std::set<std::string> driver;
    for (const auto& row : quelvar_live::kLiveValues) driver.insert(row.label);
    EXPECT_EQ(labels, driver);
}

TEST(Payloads, TopicsRetainAndKindOfEachMessage) {
    const Json::Value empty(Json::objectValue);
    struct Case {
        Message m;
        const char* topic;
        bool retain;
        Message::Kind kind;
    } cases[] = {
        {mqtt::status_message("quelvar/u1", true), "quelvar/u1/status", true, Message::Kind::Event},
        {mqtt::state_message("quelvar/u1", 3, empty, kTime), "quelvar/u1/3/state", true, Message::Kind::State},
        {mqtt::alarm_message("quelvar/u1", 3, {"TEMP001", "温度", 1, true, "31", "d"}, kTime),
         "quelvar/u1/3/alarm/TEMP001", true, Message::Kind::Event},
        {mqtt::report_message("quelvar/u1", 3, "TEMPSIG01", 1.5f, kTime), "quelvar/u1/3/report/TEMPSIG01", false,
         Message::Kind::Event},
        {mqtt::bus_message("quelvar/u1", 3, empty, kTime), "quelvar/u1/3/bus", false, Message::Kind::Event},
        // Identifiers from configuration files cannot add levels or wildcards.
        {mqtt::alarm_message("p", 3, {"a/b+#", "", 0, false, "", ""}, kTime), "p/3/alarm/a_b__", true,
         Message::Kind::Event},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.topic, c.topic);
        EXPECT_EQ(c.m.retain, c.retain) << c.topic;
        EXPECT_EQ(c.m.kind, c.kind) << c.topic;
    }
    EXPECT_EQ(mqtt::status_message("p", false).payload, "offline");
    EXPECT_EQ(mqtt::status_message("p", true).payload, "online");
}

TEST(Payloads, StateCarriesLabelsEnglishKeysUnitsAndTime) {
    Json::Value state = parse(mqtt::state_message("p", 1, live_values(), kTime).payload);
    EXPECT_EQ(state["time"], "2026-12-26T12:22:26Z");
    // The sensor's reading exactly, under both names.
    EXPECT_EQ(state["温度"].asDouble(), 25.3);
    EXPECT_EQ(state["temperature"].asDouble(), 25.3);
    EXPECT_EQ(state["humidity"].asDouble(), 45.6);
    EXPECT_EQ(state["dew_point"].asDouble(), 6553.5);
    EXPECT_EQ(state["address"].asDouble(), 7.0);
    EXPECT_EQ(state["baud_rate"], "9600");
    EXPECT_EQ(state["temperature_high_alarm"], "告警");
    EXPECT_EQ(state["update_time"], "2026-12-26 20:22:26");
    for (std::size_t i = 0; i < mqtt::kLiveKeyCount; ++i) {
        const auto& k = mqtt::kLiveKeys[i];
        EXPECT_EQ(state[k.label], state[k.key]) << k.key;
        EXPECT_EQ(state["units"].get(k.key, "").asString(), k.unit) << k.key;
    }
    EXPECT_EQ(state["units"]["temperature"], "°C");
    EXPECT_EQ(state["units"]["humidity_high_limit"], "%");
    // Twenty labels, twenty keys, units and time.
    EXPECT_EQ(state.size(), 42u);
}

TEST(Payloads, StateOfNoRoundYetHoldsTimeAndNothingElse) {
    Json::Value state = parse(mqtt::state_message("p", 1, Json::Value(), kTime).payload);
    EXPECT_EQ(state.size(), 2u);
    EXPECT_EQ(state["units"], Json::Value(Json::objectValue));
}

TEST(Payloads, AlarmReportAndBus) {
    Json::Value raised = parse(mqtt::alarm_message("p", 1, {"TEMP001", "温度", 2, true, "31", "当前值31高于阈值:30"}, kTime).payload);
    Json::Value expected = parse(R"({"state":"raised","alarm_id":"TEMP001","label":"温度","level":2,"value":"31",
        "description":"当前值31高于阈值:30","time":"2026-12-26T12:22:26Z"})");
    EXPECT_EQ(raised, expected);
    Json::Value cleared = parse(mqtt::alarm_message("p", 1, {"TEMP001", "温度", 2, false, "28", ""}, kTime).payload);
    EXPECT_EQ(cleared["state"], "cleared");
    EXPECT_EQ(cleared["description"], "");

    EXPECT_EQ(parse(mqtt::report_message("p", 1, "TEMPSIG01", 25.3f, kTime).payload),
              parse(R"({"signal_id":"TEMPSIG01","value":25.3,"time":"2026-12-26T12:22:26Z"})"));

    Json::Value health = parse(R"({"op":"bus_health","blocks":[{"fc":3,"start":0,"count":1,"requests":4}],"unsolicited":0})");
    Json::Value bus = parse(mqtt::bus_message("p", 1, health, kTime).payload);
    EXPECT_EQ(bus["blocks"], health["blocks"]);
    EXPECT_EQ(bus["time"], "2026-12-26T12:22:26Z");
}

}  // namespace
