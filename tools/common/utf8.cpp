#include "common/utf8.h"

namespace qtools {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at i, or 0.
std::size_t sequence_length(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
    std::string out;
    std::size_t copied = 0;  // text before this is in out already (when out is in use)
    bool changed = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n != 0) {
            i += n;
            continue;
        }
        if (!changed) out.reserve(text.size() + 8);
        changed = true;
        out.append(text, copied, i - copied);
        out += kReplacement;
        ++i;
        copied = i;
    }
    if (!changed) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

namespace {

// A well-formed sequence that is a control character: C0 and DEL in one byte, C1 (U+0080 to
// U+009F) in two.
bool control(const std::string& s, std::size_t i, std::size_t n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) return c < 0x20 || c == 0x7F;
    return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

std::string printable(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n != 0 && !control(text, i, n)) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        if (n == 0) n = 1;
        for (std::size_t k = 0; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        i += n;
    }
    return out;
}

bool has_control_or_invalid(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0 || control(text, i, n)) return true;
        i += n;
    }
    return false;
}

}  // namespace qtools
