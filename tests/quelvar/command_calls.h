// Calling the driver's control commands as a host does, shared by the tests of the command table,
// the write exchange and the live values: the input and output buffers, the answer with its
// untouched bytes, and the events a write sends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/driver.h"

namespace testing_support {

// What the steered framework answers for every request passed on.
constexpr int kFramework = 7;

// What the driver leaves untouched shows as these.
constexpr int kOutUsedBefore = -99;
constexpr unsigned char kFill = 0xAA;

constexpr int kAddressSize = static_cast<int>(sizeof(void*));

inline const std::string kOpenPort = R"({"op":"OpenPort"})";
inline const std::string kReset = R"({"op":"Reset"})";

// Native-order words, as the host lays them out in the input buffer.
inline std::string words(const std::vector<std::uint16_t>& w) {
    std::string s(2 * w.size(), '\0');
    std::memcpy(&s[0], w.data(), s.size());
    return s;
}

inline std::vector<std::uint16_t> counting(int n) {
    std::vector<std::uint16_t> v;
    for (int i = 1; i <= n; ++i) v.push_back(static_cast<std::uint16_t>(i));
    return v;
}

struct Input {
    std::string bytes;
    int len;
    bool null;
};
inline Input payload(const std::string& s) { return {s, static_cast<int>(s.size()), false}; }
inline Input payload(const std::string& s, int len) { return {s, len, false}; }
inline Input no_input(int len) { return {"", len, true}; }

struct Output {
    int len;
    bool null;
};
inline Output cap(int len) { return {len, false}; }
inline Output no_output(int len) { return {len, true}; }

inline std::string value_list(const std::vector<std::uint16_t>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}
// The request events of a single-register write and of a register run.
inline std::string write_one(int address, std::uint16_t value) {
    return R"({"op":"request","fc":6,"start":)" + std::to_string(address) + R"(,"count":1,"values":[)" +
           std::to_string(value) + "]}";
}
inline std::string write_run(int address, const std::vector<std::uint16_t>& values) {
    return R"({"op":"request","fc":16,"start":)" + std::to_string(address) + R"(,"count":)" +
           std::to_string(values.size()) + R"(,"values":)" + value_list(values) + "}";
}

inline void steer_framework(Recorder& rec) {
    rec.controller->onDeviceIoControl = [](int, const void*, int, void*, int, int&) { return kFramework; };
}

struct Answer {
    int result;
    int outUsed;
    std::array<unsigned char, 64> buffer;
    std::string trace;
};

inline Answer call(TestQuelvar& dev, int code, const Input& in, const Output& out) {
    Answer a{0, kOutUsedBefore, {}, {}};
    a.buffer.fill(kFill);
    testing::internal::CaptureStdout();
    a.result = dev.DeviceIoControl(code, in.null ? nullptr : in.bytes.data(), in.len,
                                   out.null ? nullptr : a.buffer.data(), out.len, a.outUsed);
    a.trace = testing::internal::GetCapturedStdout();
    return a;
}

// The written bytes at the start of the output buffer, and kFill after them.
inline void expect_buffer(const Answer& a, const std::string& written) {
    for (std::size_t i = 0; i < a.buffer.size(); ++i) {
        const unsigned char want = i < written.size() ? static_cast<unsigned char>(written[i]) : kFill;
        ASSERT_EQ(a.buffer[i], want) << "output byte " << i;
    }
}

}  // namespace testing_support
