// Starting the devices of a site: each device's InitSetting in its own working directory, the
// run's directory back afterwards whatever happens. Owns the order of the starts; calls Device
// and the directory guard (common/in_directory.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devhost/engine/Device.h"
#include "site/Site.h"

namespace devhost {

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
