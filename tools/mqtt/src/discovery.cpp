#include "mqtt/discovery.h"

#include <cctype>

#include <json/value.h>

#include "mqtt/live_keys.h"
#include "mqtt/payloads.h"

namespace mqtt {

namespace {

std::string object_id(const std::string& text) {
    std::string id = text;
    for (char& c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-') c = '_';
    }
    return id;
}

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

std::vector<Config> configs(const std::string& discoveryPrefix, const std::string& prefix, const DiscoveryDevice& d) {
    const std::string node = discovery_node(prefix, d.dataId);
    Json::Value device(Json::objectValue);
    device["identifiers"].append(node);
    device["name"] = "quelvar " + std::to_string(d.dataId) + " (slave " + std::to_string(d.slave) + ")";
    device["model"] = "quelvar temperature and humidity sensor";
    device["serial_number"] = std::to_string((static_cast<unsigned long>(d.idHigh) << 16) | (d.idLow & 0xFFFFu));
    device["sw_version"] = std::to_string(d.versionHigh) + "." + std::to_string(d.versionLow);

    auto common = [&](const std::string& objectId, const std::string& name) {
        Json::Value c(Json::objectValue);
        c["name"] = name;
        c["unique_id"] = node + "_" + objectId;
        c["availability_topic"] = status_topic(prefix);
        c["payload_available"] = "online";
        c["payload_not_available"] = "offline";
        c["device"] = device;
        return c;
    };

    std::vector<Config> out;
    for (const auto& m : kMeasured) {
        const LiveKey& k = key_of(m.label);
        Json::Value c = common(k.key, m.name);
        c["device_class"] = m.deviceClass;
        c["state_class"] = "measurement";
        c["unit_of_measurement"] = k.unit;
        c["state_topic"] = state_topic(prefix, d.dataId);
        c["value_template"] = std::string("{{ value_json.") + k.key + " }}";
        out.push_back({discoveryPrefix + "/sensor/" + node + "/" + k.key + "/config", c});
    }
    for (const auto& w : kAlarmWords) {
        const LiveKey& k = key_of(w.label);
        Json::Value c = common(k.key, w.name);
        c["device_class"] = "problem";
        c["state_topic"] = state_topic(prefix, d.dataId);
        // The driver writes the alarm word as "告警" while it stands.
        c["value_template"] = std::string("{{ 'ON' if value_json.") + k.key + " == '告警' else 'OFF' }}";
        out.push_back({discoveryPrefix + "/binary_sensor/" + node + "/" + k.key + "/config", c});
    }
    for (const auto& r : d.rules) {
        const std::string id = "rule_" + object_id(r.alarmId);
        Json::Value c = common(id, "Rule " + r.alarmId + " (" + r.label + ", level " + std::to_string(r.level) + ")");
        c["device_class"] = "problem";
        c["state_topic"] = alarm_topic(prefix, d.dataId, r.alarmId);
        c["value_template"] = "{{ value_json.state }}";
        c["payload_on"] = "raised";
        c["payload_off"] = "cleared";
        out.push_back({discoveryPrefix + "/binary_sensor/" + node + "/" + id + "/config", c});
    }
    return out;
}

}  // namespace

std::string discovery_node(const std::string& prefix, unsigned dataId) {
    return object_id(prefix + "_" + std::to_string(dataId));
}

std::vector<Message> discovery_messages(const std::string& discoveryPrefix, const std::string& prefix,
                                        const DiscoveryDevice& device) {
    std::vector<Message> out;
    for (auto& c : configs(discoveryPrefix, prefix, device))
        out.push_back({c.topic, json_text(c.payload), true, Message::Kind::Event});
    return out;
}

std::vector<Message> discovery_removal(const std::string& discoveryPrefix, const std::string& prefix,
                                       const DiscoveryDevice& device) {
    std::vector<Message> out;
    for (auto& c : configs(discoveryPrefix, prefix, device)) out.push_back({c.topic, "", true, Message::Kind::Event});
    return out;
}

bool is_discovery_config_of(const std::string& discoveryPrefix, const std::string& prefix, const std::string& topic) {
    return discovery_config_data_id(discoveryPrefix, prefix, topic).has_value();
}

std::optional<unsigned> discovery_config_data_id(const std::string& discoveryPrefix, const std::string& prefix,
                                                 const std::string& topic) {
    const std::string head = discoveryPrefix + "/";
    if (topic.compare(0, head.size(), head) != 0) return std::nullopt;
    std::string rest = topic.substr(head.size());
    for (const char* component : {"sensor/", "binary_sensor/"}) {
        const std::string c = component;
        if (rest.compare(0, c.size(), c) != 0) continue;
        rest = rest.substr(c.size());
        // <node>/<key>/config, no level empty and none more.
        const auto slash1 = rest.find('/');
        if (slash1 == std::string::npos) return std::nullopt;
        const auto slash2 = rest.find('/', slash1 + 1);
        if (slash2 == std::string::npos || slash2 == slash1 + 1 || rest.substr(slash2) != "/config") return std::nullopt;
        const std::string node = rest.substr(0, slash1);
        const std::string own = object_id(prefix) + "_";
        if (node.size() <= own.size() || node.size() - own.size() > 10 || node.compare(0, own.size(), own) != 0)
            return std::nullopt;
        unsigned long long id = 0;
        for (std::size_t i = own.size(); i < node.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(node[i]))) return std::nullopt;
            id = id * 10 + static_cast<unsigned>(node[i] - '0');
        }
        if (id > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<unsigned>(id);
    }
    return std::nullopt;
}

std::vector<std::string> discovery_config_patterns(const std::string& discoveryPrefix) {
    return {discoveryPrefix + "/sensor/+/+/config", discoveryPrefix + "/binary_sensor/+/+/config"};
}

}  // namespace mqtt
