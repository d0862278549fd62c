/*
 * Converts between hex text and bytes and builds Modbus frames with their CRC. read_reply() lays
 * out header and words, then hands the frame to with_crc(), which takes its checksum from crc16().
 */
#include "support/frames.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/modbus_rtu.h"

namespace testing_support {

// Blanks are dropped before the digits are paired, so "0 1" is the single byte 01. Any other
// character, or an odd number of digits, throws.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + text);
        digits += c;
    }
    if (digits.size() % 2) throw std::invalid_argument("odd hex: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

// Boost's CRC with the Modbus parameters; the hand-written frames of the master and polling tests
// check it against the wire.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n) { return qtools::rtu::crc16(data, n); }

Bytes with_crc(Bytes frame) {
    // Computed before the two pushes, since the CRC must not cover itself. For 01 03 02 00 FD it
    // is 0xC579, appended as 79 C5.
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes read_reply(std::uint8_t slave, const std::vector<std::uint16_t>& words, std::uint8_t fc) {
    // The byte count has one byte, so at most 127 words fit; 128 would wrap it to 0.
    Bytes f{slave, fc, static_cast<std::uint8_t>(words.size() * 2)};
    for (std::uint16_t w : words) {
        f.push_back(static_cast<std::uint8_t>(w >> 8));
        f.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return with_crc(f);
}

}  // namespace testing_support
