// Home Assistant discovery: the retained config messages that make a sensor appear with its
// temperature, humidity and dew point, one binary sensor per threshold rule and per alarm word of
// the sensor, all under one device entry; and the empty retained messages that remove them.
//
//   <discovery prefix>/sensor/<node>/<key>/config            temperature, humidity, dew_point
//   <discovery prefix>/binary_sensor/<node>/<key>/config     the four alarm words
//   <discovery prefix>/binary_sensor/<node>/rule_<id>/config one per rule
// where <node> is the topic prefix and the data id with every other character than letters,
// digits, '_' and '-' made '_' ("quelvar_unit7_3").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mqtt/message.h"

namespace mqtt {

// A threshold rule of the device's settings.
struct DiscoveryRule {
    std::string alarmId;
    std::string label;  // the live value it watches
    int level = 0;
};

// What a device entry shows: where the sensor is and what it says it is.
struct DiscoveryDevice {
    unsigned dataId = 0;
    int slave = 1;
    unsigned idHigh = 0, idLow = 0;            // the sensor's id registers
    unsigned versionHigh = 0, versionLow = 0;  // its program version registers
    std::vector<DiscoveryRule> rules;
};

std::string discovery_node(const std::string& prefix, unsigned dataId);

// The config messages of one device, retained.
std::vector<Message> discovery_messages(const std::string& discoveryPrefix, const std::string& prefix,
                                        const DiscoveryDevice& device);
// Whether topic is a sensor or binary sensor config of one of prefix's nodes (the sanitized
// prefix, '_' and digits only), whatever its key: what an earlier run may have left.
bool is_discovery_config_of(const std::string& discoveryPrefix, const std::string& prefix, const std::string& topic);
// The data id of such a topic's node; none for any other topic.
std::optional<unsigned> discovery_config_data_id(const std::string& discoveryPrefix, const std::string& prefix,
                                                 const std::string& topic);
// The same topics with empty retained payloads: the device is removed.
std::vector<Message> discovery_removal(const std::string& discoveryPrefix, const std::string& prefix,
                                       const DiscoveryDevice& device);
// The subscriptions that find such configs.
std::vector<std::string> discovery_config_patterns(const std::string& discoveryPrefix);

}  // namespace mqtt
