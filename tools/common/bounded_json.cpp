#include "common/bounded_json.h"

#include <exception>
#include <memory>
#include <sstream>

#include <json/reader.h>

namespace qtools {

namespace {

// The reader's report spans lines; one line here, so that it fits a file:line message or a
// result payload.
std::string one_line(const std::string& text) {
    std::string flat;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        l.erase(0, l.find_first_not_of(" *"));
        if (!l.empty()) flat += (flat.empty() ? "" : " ") + l;
    }
    return flat;
}

// Deepest nesting of arrays and objects, strings skipped; stops counting past limit. A text
// that is not JSON is left for the reader to judge.
unsigned depth_of(const std::string& text, unsigned limit) {
    unsigned depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

JsonParse parse_bounded_json(const std::string& text, const JsonLimits& limits, Json::Value& out, std::string& error,
                        bool rejectDupKeys) {
    if (text.size() > limits.maxBytes) {
        error = "longer than " + std::to_string(limits.maxBytes) + " bytes";
        return JsonParse::TooLong;
    }
    // Judged before the reader runs: its own limit is a throw from deep inside it.
    if (depth_of(text, limits.maxDepth) > limits.maxDepth) {
        error = "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
        return JsonParse::TooDeep;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = rejectDupKeys;
    // A second guard, one level past ours, should the count above and the reader's ever differ.
    builder["stackLimit"] = limits.maxDepth + 1;
    std::string errors;
    bool ok = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    } catch (...) {
        errors = "the JSON reader failed";
    }
    if (!ok) {
        error = one_line(errors);
        if (error.empty()) error = "not a JSON text";
        return JsonParse::Invalid;
    }
    return JsonParse::Ok;
}

}  // namespace qtools
