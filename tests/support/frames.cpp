#include "support/frames.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace testing_support {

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

// A plain bitwise CRC, independent of the master's, so a test catches a fault in either.
Bytes with_crc(Bytes frame) {
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

Bytes read_reply(std::uint8_t slave, const std::vector<std::uint16_t>& words, std::uint8_t fc) {
    Bytes f{slave, fc, static_cast<std::uint8_t>(words.size() * 2)};
    for (std::uint16_t w : words) {
        f.push_back(static_cast<std::uint8_t>(w >> 8));
        f.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return with_crc(f);
}

}  // namespace testing_support
