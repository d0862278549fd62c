/*
 * Builds the Home Assistant MQTT discovery configs for one device and recognises such config
 * topics when they come back from a broker. A site and a device go through configs(), which has
 * DeviceConfigs assemble topic and payload pairs. discovery_messages() sends those pairs as they
 * are, while discovery_removal() keeps the topics and empties the payloads, so both cover the same
 * entities for the same input. In the other direction, discovery_config_data_id() takes a topic
 * apart by the same layout and node name. A change to the topic layout, the node name or the
 * component list therefore has to be made on both sides.
 */
#include "mqtt/discovery.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <json/value.h>

#include "mqtt/live_keys.h"
#include "mqtt/payloads.h"

#ifndef QUELVAR_VERSION
#define QUELVAR_VERSION "unknown"
#endif
#ifndef QUELVAR_SUPPORT_URL
#define QUELVAR_SUPPORT_URL ""
#endif

namespace mqtt {

// Limits are in the displayed unit, while the registers hold tenths: 6553.5 becomes 65535, the
// largest 16-bit word. Each key serves as object id and also as the field read from the state
// payload, so it has to match the key published there.
const NumberRow kNumberRows[] = {
    {8, "temperature_low_limit", "Temperature low limit", "°C", 0, 6553.5, 0.1},
    {9, "temperature_high_limit", "Temperature high limit", "°C", 0, 6553.5, 0.1},
    {10, "humidity_low_limit", "Humidity low limit", "%", 0, 100, 0.1},
    {11, "humidity_high_limit", "Humidity high limit", "%", 0, 100, 0.1},
    {12, "temperature_offset", "Temperature offset", "°C", 0, 6553.5, 0.1},
    {13, "humidity_offset", "Humidity offset", "%", 0, 6553.5, 0.1},
};
const std::size_t kNumberRowCount = sizeof(kNumberRows) / sizeof(kNumberRows[0]);

namespace {

// Shared by the subscription patterns and the topic parser. A platform passed to add() but absent
// here would be published yet never recognised again.
const char* const kComponents[] = {"sensor", "binary_sensor", "number"};

// Works byte by byte, so a multi-byte UTF-8 character turns into several underscores. Different
// texts can give the same id: "a.b" and "a b" both become "a_b".
std::string object_id(const std::string& text) {
    std::string id = text;
    for (char& c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-') c = '_';
    }
    return id;
}

// The lookup result is dereferenced unchecked, so each label in the tables below must be one that
// live_key() knows.
const LiveKey& key_of(const char* label) { return *live_key(label); }

// The measured values: label, name, Home Assistant device class.
struct Measured {
    const char* label;
    const char* name;
    const char* deviceClass;
};
const Measured kMeasured[] = {
    {"温度", "Temperature", "temperature"},
    {"湿度", "Humidity", "humidity"},
    {"露点温度", "Dew point", "temperature"},
};

// The sensor's own alarm words: label, name.
struct AlarmWord {
    const char* label;
    const char* name;
};
const AlarmWord kAlarmWords[] = {
    {"温度过低告警", "Temperature low alarm"},
    {"温度过高告警", "Temperature high alarm"},
    {"湿度过高告警", "Humidity high alarm"},
    {"湿度过低告警", "Humidity low alarm"},
};

struct Config {
    std::string topic;
    Json::Value payload;
};

// The trailing underscore separates the unit id from the data id that discovery_node() appends:
// unit "ab12" and data id 7 give "quelvar_ab12_7".
std::string node_base(const DiscoverySite& site) { return "quelvar_" + object_id(site.unitId) + "_"; }

Json::Value device_block(const DiscoverySite& site, const DiscoveryDevice& d) {
    Json::Value device(Json::objectValue);
    // The same identifier in each config is what makes Home Assistant group the entities under one
    // device.
    device["identifiers"].append(discovery_node(site, d.dataId));
    device["name"] = !d.name.empty() ? d.name
                                     : "quelvar " + std::to_string(d.dataId) + " (slave " + std::to_string(d.slave) + ")";
    device["manufacturer"] = "quelvar";
    device["model"] = "quelvar temperature and humidity sensor";
    if (!d.area.empty()) device["suggested_area"] = d.area;
    // Version and id words are used only once the device has answered; until then the fields are
    // left out.
    if (d.answered) {
        device["sw_version"] = std::to_string(d.versionHigh) + "." + std::to_string(d.versionLow);
        // Joins two 16-bit words into one decimal number: high 1 and low 2 give 65538. The mask
        // keeps bits above the low word from spilling into the high one.
        if (site.serialNumber)
            device["serial_number"] =
                std::to_string((static_cast<unsigned long>(d.idHigh) << 16) | (d.idLow & 0xFFFFu));
    }
    return device;
}

Json::Value origin_block() {
    Json::Value o(Json::objectValue);
    o["name"] = "quelvar devhost";
    o["sw_version"] = QUELVAR_VERSION;
    if (*QUELVAR_SUPPORT_URL) o["support_url"] = QUELVAR_SUPPORT_URL;
    return o;
}

// "{{ value_json.x * 10 }}" for a value in tenths, rounded to the register's word.
std::string number_command(int reg) {
    // An entry of 36 for register 9 becomes {"register": 9, "value": 360}, the one-register form
    // of a set request. Rounding comes before int because int alone truncates, and a
    // floating-point product may land just below the whole number.
    return std::string(R"({"register": )") + std::to_string(reg) + R"(, "value": {{ (value * 10) | round(0) | int }}})";
}

// What every config of one device shares: its name, ids, availability, device and origin.
class DeviceConfigs {
public:
    DeviceConfigs(const DiscoverySite& site, const DiscoveryDevice& d)
        : site_(site),
          d_(d),
          node_(discovery_node(site, d.dataId)),
          device_(device_block(site, d)),
          origin_(origin_block()),
          state_(state_topic(site.prefix, d.dataId)) {}

