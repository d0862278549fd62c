// Hosts that call back into the driver while it calls them: the next round or a queued command
// started from inside Reset, a port lock that the host holds across process() and takes in
// OpenPort, and a master that delivers each reply from inside SendData. Each scenario runs under a
// hang detector: a driver that holds a lock of its own across a host call deadlocks in them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smd/JsonEventController.h"

#include "support/driver.h"
#include "support/finishes.h"

using namespace testing_support;

namespace {

int command(TestQuelvar& dev, int code, const std::vector<std::uint16_t>& in) {
    int used = 0;
    return dev.DeviceIoControl(code, in.data(), static_cast<int>(2 * in.size()), nullptr, 0, used);
}

int json_command(TestQuelvar& dev, int code) {
    const std::string text = R"({"signal_id":"TEMPSIG01"})";
    int used = 0;
    return dev.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), nullptr, 0, used);
}

// What the host does from inside Reset, and the events that show it happened.
struct Action {
    const char* name;
    std::function<void(TestQuelvar&)> run;
    int step;  // the step it leaves
    std::vector<std::string> events;
};

std::vector<Action> actions() {
    return {
        {"RefreshStatus", [](TestQuelvar& d) { d.RefreshStatus(); }, 11,
         {R"({"op":"request","fc":3,"start":0,"count":1})"}},
        {"206", [](TestQuelvar& d) { command(d, 206, {7, 42}); }, 206,
         {R"({"op":"OpenPort"})", R"({"op":"request","fc":6,"start":7,"count":1,"values":[42]})"}},
        {"210", [](TestQuelvar& d) { command(d, 210, {7, 1, 2}); }, 210,
         {R"({"op":"OpenPort"})", R"({"op":"request","fc":16,"start":7,"count":2,"values":[1,2]})"}},
        {"310", [](TestQuelvar& d) { json_command(d, 310); }, 310,
         {R"({"op":"OpenPort"})",
          R"({"op":"HostDeviceIoControl","code":310,"inLen":25,"in":"7b227369676e616c5f6964223a2254454d505349473031227d","outLen":0,"result":0})"}},
        {"320", [](TestQuelvar& d) { json_command(d, 320); }, 320,
         {R"({"op":"OpenPort"})",
          R"({"op":"HostDeviceIoControl","code":320,"inLen":25,"in":"7b227369676e616c5f6964223a2254454d505349473031227d","outLen":0,"result":0})"}},
    };
}

// The events after the first Reset.
std::vector<std::string> after_reset(const std::vector<std::string>& events) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == R"({"op":"Reset"})")
            return std::vector<std::string>(events.begin() + static_cast<long>(i) + 1, events.end());
    return {};
}

// The host's answer to the 206 {5, 300} request.
Bytes echo_206() { return with_crc(hex("01 06 00 05 01 2C")); }

TEST(HostCallbacks, TheHostStartsTheNextExchangeFromInsideReset) {
    struct When {
        const char* name;
        // Brings the device to a Reset; returns what process() answered to the last reply.
        std::function<int(DriverFixture&)> reach;
        int outcome;  // cmdResult_ after it
    };
    const When whens[] = {
        {"after a round",
         [](DriverFixture& f) {
             f.dev.RefreshStatus();
             int last = 0;
             for (const Bytes& frame : round_replies(DriverFixture::default_registers())) last = f.feed(frame);
             return last;
         },
         -1},
        {"after a write confirmation",
         [](DriverFixture& f) {
             command(f.dev, 206, {5, 300});
             return f.feed(echo_206());
         },
         1},
    };
    for (const When& when : whens) {
        for (const Action& action : actions()) {
            const std::string name = std::string(action.name) + " inside Reset " + when.name;
            SCOPED_TRACE(name);
            DriverFixture f;
            bool fired = false;
            f.rec.controller->onReset = [&] {
                if (fired) return;
                fired = true;
                action.run(f.dev);
            };
            testing::internal::CaptureStdout();
            finishes_or_fail(name, [&] {
                EXPECT_EQ(when.reach(f), 0);
                // A queued write or JSON request takes the exchange over, after the outcome of the
                // write it follows was recorded.
                if (action.step == 206 || action.step == 210 || action.step == 310 || action.step == 320) {
                    EXPECT_EQ(f.dev.cmdResult_, -1);
                } else {
                    EXPECT_EQ(f.dev.cmdResult_, when.outcome);
                }
            });
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(fired);
            EXPECT_EQ(f.dev.step_, action.step);
            const auto events = f.rec.take();
            const auto tail = after_reset(events);
            const auto expected = canonical(action.events);
            ASSERT_GE(tail.size(), expected.size());
            EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + static_cast<long>(expected.size())), expected);
        }
    }
}

