// The live values handed out as text or by address, regenerated first, and the port the commands
// open.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "command_calls.h"
#include "support/driver.h"

using namespace testing_support;

TEST(ValuesCommands, TheTextIsCopiedOnlyWhenItFits) {
    // Keys in byte order, labels escaped as the writer does.
    const std::string text = "{\"\\u6ce2\\u7279\\u7387\":\"9600\",\"\\u6e29\\u5ea6\":25.5}\n";
    const int len = static_cast<int>(text.size());
    struct Case {
        int outLen;
        int result;
        std::string written;
    };
    const std::vector<Case> cases = {{len, 0, text}, {len - 1, -1, ""}, {len + 10, 0, text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outLen);
        DriverFixture f;
        {
            std::lock_guard<std::mutex> lock(f.dev.valuesMutex_);
            f.dev.values_ = Json::Value(Json::objectValue);
            f.dev.values_["温度"] = 25.5;
            f.dev.values_["波特率"] = "9600";
        }
        const Answer a = call(f.dev, 801, payload(""), cap(c.outLen));
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.outUsed, len);
        expect_buffer(a, c.written);
    }
}

namespace {

// Records each regeneration, whether the values were locked when it began, and every opening of
// the port through the virtual table.
class ProbeQuelvar : public TestQuelvar {
public:
    int regenerations = 0;
    bool lockedAtEntry = false;
    int virtualOpens = 0;

    bool OpenPort() override {
        ++virtualOpens;
        return TestQuelvar::OpenPort();
    }

    void GenJsonData() override {
        // Asked from another thread: the mutex is not recursive, so the caller's own thread may not.
        const bool free = std::async(std::launch::async, [this] {
                              if (!valuesMutex_.try_lock()) return false;
                              valuesMutex_.unlock();
                              return true;
                          }).get();
        if (!free) lockedAtEntry = true;
        std::lock_guard<std::mutex> lock(valuesMutex_);
        values_["n"] = ++regenerations;
    }
};

}  // namespace

// The commands open the serial device's own port, whatever a subclass puts in its place.
TEST(Commands, ThePortIsOpenedPastAnyOverride) {
    const std::string object = R"({"signal_id":"a"})";
    const std::vector<std::pair<int, std::string>> cases = {
        {206, words({5, 300})}, {210, words({5, 300, 400})}, {310, object}, {320, object}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Recorder rec;
        ProbeQuelvar dev;
        dev.Init(rec.controller, 12, Json::Value());
        call(dev, c.first, payload(c.second), cap(0));
        EXPECT_EQ(dev.virtualOpens, 0);
        ASSERT_FALSE(rec.events.empty());
        EXPECT_EQ(rec.events.front()["op"].asString(), "OpenPort");
    }
}

TEST(ValuesCommands, BothRegenerateFirstWithTheValuesUnlocked) {
    Recorder rec;
    ProbeQuelvar dev;
    dev.Init(rec.controller, 12, Json::Value());

    const Answer text = call(dev, 801, payload(""), cap(64));
    EXPECT_EQ(text.result, 0);
    expect_buffer(text, "{\"n\":1}\n");

    const Answer address = call(dev, 803, payload(""), cap(kAddressSize));
    EXPECT_EQ(address.result, 0);
    const Json::Value* p = nullptr;
    std::memcpy(&p, address.buffer.data(), sizeof p);
    ASSERT_EQ(p, &dev.values_);
    EXPECT_EQ((*p)["n"].asInt(), 2);

    // Refused for want of room, and regenerated all the same.
    EXPECT_EQ(call(dev, 801, payload(""), cap(0)).result, -1);
    EXPECT_EQ(call(dev, 803, payload(""), cap(0)).result, -1);
    EXPECT_EQ(dev.regenerations, 4);
    EXPECT_FALSE(dev.lockedAtEntry);
    EXPECT_TRUE(rec.events.empty());
}

