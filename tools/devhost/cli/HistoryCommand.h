// `devhost history`: owns the listing of the stored rounds (decoded, as CSV, or plotted);
// calls the history reader, the record's fields and the plot.
//
// devhost history: the stored rounds listed with the record decoded, as CSV, or plotted.
#pragma once

#include "devhost/cli/Options.h"

namespace devhost {

// Returns the exit code: 0 listed or plotted, 2 the history cannot be read or plotted.
int list_history(const HistoryOptions& options);

}  // namespace devhost
