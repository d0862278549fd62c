// Json::Value trees built from a stream of bytes, for comparing JSON writers: the differential
// test feeds it pseudo-random bytes, the fuzz target the fuzzer's. Keys lean towards the live
// values' labels, strings towards UTF-8 pieces that are cut, overlong, surrogates or past
// U+10FFFF, numbers towards the edges of their type. Header only, jsoncpp alone: the fuzz build
// has no GoogleTest.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <json/value.h>

#include "quelvar/live_values.h"

namespace testing_support {

// The bytes front to back; once they are used up, every read gives zero.
class ByteStream {
public:
    ByteStream(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Reals whose text is easy to get wrong: signed zero, the float-rounded values the driver stores,
// exponent boundaries of "%.17g", ties at the 17th digit, subnormals, the extremes, nan and inf.
inline double edge_real(std::uint8_t pick) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double table[] = {0.0, -0.0, 1.0, -1.0, 35.0, 6553.5,
                            static_cast<double>(253.0f / 10.0f), static_cast<double>(0.1f), 0.1, 1e16, 1e17,
                            9007199254740993.0, 123456789012345678.0, 1e-4, 1e-5, 1e21, 1e300, -1.5e-300,
                            std::ldexp(1.0, -25), std::ldexp(1.0, 60), 5e-324, std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                            inf, -inf};
    return table[pick % (sizeof table / sizeof table[0])];
}

inline Json::Value edge_integer(std::uint8_t pick) {
    switch (pick % 8) {
        case 0: return Json::Value(Json::Int64(std::numeric_limits<Json::Int64>::min()));
        case 1: return Json::Value(Json::Int64(std::numeric_limits<Json::Int64>::max()));
        case 2: return Json::Value(Json::UInt64(std::numeric_limits<Json::UInt64>::max()));
        case 3: return Json::Value(Json::Int(std::numeric_limits<Json::Int>::min()));
        case 4: return Json::Value(Json::UInt(std::numeric_limits<Json::UInt>::max()));
        case 5: return Json::Value(0);
        case 6: return Json::Value(-1);
        default: return Json::Value(Json::UInt(0));
    }
}

// Pieces a string is made of: ASCII that needs no escape, every escape FastWriter writes short,
// control characters, DEL, and UTF-8 good and bad.
inline std::string string_piece(std::uint8_t pick) {
    static const char* const pieces[] = {
        "a", "Z9 ", "/", "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f",
        "\xc3\xa9",          // U+00E9
        "\xe6\xb8\xa9",      // U+6E29
        "\xef\xbf\xbf",      // U+FFFF
        "\xf0\x9f\x98\x80",  // U+1F600, a surrogate pair
        "\xf4\x8f\xbf\xbf",  // U+10FFFF
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xf7\xbf\xbf\xbf",  // the largest four-byte form
        "\xc3", "\xe6\xb8", "\xf0\x9f\x98",  // cut short
        "\x80", "\xbf\x41",                  // a continuation byte first
        "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",  // overlong
        "\xed\xa0\x80", "\xed\xbf\xbf",                  // encoded surrogates
        "\xf8", "\xff", "\xfe\xff",                      // never a lead byte
    };
    constexpr std::size_t n = sizeof pieces / sizeof pieces[0];
    return pick % (n + 1) == n ? std::string(1, '\0') : std::string(pieces[pick % (n + 1)]);
}

inline std::string build_string(ByteStream& in) {
    const unsigned form = in.byte() % 3;
    const unsigned length = in.byte() % 24;
    std::string s;
    for (unsigned i = 0; i < length && !in.empty(); ++i) {
        if (form == 0)
            s += static_cast<char>(in.byte());  // any byte at all
        else
            s += string_piece(in.byte());
    }
    return s;
}

inline std::string build_key(ByteStream& in) {
    const std::uint8_t pick = in.byte();
    if (pick < 128) return quelvar_live::kLiveValues[pick % quelvar_live::kLiveValueCount].label;
    return build_string(in);
}

inline Json::Value build_value(ByteStream& in, int depth = 0) {
    const unsigned kind = in.byte() % 12;
    switch (kind) {
        case 0: return Json::Value();
        case 1: return Json::Value((in.byte() & 1) != 0);
        case 2: return Json::Value(static_cast<Json::Int64>(in.u64()));
        case 3: return Json::Value(static_cast<Json::UInt64>(in.u64()));
        case 4: return edge_integer(in.byte());
        case 5: {
            const std::uint64_t bits = in.u64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Json::Value(d);
        }
        case 6: return Json::Value(edge_real(in.byte()));
        case 7: {
            // What the driver stores: a 16-bit word through float, maybe divided by ten.
            const auto word = static_cast<std::uint16_t>((in.byte() << 8) | in.byte());
            const float f = static_cast<float>(word);
            return Json::Value(static_cast<double>((in.byte() & 1) ? f / 10.0f : f));
        }
        case 8: return Json::Value(build_string(in));
        case 9: {
            if (depth >= 4) return Json::Value(Json::arrayValue);
            // Elements set at chosen indices, so an array may have holes.
            Json::Value a(Json::arrayValue);
            const unsigned count = in.byte() % 6;
            for (unsigned i = 0; i < count && !in.empty(); ++i) a[in.byte() % 8] = build_value(in, depth + 1);
            return a;
        }
        default: {
            if (depth >= 4) return Json::Value(Json::objectValue);
            Json::Value o(Json::objectValue);
            const unsigned count = in.byte() % 8;
            for (unsigned i = 0; i < count && !in.empty(); ++i) {
                const std::string key = build_key(in);
                o[key] = build_value(in, depth + 1);
            }
            return o;
        }
    }
}

}  // namespace testing_support
