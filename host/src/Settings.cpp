// The framework's own keys of a device's settings:
//
//   "modbus":    {"slave": 1..247, "table": "holding" | "input"}
//   "aoSetting": {"<signal id>": {"absEnable": bool, "absDelta": number,
//                                 "pctEnable": bool, "pctDelta": number,
//                                 "periodEnable": bool, "periodMinutes": number}}
//
// Keys a driver reads itself ("appSetting", "thresholdSetting", ...) are not looked at. Settings
// are taken whole or not at all: everything is read and checked before anything is stored, so a
// device whose settings are refused keeps the ones it had.
#include <map>
#include <stdexcept>
#include <string>

#include "smd/SMDVDevice.h"
#include "smd/SPModbus.h"

namespace {

// Const lookups only: indexing a non-const Json::Value would add the key.
const Json::Value& member(const Json::Value& object, const char* key) {
    return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

}  // namespace

int SMDVDevice::InitSetting(const Json::Value& setting) {
    const Json::Value& ao = member(setting, "aoSetting");
    if (!ao.isObject()) return 1;
    std::map<std::string, BAOSetting> updated;
    for (const auto& id : ao.getMemberNames()) {
        const Json::Value& s = ao[id];
        if (!s.isObject()) continue;
        // A field left out keeps its value; the report reference (last value and time) is the
        // device's own and is never set from settings.
        const auto known = aoSettings_.find(id);
        BAOSetting out = known == aoSettings_.end() ? BAOSetting() : known->second;
        out.absEnable = s.get("absEnable", out.absEnable).asBool();
        out.absDelta = s.get("absDelta", out.absDelta).asFloat();
        out.pctEnable = s.get("pctEnable", out.pctEnable).asBool();
        out.pctDelta = s.get("pctDelta", out.pctDelta).asFloat();
        out.periodEnable = s.get("periodEnable", out.periodEnable).asBool();
        out.periodMinutes = s.get("periodMinutes", out.periodMinutes).asFloat();
        updated[id] = out;
    }
    for (const auto& entry : updated) aoSettings_[entry.first] = entry.second;
    return 1;
}

int SPModbus::InitSetting(const Json::Value& setting) {
    int slave = slave_;
    tab_type table = table_;
    const Json::Value& m = member(setting, "modbus");
    if (m.isObject()) {
        if (m.isMember("slave")) {
            slave = m["slave"].asInt();
            if (slave < 1 || slave > 247) throw std::invalid_argument("modbus.slave must be 1 to 247");
        }
        if (m.isMember("table")) {
            const std::string t = m["table"].asString();
            if (t == "holding")
                table = HOLDING_REGISTERS;
            else if (t == "input")
                table = INPUT_REGISTERS;
            else
                throw std::invalid_argument("modbus.table must be \"holding\" or \"input\"");
        }
    }
    const int result = SMDSPDevice::InitSetting(setting);
    slave_ = slave;
    table_ = table;
    return result;
}
