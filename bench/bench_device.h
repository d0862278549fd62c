// The driver as the benchmarks and the soak drive it: in-process, through the host's own Modbus
// master, with reply frames built before the clock starts.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include "quelvar/quelvar.h"
#include "smd/SMDController.h"
#include "support/clock.h"
#include "support/driver.h"
#include "support/round.h"

namespace bench_support {

// The driver with its members open, as the tests have it.
using BenchQuelvar = testing_support::TestQuelvar;
using testing_support::Registers;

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

// Register sets that differ from round to round: temperature 20.0 to 35.0 °C, humidity 15 to
// 95 %RH, so rules rise and clear and reports fall due.
inline std::vector<std::vector<std::vector<std::uint8_t>>> varying_rounds(unsigned count) {
    std::vector<std::vector<std::vector<std::uint8_t>>> rounds;
    std::uint32_t seed = 12345;
    for (unsigned i = 0; i < count; ++i) {
        Registers regs = testing_support::default_registers();
        seed = seed * 1103515245u + 12345u;
        regs[0] = static_cast<std::uint16_t>(200 + (seed >> 8) % 151);
        regs[1] = static_cast<std::uint16_t>(150 + (seed >> 16) % 801);
        regs[14] = static_cast<std::uint16_t>((seed >> 4) % 300);
        rounds.push_back(testing_support::round_replies(regs));
    }
    return rounds;
}

// One polling round: RefreshStatus, then the ten replies through the master's process().
using testing_support::run_round;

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

inline const std::shared_ptr<SMDController>& controller() {
    static const auto c = std::make_shared<SMDController>();
    return c;
}

// A configured driver on the idle controller, with a clock of its own.
struct Device {
    unidata::ManualClock clock = testing_support::test_clock();
    BenchQuelvar dev;
    explicit Device(int mode) {
        dev.Init(controller(), 12, Json::Value());
        dev.SetClock(clock);
        configure(dev, mode);
    }
    // One completed round, a second after the start, with its trace lines discarded: the live
    // values hold the first record.
    void first_round() {
        NullBuffer null;
        CoutTo quiet(&null);
        clock.advance(1);
        run_round(dev, varying_rounds(1)[0]);
    }
};

}  // namespace bench_support
