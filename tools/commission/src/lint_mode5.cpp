// Mode 5's lint: the threshold rules exactly as the driver keeps them, and which member each came from.
#include <map>

#include "lint_text.h"
#include "unidata/settings.h"

namespace commission::lint {

namespace {

// The index is the rule kind k used throughout: 0 and 1 for upper limits, 2 and 3 for lower ones.
// kRuleKinds, the maps and the calls at the end of lint_mode5 must keep the same order.
const char* const kKindNames[] = {"up", "up2", "low", "low2"};

// Which member each kept rule came from, by rule kind and signal.
using Owners = std::map<std::string, std::string>[4];

// The first of the driver's tests that a member fails, in the driver's order.
std::string unusable_reason(const Json::Value& member) {
    // Called after rule_member_usable has refused the member. The tests stop at the first hit, so
    // a member without ID and SignalName is reported for ID alone.
    if (!member.isObject()) return "not an object";
    for (const char* k : {"ID", "SignalName"}) {
        if (!present(member, k)) return in_quotes(k) + " missing";
        if (member[k].asString().empty()) return in_quotes(k) + " empty";
    }
    // Reached when the driver refuses a member for which none of the tests above finds a cause.
    return "unusable";
}

// Pairs the driver's kept rules, which carry no member name, with the members they came from.
// members() must run first: it fills owner_, from which recover_sides() and second_limit() build
// their keys.
class RuleLint {
public:
    RuleLint(const std::string& settingsFile, Findings& out) : file_(settingsFile), out_(out) {}

    // One member's rule of kind k, in the driver's reading order.
    void kind(const Json::Value& member, const std::string& name, const std::string& signal, std::size_t k) {
        const std::string key = "thresholdSetting." + name;
        const unidata::RuleKind& kind = unidata::kRuleKinds[k];
        // The level key must stay last, since the misread check below treats index 2 differently.
        const char* keys[3] = {kind.valueKey, kind.recoverKey, kind.levelKey};
        std::string missing;
        int given = 0;
        // An absent value and an empty text count alike as not given.
        for (const char* rk : keys) {
            if (present(member, rk) && !member[rk].asString().empty())
                ++given;
            else
                missing += (missing.empty() ? "" : ", ") + in_quotes(rk);
        }
        if (given == 0) return;  // this kind is simply not configured
        // With value and recover given but no level, given is 2: the warning names the level key,
        // and the rule is not entered in owner_, so it cannot count as replaced by a later one.
        if (given < 3) {
            out_.warn(file_, key, std::string("the ") + kKindNames[k] + " rule is skipped: " + missing + " missing or empty");
            return;
        }
        for (int i = 0; i < 3; ++i) {
            const std::string why = misread(member[keys[i]].asString(), i == 2);
            if (!why.empty()) out_.warn(file_, key + "." + keys[i], why);
        }
        // operator[] makes an empty entry the first time a signal is seen, so a name found here
        // belongs to an earlier member. If A and B both have an up rule on one signal, B is warned
        // that it replaces A's, and B becomes the owner. jsoncpp lists members sorted by name, so
        // "later" follows the names and not the order in the file.
        auto& who = owner_[k][signal];
        if (!who.empty())
            out_.warn(file_, key,
                      std::string("replaces the ") + kKindNames[k] + " rule on " + in_quotes(signal) + " of member " +
                          in_quotes(who));
        who = name;
    }

    void members(const Json::Value& all) {
        for (const std::string& name : all.getMemberNames()) {
            const Json::Value& member = all[name];
            if (!unidata::rule_member_usable(member)) {
                out_.warn(file_, "thresholdSetting." + name,
                          unusable_reason(member) + ": the member is skipped, none of its rules is read");
                continue;
            }
            const std::string signal = member["SignalName"].asString();
            const std::string problem = label_problem(signal);
            // A label problem is only reported; the member's rules are still checked.
            if (!problem.empty()) out_.warn(file_, "thresholdSetting." + name + ".SignalName", problem);
            for (std::size_t k = 0; k < unidata::kRuleKinds.size(); ++k) kind(member, name, signal, k);
        }
    }

