// A device's settings file of arbitrary content, read by devhost's one settings reader (run, the
// site reader, lint, replay and the plot): it refuses what is not a JSON object with a
// SettingsFileError naming the file and a reason on one line, and anything it takes is an object.
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "common/settings_file.h"
#include "fuzz_support.h"

namespace {

fuzz_support::ScratchFile& file() {
    static fuzz_support::ScratchFile f(fuzz_support::scratch_folder("settings") + "/settings.json");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file().set(data, size);
    try {
        const Json::Value v = qtools::read_settings_file(file().path());
        FUZZ_CHECK(v.isObject());
    } catch (const qtools::SettingsFileError& e) {
        FUZZ_CHECK(e.file() == file().path() && !e.reason().empty());
        FUZZ_CHECK(e.reason().find('\n') == std::string::npos);  // fits a file:line message
    }
    return 0;
}
