// One fixture for the sensor driver: the driver with its members open to the test, a recording
// controller and a clock that stands still until the test moves it. Fuzz targets and benchmarks
// use the same opened-up driver.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <json/value.h>

#include "quelvar/quelvar.h"
#include "support/clock.h"
#include "support/events.h"
#include "support/frames.h"
#include "support/round.h"

namespace testing_support {

// The driver with its protected state open to tests.
class TestQuelvar : public quelvar {
public:
    using quelvar::alarmChanged_;
    using quelvar::alarmSignalIdMap_;
    using quelvar::aiSignalIdMap_;
    using quelvar::aoSettings_;
    using quelvar::b_mode_;
    using quelvar::baudRate_;
    using quelvar::cmdResult_;
    using quelvar::cmdValue_;
    using quelvar::data_;
    using quelvar::dataReady_;
    using quelvar::enter_step;
    using quelvar::lastUpdate_;
    using quelvar::low2Rules_;
    using quelvar::lowRules_;
    using quelvar::modbusOption_;
    using quelvar::regs_;
    using quelvar::roundStatus_;
    using quelvar::ruleValues_;
    using quelvar::step_;
    using quelvar::thresholdIdMap_;
    using quelvar::thresholdLevels_;
    using quelvar::thresholdNameMap_;
    using quelvar::thresholdValues_;
    using quelvar::up2Rules_;
    using quelvar::upRules_;
    using quelvar::values_;
    using quelvar::valuesTime_;
    using quelvar::valuesMutex_;

    // Counts the round completions while keeping the driver's own.
    int roundsDone = 0;
    void RoundDone() override {
        ++roundsDone;
        quelvar::RoundDone();
    }
};

// The record's 49 bytes, for comparing whole records.
using Image = std::array<std::uint8_t, sizeof(quelvar_Data_t)>;

inline Image image_of(const quelvar_Data_t& r) {
    Image out;
    std::memcpy(out.data(), &r, out.size());
    return out;
}

struct DriverFixture {
    Recorder rec;
    unidata::ManualClock clock = test_clock();
    TestQuelvar dev;

    explicit DriverFixture(unsigned dataId = 12) {
        dev.Init(rec.controller, dataId, Json::Value());
        dev.SetClock(clock);
    }

    // Feeds one whole frame; returns what process() answered.
    int feed(const Bytes& frame) {
        Bytes copy = frame;
        return dev.process(copy.data(), static_cast<unsigned>(copy.size()));
    }
    // Answers the outstanding read request with the given words.
    int reply(const std::vector<std::uint16_t>& words) { return feed(read_reply(1, words)); }

    // One whole polling round serving regs; returns the ten results of process().
    std::vector<int> round(const Registers& regs) {
        std::vector<int> results;
        dev.RefreshStatus();
        for (const Bytes& frame : round_replies(regs)) results.push_back(feed(frame));
        return results;
    }

    static Registers default_registers() { return testing_support::default_registers(); }
};

}  // namespace testing_support
