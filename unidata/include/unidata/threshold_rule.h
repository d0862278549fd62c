// The rule record of the driver's own threshold evaluation, and the pieces of that evaluation
// that do not depend on the record type.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace Json {
class Value;
}

namespace unidata {

// alarmId, threshold, recoverValue, active, level.
using ThresholdRule = std::tuple<std::string, float, float, bool, int>;
using RuleMap = std::map<std::string, ThresholdRule>;

enum RuleField { kAlarmId = 0, kThreshold = 1, kRecover = 2, kActive = 3, kLevel = 4 };

// The state of a rule after one evaluation of value against it. An inactive rule rises when the
// value reaches the threshold; an active one clears when the value comes back to recoverValue.
// One change at most per evaluation, so a rule cleared now cannot rise again before the next.
bool next_rule_state(bool up, bool active, float value, float threshold, float recoverValue);

// One rule's state as the host is told it, gathered under the values lock and told after it.
// label and alarmId point into the rule map, whose structure changes only with the settings.
struct RuleReport {
    int level;
    const std::string* label;
    const std::string* alarmId;
    std::string value;
    std::string description;
    bool active;
};
using RuleReports = std::vector<RuleReport>;

// A float as alarm texts carry it: "%.*g" with nine digits on the value widened to double, and
// the decimal point of the C library's numeric locale.
std::string number_text(float value);

// The description reported while a rule's alarm stands; empty while it does not.
std::string rule_description(bool up, bool active, float value, float threshold);

// The member of the live values named label when it is a number (integer or real), else null.
// Never adds a member: a lookup of a missing label leaves the object as it was.
const Json::Value* numeric_member(const Json::Value& values, const std::string& label);

}  // namespace unidata
