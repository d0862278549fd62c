/*
 * Converts a YAML node to JSON by recursion: containers are rebuilt member by member, and plain
 * scalars get their type from their spelling in plain_scalar. The recursion is bounded by the
 * depth check at its top.
 */
#include "site/YamlJson.h"

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/settings_file.h"

namespace site {

namespace {

Json::Value plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null") return Json::Value();
    if (s == "true") return true;
    if (s == "false") return false;
    static const std::regex whole("[-+]?[0-9]+");
    static const std::regex decimal("[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    if (std::regex_match(s, whole)) {
        errno = 0;
        if (s[0] == '-') {
            const long long v = std::strtoll(s.c_str(), nullptr, 10);
            if (errno == 0) return Json::Value(static_cast<Json::Int64>(v));
        } else {
            const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
            if (errno == 0) {
                // Values up to 9223372036854775807 become signed and larger ones unsigned;
                // 18446744073709551616 sets errno and falls through to the decimal case.
                if (v <= static_cast<unsigned long long>(Json::Value::maxInt64)) return Json::Value(static_cast<Json::Int64>(v));
                return Json::Value(static_cast<Json::UInt64>(v));
            }
        }
        // Beyond 64 bits: kept as a decimal number, as a JSON reader would.
    }
    // Takes .5, 1. and 2e3, and whole numbers too long for 64 bits; a spelling such as 1e or 0x10
    // does not match and stays text.
    if (std::regex_match(s, decimal)) return Json::Value(std::strtod(s.c_str(), nullptr));
    return Json::Value(s);
}

Json::Value to_json(const YAML::Node& node, unsigned depth) {
    // The outermost container has depth 0, so exactly kMaxSettingsDepth nested containers pass.
    // Scalars are not checked, as they lead no deeper.
    if ((node.IsMap() || node.IsSequence()) && depth >= qtools::kMaxSettingsDepth)
        throw std::invalid_argument("nested deeper than " + std::to_string(qtools::kMaxSettingsDepth) + " levels");
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            Json::Value out(Json::objectValue);
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) throw std::invalid_argument("a key that is not text");
                out[kv.first.Scalar()] = to_json(kv.second, depth + 1);
            }
            return out;
        }
        case YAML::NodeType::Sequence: {
            Json::Value out(Json::arrayValue);
            for (const auto& item : node) out.append(to_json(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Scalar:
            // yaml-cpp tags a quoted scalar "!", so "5" in quotes stays text while a plain 5
            // becomes a number.
            return node.Tag() == "!" ? Json::Value(node.Scalar()) : plain_scalar(node.Scalar());
        default:
            return Json::Value();
    }
}

}  // namespace

Json::Value to_json(const YAML::Node& node) { return to_json(node, 0); }

}  // namespace site
