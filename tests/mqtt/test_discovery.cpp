// Home Assistant discovery: every config parses, names the topics that carry its value, uses only
// the keys its platform documents, and the value it reads is there in a state payload.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mqtt_support.h"
#include "mqtt/discovery.h"
#include "mqtt/payloads.h"
#include "quelvar/live_values.h"

namespace {

using mqtt_test::parse;

// "x" of "{{ value_json.x ... }}".
std::string template_key(const std::string& tmpl) {
    // The key runs to the first character that is neither a lower-case letter nor '_', so "{{
    // value_json.dew_point }}" gives "dew_point". When nothing follows the key, end is npos and
    // the count below is huge, which substr cuts to the rest of the string.
    const std::string head = "value_json.";
    auto at = tmpl.find(head);
    // An empty key fails in the caller: it is no member of the state and is not "state" either.
    if (at == std::string::npos) return "";
    auto end = tmpl.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + head.size());
    return tmpl.substr(at + head.size(), end - at - head.size());
}

// A device that has had its first round. The tests rely on these numbers: the id words 1 and 2
// make serial number 65538, the version words make "4.12", and 30000 ms make an expiry of 150 s.
// The second rule's id holds a '/', which has to appear as '_' in its topic.
mqtt::DiscoveryDevice device() {
    mqtt::DiscoveryDevice d;
    d.dataId = 3;
    d.slave = 7;
    d.answered = true;
    d.idHigh = 1;
    d.idLow = 2;
    d.versionHigh = 4;
    d.versionLow = 12;
    d.intervalMs = 30000;
    d.rules = {{"TEMP001", "温度", 1}, {"HUMI/003", "湿度", 2}};
    return d;
}

// Number registers and the serial number stay at their defaults, which publish neither; a test
// that wants them sets them on its own copy.
mqtt::DiscoverySite site() {
    mqtt::DiscoverySite s;
    s.prefix = "quelvar/unit-7";
    s.unitId = "a1b2c3d4e5f6";
    return s;
}

// Parses each discovery message and keys it by topic, checking on the way that it is retained. The
// map sorts by topic, which the callers use for comparing lists and for walking two results in
// step. Two messages on one topic would collapse into the later one, so the map's size counts
// distinct topics, not messages.
std::map<std::string, Json::Value> configs(const mqtt::DiscoverySite& s = site(), const mqtt::DiscoveryDevice& d = device()) {
    std::map<std::string, Json::Value> out;
    for (const auto& m : mqtt::discovery_messages(s, d)) {
        EXPECT_TRUE(m.retain) << m.topic;
        out[m.topic] = parse(m.payload);
    }
    return out;
}

// The node id that site() and device() lead to: unit id a1b2c3d4e5f6 and data id 3. It has to
// change together with those two.
const std::string kNode = "quelvar_a1b2c3d4e5f6_3";

TEST(Discovery, TopicsOfSensorsAlarmWordsRulesAndNumbers) {
    mqtt::DiscoverySite writable = site();
    writable.numberRegisters = {9, 12, 3};  // 3 is allowed but no number: the baud code
    std::vector<std::string> topics;
    // The topics come out of the map in byte order, so the expected list is sorted too:
    // binary_sensor, then number, then sensor, and by entity name within each.
    for (const auto& [topic, payload] : configs(writable)) topics.push_back(topic);
    const std::string n = "homeassistant/sensor/" + kNode + "/";
    const std::string b = "homeassistant/binary_sensor/" + kNode + "/";
    const std::string x = "homeassistant/number/" + kNode + "/";
    std::vector<std::string> expected = {
        b + "humidity_high_alarm/config", b + "humidity_low_alarm/config", b + "rule_HUMI_003/config",
        b + "rule_TEMP001/config",        b + "temperature_high_alarm/config", b + "temperature_low_alarm/config",
        x + "temperature_high_limit/config", x + "temperature_offset/config",
        n + "dew_point/config",           n + "humidity/config",          n + "temperature/config",
    };
    // Whole lists are compared, so an extra topic fails as well as a missing one. The three
    // allowed registers account for just two number topics.
    EXPECT_EQ(topics, expected);
    // Without writes no number at all.
    for (const auto& [topic, payload] : configs()) EXPECT_EQ(topic.find("/number/"), std::string::npos) << topic;
}

