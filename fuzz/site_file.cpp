// A site file of arbitrary content, read by devhost's site reader from memory, with the settings
// files it names looked up in a folder of the harness's own: site.json there holds an object,
// deep.json settings nested past the JSON reader's limit, list.json an array, and empty.json
// nothing.
//
// The reader's promise is that every problem comes back as one SiteError naming the places;
// anything else escaping, a sanitizer report or an input running past the timeout is a fault.
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "site/SiteReader.h"

namespace {

std::string& folder() {
    static std::string dir;
    return dir;
}

void put(const std::string& name, const std::string& text) {
    std::ofstream out(folder() + "/" + name, std::ios::binary);
    out << text;
    if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder() = fuzz_support::scratch_folder("site");
    put("site.json", R"({"appSetting": {"b_mode": 5}, "modbus": {"slave": 3}})");
    put("deep.json", std::string(1200, '[') + std::string(1200, ']'));
    put("list.json", "[1, 2]");
    put("empty.json", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const site::Site s = site::parse_site(text, "site.yaml", folder());
        // A site that was taken is whole: every line has a device, every device an object.
        FUZZ_CHECK(!s.lines.empty());
        for (const auto& line : s.lines) {
            FUZZ_CHECK(!line.devices.empty());
            for (const auto& d : line.devices) FUZZ_CHECK(d.settings.isObject());
        }
    } catch (const site::SiteError& e) {
        FUZZ_CHECK(!e.problems().empty());
    }
    return 0;
}
