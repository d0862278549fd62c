// Which device a command of the command line is for. DATA_ID:CODE[:ARGS] names the device; the
// older CODE[:ARGS] means the only device and is refused when there are several. With one
// device, a text whose first field is its data id and whose second field is a whole number is
// taken as addressed ("7:801" to device 7); anything else is the older form.
//
// Owns: nothing. Calls: the command parser only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "devhost/Command.h"

namespace devhost {

// The commands per data id, each device's in the order given. dataIds: the run's devices.
// Throws std::invalid_argument naming the text and what is wrong (no such device, no device
// named with several, a bad code or argument).
std::map<unsigned, std::vector<Command>> address_commands(const std::vector<std::string>& texts,
                                                          const std::vector<unsigned>& dataIds);

}  // namespace devhost
