// Text that must be valid UTF-8 on the way out (the events file), whatever bytes a settings
// label or a signal file brought in, and text from configuration or the network shown on the
// console, where a control character could forge a line of its own. Owns nothing; calls nothing.
#pragma once

#include <string>

namespace qtools {

// The text with every byte that does not begin a well-formed UTF-8 sequence (stray
// continuation bytes, truncated or overlong sequences, surrogates, code points above U+10FFFF)
// replaced by U+FFFD; valid text comes back unchanged.
std::string valid_utf8(const std::string& text);

// The text as one safe line: control characters (C0, DEL, C1) and every byte that does not
// begin a well-formed UTF-8 sequence written as \xNN; printable text, non-ASCII included,
// comes back unchanged.
std::string printable(const std::string& text);

// Whether text holds a control character (C0, DEL or C1) or is not valid UTF-8.
bool has_control_or_invalid(const std::string& text);

}  // namespace qtools