TEST(Discovery, EachConfigReadsAValueThatTheStatePayloadCarries) {
    Json::Value live(Json::objectValue);
    // Only the presence of a key is checked below, so 1.0 will do for each label. A flag given 1.0
    // is published as null, but its key is still a member.
    for (const auto& row : quelvar_live::kLiveValues) live[row.label] = 1.0;
    const Json::Value state = parse(mqtt::state_message("quelvar/unit-7", 3, live, {}).payload);
    mqtt::DiscoverySite writable = site();
    // Brings the number configs into the loop as well, so that their value templates are held
    // against the state.
    writable.numberRegisters = {8, 9, 10, 11, 12, 13};
    for (const auto& [topic, c] : configs(writable)) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(c["availability_mode"], "all");
        EXPECT_EQ(c["availability"], parse(R"([{"topic":"quelvar/unit-7/status"},{"topic":"quelvar/unit-7/3/availability"}])"));
        EXPECT_EQ(c["device"]["identifiers"][0], kNode);
        // rfind with position 0 can match only at the start, so this asks whether the unique id
        // begins with the node.
        EXPECT_EQ(c["unique_id"].asString().rfind(kNode + "_", 0), 0u);
        const std::string key = template_key(c["value_template"].asString());
        // Two sources are allowed: the device's state topic, where the key must be one of the
        // state's members, or else an alarm topic, whose payload says "raised" or "cleared" under
        // "state".
        if (c["state_topic"] == "quelvar/unit-7/3/state") {
            EXPECT_TRUE(state.isMember(key)) << key;
        } else {
            EXPECT_EQ(key, "state");  // an alarm topic's payload
            EXPECT_EQ(c["payload_on"], "raised");
        }
    }
    // Not const, because the lookups use operator[]. A topic that is not there gives a null value,
    // and the comparisons on it then fail instead of throwing.
    auto all = configs(writable);
    const Json::Value& t = all["homeassistant/sensor/" + kNode + "/temperature/config"];
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(t["expire_after"], 150);  // five intervals of 30 s
    EXPECT_EQ(all["homeassistant/sensor/" + kNode + "/humidity/config"]["unit_of_measurement"], "%");
    EXPECT_EQ(all["homeassistant/sensor/" + kNode + "/dew_point/config"]["device_class"], "temperature");
    EXPECT_EQ(all["homeassistant/binary_sensor/" + kNode + "/rule_HUMI_003/config"]["state_topic"],
              "quelvar/unit-7/3/alarm/HUMI_003");
    EXPECT_EQ(t["device"]["sw_version"], "4.12");
    // With no name set, the device is called after its data id and its slave address.
    EXPECT_EQ(t["device"]["name"], "quelvar 3 (slave 7)");
    EXPECT_EQ(t["device"]["manufacturer"], "quelvar");
    // The id words are known here, but the site has not asked for the serial number.
    EXPECT_FALSE(t["device"].isMember("serial_number"));
    EXPECT_EQ(t["origin"]["name"], "quelvar devhost");

    const Json::Value& limit = all["homeassistant/number/" + kNode + "/humidity_high_limit/config"];
    EXPECT_EQ(limit["command_topic"], "quelvar/unit-7/3/set");
    // The command carries tenths: 45.6 typed in Home Assistant is sent as {"register": 11,
    // "value": 456}. Rounding comes before int because int cuts off the fraction, and a product
    // just under a whole number would end up one too low.
    EXPECT_EQ(limit["command_template"], R"({"register": 11, "value": {{ (value * 10) | round(0) | int }}})");
    EXPECT_EQ(limit["min"], 0.0);
    EXPECT_EQ(limit["max"], 100.0);
    // One step is one tenth, the smallest change the command can carry.
    EXPECT_EQ(limit["step"], 0.1);
    EXPECT_EQ(limit["unit_of_measurement"], "%");
}

TEST(Discovery, NameAreaSerialNumberAndWhatIsNotKnownBeforeTheFirstRound) {
    mqtt::DiscoveryDevice named = device();
    named.name = "Cold store 2";
    named.area = "Hall 2";
    mqtt::DiscoverySite withSerial = site();
    withSerial.serialNumber = true;
    // The block is copied out of the first config, since the map it comes from is a temporary and
    // is gone after this statement.
    const Json::Value d = configs(withSerial, named).begin()->second["device"];
    EXPECT_EQ(d["name"], "Cold store 2");
    EXPECT_EQ(d["suggested_area"], "Hall 2");
    // The two id words as one 32-bit number, high word first: 1 * 65536 + 2 = 65538, published as
    // text.
    EXPECT_EQ(d["serial_number"], "65538");

    // Before its first round: the same ids and topics, nothing read from the sensor, no rules.
    mqtt::DiscoveryDevice fresh;
    // Only the two addresses are set; the answered flag, the id and version words and the rules
    // keep their defaults.
    fresh.dataId = 3;
    fresh.slave = 7;
    // Both calls ask for the serial number, so its absence below comes from the device that has
    // not answered and not from the site's setting.
    const auto before = configs(withSerial, fresh);
    const auto after = configs(withSerial, device());
    for (const auto& [topic, c] : before) {
        SCOPED_TRACE(topic);
        // Has to be an ASSERT: at() below throws for a topic that is not in the map.
        ASSERT_TRUE(after.count(topic));
        EXPECT_EQ(c["unique_id"], after.at(topic)["unique_id"]);
        EXPECT_EQ(c["device"]["identifiers"], after.at(topic)["device"]["identifiers"]);
        EXPECT_FALSE(c["device"].isMember("sw_version"));
        EXPECT_FALSE(c["device"].isMember("serial_number"));
    }
    EXPECT_EQ(before.size() + 2, after.size());  // the two rules
}

