// A device's settings file of arbitrary content, read by both of devhost's settings readers: the
// one of devhost run, lint, replay and the plot (qtools), and the site reader's (site). Each
// refuses what is not a JSON object with its own error; both must take the same files and, when
// they do, give the same object.
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "common/settings_file.h"
#include "fuzz_support.h"
#include "site/SettingsFile.h"

namespace {

fuzz_support::ScratchFile& file() {
    static fuzz_support::ScratchFile f(fuzz_support::scratch_folder("settings") + "/settings.json");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file().set(data, size);
    Json::Value a, b;
    bool aTaken = true, bTaken = true;
    try {
        a = qtools::read_settings_file(file().path());
    } catch (const qtools::SettingsFileError& e) {
        FUZZ_CHECK(e.file() == file().path() && !e.reason().empty());
        aTaken = false;
    }
    try {
        b = site::read_settings_file(file().path());
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(*e.what() != '\0');
        bTaken = false;
    }
    FUZZ_CHECK(aTaken == bTaken);
    if (aTaken) FUZZ_CHECK(a.isObject() && a == b);
    return 0;
}
