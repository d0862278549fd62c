// The Modbus RTU facts that every part framing or checking frames shares: the CRC's parameters,
// the largest frame, and the length of a good reply from the request's function code.
// Owns those facts; calls Boost.CRC only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/crc.hpp>

namespace qtools {
namespace rtu {

// CRC-16 of Modbus: polynomial 0x8005 reflected, initial 0xFFFF, no final xor; sent low byte first.
using Crc16 = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
    Crc16 crc;
    crc.process_bytes(data, n);
    return static_cast<std::uint16_t>(crc.checksum());
}

// The frame frame[0..n) ends with its right CRC (and holds more than a CRC and an address).
inline bool crc_ok(const std::uint8_t* frame, std::size_t n) {
    if (n < 4) return false;
    const unsigned sent = static_cast<unsigned>(frame[n - 2]) | (static_cast<unsigned>(frame[n - 1]) << 8);
    return crc16(frame, n - 2) == sent;
}

constexpr std::size_t kMaxFrame = 256;
// An exception reply: slave, function | 0x80, code, CRC.
constexpr unsigned kExceptionReply = 5;

// Length of the good reply to the request in frame[0..n), from its function and quantity; 0 when
// the function is not one whose reply length the request gives.
inline unsigned reply_length(const std::uint8_t* frame, std::size_t n) {
    if (n < 6) return 0;
    const unsigned count = (static_cast<unsigned>(frame[4]) << 8) | frame[5];
    switch (frame[1]) {
        case 1:
        case 2:
            return 5 + (count + 7) / 8;
        case 3:
        case 4:
            return 5 + 2 * count;
        case 5:
        case 6:
        case 15:
        case 16:
            return 8;
        default:
            return 0;
    }
}

}  // namespace rtu
}  // namespace qtools