// The ids come from the unit id and the data id alone: a new topic prefix (a renamed unit) keeps
// every entity.
TEST(Discovery, ANewPrefixKeepsEveryIdAndTopic) {
    // Only the prefix of the unit's own topics changes. The discovery prefix and the unit id,
    // which the config topics are built from, stay the same.
    mqtt::DiscoverySite renamed = site();
    renamed.prefix = "plant/hall2";
    const auto a = configs(), b = configs(renamed);
    // The loop below tests only i against its end; equal sizes keep j from running past its own.
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        EXPECT_EQ(i->second["unique_id"], j->second["unique_id"]);
        EXPECT_EQ(i->second["device"]["identifiers"], j->second["device"]["identifiers"]);
    }
    // The new prefix does reach the topics inside the config: entry 1 is the device's
    // availability, after the unit's status at entry 0.
    EXPECT_EQ(b.begin()->second["availability"][1]["topic"], "plant/hall2/3/availability");
}

// The keys Home Assistant documents for each platform's MQTT configuration, for the device block
// and for the origin block. A key it does not know makes it refuse the whole config.
const std::set<std::string> kEntityKeys = {
    "availability", "availability_mode", "availability_template", "availability_topic", "default_entity_id", "device",
    "enabled_by_default", "encoding", "entity_category", "entity_picture", "icon", "json_attributes_template",
    "json_attributes_topic", "name", "object_id", "origin", "payload_available", "payload_not_available", "platform",
    "qos", "unique_id"};
// Allowed in addition to kEntityKeys. A platform that discovery starts to publish needs an entry
// here and in kRequired, as the test looks both up by the platform's name.
const std::map<std::string, std::set<std::string>> kPlatformKeys = {
    {"sensor", {"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
                "suggested_display_precision", "state_class", "state_topic", "unit_of_measurement", "value_template"}},
    {"binary_sensor", {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
                       "state_topic", "value_template"}},
    {"number", {"command_template", "command_topic", "device_class", "max", "min", "mode", "optimistic",
                "payload_reset", "retain", "state_topic", "step", "unit_of_measurement", "value_template"}},
};
const std::set<std::string> kDeviceKeys = {"configuration_url", "connections", "hw_version", "identifiers",
                                           "manufacturer", "model", "model_id", "name", "serial_number",
                                           "suggested_area", "sw_version", "via_device"};
const std::set<std::string> kOriginKeys = {"name", "sw_version", "support_url"};
const std::set<std::string> kAvailabilityKeys = {"topic", "payload_available", "payload_not_available",
                                                 "value_template"};
// The sets above only limit what may appear; this one names what must, so a config without its
// topic does not pass.
const std::map<std::string, std::set<std::string>> kRequired = {
    {"sensor", {"state_topic"}}, {"binary_sensor", {"state_topic"}}, {"number", {"command_topic"}}};

TEST(Discovery, EveryKeyIsOneItsPlatformDocuments) {
    // Each optional part is switched on (serial number, number entities, name and area), so that
    // the keys they add are checked too.
    mqtt::DiscoverySite everything = site();
    everything.serialNumber = true;
    everything.numberRegisters = {8, 9, 10, 11, 12, 13};
    mqtt::DiscoveryDevice named = device();
    named.name = "n";
    named.area = "a";
    for (const auto& [topic, c] : configs(everything, named)) {
        SCOPED_TRACE(topic);
        // "homeassistant/" is 14 characters long. In "homeassistant/binary_sensor/..." the next
        // '/' is at 27, and 27 - 14 = 13 characters give "binary_sensor". This holds only while
        // site() keeps the default discovery prefix.
        const std::string platform = topic.substr(14, topic.find('/', 14) - 14);  // after "homeassistant/"
        ASSERT_TRUE(kPlatformKeys.count(platform)) << platform;
        for (const auto& key : c.getMemberNames())
            EXPECT_TRUE(kEntityKeys.count(key) || kPlatformKeys.at(platform).count(key)) << key;
        for (const auto& key : kRequired.at(platform)) EXPECT_TRUE(c.isMember(key)) << key;
        for (const auto& key : c["device"].getMemberNames()) EXPECT_TRUE(kDeviceKeys.count(key)) << key;
        for (const auto& key : c["origin"].getMemberNames()) EXPECT_TRUE(kOriginKeys.count(key)) << key;
        for (const auto& a : c["availability"])
            for (const auto& key : a.getMemberNames()) EXPECT_TRUE(kAvailabilityKeys.count(key)) << key;
        // availability_topic and availability together are refused.
        EXPECT_FALSE(c.isMember("availability_topic") && c.isMember("availability"));
    }
}

