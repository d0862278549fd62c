// A polling round as the sensor answers it: the reply frames follow the driver's own read plan
// (quelvar/read_plan.h), so a change of plan changes them with it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quelvar/quelvar.h"
#include "support/frames.h"

namespace testing_support {

// The sensor's nineteen registers.
using Registers = std::array<std::uint16_t, 19>;

// Plausible sensor registers: 25.3 °C, 45.6 %RH, address 1, 9600 baud, alarms normal.
Registers default_registers();

// The ten read replies of slave 1 (function 3) of one round serving regs, in the plan's order.
std::vector<Bytes> round_replies(const Registers& regs);

// What slave 1 answers to a request serving regs: the registers asked for (0 past register 18)
// for a read, the echo of the first six bytes for a write of one register or a run.
Bytes sensor_answer(const Registers& regs, const std::vector<std::uint8_t>& request);

// One polling round: RefreshStatus, then each reply through process(). Allocates nothing, so
// benchmarks can time it.
void run_round(quelvar& dev, std::vector<Bytes>& replies);

}  // namespace testing_support
