// RTU framing helpers of the master: CRC-16 and reply sizing. Internal to the host library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace smd {
namespace rtu {

// Modbus CRC-16 (poly 0xA001 reflected, init 0xFFFF), sent low byte first.
std::uint16_t crc16(const std::uint8_t* data, std::size_t len);

constexpr int kReadHolding = 3;
constexpr int kReadInput = 4;
constexpr int kWriteSingle = 6;
constexpr int kWriteMultiple = 16;
constexpr unsigned kMaxFrame = 256;

}  // namespace rtu
}  // namespace smd
