// A device's settings file, as devhost run, a site file, lint, replay and the history plot read it.
// Owns the reading rules; calls the bounded file and bounded JSON readers.
#pragma once

#include <stdexcept>
#include <string>

#include <json/value.h>

namespace qtools {

// Deepest nesting of arrays and objects a settings file may have; the driver's settings need a
// handful.
constexpr unsigned kMaxSettingsDepth = 64;

// What is wrong with a settings file: file() names it, reason() says why; what() is both,
// "<file>: <reason>".
class SettingsFileError : public std::runtime_error {
public:
    SettingsFileError(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason), file_(file), reason_(reason) {}
    const std::string& file() const { return file_; }
    const std::string& reason() const { return reason_; }

private:
    std::string file_;
    std::string reason_;
};

// The JSON object in the file (read whole, at most kMaxFileBytes); an empty path gives {}.
// Throws SettingsFileError when the file cannot be read, is not a regular file, is too large, is
// not JSON (nesting deeper than kMaxSettingsDepth included; the reader's report on one line) or holds
// something other than an object. Reasons: "cannot read: ...", "not a regular file", "larger
// than ... bytes", "not valid JSON: ...", "must be a JSON object".
Json::Value read_settings_file(const std::string& path);

}  // namespace qtools
