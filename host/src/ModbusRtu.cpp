/*
 * Computes the Modbus CRC-16 with Boost: reflected polynomial 0x8005, start value 0xFFFF, no final
 * XOR.
 */
#include "ModbusRtu.h"

#include <boost/crc.hpp>

namespace smd {
namespace rtu {

std::uint16_t crc16(const std::uint8_t* data, std::size_t len) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(data, len);
    return static_cast<std::uint16_t>(crc.checksum());
}

}  // namespace rtu
}  // namespace smd
