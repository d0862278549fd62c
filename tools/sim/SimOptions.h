// Per-slave options of the simulated sensor as given on a command line: each value may carry a
// "SLAVE:" prefix naming the one slave it is for; without one it is for every slave.
// Owns the parsing of those values; calls common/whole_number.h.
#pragma once

#include <string>
#include <vector>

#include "sim/SimSensor.h"

namespace qsim {

struct SlaveArguments {
    std::vector<std::string> regs;  // [SLAVE:]ADDR=VALUE
    bool driftAll = false;
    std::vector<std::string> drift;  // SLAVE
    std::vector<std::string> dropEvery, corruptEvery, exceptionEvery, delayMs;  // [SLAVE:]K
};

// The options of each slave, in the order given. A slave's own value wins over one for every
// slave; of two for the same slave the last wins. Throws std::invalid_argument naming the value
// that is malformed or names a slave that is not in the list.
std::vector<SlaveOptions> slave_options(const std::vector<int>& slaves, const SlaveArguments& args);

// One line of the frame log: "slave=2 function=3 gap_us=4012 answered=1".
std::string frame_line(const FrameSeen& frame);

}  // namespace qsim
