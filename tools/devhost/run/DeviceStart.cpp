#include "devhost/run/DeviceStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commission/advice.h"
#include "devhost/run/StartError.h"

namespace devhost {

namespace {

StartError failed(const std::string& what) {
    return StartError{Ending::BadInput, what + ": " + std::strerror(errno)};
}

}  // namespace

WorkdirGuard::WorkdirGuard() : home_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (home_ < 0) throw failed("cannot keep the working directory");
}

WorkdirGuard::~WorkdirGuard() {
    // On the way out of a failure: the failure is the one reported.
    if (fchdir(home_) != 0) {
    }
    ::close(home_);
}

void WorkdirGuard::enter(const std::string& dir, const std::string& who) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) throw failed(who + "cannot use working directory " + dir);
}

void WorkdirGuard::leave() {
    if (fchdir(home_) != 0) throw failed("cannot return to the working directory");
}

void enter_run_workdir(const std::string& dir) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) throw failed("cannot use working directory " + dir);
}

void start_devices(const site::Line& line, const std::vector<Device*>& devices, bool several,
                   const std::function<void(unsigned, const std::string&)>& warn) {
    WorkdirGuard home;
    std::size_t i = 0;
    {
        for (const auto& d : line.devices) {
            Device& device = *devices.at(i++);
            const std::string who = several ? "device " + std::to_string(d.dataId) + ": " : std::string();
            home.enter(d.workdir, who);
            if (warn) {
                const std::string noSignals = commission::signal_file_warning(d.settings, d.dataId);
                if (!noSignals.empty()) warn(d.dataId, noSignals);
            }
            try {
                device.start(d.settings);
            } catch (const DeviceError& e) {
                throw StartError{Ending::BadInput, who + e.what()};
            }
            home.leave();
        }
    }
}

}  // namespace devhost
