// Runs one driver from the plug-in against a Modbus-RTU line, as the host framework would.
#pragma once

#include "devhost/Options.h"

namespace devhost {

// Returns the exit code: 0 success, 1 line unusable or no round completed, 2 bad options or
// unreadable files.
int run(const RunOptions& options);

// devhost history: returns the exit code.
int list_history(const HistoryOptions& options);

}  // namespace devhost
