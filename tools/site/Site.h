// A site: the serial lines of one unit and the sensors on each, as a poller takes them: one line
// to one line engine, its devices polled in the order given. Every path is absolute, every
// default filled in, every value checked (see SiteReader.h).
// Owns the site's plain values; calls nothing but the driver's read plan for a default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "site/LineSettings.h"
#include "sim/SimSensor.h"

namespace site {

struct Device {
    std::uint32_t dataId = 1;
    int slave = 1;               // 1..247, unique on its line
    std::string name, area;      // how MQTT discovery names the device and where it is; may be empty
    std::string table;           // "holding", "input", or empty: as the settings say
    std::string settingsFile;    // where the settings came from; empty when given inline or not at all
    // The settings for InitSetting, an object; "modbus"."slave" (and "table" when given) are the
    // site's, whatever the settings file held.
    Json::Value settings{Json::objectValue};
    std::string workdir;         // where ./ini/ is searched
    qsim::SlaveOptions simulated;  // the built-in sensor at this address, on a simulated line
    std::string where;           // "site.yaml:7", for messages about this device
};

struct Line {
    std::string name;            // unique in the site
    // The port (empty: the built-in simulated sensor), its format and timing; the response
    // timeout and the late guard always filled in.
    LineSettings settings;
    bool simulated() const { return settings.port.empty(); }
    std::string frameLog;        // simulated: file for the sensor's frame log, empty for none
    unsigned intervalMs = 1000;  // from one round's start to the next; 0: back to back
    std::vector<Device> devices;  // at least one, in polling order
    std::string where;
};

struct Site {
    std::string file;            // as given, for messages
    std::vector<Line> lines;     // at least one
    // The top-level "mqtt" block as written, undefined when absent; its reader names places with
    // where().
    YAML::Node mqtt{YAML::NodeType::Undefined};
    std::string where(const YAML::Node& node) const;
};

// The response timeout when none is given, from the end of the request: the longest reply of the
// driver's read plan on the wire at the line's speed, plus 100 ms for the sensor to turn round. A
// slave that answers later is covered by the late guard, which learns its lateness.
int default_timeout_ms(int baud, char parity, int stopBits);

// The built-in simulated sensor of a simulated line: one slave per device, with its block.
qsim::LineOptions simulated_line(const Line& line);

// The values of devhost's single-device flags, as plain values.
struct SingleDevice {
    std::uint32_t dataId = 1;
    std::string settingsFile;     // empty: {}
    Json::Value settings{Json::objectValue};  // already read from settingsFile, if any
    bool slaveGiven = false;      // false: the settings' "modbus"."slave", or 1
    int slave = 1;
    std::string workdir;          // empty: the current directory
    // The port (empty: the built-in simulated sensor) and its settings; a timeout of 0: from the
    // line speed; a late guard below 0: the response timeout.
    LineSettings line = unset_timeout();
    unsigned intervalMs = 1000;
    qsim::SlaveOptions simulated;

    static LineSettings unset_timeout() {
        LineSettings l;
        l.timeoutMs = 0;
        return l;
    }
};

// The site those flags mean: one line, "line", with one device. Throws std::invalid_argument for
// a malformed port over the network, a slave outside 1..247 or a "modbus" setting that is not an
// object.
Site single_device_site(const SingleDevice& flags);

}  // namespace site
