// One fixture for the sensor driver: the driver with its members open to the test, a recording
// controller and a clock that stands still until the test moves it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "quelvar/quelvar.h"
#include "support/events.h"
#include "support/frames.h"
#include "unidata/Clock.h"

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

// The sensor's nineteen registers.
using Registers = std::array<std::uint16_t, 19>;

// 2024-03-05 07:04:09 local; the epoch value is what time() would give at the same moment in UTC.
inline boost::posix_time::ptime test_start_time() {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(7, 4, 9));
}
constexpr std::time_t kTestStartEpoch = 1709622249;

struct DriverFixture {
    Recorder rec;
    unidata::ManualClock clock{kTestStartEpoch, test_start_time()};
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
        static const int plan[10][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 2}, {10, 2}, {12, 1}, {13, 1}, {14, 1}, {15, 4}};
        for (const auto& p : plan) {
            std::vector<std::uint16_t> words(regs.begin() + p[0], regs.begin() + p[0] + p[1]);
            results.push_back(reply(words));
        }
        return results;
    }

    // Plausible sensor registers: 25.3 °C, 45.6 %RH, address 1, 9600 baud, alarms normal.
    static Registers default_registers() {
        return {253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 0, 0, 128, 0x1234, 0x5678, 1, 2};
    }
};

}  // namespace testing_support