TEST(HostCallbacks, WhatTheHostStartsInsideResetCarriesOn) {
    // The round started from inside Reset after a write is read to its end; a write sent from
    // inside Reset after a round is confirmed by its echo.
    {
        DriverFixture f;
        bool fired = false;
        f.rec.controller->onReset = [&] {
            if (!fired) {
                fired = true;
                f.dev.RefreshStatus();
            }
        };
        testing::internal::CaptureStdout();
        finishes_or_fail("a round started inside Reset", [&] {
            command(f.dev, 206, {5, 300});
            EXPECT_EQ(f.feed(echo_206()), 0);
            EXPECT_EQ(f.dev.cmdResult_, 1);
            for (const Bytes& frame : round_replies(DriverFixture::default_registers())) f.feed(frame);
        });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.dev.roundsDone, 1);
    }
    {
        DriverFixture f;
        bool fired = false;
        f.rec.controller->onReset = [&] {
            if (!fired) {
                fired = true;
                command(f.dev, 206, {5, 300});
            }
        };
        testing::internal::CaptureStdout();
        finishes_or_fail("a write sent inside Reset", [&] {
            f.round(DriverFixture::default_registers());
            EXPECT_EQ(f.feed(echo_206()), 0);
        });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.dev.roundsDone, 1);
        EXPECT_EQ(f.dev.cmdResult_, 1);
    }
}

// The host serialises the port: the polling path holds the port lock while it hands a reply to
// the driver, and opening the port for a command waits for that lock.
TEST(HostCallbacks, APortLockHeldAcrossProcessAndTakenInOpenPort) {
    DriverFixture f;
    std::mutex port;
    std::mutex m;
    std::condition_variable cv;
    bool opening = false;
    f.rec.controller->onOpenPort = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            opening = true;
        }
        cv.notify_all();
        std::lock_guard<std::mutex> lock(port);
        return true;
    };
    testing::internal::CaptureStdout();
    finishes_or_fail("a write opening the port while a reply is handed over", [&] {
        f.dev.RefreshStatus();  // read of register 0 outstanding
        std::unique_lock<std::mutex> held(port);
        std::thread writer([&] { command(f.dev, 206, {5, 300}); });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return opening; });
        }
        // The write has taken the exchange over: the round's reply is judged as its reply and
        // confirms nothing.
        EXPECT_EQ(f.reply({253}), 0);
        EXPECT_EQ(f.dev.cmdResult_, 3);
        held.unlock();
        writer.join();
        // The write goes out once the port is free; its echo confirms it.
        EXPECT_EQ(f.feed(echo_206()), 0);
        EXPECT_EQ(f.dev.cmdResult_, 1);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.rec.only({"request"}),
              canonical({R"({"op":"request","fc":3,"start":0,"count":1})",
                         R"({"op":"request","fc":6,"start":5,"count":1,"values":[300]})"}));
}

// A master that answers at once: the sensor's reply reaches process() from inside SendData, so
// every exchange runs to its end inside the request that started it.
struct SynchronousMaster : DriverFixture {
    Registers regs = default_registers();
    SynchronousMaster() {
        rec.controller->onSendData = [this](const unsigned char* p, unsigned n) {
            rec.frames.emplace_back(p, p + n);
            Bytes reply = sensor_answer(regs, Bytes(p, p + n));
            dev.process(reply.data(), static_cast<unsigned>(reply.size()));
            return true;
        };
    }
};

