// Two lines on one port would open it twice (the second failing only after the first has
// started), and two on one frame log would cut each other's: found when the site is read, before
// anything is opened or created.
// Owns the comparison of ports, addresses and frame logs; calls the network port parser.
#pragma once

#include <vector>

#include "site/Fields.h"
#include "site/Site.h"

namespace site {

// Adds a problem for each line whose port or frame log another line before it has already;
// portLines[i] is the file line of line i's port (or frame log).
void check_shared_files(const Site& site, const std::vector<int>& portLines, Problems& problems);

}  // namespace site
