// A device's JSON settings file, read whole (at most kMaxFileBytes) into the object handed to
// InitSetting.
#pragma once

#include <string>

#include <json/value.h>

namespace site {

// Throws std::runtime_error with the reason alone, on one line: "cannot read: ...", "not a
// regular file", "larger than ... bytes", "not JSON: <the reader's report>" (nesting beyond the
// reader's limit included), "not a JSON object".
Json::Value read_settings_file(const std::string& path);

}  // namespace site
