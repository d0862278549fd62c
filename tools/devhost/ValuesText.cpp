#include "devhost/ValuesText.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace devhost {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const Json::Value& null_value() {
    static const Json::Value null;
    return null;
}

}  // namespace

ValuesText::ValuesText() : reader_(Json::CharReaderBuilder().newCharReader()) {}

bool ValuesText::cut(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>>& members) {
    members.clear();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && blank(text[i])) ++i;
    if (i == n || text[i] != '{') return false;
    ++i;
    int depth = 1;
    std::size_t from = i;
    const char* const p = text.data();
    for (; i < n && depth > 0; ++i) {
        const char c = p[i];
        if (c == '"') {
            // To the closing quote: one preceded by an odd number of backslashes is escaped.
            for (;;) {
                const void* q = std::memchr(p + i + 1, '"', n - i - 1);
                if (q == nullptr) return false;
                i = static_cast<std::size_t>(static_cast<const char*>(q) - p);
                std::size_t slashes = 0;
                while (p[i - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
            continue;
        }
        switch (c) {
            case '{':
            case '[': ++depth; break;
            case ']': --depth; break;
            case '}':
                if (--depth == 0) members.emplace_back(from, i);
                break;
            case ',':
                if (depth == 1) {
                    members.emplace_back(from, i);
                    from = i + 1;
                }
                break;
            case '/': return false;  // a comment: the reader's to judge
            default: break;
        }
    }
    if (depth != 0) return false;
    for (; i < n; ++i)
        if (!blank(text[i])) return false;
    // "{}" has one empty range, which is no member; "{,}" and the like are the reader's to refuse.
    if (members.size() == 1) {
        const auto& m = members.front();
        std::size_t k = m.first;
        while (k < m.second && blank(text[k])) ++k;
        if (k == m.second) members.clear();
    }
    return true;
}

namespace {

// A value written plainly, the way the driver writes a changed value: a string of printable
// bytes without escapes, or a number with a fraction or an exponent in JSON's own grammar (read
// by the reader as a double, correctly rounded, as from_chars reads it). Anything else: false.
bool plain_value(const char* b, const char* e, Json::Value& out) {
    while (b < e && blank(*b)) ++b;
    while (e > b && blank(e[-1])) --e;
    if (e - b >= 2 && *b == '"' && e[-1] == '"') {
        for (const char* c = b + 1; c < e - 1; ++c)
            if (*c == '"' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) return false;
        out = Json::Value(b + 1, e - 1);
        return true;
    }
    const char* c = b;
    auto digits = [&c, e] {
        const char* from = c;
        while (c < e && *c >= '0' && *c <= '9') ++c;
        return c - from;
    };
    if (c < e && *c == '-') ++c;
    const char* intStart = c;
    const auto intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && *intStart == '0')) return false;
    bool real = false;
    if (c < e && *c == '.') {
        ++c;
        if (digits() == 0) return false;
        real = true;
    }
    if (c < e && (*c == 'e' || *c == 'E')) {
        ++c;
        if (c < e && (*c == '+' || *c == '-')) ++c;
        if (digits() == 0) return false;
        real = true;
    }
    if (c != e || !real) return false;  // integers keep the reader's integer types
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e) return false;
    out = Json::Value(d);
    return true;
}

// Bytes of a member's key, its quotes and the colon right after it ("key":); 0 when the member
// does not start so.
std::size_t key_length(const std::string& raw) {
    if (raw.empty() || raw[0] != '"') return 0;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
            ++i;
        } else if (raw[i] == '"') {
            return i + 1 < raw.size() && raw[i + 1] == ':' ? i + 2 : 0;
        }
    }
    return 0;
}

}  // namespace

bool ValuesText::parse_member(const char* begin, const char* end, Member& into) {
    // The same key as before (its bytes to the colon): only a plainly written value needs reading.
    const std::size_t keyLen = key_length(into.raw);
    if (keyLen != 0 && static_cast<std::size_t>(end - begin) > keyLen && std::memcmp(into.raw.data(), begin, keyLen) == 0 &&
        plain_value(begin + keyLen, end, into.value)) {
        into.raw.assign(begin, end);
        return true;
    }
    scratch_.assign(1, '{');
    scratch_.append(begin, end);
    scratch_ += '}';
    Json::Value one;
    if (!reader_->parse(scratch_.data(), scratch_.data() + scratch_.size(), &one, nullptr) || !one.isObject() ||
        one.size() != 1)
        return false;
    into.raw.assign(begin, end);
    into.key = one.getMemberNames().front();
    into.value = one[into.key];
    return true;
}

bool ValuesText::read(const std::string& text) {
    if (cut(text, ranges_)) {
        bool ok = true;
        members_.resize(ranges_.size());
        for (std::size_t k = 0; k < ranges_.size() && ok; ++k) {
            const char* b = text.data() + ranges_[k].first;
            const char* e = text.data() + ranges_[k].second;
            Member& m = members_[k];
            const auto len = static_cast<std::size_t>(e - b);
            // An empty member ("{,}") is no member; one the last text had needs no parse.
            if (len == 0) {
                ok = false;
                break;
            }
            if (m.raw.size() == len && std::memcmp(m.raw.data(), b, len) == 0) continue;
            ok = parse_member(b, e, m);
        }
        if (ok) {
            whole_ = false;
            return true;
        }
    }
    // Whole, as the reader takes it; what is cached no longer stands for this text.
    members_.clear();
    whole_ = reader_->parse(text.data(), text.data() + text.size(), &wholeValue_, nullptr) && wholeValue_.isObject();
    if (!whole_) wholeValue_ = Json::Value();
    return whole_;
}

const Json::Value& ValuesText::operator[](std::string_view key) const {
    if (whole_) {
        const Json::Value* v = wholeValue_.find(key.data(), key.data() + key.size());
        return v != nullptr ? *v : null_value();
    }
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return it->value;
    return null_value();
}

}  // namespace devhost
