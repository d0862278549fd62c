// The site reader's files are read whole up to the limit devhost's settings reader uses.
#pragma once

#include "common/bounded_file.h"

namespace site {

using qtools::kMaxFileBytes;
using qtools::read_bounded;

}  // namespace site
