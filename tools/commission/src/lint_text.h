// How lint words its findings and how the driver's C reading sees a text. Owns the wording helpers
// and the Findings sink every lint step writes to; calls nothing but the driver's live-value table.
#pragma once

#include <sstream>
#include <string>

#include <json/value.h>

#include "commission/lint.h"

namespace commission::lint {

// Present as the driver means it: present and not null.
inline bool present(const Json::Value& object, const char* key) { return !object[key].isNull(); }

inline std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

template <typename T>
std::string number(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A warning for a number text the driver reads differently from its look, or an empty text.
std::string misread(const std::string& text, bool integer);

// Why a label will never be checked, or empty when it names a numeric live value.
std::string label_problem(const std::string& label);

bool has_outer_blank(const std::string& text);

// Where each lint step puts what it found.
class Findings {
public:
    explicit Findings(LintReport& report) : report_(report) {}
    void note(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kNote, f, k, m); }
    void warn(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kWarning, f, k, m); }
    void error(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kError, f, k, m); }

private:
    void add(Severity s, const std::string& file, const std::string& key, const std::string& message) {
        report_.findings.push_back({s, file, key, message});
    }
    LintReport& report_;
};

// Mode 1: the signal definition file found in the device's working directory.
void lint_mode1(const LintOptions& options, const Json::Value& settings, Findings& out);

// Mode 5: the threshold rules as the driver keeps them.
void lint_mode5(const std::string& settingsFile, const Json::Value& settings, Findings& out);

}  // namespace commission::lint
