#include "common/settings_file.h"

#include <sstream>

#include <json/reader.h>

#include "common/bounded_file.h"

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
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    bool ok = false;
    try {
        ok = Json::parseFromStream(builder, in, &settings, &errors);
    } catch (const std::exception& e) {
        // jsoncpp throws, rather than reports, nesting deeper than its limit.
        errors = e.what();
    }
    if (!ok) {
        // The reader's report spans lines; one line here, so that it fits a file:line message.
        std::string flat;
        std::istringstream lines(errors);
        for (std::string l; std::getline(lines, l);) {
            l.erase(0, l.find_first_not_of(" *"));
            if (!l.empty()) flat += (flat.empty() ? "" : " ") + l;
        }
        throw SettingsFileError(path, "not valid JSON: " + flat);
    }
    if (!settings.isObject()) throw SettingsFileError(path, "must be a JSON object");
    return settings;
}

}  // namespace qtools
