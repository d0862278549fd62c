// Round completion: stamp, publish, evaluate by interface mode, batch check, history.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "smd/JsonEventController.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// The record a round sends and stores, built from its parts.
std::string record_hex(unsigned dataId, const Registers& regs, std::uint16_t year, std::uint8_t month, std::uint8_t day,
                       std::uint8_t hour, std::uint8_t minute, std::uint8_t second) {
    // Value-initialised, so the record starts from zeros before the parts are filled in.
    quelvar_Data_t r{};
    r.data_id = dataId;
    // The nineteen registers lie right after the 4-byte id as 38 bytes in the machine's own order;
    // the 7 bytes of the stamp follow, which makes 49.
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + 4, regs.data(), sizeof regs);
    r.update_year = year;
    r.update_month = month;
    r.update_day = day;
    r.update_hour = hour;
    r.update_minute = minute;
    r.update_second = second;
    return to_hex(reinterpret_cast<const unsigned char*>(&r), sizeof r);
}

// The stamp of the fixture's clock: 2024-03-05 07:04:09.
std::string stamped_hex(unsigned dataId, const Registers& regs) { return record_hex(dataId, regs, 2024, 3, 5, 7, 4, 9); }

std::string send_sp(const std::string& data) {
    return R"({"op":"SendSP","kind":5156,"size":49,"data":")" + data + R"("})";
}
std::string save_history(const std::string& data) {
    return R"({"op":"SaveDeviceHistory","size":49,"data":")" + data + R"("})";
}
const std::string kReset = R"({"op":"Reset"})";
// count is the number of rule values pending when the round completes, so it is 0 unless a test
// adds some to ruleValues_.
std::string batch(unsigned count) { return R"({"op":"DoBatchCheckThreshold","count":)" + std::to_string(count) + "}"; }

// The record carries the data id that initialisation writes into it.
struct RoundFixture : DriverFixture {
    // Set by hand because a polling round fills in the registers and the stamp but leaves the id
    // alone.
    RoundFixture() { dev.data_.data_id = 12; }
};

// The canonical texts of the events expected, in order.
std::vector<std::string> expected(const std::vector<std::string>& texts) { return canonical(texts); }

// Runs one polling round; returns the events of its completion (those after the last request)
// and the trace it printed.
struct RoundResult {
    std::vector<std::string> events;
    std::string trace;
};
// Can be called repeatedly on one fixture: take() empties the recorder, so a later call returns
// only its own round's events.
RoundResult completion(RoundFixture& f, const Registers& regs) {
    testing::internal::CaptureStdout();
    f.round(regs);
    RoundResult out;
    out.trace = testing::internal::GetCapturedStdout();
    const auto all = f.rec.take();
    // Ends up just behind the last request. With no request among the events it stays 0 and the
    // whole list is returned.
    std::size_t first = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].find(R"("op":"request")") != std::string::npos) first = i + 1;
    out.events.assign(all.begin() + static_cast<long>(first), all.end());
    return out;
}

// Register values are tenths: 235 becomes 23.5 and 455 becomes 45.5. Both are exact as floats, so
// the expected event texts need no rounding; the default 253 would print as 25.2999992.
Registers registers_with(std::uint16_t temperature, std::uint16_t humidity) {
    Registers regs = DriverFixture::default_registers();
    regs[0] = temperature;
    regs[1] = humidity;
    return regs;
}

}  // namespace

// --- mode 1 -----------------------------------------------------------------------------------

