// The two host paths at once: one thread polls (RefreshStatus, every reply through process(),
// RoundDone), the other serves control requests (801, 803 with reads through the address, value
// requests, outcome queries, register writes every few rounds), for ten thousand rounds in modes 1
// and 5. Run under ThreadSanitizer (preset tsan) it shows that the paths share nothing unguarded;
// run anywhere it shows that neither path stalls the other, every answer stays well formed and
// every published record holds the sensor's registers, never a write's echo.
//
// The test plays the host: a simulated sensor answers the newest request on the line, as a slave
// would, and the host's reads through the 803 address are made under the host's own device lock,
// which the polling thread holds while it hands a reply to the driver. Writes are issued without
// that lock, as a host's request path does: when a write's request goes out after a read while
// the driver's step says read, the sensor answers the write and its echo meets a read step.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "smd/SMDController.h"
#include "support/driver.h"

using testing_support::TestQuelvar;

namespace {

// A host controller that both paths call at once: it counts what the driver does and keeps the
// frames put on the line. Everything it holds is guarded or atomic.
class HostController : public SMDController {
public:
    // The registers the sensor serves in the round in progress; set before the threads start.
    const testing_support::Registers* sensorRegisters = nullptr;

    std::atomic<int> published{0};
    std::atomic<int> wrongRecords{0};  // published records whose sensor words differ from the registers
    std::atomic<int> stored{0};
    std::atomic<int> thresholdChecks{0};
    std::atomic<int> ruleReports{0};
    std::atomic<int> errors{0};

    // On the polling path, which alone changes the sensor's registers, between rounds.
    bool SendSP(int, const unsigned char* data, unsigned size, bool) override {
        if (size != sizeof(quelvar_Data_t)) return true;
        ++published;
        if (std::memcmp(data + offsetof(quelvar_Data_t, temperature), sensorRegisters->data(),
                        sizeof(testing_support::Registers)) != 0)
            ++wrongRecords;
        return true;
    }
    bool SaveDeviceHistory(const unsigned char*, unsigned) override {
        ++stored;
        return true;
    }
    bool CheckThreshold(const std::string&, const std::string&, float, int) override {
        ++thresholdChecks;
        return true;
    }
    bool CheckThresholdBool(int, const std::string&, const std::string&, const std::string&, const std::string&,
                            bool, unsigned short) override {
        ++ruleReports;
        return true;
    }
    void OnError(const char*, int) override { ++errors; }
    // Opening a real port is a system call, which may give the processor up; a write command opens
    // the port between taking over the step and sending its request.
    bool OpenPort() override {
        std::this_thread::yield();
        return true;
    }

    bool SendData(const unsigned char* data, unsigned len) override {
        std::lock_guard<std::mutex> lock(lineMutex_);
        line_.emplace_back(data, data + len);
        return true;
    }
    // The newest request on the line; older ones were dropped by the master when it sent it.
    bool take_newest(std::vector<std::uint8_t>& frame) {
        std::lock_guard<std::mutex> lock(lineMutex_);
        if (line_.empty()) return false;
        frame = std::move(line_.back());
        line_.clear();
        return true;
    }

private:
    std::mutex lineMutex_;
    std::deque<std::vector<std::uint8_t>> line_;
};

// The sensor: nineteen registers, answers reads and echoes writes of slave 1.
struct Sensor {
    testing_support::Registers regs = testing_support::default_registers();

    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request) {
        const unsigned fc = request.at(1);
        const unsigned start = (request.at(2) << 8) | request.at(3);
        const unsigned count = (request.at(4) << 8) | request.at(5);
        std::vector<std::uint8_t> reply;
        if (fc == 3 || fc == 4) {
            reply = {1, static_cast<std::uint8_t>(fc), static_cast<std::uint8_t>(2 * count)};
            for (unsigned r = start; r < start + count; ++r) {
                const std::uint16_t w = r < regs.size() ? regs[r] : 0;
                reply.push_back(static_cast<std::uint8_t>(w >> 8));
                reply.push_back(static_cast<std::uint8_t>(w & 0xFF));
            }
        } else {
            reply.assign(request.begin(), request.begin() + 6);  // FC06 and FC16 echo the first six bytes
        }
        return testing_support::with_crc(reply);
    }
};

