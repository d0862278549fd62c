/*
 * Starts a line's devices one by one, changing the process's working directory around each, and
 * turns directory and driver failures into StartError. The first failure ends the loop, with the
 * devices before it already started.
 */
#include "devhost/run/DeviceStart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commission/advice.h"
#include "common/in_directory.h"
#include "devhost/run/StartError.h"

namespace devhost {

namespace {

StartError failed(const std::string& what) {
    // Reads errno, so it must be called before anything else can change it.
    return StartError{Ending::BadInput, what + ": " + std::strerror(errno)};
}

}  // namespace

void enter_run_workdir(const std::string& dir) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) throw failed("cannot use working directory " + dir);
}

void start_devices(const site::Line& line, const std::vector<Device*>& devices, bool several,
                   const std::function<void(unsigned, const std::string&)>& warn) {
    std::size_t i = 0;
    for (const auto& d : line.devices) {
        // Devices pair with the line's entries by position; at() throws if the list is shorter
        // than the line.
        Device& device = *devices.at(i++);
        const std::string who = several ? "device " + std::to_string(d.dataId) + ": " : std::string();
        // Back to the run's directory at the scope's end, also when the start fails.
        qtools::InDirectory in(d.workdir.empty() ? "." : d.workdir, "devhost");
        if (!in.error().empty())
            throw StartError{Ending::BadInput, who + "cannot use working directory " + d.workdir + ": " + in.error()};
        if (warn) {
            const std::string noSignals = commission::signal_file_warning(d.settings, d.dataId);
            if (!noSignals.empty()) warn(d.dataId, noSignals);
        }
        try {
            device.start(d.settings);
        } catch (const DeviceError& e) {
            throw StartError{Ending::BadInput, who + e.what()};
        }
        // Left by hand on the normal path so that a failed return is reported; the next device's
        // relative directory would otherwise start from the wrong place.
        const std::string back = in.leave();
        if (!back.empty()) throw StartError{Ending::BadInput, "cannot return to the working directory: " + back};
    }
}

}  // namespace devhost