    // Moves the collected list out, so it is meant to be called once per object, as configs() does
    // with a temporary.
    std::vector<Config> all() {
        measured();
        alarm_words();
        rules();
        numbers();
        return std::move(out_);
    }

private:
    Json::Value common(const std::string& objectId, const std::string& name) const {
        Json::Value c(Json::objectValue);
        c["name"] = name;
        c["unique_id"] = node_ + "_" + objectId;
        Json::Value unit(Json::objectValue), own(Json::objectValue);
        unit["topic"] = status_topic(site_.prefix);
        own["topic"] = availability_topic(site_.prefix, d_.dataId);
        c["availability"].append(unit);
        c["availability"].append(own);
        // With "all", an entity is available only while both the unit's status topic and the
        // device's own topic say "online".
        c["availability_mode"] = "all";
        c["payload_available"] = "online";
        c["payload_not_available"] = "offline";
        c["device"] = device_;
        c["origin"] = origin_;
        return c;
    }

    void add(const std::string& platform, const std::string& objectId, Json::Value c) {
        // Gives for example homeassistant/number/quelvar_ab12_7/temperature_offset/config, the
        // shape discovery_config_data_id() expects.
        out_.push_back({site_.discoveryPrefix + "/" + platform + "/" + node_ + "/" + objectId + "/config", std::move(c)});
    }

    void measured() {
        for (const auto& m : kMeasured) {
            const LiveKey& k = key_of(m.label);
            Json::Value c = common(k.key, m.name);
            c["device_class"] = m.deviceClass;
            c["state_class"] = "measurement";
            c["unit_of_measurement"] = k.unit;
            c["state_topic"] = state_;
            // A value the driver did not give as valid is null: "None" is Home Assistant's unknown.
            c["value_template"] = std::string("{{ value_json.") + k.key + " }}";
            c["expire_after"] = expire_after_seconds(d_.intervalMs);
            add("sensor", k.key, std::move(c));
        }
    }

    void alarm_words() {
        for (const auto& w : kAlarmWords) {
            const LiveKey& k = key_of(w.label);
            Json::Value c = common(k.key, w.name);
            c["device_class"] = "problem";
            c["state_topic"] = state_;
            // true while the alarm stands, false when normal, null when the word is not valid.
            c["value_template"] = std::string("{{ 'None' if value_json.") + k.key + " is none else ('ON' if value_json." +
                                  k.key + " else 'OFF') }}";
            c["expire_after"] = expire_after_seconds(d_.intervalMs);
            add("binary_sensor", k.key, std::move(c));
        }
    }

    void rules() {
        for (const auto& r : d_.rules) {
            const std::string id = "rule_" + object_id(r.alarmId);
            Json::Value c = common(id, "Rule " + r.alarmId + " (" + r.label + ", level " + std::to_string(r.level) + ")");
            c["device_class"] = "problem";
            // The state topic is built from the alarm id as given, whereas the config topic and
            // unique id use the cleaned form. No expire_after is set here, so a rule's last state
            // does not time out.
            c["state_topic"] = alarm_topic(site_.prefix, d_.dataId, r.alarmId);
            c["value_template"] = "{{ value_json.state }}";
            c["payload_on"] = "raised";
            c["payload_off"] = "cleared";
            add("binary_sensor", id, std::move(c));
        }
    }

    void numbers() {
        const auto& allowed = site_.numberRegisters;
        for (const auto& n : kNumberRows) {
            // A number appears only for a register that is both in the table and allowed; an empty
            // list yields none.
            if (std::find(allowed.begin(), allowed.end(), n.reg) == allowed.end()) continue;
            Json::Value c = common(n.key, n.name);
            c["state_topic"] = state_;
            c["value_template"] = std::string("{{ value_json.") + n.key + " }}";
            c["command_topic"] = device_topic(site_.prefix, d_.dataId) + "/set";
            c["command_template"] = number_command(n.reg);
            c["min"] = n.min;
            c["max"] = n.max;
            c["step"] = n.step;
            c["mode"] = "box";
            c["unit_of_measurement"] = n.unit;
            c["entity_category"] = "config";
            add("number", n.key, std::move(c));
        }
    }

