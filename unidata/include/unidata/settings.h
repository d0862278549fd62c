// Reading a device's JSON settings: the interface mode, the identifiers of mode 3 and the
// threshold rules of mode 5.
//
// Free functions over the maps they fill, so that the driver and a configuration checker read a
// configuration with one and the same code. Trace lines go to the stream given, one per line,
// each flushed. Nothing here catches what jsoncpp throws: an error leaves at once, and what was
// stored before it stays.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include <json/value.h>

#include "unidata/threshold_rule.h"

namespace unidata {

// The interface mode from "appSetting"."b_mode": atoi of its text, whether the JSON holds a
// string or a number. Prints "InitSetting <dataId> b_mode_:<mode>" and returns true when the key
// is there; returns false, printing nothing and leaving mode alone, when "appSetting" is not an
// object or "b_mode" is absent or null.
bool read_mode(const Json::Value& settings, unsigned dataId, int& mode, std::ostream& trace);

// Mode 3: for every member of "thresholdSetting", its "SignalName" into names and the text
// "<NMAlarmID>;<ID>;<SignalNumber>;" into ids, both under the member name. levels and values are
// the host's maps, read for the trace line only: a name they lack prints as 0 and is not added.
void read_threshold_identifiers(const Json::Value& settings, unsigned dataId,
                                const std::map<std::string, int>& levels,
                                const std::map<std::string, float>& values,
                                std::map<std::string, std::string>& names,
                                std::map<std::string, std::string>& ids, std::ostream& trace);

// One kind of rule a "thresholdSetting" member may carry: the keys of its three values and the
// suffix of its alarm id.
struct RuleKind {
    const char* valueKey;
    const char* recoverKey;
    const char* levelKey;
    const char* suffix;
};

// up, up2, low, low2: the order in which rules are read and evaluated.
extern const std::array<RuleKind, 4> kRuleKinds;

// The four rule maps, in the order of kRuleKinds.
using RuleMaps = std::array<RuleMap*, 4>;

// True when a member can carry rules: an object whose "ID" and "SignalName" are present, not
// null and not empty texts (tested in that order).
bool rule_member_usable(const Json::Value& member);

// Stores under signalName in rules the rule (id + suffix, atof of the value, atof of the recover
// value, inactive, atoi of the level), replacing a rule already there. Does nothing when any of
// the three keys is absent or null, or (tested in key order, each converted only after the one
// before it passed) an empty text.
void read_threshold_rule(const Json::Value& member, const std::string& signalName, const std::string& id,
                         const char* valueKey, const char* recoverKey, const char* levelKey,
                         const char* suffix, RuleMap& rules);

// Reads one kind of rule of a usable member into its map.
using RuleReader = std::function<void(const Json::Value& member, const std::string& signalName,
                                      const std::string& id, const RuleKind& kind, RuleMap& rules)>;

// Mode 5: empties the four maps, then reads every usable member of "thresholdSetting" in member
// order, one kind after the other. A member found later replaces an earlier one's rule of the same
// signal name kind by kind. reader defaults to read_threshold_rule.
void read_threshold_rules(const Json::Value& settings, const RuleMaps& maps, const RuleReader& reader = {});

}  // namespace unidata
