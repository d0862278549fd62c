// Home Assistant discovery: the retained config messages that make a sensor appear with its
// temperature, humidity and dew point, one binary sensor per threshold rule and per alarm word of
// the sensor, one number per settable register that writes allow, all under one device entry;
// and the empty retained messages that remove them.
//
//   <discovery prefix>/sensor/<node>/<key>/config            temperature, humidity, dew_point
//   <discovery prefix>/binary_sensor/<node>/<key>/config     the four alarm words
//   <discovery prefix>/binary_sensor/<node>/rule_<id>/config one per rule
//   <discovery prefix>/number/<node>/<key>/config            limits and offsets, when writable
// where <node> is "quelvar_<unit id>_<data id>": what stays when the unit is renamed or its topic
// prefix changes, so that Home Assistant keeps the entities and their history.
//
// Every entity is available only while both <prefix>/status and the device's availability say
// "online", and expires a few intervals after the last state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mqtt/message.h"
#include "mqtt/settings.h"

namespace mqtt {

// A threshold rule of the device's settings.
struct DiscoveryRule {
    std::string alarmId;
    std::string label;  // the live value it watches
    int level = 0;
    bool operator==(const DiscoveryRule& o) const {
        return alarmId == o.alarmId && label == o.label && level == o.level;
    }
};

// What a device entry shows: where the sensor is and what it says it is.
struct DiscoveryDevice {
    unsigned dataId = 0;
    int slave = 1;
    std::string name;                 // the site's name; empty: "quelvar <data id> (slave <n>)"
    std::string area;                 // the site's area, Home Assistant's suggested_area; may be empty
    unsigned intervalMs = 1000;       // its polling interval, for expire_after
    bool answered = false;            // a round has completed: the registers below are known
    unsigned idHigh = 0, idLow = 0;            // the sensor's id registers
    unsigned versionHigh = 0, versionLow = 0;  // its program version registers
    std::vector<DiscoveryRule> rules;
};

// What every device's configs share, from the settings.
struct DiscoverySite {
    std::string discoveryPrefix = "homeassistant";
    std::string prefix;                // of the state and availability topics
    std::string unitId;                // of the ids
    bool serialNumber = false;         // the sensor's id as device.serial_number
    std::vector<int> numberRegisters;  // settable registers offered as numbers: writes on and allowed
};
DiscoverySite discovery_site(const Settings& settings);

// A settable register offered as a number entity, in the sensor's units.
struct NumberRow {
    int reg;
    const char* key;   // the state's key for its value (live_keys.h)
    const char* name;
    const char* unit;
    double min, max, step;
};
extern const NumberRow kNumberRows[];
extern const std::size_t kNumberRowCount;

std::string discovery_node(const DiscoverySite& site, unsigned dataId);
// expire_after of a device polled every intervalMs: a few intervals, never under a minute.
unsigned expire_after_seconds(unsigned intervalMs);

// The config messages of one device, retained.
std::vector<Message> discovery_messages(const DiscoverySite& site, const DiscoveryDevice& device);
// Whether topic is a config of one of this unit's nodes, whatever its component and key: what an
// earlier run may have left.
bool is_discovery_config_of(const DiscoverySite& site, const std::string& topic);
// The data id of such a topic's node; none for any other topic.
std::optional<unsigned> discovery_config_data_id(const DiscoverySite& site, const std::string& topic);
// The same topics with empty retained payloads: the device is removed.
std::vector<Message> discovery_removal(const DiscoverySite& site, const DiscoveryDevice& device);
// The subscriptions that find such configs.
std::vector<std::string> discovery_config_patterns(const std::string& discoveryPrefix);

}  // namespace mqtt
