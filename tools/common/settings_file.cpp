/*
 * Reads a settings file through the bounded reader and parser, turning a failure of either into a
 * SettingsFileError that carries the path.
 */
#include "common/settings_file.h"

#include "common/bounded_file.h"
#include "common/bounded_json.h"

namespace qtools {

Json::Value read_settings_file(const std::string& path) {
    Json::Value settings(Json::objectValue);
    if (path.empty()) return settings;
    std::string text;
    try {
        text = read_bounded(path);
    } catch (const std::runtime_error& e) {
        throw SettingsFileError(path, e.what());
    }
    std::string error;
    if (parse_bounded_json(text, {kMaxFileBytes, kMaxSettingsDepth}, settings, error) != JsonParse::Ok)
        throw SettingsFileError(path, "not valid JSON: " + error);
    // Valid JSON such as [1] or 5 gets past the parser, so the type is checked separately.
    if (!settings.isObject()) throw SettingsFileError(path, "must be a JSON object");
    return settings;
}

}  // namespace qtools
