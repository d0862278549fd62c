// Compact JSON text of a Json::Value, byte for byte what Json::FastWriter().write() gives, at a
// fraction of its cost: no member-name copies, no temporary strings, one buffer kept across calls,
// and the text of members whose name and value have not changed since the last call reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace quelvar_text {

// Not thread-safe: one writer serves one caller at a time (the driver's 801 path holds
// valuesMutex_ while it writes and copies the text).
class JsonTextWriter {
public:
    // The text of value followed by a newline, exactly as Json::FastWriter with its defaults writes
    // it: members in the object's own order, non-ASCII and control characters as \u escapes
    // (surrogate pairs above U+FFFF, U+FFFD for bytes that are no UTF-8), reals with 17
    // significant digits and ".0" when no point or exponent shows, nan as null, infinities as
    // 1e+9999 and -1e+9999. The pointer stays valid until the next call; the buffer only grows,
    // so once it has reached the text's size a call allocates nothing.
    const char* write(const Json::Value& value, std::size_t& size);

    // The same text as a string of its own, for callers that keep it.
    std::string text(const Json::Value& value);

private:
    // What one object member with a scalar value wrote, keyed on everything its text depends on:
    // the name's bytes, the value's type and its content. A hit is therefore never stale.
    struct Member {
        std::string name;
        Json::ValueType type = Json::nullValue;
        std::uint64_t bits = 0;  // integers, the real's bit pattern, the bool
        std::string string;      // a string value's bytes
        std::string text;        // "name":value as written
    };

    void value(const Json::Value& v);
    void member(const char* name, const char* nameEnd, const Json::Value& v);
    void quoted(const char* begin, const char* end);
    void real(double d);
    void integer(std::int64_t i);
    void unsigned_integer(std::uint64_t u);

    // Room for n more bytes at the end of the text; the returned pointer is where they go.
    char* room(std::size_t n) { return buffer_.size() - size_ >= n ? buffer_.data() + size_ : grow(n); }
    char* grow(std::size_t n);
    void put(const char* text, std::size_t n);
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void end_at(const char* p) { size_ = static_cast<std::size_t>(p - buffer_.data()); }

    std::vector<char> buffer_;
    std::size_t size_ = 0;
    std::vector<Member> members_;  // by the member's place in the walk
    std::size_t nextMember_ = 0;
};

}  // namespace quelvar_text