struct Mode {
    const char* name;
    int mode;
};

class Concurrency : public ::testing::TestWithParam<Mode> {
protected:
    static constexpr int kCompletedRounds = 10000;
    static constexpr int kWriteEvery = 3;  // rounds started between register writes

    std::shared_ptr<HostController> host = std::make_shared<HostController>();
    unidata::ManualClock clock = testing_support::test_clock();
    TestQuelvar dev;
    // The host's own lock over the device: held while a reply is handed to the driver, and while
    // the host reads through the address that 803 gave it.
    std::mutex deviceLock;

    void SetUp() override {
        dev.Init(host, 12, Json::Value());
        dev.SetClock(clock);
        dev.b_mode_ = GetParam().mode;
        dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        dev.aiSignalIdMap_["湿度"] = {"HUMISIG01", "湿度"};
        SMDVDevice::BAOSetting s;
        s.absEnable = true;
        s.absDelta = 0.5f;
        dev.aoSettings_["TEMPSIG01"] = s;
        dev.upRules_["温度"] = unidata::ThresholdRule("K001", 30.0f, 28.0f, false, 2);
        dev.lowRules_["湿度"] = unidata::ThresholdRule("H003", 20.0f, 25.0f, false, 1);
    }
};

TEST_P(Concurrency, PollingAndRequestsRunTogetherWithoutRaceOrStall) {
    Sensor sensor;
    host->sensorRegisters = &sensor.regs;
    std::atomic<bool> pollingDone{false};
    int roundsStarted = 0;
    // Every few rounds the polling path hands the writer a write to make and goes on as soon as
    // the writer has taken it, so the write runs alongside the next round's start.
    std::mutex writeMutex;
    std::condition_variable writeHandOver;
    int writesDue = 0;
    int writes = 0;  // taken by the writer
    bool noMoreWrites = false;

    // Request path: the live values as text and by address, value requests, outcome queries.
    struct RequestTally {
        int texts = 0, badTexts = 0, addresses = 0, badAddresses = 0, queries = 0, badQueries = 0;
    } tally;
    std::thread requests([&] {
        std::vector<char> out(4096);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        for (int i = 0; !pollingDone || i < 200; ++i) {
            int used = 0;
            if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used) == 0) {
                Json::Value v;
                std::string err;
                const bool ok = reader->parse(out.data(), out.data() + used, &v, &err);
                // Null until the first round is regenerated, then the object of twenty values.
                ++tally.texts;
                if (!ok || !(v.isNull() || (v.isObject() && v.size() == 20))) ++tally.badTexts;
            } else {
                ++tally.badTexts;
            }

            const Json::Value* values = nullptr;
            if (dev.DeviceIoControl(803, nullptr, 0, &values, sizeof values, used) == 0 && values != nullptr) {
                std::lock_guard<std::mutex> lock(deviceLock);
                ++tally.addresses;
                if (!values->isNull() && !(values->isObject() && (*values)["温度"].isNumeric())) ++tally.badAddresses;
            } else {
                ++tally.badAddresses;
            }

            // The value request answers only by its message; any of the three will do here.
            try {
                dev.Get_Value(0, "温度");
            } catch (const std::out_of_range&) {
            }

            std::int32_t outcome = 0;
            dev.DeviceIoControl(802, nullptr, 0, &outcome, sizeof outcome, used);
            ++tally.queries;
            if (used != 4 || !(outcome == -1 || outcome == 1 || outcome == 3)) ++tally.badQueries;
        }
    });

    // Request path too: the register writes, one register and a run in turn. Paced by the rounds,
    // not by the requests above, so that a write comes every few rounds however slowly those run.
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock(writeMutex);
        for (;;) {
            writeHandOver.wait(lock, [&] { return noMoreWrites || writes < writesDue; });
            if (writes == writesDue) break;
            const int n = writes++;
            lock.unlock();
            writeHandOver.notify_all();
            const std::uint16_t value = static_cast<std::uint16_t>(300 + n % 100);
            const std::uint16_t words[3] = {5, value, static_cast<std::uint16_t>(value + 1)};
            int used = 0;
            if (n % 2 == 0)
                dev.DeviceIoControl(206, words, 4, nullptr, 0, used);
            else
                dev.DeviceIoControl(210, words, sizeof words, nullptr, 0, used);
            lock.lock();
        }
    });

    // Polling path: rounds with changing values; every request on the line gets the sensor's answer.
    std::thread polling([&] {
        std::vector<std::uint8_t> request;
        // Until the rounds that a write did not take over number kCompletedRounds.
        for (int round = 0; dev.roundsDone < kCompletedRounds; ++round) {
            sensor.regs[0] = static_cast<std::uint16_t>(200 + (round * 7) % 150);  // 20.0 to 34.9 °C
            sensor.regs[1] = static_cast<std::uint16_t>(150 + (round * 11) % 400);
            if (round % kWriteEvery == kWriteEvery - 1) {
                std::unique_lock<std::mutex> lock(writeMutex);
                ++writesDue;
                writeHandOver.notify_all();
                writeHandOver.wait(lock, [&] { return writes == writesDue; });
            }
            {
                std::lock_guard<std::mutex> lock(deviceLock);
                dev.RefreshStatus();
            }
            ++roundsStarted;
            // At most ten exchanges per round; a write that took the line over ends it sooner.
            for (int exchange = 0; exchange < 12 && host->take_newest(request); ++exchange) {
                std::vector<std::uint8_t> reply = sensor.answer(request);
                // In two pieces, as a serial driver hands them over.
                const unsigned half = static_cast<unsigned>(reply.size() / 2);
                std::lock_guard<std::mutex> lock(deviceLock);
                dev.process(reply.data(), half);
                dev.process(reply.data() + half, static_cast<unsigned>(reply.size()) - half);
            }
            if (round % 100 == 0) {
                std::lock_guard<std::mutex> lock(deviceLock);
                clock.advance(1);
            }
        }
        pollingDone = true;
        {
            std::lock_guard<std::mutex> lock(writeMutex);
            noMoreWrites = true;
        }
        writeHandOver.notify_all();
    });

    polling.join();
    requests.join();
    writer.join();

    SCOPED_TRACE(GetParam().name);
    RecordProperty("rounds", roundsStarted);
    RecordProperty("writes", writes);
    RecordProperty("published", host->published.load());
    RecordProperty("mixed", host->wrongRecords.load());
    // A write costs at most two rounds: the one whose next reply meets step 206, and, when the
    // write's request goes out only after the next round has begun, that one too. The rest
    // complete, each published and stored once, and each with the sensor's registers.
    EXPECT_EQ(dev.roundsDone, kCompletedRounds);
    EXPECT_GE(dev.roundsDone, roundsStarted - 2 * writes);
    EXPECT_EQ(host->published, dev.roundsDone);
    EXPECT_EQ(host->wrongRecords, 0) << "of " << host->published << " records published, " << writes
                                     << " writes in " << roundsStarted << " rounds";
    EXPECT_EQ(host->stored, dev.roundsDone);
    // Two signals in mode 1, two rules in mode 5: each evaluated once per completed round.
    const int evaluated = GetParam().mode == 1 ? host->thresholdChecks.load() : host->ruleReports.load();
    EXPECT_EQ(evaluated, 2 * dev.roundsDone);
    EXPECT_GT(tally.texts, 0);
    EXPECT_EQ(tally.badTexts, 0);
    EXPECT_GT(tally.addresses, 0);
    EXPECT_EQ(tally.badAddresses, 0);
    EXPECT_EQ(tally.badQueries, 0);
    EXPECT_GT(writes, 0);
    const int outcome = dev.cmdResult_;
    EXPECT_TRUE(outcome == -1 || outcome == 1 || outcome == 3) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrency, ::testing::Values(Mode{"mode 1", 1}, Mode{"mode 5", 5}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string("Mode") + std::to_string(info.param.mode);
                         });

}  // namespace
