// The site of a run: the site file, or the single-device flags as a site of one line with one
// device. Owns no state; calls the site reader and the settings file reader.
#pragma once

#include "devhost/cli/Options.h"
#include "site/Site.h"

namespace devhost {

// Throws StartError (BadInput) naming the file and what is wrong.
site::Site site_of(const RunOptions& options);

}  // namespace devhost