    // Site and device are held by reference and must outlive this object.
    const DiscoverySite& site_;
    const DiscoveryDevice& d_;
    const std::string node_;
    const Json::Value device_;
    const Json::Value origin_;
    const std::string state_;
    std::vector<Config> out_;
};

std::vector<Config> configs(const DiscoverySite& site, const DiscoveryDevice& d) { return DeviceConfigs(site, d).all(); }

}  // namespace

DiscoverySite discovery_site(const Settings& s) {
    DiscoverySite site;
    site.discoveryPrefix = s.discoveryPrefix;
    site.prefix = s.prefix;
    site.unitId = s.unitId;
    site.serialNumber = s.serialNumber;
    // With writes off the list stays empty, so no number entities are offered for registers that
    // would refuse a set.
    if (s.writes) site.numberRegisters = s.allowedRegisters;
    return site;
}

std::string discovery_node(const DiscoverySite& site, unsigned dataId) {
    return node_base(site) + std::to_string(dataId);
}

unsigned expire_after_seconds(unsigned intervalMs) {
    // Three rounds missed in a row make a device down; a state older than five intervals means
    // devhost itself stopped publishing.
    const unsigned five = static_cast<unsigned>(std::ceil(5.0 * intervalMs / 1000.0));
    // An interval of 10000 ms gives 50 and is raised to 60; 20000 ms gives 100. The calculation is
    // in double, so five times a large interval cannot wrap.
    return std::max(60u, five);
}

std::vector<Message> discovery_messages(const DiscoverySite& site, const DiscoveryDevice& device) {
    std::vector<Message> out;
    for (auto& c : configs(site, device)) out.push_back({c.topic, json_text(c.payload), true, Message::Kind::Event});
    return out;
}

// Home Assistant drops an entity when its config topic receives an empty payload. The topics are
// rebuilt from the arguments, so pass the rules, unit id and allowed registers used when
// publishing; entities missing from them are not removed.
std::vector<Message> discovery_removal(const DiscoverySite& site, const DiscoveryDevice& device) {
    std::vector<Message> out;
    for (auto& c : configs(site, device)) out.push_back({c.topic, "", true, Message::Kind::Event});
    return out;
}

bool is_discovery_config_of(const DiscoverySite& site, const std::string& topic) {
    return discovery_config_data_id(site, topic).has_value();
}

// Returns 7 for homeassistant/sensor/quelvar_ab12_7/<key>/config when the unit id is "ab12", and
// nothing for another unit's node or any other topic shape.
std::optional<unsigned> discovery_config_data_id(const DiscoverySite& site, const std::string& topic) {
    const std::string head = site.discoveryPrefix + "/";
    if (topic.compare(0, head.size(), head) != 0) return std::nullopt;
    const std::string afterHead = topic.substr(head.size());
    for (const char* component : kComponents) {
        const std::string c = std::string(component) + "/";
        if (afterHead.compare(0, c.size(), c) != 0) continue;
        const std::string rest = afterHead.substr(c.size());
        // <node>/<key>/config, no level empty and none more.
        const auto slash1 = rest.find('/');
        if (slash1 == std::string::npos) return std::nullopt;
        const auto slash2 = rest.find('/', slash1 + 1);
        // Comparing everything from the second slash onwards rejects both a different last level
        // and extra levels after it.
        if (slash2 == std::string::npos || slash2 == slash1 + 1 || rest.substr(slash2) != "/config") return std::nullopt;
        const std::string node = rest.substr(0, slash1);
        const std::string own = node_base(site);
        // Requires one to ten characters after the base. Ten digits are enough for 4294967295, and
        // the cap keeps the sum below from overflowing before the range check.
        if (node.size() <= own.size() || node.size() - own.size() > 10 || node.compare(0, own.size(), own) != 0)
            return std::nullopt;
        unsigned long long id = 0;
        for (std::size_t i = own.size(); i < node.size(); ++i) {
            // Also turns away a longer unit id that starts like this one: for unit "ab", node
            // "quelvar_ab_1_7" leaves "1_7", which fails at the underscore.
            if (!std::isdigit(static_cast<unsigned char>(node[i]))) return std::nullopt;
            id = id * 10 + static_cast<unsigned>(node[i] - '0');
        }
        if (id > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<unsigned>(id);
    }
    return std::nullopt;
}

// Each + matches exactly one level, here node and key. The patterns also match configs of other
// units and programs, so received topics still need is_discovery_config_of() or
// discovery_config_data_id().
std::vector<std::string> discovery_config_patterns(const std::string& discoveryPrefix) {
    std::vector<std::string> out;
    for (const char* component : kComponents) out.push_back(discoveryPrefix + "/" + component + "/+/+/config");
    return out;
}

}  // namespace mqtt