TEST(RoundDoneMode1, ChecksEachNumericSignalThenDecidesItsReport) {
    RoundFixture f;
    f.dev.b_mode_ = 1;
    // The key names a live value; the pair holds the signal id and a label. The threshold check
    // goes out under an alias made from the id's first three characters and 6SIG01, so HUMISIG07
    // is checked as HUM6SIG01 and loses its own number.
    f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
    f.dev.aiSignalIdMap_["湿度"] = {"HUMISIG07", "湿度"};
    f.dev.aiSignalIdMap_["波特率"] = {"BAUDSIG01", "波特率"};  // a text member: passed over
    f.dev.aiSignalIdMap_["风速"] = {"WINDSIG01", "风速"};      // no such live value
    f.dev.aiSignalIdMap_["露点温度"] = {"DEW", "露点"};       // too short for an alias: skipped
    // A report setting under the alias only: copied to the signal id and due at once.
    f.dev.aoSettings_["TEM6SIG01"].periodEnable = true;

    const Registers regs = registers_with(235, 455);
    const RoundResult r = completion(f, regs);

    const std::string record = stamped_hex(12, regs);
    // A signal's report decision follows its own check before the next signal is checked. Humidity
    // gets no report event because aoSettings_ has no entry for it under either id. Sending comes
    // first and storing last, both with the same stamped record.
    EXPECT_EQ(r.events, expected({
                            send_sp(record),
                            kReset,
                            R"({"op":"CheckThreshold","id":"TEM6SIG01","name":"温度","value":23.5,"arg":1})",
                            R"({"op":"CheckAOReport","id":"TEMPSIG01","value":23.5})",
                            R"({"op":"CheckThreshold","id":"HUM6SIG01","name":"湿度","value":45.5,"arg":1})",
                            batch(0),
                            save_history(record),
                        }));
    EXPECT_EQ(r.trace, "rvSize is 0\n");
    // isMember only looks; operator[] on a non-const Json::Value would add a null 风速 and spoil the
    // count below.
    EXPECT_FALSE(f.dev.values_.isMember("风速"));
    EXPECT_EQ(f.dev.values_.size(), 20u);
    ASSERT_EQ(f.dev.aoSettings_.count("TEMPSIG01"), 1u);
    EXPECT_EQ(f.dev.aoSettings_["TEMPSIG01"].lastValue, 23.5f);
    EXPECT_EQ(f.dev.aoSettings_["TEM6SIG01"].lastReportTime, 0u);
    EXPECT_EQ(f.dev.roundStatus_, 1);
    EXPECT_TRUE(f.dev.dataReady_);
}

TEST(RoundDoneMode1, RoundsWithinOneSecondEvaluateTheValuesOfTheFirst) {
    RoundFixture f;
    f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
    const std::string check235 = R"({"op":"CheckThreshold","id":"TEM6SIG01","name":"温度","value":23.5,"arg":1})";
    const std::string check240 = R"({"op":"CheckThreshold","id":"TEM6SIG01","name":"温度","value":24.0,"arg":1})";

    completion(f, registers_with(235, 455));
    // Same second: the stamp has not moved, so the live values are not rebuilt.
    const Registers second = registers_with(240, 455);
    // The record sent and stored already holds 240, yet the threshold check still sees 23.5: the
    // record is fresh in each round, the live values only once the stamp has moved.
    EXPECT_EQ(completion(f, second).events,
              expected({send_sp(stamped_hex(12, second)), kReset, check235, batch(0), save_history(stamped_hex(12, second))}));

    // One second is enough: the stamp becomes 07:04:10, the live values are rebuilt and the check
    // sees 24.0.
    f.clock.advance(1);
    const Registers third = registers_with(240, 455);
    const std::string record = record_hex(12, third, 2024, 3, 5, 7, 4, 10);
    EXPECT_EQ(completion(f, third).events, expected({send_sp(record), kReset, check240, batch(0), save_history(record)}));
}

TEST(RoundDoneMode1, EmptySignalMapStillTracesChecksTheBatchAndStores) {
    RoundFixture f;
    const Registers regs = DriverFixture::default_registers();
    const RoundResult r = completion(f, regs);
    const std::string record = stamped_hex(12, regs);
    EXPECT_EQ(r.events, expected({send_sp(record), kReset, batch(0), save_history(record)}));
    EXPECT_EQ(r.trace, "rvSize is 0\n");
    EXPECT_TRUE(f.dev.values_.isObject());  // regenerated in mode 1 even with nothing to check
}

// --- mode 5 -----------------------------------------------------------------------------------

