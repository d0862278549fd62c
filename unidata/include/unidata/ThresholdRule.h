// The rule record of the driver's own threshold evaluation, and the pieces of that evaluation
// that do not depend on the record type.
#pragma once

#include <map>
#include <string>
#include <tuple>

namespace unidata {

// alarmId, threshold, recoverValue, active, level.
using ThresholdRule = std::tuple<std::string, float, float, bool, int>;
using RuleMap = std::map<std::string, ThresholdRule>;

enum RuleField { kAlarmId = 0, kThreshold = 1, kRecover = 2, kActive = 3, kLevel = 4 };

// The state of a rule after one evaluation of value against it.
bool next_rule_state(bool up, bool active, float value, float threshold, float recoverValue);

// A float as alarm texts carry it: "%.*g" with nine digits on the value widened to double.
std::string number_text(float value);

// The description reported while a rule's alarm stands; empty while it does not.
std::string rule_description(bool up, bool active, float value, float threshold);

}  // namespace unidata
