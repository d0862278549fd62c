#include "common/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <json/reader.h>

namespace qtools {

Json::Value read_settings_file(const std::string& path) {
    Json::Value settings(Json::objectValue);
    if (path.empty()) return settings;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsFileError(path, std::string("cannot be read: ") + std::strerror(errno));
    Json::CharReaderBuilder builder;
    std::string errors;
    bool ok = false;
    try {
        ok = Json::parseFromStream(builder, in, &settings, &errors);
    } catch (const Json::Exception& e) {  // nesting beyond the reader's limit throws, not fails
        errors = e.what();
    }
    if (!ok) throw SettingsFileError(path, "not valid JSON: " + errors);
    if (!settings.isObject()) throw SettingsFileError(path, "must be a JSON object");
    return settings;
}

}  // namespace qtools
