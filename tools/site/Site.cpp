#include "site/Site.h"

#include <algorithm>
#include <stdexcept>

#include "net/PortAddress.h"
#include "quelvar/read_plan.h"

namespace site {

std::string Site::where(const YAML::Node& node) const {
    const int line = node.IsDefined() ? node.Mark().line : -1;
    return line >= 0 ? file + ":" + std::to_string(line + 1) : file;
}

namespace {

constexpr long kTurnaroundMs = 100;

// Characters of the longest reply to a read of the plan: slave, function, byte count, the
// registers, CRC. A write's echo (8) is shorter.
constexpr long longest_reply() {
    long most = 8;
    for (const auto& s : quelvar_plan::kPlan) most = std::max<long>(most, 5 + 2L * s.count);
    return most;
}

}  // namespace

int default_timeout_ms(int baud, char parity, int stopBits) {
    const long bits = 9 + (parity == 'N' ? 0 : 1) + stopBits;  // start, eight data bits, parity, stop
    return static_cast<int>(kTurnaroundMs + (longest_reply() * bits * 1000 + baud - 1) / baud);
}

qsim::LineOptions simulated_line(const Line& line) {
    qsim::LineOptions o;
    o.baud = line.settings.baud;
    o.parity = line.settings.parity;
    o.stopBits = line.settings.stopBits;
    for (const auto& d : line.devices) o.slaves.push_back(d.simulated);
    return o;
}

Site single_device_site(const SingleDevice& flags) {
    Site site;
    site.file = "(command line)";
    Line line;
    line.name = "line";
    LineSettings& s = line.settings = flags.line;
    try {
        qnet::parse_port(s.port);
    } catch (const qnet::PortAddressError& e) {
        throw std::invalid_argument(std::string("--port ") + e.what());
    }
    if (s.timeoutMs <= 0) s.timeoutMs = default_timeout_ms(s.baud, s.parity, s.stopBits);
    if (s.lateGuardMs < 0) s.lateGuardMs = s.timeoutMs;
    line.intervalMs = flags.intervalMs;
    line.where = site.file;

    Device d;
    d.dataId = flags.dataId;
    d.settingsFile = flags.settingsFile;
    d.settings = flags.settings.isNull() ? Json::Value(Json::objectValue) : flags.settings;
    d.workdir = flags.workdir;
    d.where = site.file;
    // Const lookups: indexing would add the keys, and the host reads a key that is present but
    // null as a bad value.
    const Json::Value& settings = d.settings;
    const Json::Value& modbus = settings["modbus"];
    if (!modbus.isNull() && !modbus.isObject()) throw std::invalid_argument("the setting modbus is not an object");
    // --slave names the sensor for the master and the simulated sensor alike; without it the
    // settings do.
    if (flags.slaveGiven) {
        d.slave = flags.slave;
        d.settings["modbus"]["slave"] = flags.slave;
    } else {
        // A whole number beyond int is a slave out of range; asInt() would throw for it.
        const Json::Value& slave = modbus.isObject() ? modbus["slave"] : Json::Value::nullSingleton();
        d.slave = !slave.isIntegral() ? 1 : slave.isInt() ? slave.asInt() : 0;
    }
    if (d.slave < 1 || d.slave > 247) throw std::invalid_argument("the slave must be 1 to 247");
    d.simulated = flags.simulated;
    d.simulated.slave = d.slave;
    line.devices.push_back(std::move(d));
    site.lines.push_back(std::move(line));
    return site;
}

}  // namespace site