// In mode 1 the round regenerates the values itself; in mode 3 only the command does.
TEST(ValuesCommands, AfterARoundTheTextHoldsTheRoundsValues) {
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        DriverFixture f;
        f.dev.b_mode_ = mode;
        f.round(DriverFixture::default_registers());

        std::vector<char> out(4096, 'x');
        int outUsed = 0;
        testing::internal::CaptureStdout();
        const int result = f.dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), outUsed);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0);
        ASSERT_GT(outUsed, 0);
        const std::string text(out.data(), static_cast<std::size_t>(outUsed));
        EXPECT_EQ(text.back(), '\n');

        Json::Value parsed;
        std::string err;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &err)) << err;
        EXPECT_EQ(parsed.size(), 20u);
        EXPECT_EQ(parsed["温度"].asDouble(), 25.299999237060547);
        EXPECT_EQ(parsed["波特率"].asString(), "9600");
        EXPECT_EQ(parsed["更新时间"].asString(), "2024-3-5 7:4:9");
        EXPECT_EQ(out[static_cast<std::size_t>(outUsed)], 'x');  // no terminating NUL written, nothing past the text
    }
}

namespace {

// 801's whole text, its trace line swallowed.
std::string values_text(quelvar& dev) {
    std::vector<char> out(4096);
    int outUsed = 0;
    testing::internal::CaptureStdout();
    const int result = dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), outUsed);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    return result == 0 ? std::string(out.data(), static_cast<std::size_t>(outUsed)) : std::string();
}

}  // namespace

// The driver as the plug-in makes it keeps 801's text between rebuilds of the values; the
// opened-up driver writes it afresh on every call. Both go through the same rounds, seconds and
// writes through 803's address, and give the same text after every step.
TEST(ValuesCommands, TheTextKeptBetweenRebuildsIsTheTextWrittenAfresh) {
    struct Step {
        const char* what;
        int temperature;   // register 0 of the round; no round when negative
        long seconds;      // the clock moved before the step
        bool throughAddress;  // 803 asked and a member changed through the address
    };
    const std::vector<Step> steps = {
        {"first round", 253, 0, false},          {"asked again, no round", -1, 0, false},
        {"new values, same second", 261, 0, false}, {"new values, new second", 262, 1, false},
        {"no round, new second", -1, 1, false},   {"same values, new second", 262, 1, false},
        {"written through 803", -1, 0, true},     {"asked again after 803", -1, 0, false},
        {"a round after 803", 270, 1, false},
    };
    Recorder ownRec;
    Recorder twinRec;
    unidata::ManualClock ownClock = test_clock();
    unidata::ManualClock twinClock = test_clock();
    quelvar own;
    TestQuelvar twin;
    own.Init(ownRec.controller, 12, Json::Value());
    own.SetClock(ownClock);
    twin.Init(twinRec.controller, 12, Json::Value());
    twin.SetClock(twinClock);

    std::vector<std::string> texts;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ownClock.advance(s.seconds);
        twinClock.advance(s.seconds);
        if (s.temperature >= 0) {
            Registers regs = default_registers();
            regs[0] = static_cast<std::uint16_t>(s.temperature);
            for (quelvar* dev : {static_cast<quelvar*>(&own), static_cast<quelvar*>(&twin)}) {
                std::vector<Bytes> replies = round_replies(regs);
                testing::internal::CaptureStdout();
                run_round(*dev, replies);
                testing::internal::GetCapturedStdout();
            }
        }
        if (s.throughAddress) {
            for (quelvar* dev : {static_cast<quelvar*>(&own), static_cast<quelvar*>(&twin)}) {
                std::array<unsigned char, sizeof(void*)> out{};
                int outUsed = 0;
                testing::internal::CaptureStdout();
                ASSERT_EQ(dev->DeviceIoControl(803, nullptr, 0, out.data(), static_cast<int>(out.size()), outUsed), 0);
                testing::internal::GetCapturedStdout();
                Json::Value* values = nullptr;
                std::memcpy(&values, out.data(), sizeof values);
                (*values)["温度"] = 99.5;
            }
        }
        texts.push_back(values_text(own));
        EXPECT_EQ(texts.back(), values_text(twin));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[3], texts[2]);  // the new second's values show
    EXPECT_NE(texts[6], texts[5]);  // and what was written through the address
}
