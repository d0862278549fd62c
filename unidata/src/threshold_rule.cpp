#include "unidata/threshold_rule.h"

#include <charconv>
#include <cstring>

#include <langinfo.h>

#include <json/value.h>

namespace unidata {

bool next_rule_state(bool up, bool active, float value, float threshold, float recoverValue) {
    if (!active) return up ? value >= threshold : value <= threshold;
    // Written as "not cleared" so that a value that compares with nothing (NaN) keeps the alarm.
    return up ? !(value <= recoverValue) : !(value >= recoverValue);
}

// The bytes boost::lexical_cast<std::string> writes for a float: "%.*g" with nine digits on the
// value widened to double, "nan" and "inf" with their signs, and the decimal point of the C
// library's numeric locale, as printf writes it. std::to_chars with a precision is defined as that
// printf conversion in the C locale, at a fraction of its cost (this runs for every rule in every
// round); another locale's point takes the place of the '.'.
std::string number_text(float value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 9);
    std::string text(buf, r.ptr);
    const char* point = nl_langinfo(RADIXCHAR);
    if (point[0] == '.' && point[1] == '\0') return text;
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos && point[0] != '\0') text.replace(dot, 1, point);
    return text;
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
