// The driver as the benchmarks and the soak drive it: in-process, through the host's own Modbus
// master, with reply frames built before the clock starts.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "quelvar/quelvar.h"
#include "smd/SMDController.h"
#include "unidata/Clock.h"

namespace bench_support {

class BenchQuelvar : public quelvar {
public:
    using quelvar::aiSignalIdMap_;
    using quelvar::aoSettings_;
    using quelvar::b_mode_;
    using quelvar::lastUpdate_;
    using quelvar::low2Rules_;
    using quelvar::lowRules_;
    using quelvar::up2Rules_;
    using quelvar::upRules_;
    using quelvar::values_;
};

// Swallows what is written to it: the driver's trace lines, without the cost of a terminal.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cout to another buffer while it lives.
class CoutTo {
public:
    explicit CoutTo(std::streambuf* buffer) : saved_(std::cout.rdbuf(buffer)) {}
    ~CoutTo() { std::cout.rdbuf(saved_); }
    CoutTo(const CoutTo&) = delete;
    CoutTo& operator=(const CoutTo&) = delete;

private:
    std::streambuf* saved_;
};

inline std::uint16_t crc16(const std::vector<std::uint8_t>& f) {
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : f) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

using Registers = std::uint16_t[19];

// The ten reply frames of one round serving regs.
inline std::vector<std::vector<std::uint8_t>> round_frames(const Registers& regs) {
    static const unsigned plan[10][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 2},
                                         {10, 2}, {12, 1}, {13, 1}, {14, 1}, {15, 4}};
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& p : plan) {
        std::vector<std::uint8_t> f{1, 3, static_cast<std::uint8_t>(2 * p[1])};
        for (unsigned r = p[0]; r < p[0] + p[1]; ++r) {
            f.push_back(static_cast<std::uint8_t>(regs[r] >> 8));
            f.push_back(static_cast<std::uint8_t>(regs[r] & 0xFF));
        }
        const std::uint16_t crc = crc16(f);
        f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        f.push_back(static_cast<std::uint8_t>(crc >> 8));
        frames.push_back(std::move(f));
    }
    return frames;
}

// Register sets that differ from round to round: temperature 20.0 to 35.0 °C, humidity 15 to
// 95 %RH, so rules rise and clear and reports fall due.
inline std::vector<std::vector<std::vector<std::uint8_t>>> varying_rounds(unsigned count) {
    std::vector<std::vector<std::vector<std::uint8_t>>> rounds;
    std::uint32_t seed = 12345;
    for (unsigned i = 0; i < count; ++i) {
        Registers regs = {253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 0, 0, 128, 0x1234, 0x5678, 1, 2};
        seed = seed * 1103515245u + 12345u;
        regs[0] = static_cast<std::uint16_t>(200 + (seed >> 8) % 151);
        regs[1] = static_cast<std::uint16_t>(150 + (seed >> 16) % 801);
        regs[14] = static_cast<std::uint16_t>((seed >> 4) % 300);
        rounds.push_back(round_frames(regs));
    }
    return rounds;
}

// One polling round: RefreshStatus, then the ten replies through the master's process().
inline void run_round(quelvar& dev, std::vector<std::vector<std::uint8_t>>& frames) {
    dev.RefreshStatus();
    for (auto& f : frames) dev.process(f.data(), static_cast<unsigned>(f.size()));
}

inline boost::posix_time::ptime start_time() {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(7, 4, 9));
}

// The configurations measured. Mode 1: two signals with report settings; mode 5: eight rules.
inline void configure(BenchQuelvar& dev, int mode) {
    dev.b_mode_ = mode;
    if (mode == 1) {
        dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        dev.aiSignalIdMap_["湿度"] = {"HUMISIG01", "湿度"};
        SMDVDevice::BAOSetting t;
        t.absEnable = true;
        t.absDelta = 0.5f;
        t.periodEnable = true;
        t.periodMinutes = 5.0f;
        SMDVDevice::BAOSetting h;
        h.pctEnable = true;
        h.pctDelta = 5.0f;
        h.periodEnable = true;
        h.periodMinutes = 5.0f;
        dev.aoSettings_["TEMPSIG01"] = t;
        dev.aoSettings_["HUMISIG01"] = h;
    } else if (mode == 5) {
        using unidata::ThresholdRule;
        dev.upRules_["温度"] = ThresholdRule("TEMPALM001", 30.0f, 28.0f, false, 2);
        dev.upRules_["湿度"] = ThresholdRule("HUMIALM001", 80.0f, 75.0f, false, 2);
        dev.up2Rules_["温度"] = ThresholdRule("TEMPALM002", 32.0f, 31.0f, false, 3);
        dev.up2Rules_["湿度"] = ThresholdRule("HUMIALM002", 90.0f, 85.0f, false, 3);
        dev.lowRules_["温度"] = ThresholdRule("TEMPALM003", 22.0f, 23.0f, false, 1);
        dev.lowRules_["湿度"] = ThresholdRule("HUMIALM003", 30.0f, 35.0f, false, 1);
        dev.low2Rules_["露点温度"] = ThresholdRule("DEWPALM004", 5.0f, 6.0f, false, 1);
        dev.low2Rules_["温度偏移值"] = ThresholdRule("OFFSALM004", 0.0f, 0.5f, false, 1);
    }
}

}  // namespace bench_support