TEST(RoundDoneMode5, EvaluatesUpUp2LowLow2InThatOrder) {
    RoundFixture f;
    f.dev.b_mode_ = 5;
    f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};  // not consulted in mode 5
    // The fields are alarm id, threshold, recovery value, active flag and level. The level and the
    // alarm id travel in the event.
    f.dev.upRules_["温度"] = unidata::ThresholdRule{"T1001", 25.0f, 24.0f, false, 2};
    f.dev.up2Rules_["温度"] = unidata::ThresholdRule{"T1002", 30.0f, 28.0f, false, 3};
    f.dev.lowRules_["湿度"] = unidata::ThresholdRule{"H1003", 50.0f, 52.0f, false, 1};
    f.dev.low2Rules_["风速"] = unidata::ThresholdRule{"W1004", 1.0f, 2.0f, true, 1};  // no value: untouched

    // 253 becomes 25.3, which has no exact float; nine significant digits show it as 25.2999992
    // both in the value and in the description.
    const Registers regs = registers_with(253, 455);
    const RoundResult r = completion(f, regs);
    const std::string record = stamped_hex(12, regs);
    // 25.3 is above 25, so the up rule turns active, and 45.5 is below 50, so the low rule does.
    // The up2 rule at 30 is not met, yet its result is still sent, with active false and an empty
    // description. The low2 rule has no live value and sends nothing.
    EXPECT_EQ(
        r.events,
        expected({
            send_sp(record),
            kReset,
            R"({"op":"CheckThresholdBool","level":2,"label":"温度","alarmId":"T1001","value":"25.2999992","desc":"当前值25.2999992高于阈值:25","active":true,"arg":1})",
            R"({"op":"CheckThresholdBool","level":3,"label":"温度","alarmId":"T1002","value":"25.2999992","desc":"","active":false,"arg":1})",
            R"({"op":"CheckThresholdBool","level":1,"label":"湿度","alarmId":"H1003","value":"45.5","desc":"当前值45.5低于阈值:50","active":true,"arg":1})",
            batch(0),
            save_history(record),
        }));
    EXPECT_EQ(r.trace, "rvSize is 0\n");
    // A missing reading neither raises nor clears an alarm: the rule was active before the round
    // and stays so.
    EXPECT_TRUE(std::get<unidata::kActive>(f.dev.low2Rules_["风速"]));
    EXPECT_FALSE(f.dev.values_.isMember("风速"));
}

TEST(RoundDoneMode5, EmptyRuleMapsCallNoThresholdOperation) {
    RoundFixture f;
    f.dev.b_mode_ = 5;
    const Registers regs = DriverFixture::default_registers();
    const RoundResult r = completion(f, regs);
    const std::string record = stamped_hex(12, regs);
    EXPECT_EQ(r.events, expected({send_sp(record), kReset, batch(0), save_history(record)}));
    EXPECT_EQ(r.trace, "rvSize is 0\n");
    EXPECT_TRUE(f.dev.values_.isObject());
}

// --- other modes ------------------------------------------------------------------------------

TEST(RoundDoneOtherModes, StampSendAndStoreButEvaluateNothing) {
    for (int mode : {0, 2, 3, 4, 6, -1}) {
        SCOPED_TRACE("b_mode_ " + std::to_string(mode));
        RoundFixture f;
        f.dev.b_mode_ = mode;
        f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        // The default 25.3 degrees would raise this rule, and the report setting below is due at
        // once, so evaluating either in these modes would leave an event or a changed flag behind.
        f.dev.upRules_["温度"] = unidata::ThresholdRule{"T1001", 0.0f, -1.0f, false, 2};
        f.dev.thresholdIdMap_["温度"] = "TEMPSIG01";
        f.dev.aoSettings_["TEMPSIG01"].periodEnable = true;

        const Registers regs = DriverFixture::default_registers();
        const RoundResult r = completion(f, regs);
        const std::string record = stamped_hex(12, regs);
        EXPECT_EQ(r.events, expected({send_sp(record), kReset, batch(0), save_history(record)}));
        EXPECT_EQ(r.trace, "rvSize is 0\n");
        EXPECT_TRUE(f.dev.values_.isNull());  // GenJsonData was not called
        EXPECT_FALSE(std::get<unidata::kActive>(f.dev.upRules_["温度"]));
    }
}

// --- the hooks --------------------------------------------------------------------------------

namespace {

// The driver with its two round hooks marked in the host's event list.
class HookMarks : public TestQuelvar {
public:
    // Points at the recorder's own list, so the marks fall in order among the host calls. mark()
    // uses it unchecked: it must be set before a round completes.
    std::vector<Json::Value>* events = nullptr;
    void RunCheckThreshold() override {
        mark("RunCheckThreshold");
        TestQuelvar::RunCheckThreshold();
    }
    void GenJsonData() override {
        mark("GenJsonData");
        TestQuelvar::GenJsonData();
    }

private:
    void mark(const char* op) {
        Json::Value e(Json::objectValue);
        e["op"] = op;
        events->push_back(e);
    }
};

}  // namespace

