// Modbus-RTU frames for tests, written as hex text: "01 03 02 00 FD 79 C5".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// "01 03 00 00" -> bytes; blanks are ignored.
Bytes hex(const std::string& text);
// Bytes -> "01 03 00 00" (upper case, one blank between bytes).
std::string hex(const Bytes& bytes);
// Modbus CRC-16 (reflected 0x8005, initial 0xFFFF) of n bytes.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n);
// The frame with its CRC appended (low byte first).
Bytes with_crc(Bytes frame);
// A read reply (function 3 unless given) carrying the words.
Bytes read_reply(std::uint8_t slave, const std::vector<std::uint16_t>& words, std::uint8_t fc = 3);

}  // namespace testing_support
