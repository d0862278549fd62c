// The sensor's nineteen holding registers as a fresh one holds them, and the values derived from
// others (the baud code, the dew point). Owns those facts; calls nothing.
#pragma once

#include <array>
#include <cstdint>

namespace qsim {

constexpr int kRegisters = 19;
using Registers = std::array<std::uint16_t, kRegisters>;

// The baud code register value for a line speed: 1200..19200 give 1..5, anything else 0.
int baud_code(int baud);
// Dew point in tenths of a degree (Magnus formula) for tenths of a degree and of %RH.
std::uint16_t dew_point_tenths(std::uint16_t temperatureTenths, std::uint16_t humidityTenths);
// The registers a fresh sensor holds: 25.3 degC, 45.6 %RH, its address, the baud code, alarms
// normal, limits, no offsets, the dew point, identity and version words.
Registers default_registers(int slave, int baud);

}  // namespace qsim