TEST(RoundDoneHooks, ThresholdHookThenRegenerationOnlyInModesOneAndFive) {
    struct Row {
        int mode;
        std::vector<std::string> ops;
    };
    // The threshold hook runs in mode 3 as well; only the rebuilding of the live values and the
    // checks after it belong to modes 1 and 5. The hook comes before the rebuild, so it cannot
    // count on this round's live values.
    const Row rows[] = {
        {1, {"SendSP", "Reset", "RunCheckThreshold", "GenJsonData", "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {5, {"SendSP", "Reset", "RunCheckThreshold", "GenJsonData", "CheckThresholdBool", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
        {3, {"SendSP", "Reset", "RunCheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("b_mode_ " + std::to_string(row.mode));
        Recorder rec;
        unidata::ManualClock clock{kTestStartEpoch, test_start_time()};
        HookMarks dev;
        dev.events = &rec.events;
        dev.Init(rec.controller, 12, Json::Value());
        dev.SetClock(clock);
        dev.b_mode_ = row.mode;
        dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        dev.upRules_["温度"] = unidata::ThresholdRule{"T1001", 25.0f, 24.0f, false, 2};

        // A record from the cache completes a round without a Modbus request, so the list holds
        // nothing but completion events. At zero the up rule is not met, but CheckThresholdBool is
        // called all the same.
        const Bytes record(sizeof(quelvar_Data_t), 0);
        testing::internal::CaptureStdout();
        dev.LoadFromCache(record.data(), static_cast<int>(record.size()));
        testing::internal::GetCapturedStdout();

        std::vector<std::string> ops;
        for (const auto& e : rec.events) ops.push_back(e["op"].asString());
        EXPECT_EQ(ops, row.ops);
    }
}

// --- the cache entry --------------------------------------------------------------------------

TEST(RoundDoneCache, ACachedRecordIsStampedNowAndEvaluatedAsARound) {
    RoundFixture f;
    f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
    const Registers regs = registers_with(235, 455);
    // Cached with its own data id and an old stamp; the id stays, the stamp does not.
    const std::string old = record_hex(77, regs, 2001, 2, 3, 4, 5, 6);
    const Bytes cached = hex(old);

    testing::internal::CaptureStdout();
    EXPECT_EQ(f.dev.LoadFromCache(cached.data(), static_cast<int>(cached.size())), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");

    // Differs from the cached record in the last 7 bytes only: id 77 and the registers are kept,
    // the stamp is now the clock's.
    const std::string record = stamped_hex(77, regs);
    EXPECT_EQ(f.rec.take(), expected({
                                send_sp(record),
                                kReset,
                                R"({"op":"CheckThreshold","id":"TEM6SIG01","name":"温度","value":23.5,"arg":1})",
                                batch(0),
                                save_history(record),
                            }));
    // The live text takes its parts without leading zeros: month 3 and minute 4 stay single
    // digits.
    EXPECT_EQ(f.dev.values_["更新时间"].asString(), "2024-3-5 7:4:9");
    EXPECT_EQ(f.dev.lastUpdate_, test_start_time());
}

// --- the host's rule values and the batch check -----------------------------------------------

TEST(RoundDoneBatch, PendingRuleValuesAreCountedCheckedAndCleared) {
    RoundFixture f;
    f.dev.ruleValues_.push_back(rule_value{"A", "B", "1", ""});
    f.dev.ruleValues_.push_back(rule_value{"C", "D", "2", ""});
    // The size is noted inside the callback because the list is empty again by the time the round
    // has returned.
    std::size_t seen = 0;
    f.rec.controller->onBatchCheck = [&](const std::vector<rule_value>& rules) {
        seen = rules.size();
        return false;
    };
    const RoundResult r = completion(f, DriverFixture::default_registers());
    EXPECT_EQ(r.trace, "rvSize is 2\n");
    EXPECT_EQ(seen, 2u);
    EXPECT_TRUE(f.dev.ruleValues_.empty());
}

TEST(RoundDoneBatch, AlarmChangedFollowsThisRoundsBatchResult) {
    struct Row {
        bool before;
        bool batchResult;
        bool after;
    };
    // after equals batchResult in all four rows: a flag left from an earlier round does not
    // survive, as the row true, false, false shows.
    const Row rows[] = {{false, false, false}, {true, false, false}, {false, true, true}, {true, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "before " << row.before << " batch " << row.batchResult);
        RoundFixture f;
        f.dev.alarmChanged_ = row.before;
        f.rec.controller->onBatchCheck = [&](const std::vector<rule_value>&) { return row.batchResult; };
        completion(f, DriverFixture::default_registers());
        EXPECT_EQ(f.dev.alarmChanged_, row.after);
    }
}

// --- the lock ---------------------------------------------------------------------------------

namespace {

// A recording controller that lets a test act on each call while the device is inside it.
class HookedController : public JsonEventController {
public:
    using Hook = std::function<void(Json::Value&)>;
    // The base's callback captures events by reference, so the vector must outlive the calls made
    // through this controller.
    HookedController(std::vector<Json::Value>& events, Hook hook)
        : JsonEventController([&events](const Json::Value& e) { events.push_back(e); }), hook_(std::move(hook)) {}

protected:
    void emit(const Json::Value& e) override {
        // The hook gets a copy it may alter; what it adds, such as held, is then recorded with the
        // event. It runs inside the device's call, so it sees the device's state at that moment.
        Json::Value copy = e;
        hook_(copy);
        JsonEventController::emit(copy);
    }

private:
    Hook hook_;
};

// Whether m is held, asked from another thread: try_lock on a mutex the caller owns is undefined.
bool held(std::mutex& m) {
    // std::launch::async forces a second thread; a deferred task would run in get() on the
    // caller's own. Waiting in get() also keeps m valid for the lambda. try_lock returns at once,
    // so a held lock gives an answer and not a deadlock.
    return std::async(std::launch::async, [&m] {
               if (!m.try_lock()) return true;
               // Without this the probe itself would leave the mutex locked and stop the device at
               // its next lock.
               m.unlock();
               return false;
           }).get();
}

}  // namespace

TEST(RoundDoneBatch, AnAlarmChangeMadeByTheHostDuringTheRoundIsKept) {
    RoundFixture f;
    std::vector<Json::Value> events;
    // The host's own threshold check marks an alarm change; the batch check then finds none.
    auto host = std::make_shared<HookedController>(events, [&f](Json::Value& e) {
        if (e["op"] == "CheckThreshold") f.dev.alarmChanged_ = true;
    });
    // Init swaps the fixture's controller for this one, so the device's host calls go through the
    // hook.
    f.dev.Init(host, 12, Json::Value());
    f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
    completion(f, DriverFixture::default_registers());
    // Together with the table above this settles the order: the old flag is dropped before the
    // checks run, and the batch result may raise the flag but not lower it. Assigning the batch
    // result at the end would lose the host's mark.
    EXPECT_TRUE(f.dev.alarmChanged_);
}

// The checks read the live values under the lock, and the host hears them after it is released:
// no host call of the round runs with it held.
TEST(RoundDoneLocking, NoHostCallRunsUnderTheValuesLock) {
    struct Row {
        int mode;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {1,
         {R"({"op":"SendSP","held":false})", R"({"op":"Reset","held":false})",
          R"({"op":"CheckThreshold","held":false})", R"({"op":"CheckAOReport","held":false})",
          R"({"op":"DoBatchCheckThreshold","held":false})", R"({"op":"SaveDeviceHistory","held":false})"}},
        {5,
         {R"({"op":"SendSP","held":false})", R"({"op":"Reset","held":false})",
          R"({"op":"CheckThresholdBool","held":false})", R"({"op":"DoBatchCheckThreshold","held":false})",
          R"({"op":"SaveDeviceHistory","held":false})"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("b_mode_ " + std::to_string(row.mode));
        RoundFixture f;
        std::vector<Json::Value> events;
        auto probe = std::make_shared<HookedController>(
            events, [&f](Json::Value& e) { e["held"] = held(f.dev.valuesMutex_); });
        f.dev.Init(probe, 12, Json::Value());
        f.dev.b_mode_ = row.mode;
        f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        // Period on and stamp 0 make the report due at once, so mode 1 calls CheckAOReport and
        // that call is probed as well. Mode 5 makes no such call.
        f.dev.aoSettings_["TEMPSIG01"].periodEnable = true;
        f.dev.upRules_["温度"] = unidata::ThresholdRule{"T1001", 25.0f, 24.0f, false, 2};

        const Bytes record(sizeof(quelvar_Data_t), 0);
        testing::internal::CaptureStdout();
        f.dev.LoadFromCache(record.data(), static_cast<int>(record.size()));
        testing::internal::GetCapturedStdout();

        std::vector<std::string> seen;
        for (const auto& e : events) {
            Json::Value brief(Json::objectValue);
            brief["op"] = e["op"];
            brief["held"] = e["held"];
            seen.push_back(canonical(brief));
        }
        EXPECT_EQ(seen, canonical(row.expected));
    }
}
