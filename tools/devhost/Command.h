// A control command for one device: from --command, a site, or a write by topic. It owns the
// command's code and input; it calls nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quelvar/commands.h"

namespace devhost {

// A control command as given on the command line, CODE[:ARGS].
struct Command {
    std::string text;                  // as given, for the display
    int code = 0;
    std::vector<std::uint16_t> words;  // input words (206, 210 and other numeric codes)
    std::string json;                  // input text (310, 320)
    unsigned requestId = 0;            // nonzero: a write by topic, answered under this id
    bool isWrite() const { return code == quelvar_commands::kWriteOne || code == quelvar_commands::kWriteRun; }
};

// Parses CODE[:ARGS]; throws std::invalid_argument naming what is wrong.
Command parse_command(const std::string& text);

}  // namespace devhost
