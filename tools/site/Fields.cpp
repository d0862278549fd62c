/*
 * Checks a YAML mapping without stopping at the first bad entry, so one run can report many.
 * Constructing a Fields files the mapping's known keys by name along with their lines; the readers
 * below then fetch a node by key and either return a checked value or report through Fields and
 * return nothing. Reports land in the Problems the caller passed in, which Fields holds by
 * reference and which must outlive it.
 */
#include "site/Fields.h"

#include <algorithm>
#include <regex>

#include "common/utf8.h"

namespace site {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    // The separator goes in only once out holds text, so leading empty parts leave none: "", "a",
    // "b" with ", " give "a, b".
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

// yaml-cpp counts lines from 0; a node made up by the library has no mark.
int line_of(const YAML::Node& n, int fallback) {
    if (!n.IsDefined()) return fallback;
    const int line = n.Mark().line;
    return line >= 0 ? line + 1 : fallback;
}

std::string describe(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Scalar: return qtools::printable(n.Scalar());
        case YAML::NodeType::Map: return "a mapping";
        case YAML::NodeType::Sequence: return "a list";
        // Null and undefined nodes both end here, so a key without a value and an absent key read
        // alike.
        default: return "nothing";
    }
}

void Problems::add(int line, const std::string& key, const std::string& what) {
    found_.emplace_back(line, file_ + ":" + std::to_string(line) + ": " + key + ": " + what);
}

std::vector<std::string> Problems::list() const {
    // Sorts a copy: the method is const, and found_ keeps the order of finding that the stable
    // sort falls back on within a line.
    auto sorted = found_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& p : sorted) out.push_back(std::move(p.second));
    return out;
}

Fields::Fields(const YAML::Node& map, std::vector<std::string> known, const std::string& what, const std::string& prefix,
               Problems& problems, int fallbackLine)
    : line_(line_of(map, fallbackLine)), what_(what), prefix_(prefix), problems_(problems) {
    for (const auto& kv : map) {
        const std::string key = kv.first.IsScalar() ? qtools::printable(kv.first.Scalar()) : describe(kv.first);
        const int at = line_of(kv.first, line_);
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            problems_.add(at, prefix_ + key, "unknown key; " + what_ + " has " + join(known, ", "));
        } else if (values_.count(key) != 0) {
            // The first value stays and is the one checked later. An unknown key never enters
            // values_, so its repeat is reported as unknown again.
            problems_.add(at, prefix_ + key, "given twice (first at line " + std::to_string(keyLines_[key]) + ")");
        } else {
            values_[key] = kv.second;
            keyLines_[key] = at;
        }
    }
}

// The undefined node answers false to IsNull, IsScalar and IsMap, so the readers can test an
// absent key like any other value.
YAML::Node Fields::get(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? YAML::Node(YAML::NodeType::Undefined) : it->second;
}

int Fields::line(const std::string& key) const {
    const auto it = keyLines_.find(key);
    return line_of(get(key), it == keyLines_.end() ? line_ : it->second);
}

void Fields::missing(const std::string& key) const { problems_.add(line_, prefix_ + key, "missing from " + what_); }

void Fields::bad(const std::string& key, const std::string& what) const { problems_.add(line(key), prefix_ + key, what); }

std::optional<long long> whole(const Fields& f, const std::string& key, long long min, long long max,
                               const std::string& range) {
    const YAML::Node n = f.get(key);
    // Asked before the scalar test, which a null would also fail, so that "key:" with nothing
    // after it is reported as "no value".
    if (n.IsNull()) {
        f.bad(key, "no value");
        return std::nullopt;
    }
    static const std::regex digits("[-+]?[0-9]{1,19}");
    if (!n.IsScalar() || !std::regex_match(n.Scalar(), digits)) {
        f.bad(key, describe(n) + " is not a whole number");
        return std::nullopt;
    }
    // yaml-cpp tags a quoted scalar "!", which is how "7" in quotes is told from a plain 7 once
    // both have matched the digits.
    if (n.Tag() == "!") {
        f.bad(key, "\"" + qtools::printable(n.Scalar()) + "\" is quoted text, not a number");
        return std::nullopt;
    }
    const long long v = std::stoll(n.Scalar());
    if (v < min || v > max) {
        f.bad(key, n.Scalar() + " is not " + range);
        return std::nullopt;
    }
    return v;
}

std::optional<long long> whole(const Fields& f, const std::string& key, long long min, long long max) {
    return whole(f, key, min, max, std::to_string(min) + " to " + std::to_string(max));
}

std::optional<bool> boolean(const Fields& f, const std::string& key) {
    const YAML::Node n = f.get(key);
    // Compares the exact text instead of using yaml-cpp's conversion, which would also take words
    // such as yes and on.
    if (n.IsScalar() && n.Tag() != "!" && (n.Scalar() == "true" || n.Scalar() == "false")) return n.Scalar() == "true";
    f.bad(key, n.IsNull() ? "no value" : describe(n) + " is not true or false");
    return std::nullopt;
}

std::optional<std::string> text(const Fields& f, const std::string& key) {
    const YAML::Node n = f.get(key);
    // The tag is not looked at, so a plain 12 is the text "12"; an empty quoted string counts as
    // no value.
    if (n.IsScalar() && !n.Scalar().empty()) {
        // A name or a path goes to the console and into messages: a newline in it could forge a
        // line of its own.
        if (qtools::has_control_or_invalid(n.Scalar())) {
            f.bad(key, "\"" + qtools::printable(n.Scalar()) + "\" holds a control character or is not UTF-8");
            return std::nullopt;
        }
        return n.Scalar();
    }
    f.bad(key, n.IsNull() || n.IsScalar() ? "no value" : describe(n) + " is not text");
    return std::nullopt;
}

std::optional<std::string> one_of(const Fields& f, const std::string& key, const std::vector<std::string>& choices) {
    const auto t = text(f, key);
    // text() has already reported the problem; a second report here would double it.
    if (!t) return std::nullopt;
    if (std::find(choices.begin(), choices.end(), *t) != choices.end()) return t;
    // Three choices a, b, c read "a, b or c"; two read "a or b".
    std::string list;
    for (std::size_t i = 0; i < choices.size(); ++i)
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    f.bad(key, qtools::printable(*t) + " is not " + list);
    return std::nullopt;
}

bool is_map(const Fields& parent, const std::string& key) {
    const YAML::Node n = parent.get(key);
    if (n.IsMap()) return true;
    parent.bad(key, describe(n) + " is not a mapping");
    return false;
}

}  // namespace site
