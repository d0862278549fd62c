/*
 * Parses a JSON file into an object, turning a parse failure into a runtime_error whose reason
 * fits on one line.
 */
#include "site/SettingsFile.h"

#include <sstream>
#include <stdexcept>

#include <json/reader.h>

#include "site/BoundedFile.h"

namespace site {

Json::Value read_settings_file(const std::string& path) {
    const std::string json = read_bounded(path);
    Json::CharReaderBuilder builder;
    Json::Value settings;
    std::string errors;
    std::istringstream in(json);
    bool ok = false;
    try {
        ok = Json::parseFromStream(builder, in, &settings, &errors);
    } catch (const std::exception& e) {  // nesting beyond the reader's limit
        errors = e.what();
    }
    if (!ok) {
        // The reader's report spans lines; one line here.
        std::string flat;
        std::istringstream lines(errors);
        for (std::string l; std::getline(lines, l);) {
            l.erase(0, l.find_first_not_of(" *"));
            if (!l.empty()) flat += (flat.empty() ? "" : " ") + l;
        }
        throw std::runtime_error("not JSON: " + flat);
    }
    // A list or a bare number parses well and is refused only here.
    if (!settings.isObject()) throw std::runtime_error("not a JSON object");
    return settings;
}

}  // namespace site
