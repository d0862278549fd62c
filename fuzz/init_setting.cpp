// InitSetting with arbitrary JSON settings in each interface mode, each followed by polling
// rounds and a live-values request, so that rules and report settings read from the input are
// evaluated too. Input: one flag byte, then the settings as JSON text.
//
// What may reach the host from InitSetting is what jsoncpp throws for a value of the wrong type
// and the host's own std::invalid_argument for Modbus settings out of range; the harness catches
// those and nothing else.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "fuzz_support.h"
#include "smd/SMDController.h"

namespace {

bool parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

void run(const Json::Value& settings) {
    static const auto controller = std::make_shared<SMDController>();
    unidata::ManualClock clock = fuzz_support::fixed_clock();
    fuzz_support::FuzzQuelvar dev;
    dev.Init(controller, 12, Json::Value());
    dev.SetClock(clock);
    try {
        dev.InitSetting(settings);
    } catch (const Json::Exception&) {
    } catch (const std::invalid_argument&) {
    }
    // Two rounds far apart: ordinary values, then every register at its largest.
    fuzz_support::Registers extreme;
    extreme.fill(0xFFFF);
    fuzz_support::polling_round(dev, testing_support::default_registers());
    clock.advance(3600);
    fuzz_support::polling_round(dev, extreme);
    char out[2048];
    int used = 0;
    dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, used);
    FUZZ_CHECK(used > 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_stdout();
    // Mode 1 looks for signal files under ./ini/: an empty folder of its own finds none.
    static char dir[] = "/tmp/quelvar-fuzz-init-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    std::atexit([] { rmdir(dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    Json::Value settings;
    if (!parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), settings)) return 0;

    // The settings as given, then with "appSetting"."b_mode" set to each mode in turn, as a
    // number or as text.
    run(settings);
    static const int modes[] = {1, 3, 5, 2};
    for (unsigned i = 0; i < 4; ++i) {
        if (!(flags & (1u << i))) continue;
        Json::Value s = settings;
        if (!s.isObject() && !s.isNull()) continue;
        Json::Value& app = s["appSetting"];
        if (!app.isObject() && !app.isNull()) continue;
        if (flags & (0x10u << i))
            app["b_mode"] = std::to_string(modes[i]);
        else
            app["b_mode"] = modes[i];
        run(s);
    }
    return 0;
}
