// The frames of the sensor's replies that it makes itself rather than through libmodbus: their
// sizes, for its wire timing, and a read's reply, byte for byte as libmodbus sends it.
// Owns nothing; calls common/modbus_rtu.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <modbus/modbus.h>

#include "common/modbus_rtu.h"
#include "sim/Registers.h"

namespace qsim {

inline unsigned get16(const std::uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

inline void put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Bytes of the reply to a request: registers read, the echo of a write, or an exception for a
// function this sensor does not serve.
inline int reply_size(const std::uint8_t* query, int length) {
    switch (query[1]) {
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            return static_cast<int>(qtools::rtu::reply_length(query, static_cast<std::size_t>(length)));
        default: return static_cast<int>(qtools::rtu::kExceptionReply);
    }
}

// A read of registers this sensor has: its reply is the registers, whatever else holds.
inline bool is_plain_read(const std::uint8_t* q) {
    const unsigned count = get16(q + 4);
    return (q[1] == MODBUS_FC_READ_HOLDING_REGISTERS || q[1] == MODBUS_FC_READ_INPUT_REGISTERS) && count >= 1 &&
           count <= MODBUS_MAX_READ_REGISTERS && get16(q + 2) + count <= kRegisters;
}

// The reply to a plain read up to its CRC: its length.
inline std::size_t read_reply_body(const std::uint16_t* regs, const std::uint8_t* q, std::uint8_t* frame) {
    const unsigned start = get16(q + 2);
    const unsigned count = get16(q + 4);
    std::size_t n = 0;
    frame[n++] = q[0];
    frame[n++] = q[1];
    frame[n++] = static_cast<std::uint8_t>(2 * count);
    for (unsigned i = 0; i < count; ++i, n += 2) put16(frame + n, regs[start + i]);
    return n;
}

}  // namespace qsim
