// devhost run: one driver from the plug-in against a Modbus-RTU line, as the host framework
// would run it.
#pragma once

#include "devhost/cli/Options.h"

namespace devhost {

// Returns the exit code (ExitCodes.h): 2 bad options or unreadable files, 1 line unusable or no
// round completed, 3 a register write not confirmed, 0 otherwise.
int run(const RunOptions& options);

}  // namespace devhost
