// A text from a command line or a file read as one whole number, or refused: nothing may follow it.
// Owns nothing; calls nothing.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qtools {

// base 0 takes decimal, 0x hex and 0 octal as std::stol does; empty when the text is not wholly a
// number or does not fit a long.
inline std::optional<long> whole_number(const std::string& text, int base) {
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    long v = 0;
    try {
        v = std::stol(text, &used, base);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size()) return std::nullopt;
    return v;
}

}  // namespace qtools
