// Starting the devices of a site: each device's InitSetting in its own working directory, the
// run's directory back afterwards whatever happens. Owns the directory change; calls Device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devhost/engine/Device.h"
#include "site/Site.h"

namespace devhost {

// Holds the current working directory and goes back to it when destroyed. Throws StartError when
// the directory cannot be held.
class WorkdirGuard {
public:
    WorkdirGuard();
    ~WorkdirGuard();
    WorkdirGuard(const WorkdirGuard&) = delete;
    WorkdirGuard& operator=(const WorkdirGuard&) = delete;

    // Into dir (nothing for an empty one); throws StartError naming it.
    void enter(const std::string& dir, const std::string& who = {});
    // Back where it was; throws StartError when that fails.
    void leave();

private:
    int home_ = -1;
};

// The run's own working directory (empty: the current one); throws StartError.
void enter_run_workdir(const std::string& dir);

// The driver reads ./ini/ relative to the process's working directory while InitSetting runs:
// the devices of a line (line order, as in devices) start one after another, each with its own
// directory set, and the run's directory is back once they are done, as the unit's host does it.
// With several devices a failure names the device. Throws StartError.
// warn(dataId, text): mode 1 with no signal file in the device's folder, the paths searched.
void start_devices(const site::Line& line, const std::vector<Device*>& devices, bool several,
                   const std::function<void(unsigned, const std::string&)>& warn = {});

}  // namespace devhost
