// RTU framing helpers of the master: CRC-16 and reply sizing. Internal to the host library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/modbus_rtu.h"

namespace smd {
namespace rtu {

// Modbus CRC-16, sent low byte first: the one the simulator and devhost's tools check.
using qtools::rtu::crc16;

constexpr int kReadHolding = 3;
constexpr int kReadInput = 4;
constexpr int kWriteSingle = 6;
constexpr int kWriteMultiple = 16;
constexpr unsigned kMaxFrame = 256;

}  // namespace rtu
}  // namespace smd
