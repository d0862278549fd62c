/*
 * Turns JSON settings into the mode number, the identifier texts and the rule maps that threshold
 * evaluation works on, keeping no state between calls. Values are taken as text first, so a JSON
 * number and the same number in quotes give the same result. The identifier maps are added to,
 * while the rule maps are emptied and rebuilt at each reading. A caller may supply its own reader
 * for single rules; the choice of members and of target maps stays here.
 */
#include "unidata/settings.h"

#include <cstdlib>
#include <ostream>

namespace unidata {

namespace {

// Present means present and not null; const lookups, so nothing is added to the settings.
bool present(const Json::Value& object, const char* key) { return !object[key].isNull(); }

// A missing key gives a value-initialised result, 0 for the int and float maps used here, and adds
// no entry.
template <typename Map>
typename Map::mapped_type value_or_zero(const Map& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}

}  // namespace

// On false, mode keeps the value the caller had. Text that does not begin with a number gives mode
// 0 and still returns true.
bool read_mode(const Json::Value& settings, unsigned dataId, int& mode, std::ostream& trace) {
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject() || !present(app, "b_mode")) return false;
    mode = std::atoi(app["b_mode"].asString().c_str());
    trace << "InitSetting " << dataId << " b_mode_:" << mode << std::endl;
    return true;
}

// levels and values serve the trace line alone. Entries of an earlier call stay until the same
// member name comes again.
void read_threshold_identifiers(const Json::Value& settings, unsigned dataId,
                                const std::map<std::string, int>& levels,
                                const std::map<std::string, float>& values,
                                std::map<std::string, std::string>& names,
                                std::map<std::string, std::string>& ids, std::ostream& trace) {
    trace << "here 1" << std::endl;
    const Json::Value& all = settings["thresholdSetting"];
    if (all.isNull()) return;
    trace << "here 2" << std::endl;
    // Used as an object: for any other type jsoncpp throws here, and that reaches the caller.
    for (const std::string& name : all.getMemberNames()) {
        trace << "here " << name << std::endl;
        const Json::Value& member = all[name];
        if (!member.isObject()) continue;
        if (present(member, "SignalName")) names[name] = member["SignalName"].asString();

        static const char* const kParts[] = {"NMAlarmID", "ID", "SignalNumber"};
        std::string composed;
        for (const char* key : kParts) {
            if (present(member, key))
                composed += member[key].asString();
            else
                trace << dataId << ' ' << key << " is missing" << std::endl;
            // Added for a missing part too, so that each part keeps its position: an ID of "A7"
            // alone gives ";A7;;".
            composed += ';';
        }
        trace << "thresholdSetting:" << name << ':' << composed << " level:" << value_or_zero(levels, name)
              << " value:" << value_or_zero(values, name) << std::endl;
        ids[name] = composed;
    }
}

// Entry k fills maps[k] in read_threshold_rules, so this order must match the order in which the
// caller lists its maps.
const std::array<RuleKind, 4> kRuleKinds = {{
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "001"},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002"},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "003"},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004"},
}};

// The object test comes first because jsoncpp refuses a key lookup on text or a number.
bool rule_member_usable(const Json::Value& member) {
    return member.isObject() && present(member, "ID") && !member["ID"].asString().empty() &&
           present(member, "SignalName") && !member["SignalName"].asString().empty();
}

// All or nothing: a rule lacking its value, recover value or level is not stored, and an entry
// already under signalName stays.
void read_threshold_rule(const Json::Value& member, const std::string& signalName, const std::string& id,
                         const char* valueKey, const char* recoverKey, const char* levelKey,
                         const char* suffix, RuleMap& rules) {
    if (!present(member, valueKey) || !present(member, recoverKey) || !present(member, levelKey)) return;
    // Each value is taken as text only once those before it proved non-empty: a rule skipped for
    // an empty text never gets to a later value that cannot be text.
    const std::string value = member[valueKey].asString();
    if (value.empty()) return;
    const std::string recover = member[recoverKey].asString();
    if (recover.empty()) return;
    const std::string level = member[levelKey].asString();
    if (level.empty()) return;
    // ID "A7" with suffix "001" and the texts "80", "75" and "2" gives ("A7001", 80, 75, false,
    // 2). Assignment replaces the rule of an earlier member with the same SignalName.
    rules[signalName] = ThresholdRule(id + suffix, static_cast<float>(std::atof(value.c_str())),
                                      static_cast<float>(std::atof(recover.c_str())), false,
                                      std::atoi(level.c_str()));
}

void read_threshold_rules(const Json::Value& settings, const RuleMaps& maps, const RuleReader& reader) {
    // Comes before any look at the settings, so settings without thresholdSetting leave no rules.
    // It also drops each rule's active flag and invalidates RuleReport pointers into these maps.
    for (RuleMap* rules : maps) rules->clear();
    const Json::Value& all = settings["thresholdSetting"];
    if (!all.isObject()) return;
    for (const std::string& name : all.getMemberNames()) {
        const Json::Value& member = all[name];
        if (!rule_member_usable(member)) continue;
        const std::string id = member["ID"].asString();
        const std::string signalName = member["SignalName"].asString();
        for (std::size_t k = 0; k < kRuleKinds.size(); ++k) {
            const RuleKind& kind = kRuleKinds[k];
            if (reader)
                reader(member, signalName, id, kind, *maps[k]);
            else
                read_threshold_rule(member, signalName, id, kind.valueKey, kind.recoverKey, kind.levelKey,
                                    kind.suffix, *maps[k]);
        }
    }
}

}  // namespace unidata
