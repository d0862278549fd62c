// The alias of a signal id: the fourth and ninth characters rewritten to '6' and '1'. Analogue
// change report settings are looked up by the signal id, else by its alias.
#pragma once

#include <optional>
#include <string>

namespace unidata {

// None for an id shorter than nine characters: such a signal is never reported.
inline std::optional<std::string> signal_alias(const std::string& signalId) {
    if (signalId.size() < 9) return std::nullopt;
    std::string alias = signalId;
    alias[3] = '6';
    alias[8] = '1';
    return alias;
}

}  // namespace unidata
