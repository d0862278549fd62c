// A signal definition file of arbitrary content, read through InitSetting in mode 1 as YAML
// (./ini/12.yaml, data id 12) and as INI (./ini/13.ini, data id 13), then used by a round.
//
// What may reach the host is what Boost's INI reader and yaml-cpp throw for a file they cannot
// read; the harness catches those and nothing else.
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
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

// The one file behind both names, kept open so each input costs a truncate and a write.
int& file() {
    static int fd = -1;
    return fd;
}

void remove_folder() {
    if (file() >= 0) close(file());
    unlink("ini/12.yaml");
    unlink("ini/13.ini");
    rmdir("ini");
    if (!folder().empty()) rmdir(folder().c_str());
}

// The driver still finds and reads the file through its own search; on a tmpfs that costs
// memory copies instead of a disk file system's journal, which otherwise bounds the fuzzer.
std::string folder_template() {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm/quelvar-fuzz-signals-XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quelvar-fuzz-signals-XXXXXX";
}

void write_input(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(file(), 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(file(), data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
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
    std::string dir = folder_template();
    if (mkdtemp(&dir[0]) == nullptr || chdir(dir.c_str()) != 0 || mkdir("ini", 0700) != 0) std::abort();
    folder() = dir;
    std::atexit(remove_folder);
    file() = open("ini/12.yaml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file() < 0 || link("ini/12.yaml", "ini/13.ini") != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_input(data, size);
    run(12);
    run(13);
    return 0;
}