TEST(Discovery, ExpiryIsAFewIntervalsAndNeverUnderAMinute) {
    struct Case {
        // Five intervals, rounded up to whole seconds, with 60 as the floor. 12000 ms gives
        // exactly 60 s; 12001 ms gives 60.005 s and so 61. An interval of 0 still gets the minute.
        unsigned intervalMs, seconds;
    } cases[] = {{0, 60}, {1000, 60}, {12000, 60}, {12001, 61}, {30000, 150}, {600000, 3000}};
    for (const auto& c : cases) EXPECT_EQ(mqtt::expire_after_seconds(c.intervalMs), c.seconds) << c.intervalMs;
}

TEST(Discovery, RemovalEmptiesEveryConfigTopic) {
    // The plain message lists are used here, not the sorted map, so the removal must also keep the
    // order of the configs.
    auto configs = mqtt::discovery_messages(site(), device());
    auto removal = mqtt::discovery_removal(site(), device());
    ASSERT_EQ(removal.size(), configs.size());
    for (std::size_t i = 0; i < removal.size(); ++i) {
        EXPECT_EQ(removal[i].topic, configs[i].topic);
        EXPECT_EQ(removal[i].payload, "");
        // A broker drops the retained message of a topic when it gets an empty one with the retain
        // flag; without the flag the old config would stay.
        EXPECT_TRUE(removal[i].retain);
    }
}

// Which configs found on the broker are this unit's: the sweep must never touch another's.
TEST(Discovery, ConfigsOfThisUnitAreKnownByTheirNode) {
    // Discovery prefix, topic prefix and unit id all differ from the defaults and from each other,
    // so a match on the wrong one of them shows.
    mqtt::DiscoverySite s;
    s.discoveryPrefix = "ha";
    s.prefix = "site/a";
    s.unitId = "u1";
    struct Case {
        const char* topic;
        bool ours;
    };
    const Case cases[] = {
        {"ha/sensor/quelvar_u1_4/temperature/config", true},
        {"ha/binary_sensor/quelvar_u1_4/rule_T1/config", true},
        {"ha/binary_sensor/quelvar_u1_12/anything/config", true},
        {"ha/number/quelvar_u1_12/temperature_offset/config", true},
        {"ha/sensor/quelvar_u1_b_4/temperature/config", false},  // unit "u1_b": another unit
        {"ha/sensor/quelvar_u1_/temperature/config", false},     // no data id
        {"ha/sensor/quelvar_u1_4x/temperature/config", false},   // not digits only
        {"ha/sensor/quelvar_u14/temperature/config", false},     // no '_' after the unit
        {"ha/sensor/site_a_4/temperature/config", false},        // the prefix is not the id
        {"ha/switch/quelvar_u1_4/temperature/config", false},    // a component we never publish
        {"ha/sensor/quelvar_u1_4/temperature/state", false},
        {"ha/sensor/quelvar_u1_4/config", false},
        {"ha/sensor/quelvar_u1_4//config", false},
        {"ha/sensor/quelvar_u1_4/a/b/config", false},
        {"hb/sensor/quelvar_u1_4/temperature/config", false},    // another discovery prefix
        {"site/a/4/state", false},
    };
    // A topic is ours only in the form prefix/component/quelvar_unit_digits/object/config, with a
    // component that is published and exactly one non-empty object level.
    for (const auto& c : cases) EXPECT_EQ(mqtt::is_discovery_config_of(s, c.topic), c.ours) << c.topic;
    EXPECT_EQ(mqtt::discovery_config_data_id(s, "ha/binary_sensor/quelvar_u1_12/anything/config"), 12u);
    // Eleven digits are more than 32 bits can hold; the answer has to be no id, not a wrapped
    // number that could belong to another device.
    EXPECT_EQ(mqtt::discovery_config_data_id(s, "ha/sensor/quelvar_u1_99999999999/temperature/config"), std::nullopt);
    // Every config this publisher makes is recognised as its own.
    s.numberRegisters = {8};
    // Ties the two functions together: a change to how topics are built that the matcher does not
    // follow fails here, also for the rule id with a '/' and for a number entity.
    for (const auto& m : mqtt::discovery_messages(s, device()))
        EXPECT_TRUE(mqtt::is_discovery_config_of(s, m.topic)) << m.topic;
}

}  // namespace
