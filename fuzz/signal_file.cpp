// A signal definition file of arbitrary content, read through InitSetting in mode 1 as YAML
// (./ini/12.yaml, data id 12) and as INI (./ini/13.ini, data id 13), then used by a round. The
// driver finds and reads the file through its own search; only the folder is the harness's.
//
// What may reach the host is what Boost's INI reader and yaml-cpp throw for a file they cannot
// read; the harness catches those and nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <yaml-cpp/exceptions.h>

#include "fuzz_support.h"
#include "smd/SMDController.h"

namespace {

// ini/12.yaml; ini/13.ini is a hard link to it, so one write serves both readers.
std::unique_ptr<fuzz_support::ScratchFile>& file() {
    static std::unique_ptr<fuzz_support::ScratchFile> f;
    return f;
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
    const std::string dir = fuzz_support::scratch_folder("signals");
    if (chdir(dir.c_str()) != 0 || mkdir("ini", 0700) != 0) std::abort();
    file() = std::make_unique<fuzz_support::ScratchFile>("ini/12.yaml");
    if (link("ini/12.yaml", "ini/13.ini") != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file()->set(data, size);
    run(12);
    run(13);
    return 0;
}
