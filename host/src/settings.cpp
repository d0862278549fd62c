// The framework's own keys of a device's settings. Keys a driver reads itself are ignored here.
#include <stdexcept>
#include <string>

#include "smd/SPModbus.h"
#include "smd/SMDVDevice.h"

// Merges a JSON settings object into the device: per-signal entries update aoSettings_, while the
// Modbus override reads the slave address and register table, then passes the same object to its
// base class. A section that is absent or not an object changes nothing.
int SMDVDevice::InitSetting(const Json::Value& setting) {
    if (!setting.isObject()) return 1;
    const Json::Value& ao = setting["aoSetting"];
    if (!ao.isObject()) return 1;
    for (const auto& id : ao.getMemberNames()) {
        const Json::Value& s = ao[id];
        if (!s.isObject()) continue;
        // Creates a default entry for a new id; current values are the fallbacks below, so
        // {"absDelta": 2} changes that field alone.
        BAOSetting& out = aoSettings_[id];
        out.absEnable = s.get("absEnable", out.absEnable).asBool();
        out.absDelta = s.get("absDelta", out.absDelta).asFloat();
        out.pctEnable = s.get("pctEnable", out.pctEnable).asBool();
        out.pctDelta = s.get("pctDelta", out.pctDelta).asFloat();
        out.periodEnable = s.get("periodEnable", out.periodEnable).asBool();
        out.periodMinutes = s.get("periodMinutes", out.periodMinutes).asFloat();
    }
    return 1;
}

int SPModbus::InitSetting(const Json::Value& setting) {
    // JsonCpp throws when an array or scalar is indexed by name, so null stands in.
    const Json::Value& m = setting.isObject() ? setting["modbus"] : Json::Value::nullSingleton();
    if (m.isObject()) {
        if (m.isMember("slave")) {
            const int slave = m["slave"].asInt();
            // 0 is the Modbus broadcast address and 248 to 255 are reserved.
            if (slave < 1 || slave > 247) throw std::invalid_argument("modbus.slave must be 1 to 247");
            slave_ = slave;
        }
        if (m.isMember("table")) {
            const std::string t = m["table"].asString();
            if (t == "holding") table_ = HOLDING_REGISTERS;
            else if (t == "input") table_ = INPUT_REGISTERS;
            else throw std::invalid_argument("modbus.table must be \"holding\" or \"input\"");
        }
    }
    return SMDSPDevice::InitSetting(setting);
}
