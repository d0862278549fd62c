// The compact JSON text writer. Every choice below copies what jsoncpp 1.9's FastWriter does, odd
// corners included, since the host sees nothing but the bytes: the tests hold FastWriter's output
// as the reference. Most of FastWriter's cost is escaping the Chinese labels and formatting reals
// with 17 digits, the same every call between two rounds; so the text of each scalar member is
// kept, keyed on all it is made from.
#include "quelvar/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quelvar_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr unsigned kReplacement = 0xFFFD;

// The code point at s, advancing s to its last byte, decoded as FastWriter decodes: the lead byte
// alone decides the length, continuation bytes are not checked, and a sequence cut short by the
// end, an overlong form or an encoded surrogate is one U+FFFD. Anything from 0xF8 up is U+FFFD
// too, and a four-byte form may go past U+10FFFF.
unsigned decode(const unsigned char*& s, const unsigned char* end) {
    const unsigned lead = *s;
    const auto left = end - s;
    if (lead < 0xE0) {
        if (left < 2) return kReplacement;
        const unsigned c = ((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        s += 1;
        return c < 0x80 ? kReplacement : c;
    }
    if (lead < 0xF0) {
        if (left < 3) return kReplacement;
        const unsigned c = ((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        s += 2;
        if (c >= 0xD800 && c <= 0xDFFF) return kReplacement;
        return c < 0x800 ? kReplacement : c;
    }
    if (lead < 0xF8) {
        if (left < 4) return kReplacement;
        const unsigned c =
            ((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        s += 3;
        return c < 0x10000 ? kReplacement : c;
    }
    return kReplacement;
}

// "\uXXXX" with lower-case digits of the low 16 bits; returns the end.
char* escape16(char* p, unsigned c) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = kHex[(c >> 12) & 0xF];
    p[3] = kHex[(c >> 8) & 0xF];
    p[4] = kHex[(c >> 4) & 0xF];
    p[5] = kHex[c & 0xF];
    return p + 6;
}

// Bytes written as they are: printable ASCII other than the quote and the backslash. DEL (0x7F)
// is one of them.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The longest escape of one character: a surrogate pair.
constexpr std::size_t kLongestEscape = 12;

// Strings are escaped in slices of this many bytes, so the room asked for stays small.
constexpr std::ptrdiff_t kSlice = 4096;

// Members whose name and value are at most this long are remembered, up to this many per text.
constexpr std::size_t kCachedBytes = 64;
constexpr std::size_t kCachedMembers = 64;

}  // namespace

const char* JsonTextWriter::write(const Json::Value& v, std::size_t& size) {
    size_ = 0;
    nextMember_ = 0;
    value(v);
    put('\n');
    size = size_;
    return buffer_.data();
}

std::string JsonTextWriter::text(const Json::Value& v) {
    std::size_t size = 0;
    const char* p = write(v, size);
    return std::string(p, size);
}

char* JsonTextWriter::grow(std::size_t n) {
    buffer_.resize(std::max({buffer_.size() * 2, size_ + n, std::size_t{1024}}));
    return buffer_.data() + size_;
}

void JsonTextWriter::put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    size_ += n;
}

void JsonTextWriter::value(const Json::Value& v) {
    switch (v.type()) {
        case Json::nullValue:
            put("null", 4);
            break;
        case Json::intValue:
            integer(v.asLargestInt());
            break;
        case Json::uintValue:
            unsigned_integer(v.asLargestUInt());
            break;
        case Json::realValue:
            real(v.asDouble());
            break;
        case Json::stringValue: {
            // A string without storage (a null StaticString) writes nothing at all, not even quotes.
            const char* begin = nullptr;
            const char* end = nullptr;
            if (v.getString(&begin, &end)) quoted(begin, end);
            break;
        }
        case Json::booleanValue:
            if (v.asBool())
                put("true", 4);
            else
                put("false", 5);
            break;
        case Json::arrayValue: {
            // An array may have holes (only index 5 set): the missing elements are written as null.
            put('[');
            Json::ArrayIndex next = 0;
            const auto end = v.end();
            for (auto it = v.begin(); it != end; ++it) {
                for (const Json::ArrayIndex index = it.index(); next < index; ++next) {
                    if (next > 0) put(',');
                    put("null", 4);
                }
                if (next > 0) put(',');
                value(*it);
                ++next;
            }
            put(']');
            break;
        }
        case Json::objectValue: {
            put('{');
            bool first = true;
            const auto end = v.end();
            for (auto it = v.begin(); it != end; ++it) {
                if (!first) put(',');
                first = false;
                const char* nameEnd = nullptr;
                const char* name = it.memberName(&nameEnd);
                member(name, nameEnd, *it);
            }
            put('}');
            break;
        }
    }
}

void JsonTextWriter::member(const char* name, const char* nameEnd, const Json::Value& v) {
    const auto nameSize = static_cast<std::size_t>(nameEnd - name);
    const Json::ValueType type = v.type();
    std::uint64_t bits = 0;
    const char* string = nullptr;
    const char* stringEnd = nullptr;
    bool cached = nameSize <= kCachedBytes && nextMember_ < kCachedMembers;
    if (cached) {
        switch (type) {
            case Json::nullValue: break;
            case Json::intValue: bits = static_cast<std::uint64_t>(v.asLargestInt()); break;
            case Json::uintValue: bits = v.asLargestUInt(); break;
            case Json::realValue: {
                const double d = v.asDouble();
                std::memcpy(&bits, &d, sizeof bits);
                break;
            }
            case Json::booleanValue: bits = v.asBool() ? 1 : 0; break;
            case Json::stringValue:
                cached = v.getString(&string, &stringEnd) &&
                         static_cast<std::size_t>(stringEnd - string) <= kCachedBytes;
                break;
            default: cached = false; break;  // arrays and objects are walked every time
        }
    }
    if (!cached) {
        quoted(name, nameEnd);
        put(':');
        value(v);
        return;
    }

    if (nextMember_ == members_.size()) members_.emplace_back();
    Member& m = members_[nextMember_++];
    const auto stringSize = static_cast<std::size_t>(stringEnd - string);
    const bool hit = !m.text.empty() && m.type == type && m.bits == bits && m.name.size() == nameSize &&
                     std::memcmp(m.name.data(), name, nameSize) == 0 &&
                     (type != Json::stringValue ||
                      (m.string.size() == stringSize && std::memcmp(m.string.data(), string, stringSize) == 0));
    if (hit) return put(m.text.data(), m.text.size());

    const std::size_t start = size_;
    quoted(name, nameEnd);
    put(':');
    value(v);
    m.name.assign(name, nameSize);
    m.type = type;
    m.bits = bits;
    if (type == Json::stringValue)
        m.string.assign(string, stringSize);
    else
        m.string.clear();
    m.text.assign(buffer_.data() + start, size_ - start);
}

void JsonTextWriter::quoted(const char* begin, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    put('"');
    while (s < e) {
        // A slice at a time, with room for its worst case: six bytes out for every byte in, and
        // one more escape for a character that starts inside the slice and ends behind it.
        const unsigned char* sliceEnd = e - s > kSlice ? s + kSlice : e;
        char* p = room(6 * static_cast<std::size_t>(sliceEnd - s) + kLongestEscape);
        while (s < sliceEnd) {
            const unsigned char c = *s;
            if (plain(c)) {
                *p++ = static_cast<char>(c);
                ++s;
                continue;
            }
            switch (c) {
                case '"': *p++ = '\\'; *p++ = '"'; break;
                case '\\': *p++ = '\\'; *p++ = '\\'; break;
                case '\b': *p++ = '\\'; *p++ = 'b'; break;
                case '\f': *p++ = '\\'; *p++ = 'f'; break;
                case '\n': *p++ = '\\'; *p++ = 'n'; break;
                case '\r': *p++ = '\\'; *p++ = 'r'; break;
                case '\t': *p++ = '\\'; *p++ = 't'; break;
                default:
                    if (c < 0x80) {
                        p = escape16(p, c);  // the other control characters
                    } else {
                        unsigned code = decode(s, e);
                        if (code < 0x10000) {
                            p = escape16(p, code);
                        } else {
                            code -= 0x10000;
                            p = escape16(p, 0xD800 + ((code >> 10) & 0x3FF));
                            p = escape16(p, 0xDC00 + (code & 0x3FF));
                        }
                    }
                    break;
            }
            ++s;
        }
        end_at(p);
    }
    put('"');
}

void JsonTextWriter::real(double d) {
    if (std::isnan(d)) return put("null", 4);
    if (std::isinf(d)) return d < 0 ? put("-1e+9999", 8) : put("1e+9999", 7);
    // "%.17g" in the C locale, whatever the process's locale: FastWriter turns a decimal comma
    // back into a point, so the point is what it writes too.
    constexpr std::size_t kLongest = 32;  // "-1.2345678901234567e-308" and ".0"
    char* p = room(kLongest);
    char* end = std::to_chars(p, p + kLongest, d, std::chars_format::general, 17).ptr;
    // A real keeps looking like one: "35" becomes "35.0", "1e+17" stays as it is.
    if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    end_at(end);
}

void JsonTextWriter::integer(std::int64_t i) {
    constexpr std::size_t kLongest = 20;  // "-9223372036854775808"
    char* p = room(kLongest);
    end_at(std::to_chars(p, p + kLongest, i).ptr);
}

void JsonTextWriter::unsigned_integer(std::uint64_t u) {
    constexpr std::size_t kLongest = 20;  // "18446744073709551615"
    char* p = room(kLongest);
    end_at(std::to_chars(p, p + kLongest, u).ptr);
}

}  // namespace quelvar_text
