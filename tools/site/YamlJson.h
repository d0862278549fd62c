// An inline YAML value as the JSON value it stands for, for settings written in the site file.
// Owns the conversion; calls yaml-cpp and jsoncpp only.
#pragma once

#include <json/value.h>
#include <yaml-cpp/yaml.h>

namespace site {

// Mappings become objects (keys as text), sequences arrays. A quoted scalar is text; a plain one
// is null ("", "~", "null"), a bool ("true", "false"), a whole number, a decimal number, or else
// text. Throws std::invalid_argument for a mapping key that is not a scalar and for nesting
// deeper than a settings file may have (qtools::kMaxSettingsDepth).
Json::Value to_json(const YAML::Node& node);

}  // namespace site
