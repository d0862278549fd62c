// A signal definition file of arbitrary content, read through InitSetting in mode 1 as YAML
// (./ini/12.yaml, data id 12) and as INI (./ini/13.ini, data id 13), then used by a round.
//
// What may reach the host is what Boost's INI reader and yaml-cpp throw for a file they cannot
// read; the harness catches those and nothing else.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <yaml-cpp/exceptions.h>

#include "fuzz_support.h"
#include "smd/SMDController.h"

namespace {

std::string& folder() {
    static std::string dir;
    return dir;
}

void remove_folder() {
    unlink("ini/12.yaml");
    unlink("ini/13.ini");
    rmdir("ini");
    if (!folder().empty()) rmdir(folder().c_str());
}

void write(const char* path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

void run(unsigned dataId) {
    static const auto controller = std::make_shared<SMDController>();
    unidata::ManualClock clock = fuzz_support::fixed_clock();
    fuzz_support::FuzzQuelvar dev;
    dev.Init(controller, dataId, Json::Value());
    dev.SetClock(clock);
    // A report setting under the alias of every id the file may give, so the round's reports run.
    SMDVDevice::BAOSetting s;
    s.periodEnable = true;
    try {
        dev.InitSetting(Json::Value(Json::objectValue));
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const YAML::Exception&) {
    }
    for (const auto& entry : dev.aiSignalIdMap_) dev.aoSettings_[entry.second.first] = s;

    quelvar_Data_t record;
    std::memset(&record, 0x11, sizeof record);
    dev.LoadFromCache(reinterpret_cast<const unsigned char*>(&record), static_cast<int>(sizeof record));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_stdout();
    char dir[] = "/tmp/quelvar-fuzz-signals-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || mkdir("ini", 0700) != 0) std::abort();
    folder() = dir;
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write("ini/12.yaml", data, size);
    write("ini/13.ini", data, size);
    run(12);
    run(13);
    return 0;
}