TEST(HostCallbacks, AMasterThatDeliversTheReplyInsideSendData) {
    {
        SynchronousMaster f;
        testing::internal::CaptureStdout();
        finishes_or_fail("a round inside RefreshStatus", [&] { EXPECT_TRUE(f.dev.RefreshStatus()); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.dev.roundsDone, 1);
        EXPECT_EQ(f.rec.frames.size(), 10u);
        EXPECT_EQ(f.dev.step_, 20);
        const auto published = f.rec.only({"SendSP"});
        ASSERT_EQ(published.size(), 1u);
        Image expected = image_of(f.dev.data_);
        std::memcpy(expected.data() + offsetof(quelvar_Data_t, temperature), f.regs.data(), sizeof f.regs);
        EXPECT_EQ(image_of(f.dev.data_), expected);
    }
    struct Write {
        int code;
        std::vector<std::uint16_t> in;
    };
    for (const Write& w : {Write{206, {5, 300}}, Write{210, {5, 1, 2, 3}}}) {
        SCOPED_TRACE(w.code);
        SynchronousMaster f;
        testing::internal::CaptureStdout();
        finishes_or_fail("a write confirmed inside DeviceIoControl", [&] { EXPECT_EQ(command(f.dev, w.code, w.in), 0); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.dev.cmdResult_, 1);
        EXPECT_EQ(f.dev.step_, w.code);
    }
    {
        // A write confirmed inside its own request, whose Reset starts the next round, which runs
        // to its end there too.
        SynchronousMaster f;
        bool fired = false;
        f.rec.controller->onReset = [&] {
            if (!fired) {
                fired = true;
                f.dev.RefreshStatus();
            }
        };
        testing::internal::CaptureStdout();
        finishes_or_fail("a write and the round its Reset starts", [&] { command(f.dev, 206, {5, 300}); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.dev.cmdResult_, 1);
        EXPECT_EQ(f.dev.roundsDone, 1);
        EXPECT_EQ(f.dev.step_, 20);
    }
}

}  // namespace

namespace {

// A host that reads the live values as text from inside its threshold checks, on the thread that
// completes the round.
class ReadingHost : public JsonEventController {
public:
    std::function<void()> during;
    bool CheckThreshold(const std::string& id, const std::string& name, float value, int arg) override {
        if (during) during();
        return JsonEventController::CheckThreshold(id, name, value, arg);
    }
    bool CheckThresholdBool(int level, const std::string& label, const std::string& alarmId, const std::string& value,
                            const std::string& desc, bool active, unsigned short arg) override {
        if (during) during();
        return JsonEventController::CheckThresholdBool(level, label, alarmId, value, desc, active, arg);
    }
    bool CheckAOReport(const std::string& id, float value) override {
        if (during) during();
        return JsonEventController::CheckAOReport(id, value);
    }
};

TEST(HostCallbacks, TheLiveValuesReadFromInsideAThresholdCheck) {
    for (int mode : {1, 5}) {
        SCOPED_TRACE("b_mode_ " + std::to_string(mode));
        DriverFixture f;
        auto host = std::make_shared<ReadingHost>();
        f.dev.Init(host, 12, Json::Value());
        f.dev.b_mode_ = mode;
        f.dev.aiSignalIdMap_["温度"] = {"TEMPSIG01", "温度"};
        f.dev.aoSettings_["TEMPSIG01"].periodEnable = true;
        f.dev.upRules_["温度"] = unidata::ThresholdRule("K001", 20.0f, 18.0f, false, 2);
        std::vector<std::string> texts;
        host->during = [&] {
            std::vector<char> out(4096);
            int used = 0;
            if (f.dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used) == 0)
                texts.emplace_back(out.data(), static_cast<std::size_t>(used));
        };
        testing::internal::CaptureStdout();
        finishes_or_fail("801 inside a threshold check", [&] { f.round(DriverFixture::default_registers()); });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(texts.size(), mode == 1 ? 2u : 1u);  // CheckThreshold and CheckAOReport, or the rule
        for (const std::string& t : texts) EXPECT_NE(t.find(R"("\u6e29\u5ea6":25.299999237060547)"), std::string::npos) << t;
    }
}

}  // namespace
