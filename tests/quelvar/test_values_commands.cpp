// The live values handed out as text or by address, regenerated first, and the port the commands
// open.
#include <gtest/gtest.h>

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
