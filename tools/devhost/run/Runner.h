// devhost run: the drivers of a site against their Modbus-RTU lines, as the host framework would
// run them. Owns the order of the start-up stages; calls the stages in run/ and the pollers.
#pragma once

#include "devhost/cli/Options.h"

namespace devhost {

// Returns the exit code (ExitStatus.h).
int run(const RunOptions& options);

}  // namespace devhost
