// The --mqtt-* command-line options. Parsing only records what was given; apply() then writes it
// over the settings read from the site file, so that a flag wins over the file whichever was
// read first. There is no password option: --mqtt-password is refused with a message that names
// the two ways a password is given.
#pragma once

#include <functional>
#include <vector>

#include "mqtt/settings.h"

namespace CLI {
class App;
}

namespace mqtt {

class Flags {
public:
    // Registers the options on app, in the group "MQTT".
    void add_to(CLI::App& app);
    // Writes every given flag into settings, recording "--mqtt-<name>" as its origin.
    void apply(Settings& settings) const;

    // One given flag (for add_to, and for tests that bypass the command line).
    void given(std::function<void(Settings&)> set) { setters_.push_back(std::move(set)); }

private:
    std::vector<std::function<void(Settings&)>> setters_;
};

}  // namespace mqtt
