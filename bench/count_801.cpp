// Runs one of the three ways to the live values' text a given number of times, for counting the
// instructions they execute under an emulator or callgrind, where a timed benchmark means little:
//   quelvar_801_count fastwriter|writer|801 <times>
// The count per call is the difference between two runs with different <times>, so set-up and
// start-up drop out. Prints the text's length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/writer.h>

#include "bench_device.h"
#include "quelvar/json_text.h"

using namespace bench_support;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s fastwriter|writer|801 <times>\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    char* end = nullptr;
    const long times = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || times < 0 || (what != "fastwriter" && what != "writer" && what != "801")) {
        std::fprintf(stderr, "usage: %s fastwriter|writer|801 <times>\n", argv[0]);
        return 2;
    }

    NullBuffer null;
    CoutTo quiet(&null);  // 801's trace line
    Device d(5);
    d.first_round();
    Json::FastWriter fast;
    quelvar_text::JsonTextWriter writer;
    static char out[4096];
    std::size_t length = 0;
    for (long i = 0; i < times; ++i) {
        if (what == "fastwriter") {
            length = fast.write(d.dev.values_).size();
        } else if (what == "writer") {
            writer.write(d.dev.values_, length);
        } else {
            int used = 0;
            if (d.dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, used) != 0) return 1;
            length = static_cast<std::size_t>(used);
        }
    }
    std::printf("%zu\n", length);
    return 0;
}
