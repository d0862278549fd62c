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

#include <json/writer.h>

#include "smd/SMDVDevice.h"
#include "smd/SPModbus.h"

namespace {

// Const lookups only: indexing a non-const Json::Value would add the key.
const Json::Value& member(const Json::Value& object, const char* key) {
    return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

// A value read as the type its key expects; one that is not convertible is refused naming the key,
// the value and the type, in the words lint shows too.
template <typename T>
T typed(const Json::Value& value, const std::string& key, const char* type, T (Json::Value::*as)() const) {
    try {
        return (value.*as)();
    } catch (const Json::LogicError&) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        throw std::invalid_argument(key + ": " + Json::writeString(b, value) + " is not convertible to " + type);
    }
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
        const std::string at = "aoSetting." + id + ".";
        out.absEnable = typed(s.get("absEnable", out.absEnable), at + "absEnable", "a boolean", &Json::Value::asBool);
        out.absDelta = typed(s.get("absDelta", out.absDelta), at + "absDelta", "a number", &Json::Value::asFloat);
        out.pctEnable = typed(s.get("pctEnable", out.pctEnable), at + "pctEnable", "a boolean", &Json::Value::asBool);
        out.pctDelta = typed(s.get("pctDelta", out.pctDelta), at + "pctDelta", "a number", &Json::Value::asFloat);
        out.periodEnable = typed(s.get("periodEnable", out.periodEnable), at + "periodEnable", "a boolean", &Json::Value::asBool);
        out.periodMinutes = typed(s.get("periodMinutes", out.periodMinutes), at + "periodMinutes", "a number", &Json::Value::asFloat);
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
            slave = typed(m["slave"], "modbus.slave", "an integer", &Json::Value::asInt);
            if (slave < 1 || slave > 247) throw std::invalid_argument("modbus.slave must be 1 to 247");
        }
        if (m.isMember("table")) {
            const std::string t = typed(m["table"], "modbus.table", "a text", &Json::Value::asString);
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
