// Text that must be valid UTF-8 on the way out (the events file), whatever bytes a settings
// label or a signal file brought in.
#pragma once

#include <string>

namespace qtools {

// The text with every byte that does not begin a well-formed UTF-8 sequence (stray
// continuation bytes, truncated or overlong sequences, surrogates, code points above U+10FFFF)
// replaced by U+FFFD; valid text comes back unchanged.
std::string valid_utf8(const std::string& text);

}  // namespace qtools
