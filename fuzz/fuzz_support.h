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
#include "support/clock.h"
#include "support/driver.h"
#include "support/frames.h"
#include "support/round.h"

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

// The driver with its members open to the harness, as the tests have it.
using FuzzQuelvar = testing_support::TestQuelvar;
using testing_support::crc16;
using testing_support::Registers;

// A clock that stands still: 2024-03-05 07:04:09 local.
inline unidata::ManualClock& fixed_clock() {
    static unidata::ManualClock clock = testing_support::test_clock();
    return clock;
}

// A read reply of slave 1, function 3, carrying the words.
inline std::vector<std::uint8_t> read_reply(const std::uint16_t* words, unsigned count) {
    return testing_support::read_reply(1, std::vector<std::uint16_t>(words, words + count));
}

// One whole polling round through real reply frames, serving the nineteen registers.
inline void polling_round(quelvar& dev, const Registers& regs) {
    auto replies = testing_support::round_replies(regs);
    testing_support::run_round(dev, replies);
}

}  // namespace fuzz_support
