#include "lint_text.h"

#include <cctype>
#include <cstdlib>

#include "quelvar/live_values.h"

namespace commission::lint {

namespace {

// What atof or atoi make of a text, next to what the text looks like. The C functions stop at the
// first character they cannot use and give 0 when they can use none, silently.
struct Reading {
    bool nothing = false;  // no number at the start: read as 0
    std::string rest;      // what follows the number and is ignored
};

Reading reading(const std::string& text, bool integer) {
    const char* begin = text.c_str();
    char* end = nullptr;
    if (integer)
        (void)std::strtol(begin, &end, 10);
    else
        (void)std::strtod(begin, &end);
    Reading r;
    r.nothing = end == begin;
    std::string rest(end);
    const auto last = rest.find_last_not_of(" \t\r\n");
    r.rest = last == std::string::npos ? std::string() : rest;
    return r;
}

const quelvar_live::Row* live_value(const std::string& label) {
    for (const auto& row : quelvar_live::kLiveValues)
        if (label == row.label) return &row;
    return nullptr;
}

}  // namespace

std::string misread(const std::string& text, bool integer) {
    const Reading r = reading(text, integer);
    const char* fn = integer ? "atoi" : "atof";
    if (r.nothing) return in_quotes(text) + " holds no number: " + fn + " reads it as 0";
    if (!r.rest.empty()) {
        const std::string value = integer ? number(std::atoi(text.c_str())) : number(std::atof(text.c_str()));
        return in_quotes(text) + " is read as " + value + " by " + fn + ": " + in_quotes(r.rest) + " is ignored";
    }
    return {};
}

std::string label_problem(const std::string& label) {
    const quelvar_live::Row* row = live_value(label);
    if (row == nullptr) return in_quotes(label) + " is not one of the sensor's twenty live values: never checked";
    if (row->conversion == quelvar_live::Conversion::Baud || row->conversion == quelvar_live::Conversion::Alarm ||
        row->conversion == quelvar_live::Conversion::Time)
        return in_quotes(label) + " is a text value, not a number: never checked";
    return {};
}

bool has_outer_blank(const std::string& text) {
    return !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                             std::isspace(static_cast<unsigned char>(text.back())));
}

}  // namespace commission::lint
