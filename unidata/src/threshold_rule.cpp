#include "unidata/threshold_rule.h"

#include <cstdio>

#include <json/value.h>

namespace unidata {

bool next_rule_state(bool up, bool active, float value, float threshold, float recoverValue) {
    if (!active) return up ? value >= threshold : value <= threshold;
    // Written as "not cleared" so that a value that compares with nothing (NaN) keeps the alarm.
    return up ? !(value <= recoverValue) : !(value >= recoverValue);
}

// The bytes boost::lexical_cast<std::string> writes for a float ("%.*g" with nine digits on the
// value widened to double; "nan", "inf" and their signs as printf writes them), without the
// stream it builds for every call: this runs for every rule in every round.
std::string number_text(float value) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string rule_description(bool up, bool active, float value, float threshold) {
    if (!active) return std::string();
    return "当前值" + number_text(value) + (up ? "高于阈值:" : "低于阈值:") + number_text(threshold);
}

const Json::Value* numeric_member(const Json::Value& values, const std::string& label) {
    // find() is only defined on objects (and null); anything else holds no labelled values.
    if (!values.isObject()) return nullptr;
    const Json::Value* member = values.find(label.data(), label.data() + label.size());
    if (member == nullptr || !member->isNumeric()) return nullptr;
    return member;
}

}  // namespace unidata