    // A recover value on the wrong side of its threshold, or equal to it.
    void recover_sides(const unidata::RuleMap* maps) {
        for (std::size_t k = 0; k < 4; ++k) {
            // Kinds 0 and 1 raise an alarm upwards, so their recover value belongs below the
            // threshold; for 2 and 3 it belongs above.
            const bool up = k < 2;
            for (const auto& entry : maps[k]) {
                const float threshold = std::get<unidata::kThreshold>(entry.second);
                const float recover = std::get<unidata::kRecover>(entry.second);
                // The lookup expects members() to have entered an owner for each kept rule;
                // without one the member's name in the key would be empty.
                const std::string key =
                    "thresholdSetting." + owner_[k][entry.first] + "." + unidata::kRuleKinds[k].recoverKey;
                // An up rule with threshold 80 and recover 85 is wrong: a reading of 82 is past
                // the first and already under the second. A low rule with 10 and 8 is wrong in the
                // same way. Equal values get a note instead.
                const bool wrongSide = up ? recover > threshold : recover < threshold;
                if (wrongSide)
                    out_.warn(file_, key,
                              "recover value " + number(recover) + " is " + (up ? "above" : "below") +
                                  " the threshold " + number(threshold) + " of this " + kKindNames[k] +
                                  " rule: between the two the alarm rises and clears on alternate rounds");
                else if (recover == threshold)
                    out_.note(file_, key, "recover value equals the threshold: no hysteresis");
            }
        }
    }

    // Up2 below Up, or Low2 above Low, on the same signal: the second limit comes first.
    void second_limit(const unidata::RuleMap* maps, std::size_t second, std::size_t first, bool up) {
        for (const auto& entry : maps[second]) {
            const auto base = maps[first].find(entry.first);
            // A second limit without a first one on the same signal has nothing to be compared
            // with.
            if (base == maps[first].end()) continue;
            const float t2 = std::get<unidata::kThreshold>(entry.second);
            const float t1 = std::get<unidata::kThreshold>(base->second);
            // Up 80 with Up2 75 is reported, as is Low 10 with Low2 12. Equal limits are not.
            if (up ? t2 < t1 : t2 > t1)
                out_.warn(file_,
                          "thresholdSetting." + owner_[second][entry.first] + "." + unidata::kRuleKinds[second].valueKey,
                          std::string(unidata::kRuleKinds[second].valueKey) + " " + number(t2) + " is " +
                              (up ? "below " : "above ") + unidata::kRuleKinds[first].valueKey + " " + number(t1) +
                              " on " + in_quotes(entry.first));
        }
    }

private:
    // A reference, as is out_: both belong to the caller and must outlive this object.
    const std::string& file_;
    Findings& out_;
    Owners owner_;
};

}  // namespace

void lint_mode5(const std::string& settingsFile, const Json::Value& settings, Findings& out) {
    const Json::Value& all = settings["thresholdSetting"];
    // Must come before members(), which asks for member names and so needs an object. Missing and
    // wrong type are both warnings in this mode.
    if (!all.isObject()) {
        out.warn(settingsFile, "thresholdSetting",
                 std::string(all.isNull() ? "missing" : "not an object") + ": mode 5 evaluates no rule");
        return;
    }
    // The rules exactly as the driver keeps them, read by its own code.
    unidata::RuleMap maps[4];
    // The four pointers go in the order of kRuleKinds, so maps[k] and owner_[k] speak of the same
    // kind.
    unidata::read_threshold_rules(settings, {{&maps[0], &maps[1], &maps[2], &maps[3]}});

    RuleLint rules(settingsFile, out);
    // Fills owner_ for the three calls that follow.
    rules.members(all);
    rules.recover_sides(maps);
    rules.second_limit(maps, 1, 0, true);
    rules.second_limit(maps, 3, 2, false);
}

}  // namespace commission::lint
