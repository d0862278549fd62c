// The `mqtt:` block of a site file. A present block turns publishing on unless it says
// `enabled: false`.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "mqtt/settings.h"

namespace mqtt {

// Reads the block into settings; keys left out keep their value. Every key read records
// "<file>:<line>" in settings.origins. Throws SettingsError "<file>:<line>: mqtt.<key>: ..." for
// an unknown key, a value of the wrong type and a `password` key (a password is read from
// password_file or password_env, never written in the site file). Ranges are checked by finish().
void read_yaml(const YAML::Node& block, const std::string& file, Settings& settings);

}  // namespace mqtt
