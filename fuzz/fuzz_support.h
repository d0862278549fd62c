// Shared pieces of the fuzz targets: a reader over the fuzzer's bytes, the driver with its state
// open to the harness, and the checks that turn a broken promise into a crash the fuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quelvar/quelvar.h"
#include "unidata/Clock.h"

// A failed check aborts, so libFuzzer stores the input and the corpus replay fails on it.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz_support {

// The driver's trace lines are the same for every input; printing them would only slow the
// fuzzer down. The fuzzer's own reports go to stderr.
inline void quiet_stdout() { std::cout.setstate(std::ios::badbit); }

// Takes bytes from the front of the input; once it is used up, every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    std::uint8_t byte() { return empty() ? 0 : *p_++; }
    std::uint16_t u16() {
        const unsigned hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    // Up to n bytes, fewer when the input ends first.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        if (n > left()) n = left();
        std::vector<std::uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }
    std::vector<std::uint8_t> rest() { return bytes(left()); }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The driver with the members a harness sets up or checks.
class FuzzQuelvar : public quelvar {
public:
    using quelvar::aiSignalIdMap_;
    using quelvar::aoSettings_;
    using quelvar::b_mode_;
    using quelvar::cmdResult_;
    using quelvar::cmdValue_;
    using quelvar::data_;
    using quelvar::dataReady_;
    using quelvar::low2Rules_;
    using quelvar::lowRules_;
    using quelvar::regs_;
    using quelvar::step_;
    using quelvar::up2Rules_;
    using quelvar::upRules_;
    using quelvar::values_;
    using quelvar::valuesMutex_;
};

// A clock that stands still: 2024-03-05 07:04:09 local.
inline unidata::ManualClock& fixed_clock() {
    static unidata::ManualClock clock(
        1709622249, boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                             boost::posix_time::time_duration(7, 4, 9)));
    return clock;
}

// Modbus CRC-16, bitwise, independent of the master's table-driven one.
inline std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

// A read reply of slave 1, function 3, carrying the words.
inline std::vector<std::uint8_t> read_reply(const std::uint16_t* words, unsigned count) {
    std::vector<std::uint8_t> f{1, 3, static_cast<std::uint8_t>(2 * count)};
    for (unsigned i = 0; i < count; ++i) {
        f.push_back(static_cast<std::uint8_t>(words[i] >> 8));
        f.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
    }
    const std::uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

// One whole polling round through real reply frames, serving the nineteen registers.
inline void polling_round(quelvar& dev, const std::uint16_t (&regs)[19]) {
    static const unsigned plan[10][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 2},
                                         {10, 2}, {12, 1}, {13, 1}, {14, 1}, {15, 4}};
    dev.RefreshStatus();
    for (const auto& p : plan) {
        std::vector<std::uint8_t> frame = read_reply(regs + p[0], p[1]);
        dev.process(frame.data(), static_cast<unsigned>(frame.size()));
    }
}

}  // namespace fuzz_support
