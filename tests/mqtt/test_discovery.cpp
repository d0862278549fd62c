// Home Assistant discovery: every config parses, names the topics that carry its value, and the
// value it reads is there in a state payload.
#include <gtest/gtest.h>


#include <map>

#include "mqtt_support.h"
#include "mqtt/discovery.h"
#include "mqtt/payloads.h"
#include "quelvar/live_values.h"

namespace {

using mqtt_test::parse;

// "x" of "{{ value_json.x ... }}".
std::string template_key(const std::string& tmpl) {
    const std::string head = "value_json.";
    auto at = tmpl.find(head);
    if (at == std::string::npos) return "";
    auto end = tmpl.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + head.size());
    return tmpl.substr(at + head.size(), end - at - head.size());
}

mqtt::DiscoveryDevice device() {
    mqtt::DiscoveryDevice d;
    d.dataId = 3;
    d.slave = 7;
    d.idHigh = 1;
    d.idLow = 2;
    d.versionHigh = 4;
    d.versionLow = 12;
    d.rules = {{"TEMP001", "温度", 1}, {"HUMI/003", "湿度", 2}};
    return d;
}

std::map<std::string, Json::Value> configs() {
    std::map<std::string, Json::Value> out;
    for (const auto& m : mqtt::discovery_messages("homeassistant", "quelvar/unit-7", device())) {
        EXPECT_TRUE(m.retain) << m.topic;
        out[m.topic] = parse(m.payload);
    }
    return out;
}

TEST(Discovery, TopicsOfSensorsAlarmWordsAndRules) {
    std::vector<std::string> topics;
    for (const auto& [topic, payload] : configs()) topics.push_back(topic);
    const std::string n = "homeassistant/sensor/quelvar_unit-7_3/";
    const std::string b = "homeassistant/binary_sensor/quelvar_unit-7_3/";
    std::vector<std::string> expected = {
        b + "humidity_high_alarm/config", b + "humidity_low_alarm/config", b + "rule_HUMI_003/config",
        b + "rule_TEMP001/config",        b + "temperature_high_alarm/config", b + "temperature_low_alarm/config",
        n + "dew_point/config",           n + "humidity/config",          n + "temperature/config",
    };
    EXPECT_EQ(topics, expected);
}

TEST(Discovery, EachConfigReadsAValueThatTheStatePayloadCarries) {
    Json::Value live(Json::objectValue);
    for (const auto& row : quelvar_live::kLiveValues) live[row.label] = 1.0;
    const Json::Value state = parse(mqtt::state_message("quelvar/unit-7", 3, live, {}).payload);
    for (const auto& [topic, c] : configs()) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(c["availability_topic"], "quelvar/unit-7/status");
        EXPECT_EQ(c["device"]["identifiers"][0], "quelvar_unit-7_3");
        EXPECT_FALSE(c["unique_id"].asString().empty());
        const std::string key = template_key(c["value_template"].asString());
        if (c["state_topic"] == "quelvar/unit-7/3/state") {
            EXPECT_TRUE(state.isMember(key)) << key;
        } else {
            EXPECT_EQ(key, "state");  // an alarm topic's payload
            EXPECT_EQ(c["payload_on"], "raised");
        }
    }
    auto all = configs();
    const Json::Value& t = all["homeassistant/sensor/quelvar_unit-7_3/temperature/config"];
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(all["homeassistant/sensor/quelvar_unit-7_3/humidity/config"]["unit_of_measurement"], "%");
    EXPECT_EQ(all["homeassistant/sensor/quelvar_unit-7_3/dew_point/config"]["device_class"], "temperature");
    EXPECT_EQ(all["homeassistant/binary_sensor/quelvar_unit-7_3/rule_HUMI_003/config"]["state_topic"],
              "quelvar/unit-7/3/alarm/HUMI_003");
    EXPECT_EQ(t["device"]["serial_number"], "65538");
    EXPECT_EQ(t["device"]["sw_version"], "4.12");
    EXPECT_EQ(t["device"]["name"], "quelvar 3 (slave 7)");
}

TEST(Discovery, RemovalEmptiesEveryConfigTopic) {
    auto configs = mqtt::discovery_messages("ha", "p", device());
    auto removal = mqtt::discovery_removal("ha", "p", device());
    ASSERT_EQ(removal.size(), configs.size());
    for (std::size_t i = 0; i < removal.size(); ++i) {
        EXPECT_EQ(removal[i].topic, configs[i].topic);
        EXPECT_EQ(removal[i].payload, "");
        EXPECT_TRUE(removal[i].retain);
    }
}

// Which configs found on the broker are this prefix's: the sweep must never touch another's.
TEST(Discovery, ConfigsOfThisPrefixAreKnownByTheirNode) {
    struct Case {
        const char* topic;
        bool ours;
    };
    const Case cases[] = {
        {"ha/sensor/site_a_4/temperature/config", true},
        {"ha/binary_sensor/site_a_4/rule_T1/config", true},
        {"ha/binary_sensor/site_a_12/anything/config", true},
        {"ha/sensor/site_a_b_4/temperature/config", false},   // prefix "site/a/b": another unit
        {"ha/sensor/site_a_/temperature/config", false},      // no data id
        {"ha/sensor/site_a_4x/temperature/config", false},    // not digits only
        {"ha/sensor/site_a4/temperature/config", false},      // no '_' after the prefix
        {"ha/sensor/other_4/temperature/config", false},
        {"ha/switch/site_a_4/temperature/config", false},     // a component we never publish
        {"ha/sensor/site_a_4/temperature/state", false},
        {"ha/sensor/site_a_4/config", false},
        {"ha/sensor/site_a_4//config", false},
        {"ha/sensor/site_a_4/a/b/config", false},
        {"hb/sensor/site_a_4/temperature/config", false},     // another discovery prefix
        {"site/a/4/state", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt::is_discovery_config_of("ha", "site/a", c.topic), c.ours) << c.topic;
    EXPECT_EQ(mqtt::discovery_config_data_id("ha", "site/a", "ha/binary_sensor/site_a_12/anything/config"), 12u);
    EXPECT_EQ(mqtt::discovery_config_data_id("ha", "site/a", "ha/sensor/site_a_99999999999/temperature/config"),
              std::nullopt);
    // Every config this publisher makes is recognised as its own.
    for (const auto& m : mqtt::discovery_messages("ha", "site/a", device()))
        EXPECT_TRUE(mqtt::is_discovery_config_of("ha", "site/a", m.topic)) << m.topic;
}

}  // namespace
