// Control commands: the command table, the write exchange through real frames, and the live
// values handed out as text or by address.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "smd/JsonEventController.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// What the steered framework answers for every request passed on.
constexpr int kFramework = 7;

// Driver state before each row, so a row shows what a command changes and what it leaves.
constexpr int kStepBefore = 16;  // a polling round waiting for registers 10 and 11
constexpr int kResultBefore = 3;
constexpr int kValueBefore = 99;
constexpr int kOutUsedBefore = -99;

constexpr unsigned char kFill = 0xAA;
constexpr int kAddressSize = static_cast<int>(sizeof(void*));

// Native-order words, as the host lays them out in the input buffer.
std::string words(const std::vector<std::uint16_t>& w) {
    std::string s(2 * w.size(), '\0');
    std::memcpy(&s[0], w.data(), s.size());
    return s;
}

std::string int32_bytes(std::int32_t v) {
    std::string s(sizeof v, '\0');
    std::memcpy(&s[0], &v, sizeof v);
    return s;
}

struct Input {
    std::string bytes;
    int len;
    bool null;
};
Input payload(const std::string& s) { return {s, static_cast<int>(s.size()), false}; }
Input payload(const std::string& s, int len) { return {s, len, false}; }
Input no_input(int len) { return {"", len, true}; }

struct Output {
    int len;
    bool null;
};
Output cap(int len) { return {len, false}; }
Output no_output(int len) { return {len, true}; }

// Stands for "the address of values_" among the expected output bytes.
const std::string kAddress = "<address of values_>";

const std::string kOpenPort = R"({"op":"OpenPort"})";
const std::string kReset = R"({"op":"Reset"})";

std::string value_list(const std::vector<std::uint16_t>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}
std::string write_one(int address, std::uint16_t value) {
    return R"({"op":"request","fc":6,"start":)" + std::to_string(address) + R"(,"count":1,"values":[)" +
           std::to_string(value) + "]}";
}
std::string write_run(int address, const std::vector<std::uint16_t>& values) {
    return R"({"op":"request","fc":16,"start":)" + std::to_string(address) + R"(,"count":)" +
           std::to_string(values.size()) + R"(,"values":)" + value_list(values) + "}";
}
std::string read_request(int start, int count) {
    return R"({"op":"request","fc":3,"start":)" + std::to_string(start) + R"(,"count":)" + std::to_string(count) + "}";
}
// The event of a request passed on to the framework.
std::string passed_on(int code, const Input& in, int outLen, int result = kFramework) {
    std::string e = R"({"op":"HostDeviceIoControl","code":)" + std::to_string(code) + R"(,"inLen":)" +
                    std::to_string(in.len) + R"(,"outLen":)" + std::to_string(outLen) + R"(,"result":)" +
                    std::to_string(result);
    if (!in.null && in.len > 0)
        e += R"(,"in":")" + to_hex(reinterpret_cast<const unsigned char*>(in.bytes.data()), static_cast<unsigned>(in.len)) + "\"";
    return e + "}";
}

std::vector<std::uint16_t> counting(int n) {
    std::vector<std::uint16_t> v;
    for (int i = 1; i <= n; ++i) v.push_back(static_cast<std::uint16_t>(i));
    return v;
}

struct Row {
    std::string name;
    int code;
    int mode;
    Input in;
    Output out;
    // Expected.
    int result;
    int outUsed;
    std::string written;  // bytes at the start of the output buffer; the rest keeps kFill
    int step;
    int cmdResult;
    int cmdValue;
    std::vector<std::string> events;
};

struct Answer {
    int result;
    int outUsed;
    std::array<unsigned char, 64> buffer;
    std::string trace;
};

Answer call(TestQuelvar& dev, int code, const Input& in, const Output& out) {
    Answer a{0, kOutUsedBefore, {}, {}};
    a.buffer.fill(kFill);
    testing::internal::CaptureStdout();
    a.result = dev.DeviceIoControl(code, in.null ? nullptr : in.bytes.data(), in.len,
                                   out.null ? nullptr : a.buffer.data(), out.len, a.outUsed);
    a.trace = testing::internal::GetCapturedStdout();
    return a;
}

std::string trace_of(int code) { return "quelvar::DeviceIoControl " + std::to_string(code) + "\n"; }

void expect_buffer(const Answer& a, const std::string& written) {
    for (std::size_t i = 0; i < a.buffer.size(); ++i) {
        const unsigned char want = i < written.size() ? static_cast<unsigned char>(written[i]) : kFill;
        ASSERT_EQ(a.buffer[i], want) << "output byte " << i;
    }
}

std::string address_bytes(const Json::Value* p) {
    std::string s(sizeof p, '\0');
    std::memcpy(&s[0], &p, sizeof p);
    return s;
}

// The expected events, canonical, from a braced list of texts.
std::vector<std::string> expected(std::initializer_list<std::string> texts) {
    return canonical(std::vector<std::string>(texts));
}

void steer_framework(Recorder& rec) {
    rec.controller->onDeviceIoControl = [](int, const void*, int, void*, int, int&) { return kFramework; };
}

}  // namespace

TEST(Commands, EveryCodeAsTheCommandTableSays) {
    const Input none = payload("");
    const std::string object = R"({"signal_id":"a"})";
    const std::string notJson = "signal_id=1";
    const std::string max = words([] {
        auto v = counting(123);
        v.insert(v.begin(), 5);
        return v;
    }());
    const std::string tooMany = max + words({124});
    const std::string odd = words({5, 300, 400}) + '\x01';

    const std::vector<Row> rows = {
        // Queries: the outcome is stored when 4 bytes fit, and the request goes on as given.
        {"802", 802, 1, none, cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(802, none, 4)}},
        {"0, wider buffer", 0, 1, none, cap(8), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(0, none, 8)}},
        {"311", 311, 1, none, cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(311, none, 4)}},
        {"319", 319, 1, none, cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(319, none, 4)}},
        {"321", 321, 1, none, cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(321, none, 4)}},
        {"800", 800, 1, none, cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(800, none, 4)}},
        {"1000 input passed on", 1000, 1, payload("ab"), cap(4), kFramework, 4, int32_bytes(kResultBefore), kStepBefore, kResultBefore, kValueBefore, {passed_on(1000, payload("ab"), 4)}},
        {"802 with 3 bytes", 802, 1, none, cap(3), kFramework, 0, "", kStepBefore, kResultBefore, kValueBefore, {passed_on(802, none, 3)}},
        {"802 negative capacity", 802, 1, none, cap(-4), kFramework, 0, "", kStepBefore, kResultBefore, kValueBefore, {passed_on(802, none, -4)}},
        {"802 null output", 802, 1, none, no_output(4), kFramework, 0, "", kStepBefore, kResultBefore, kValueBefore, {passed_on(802, none, 4)}},

        // Writes take over the exchange and answer 0 before the outcome is known.
        {"206 (5, 300)", 206, 1, payload(words({5, 300})), cap(4), 0, kOutUsedBefore, "", 206, -1, 300, {kOpenPort, write_one(5, 300)}},
        {"206 value zero-extended", 206, 1, payload(words({5, 65535})), cap(4), 0, kOutUsedBefore, "", 206, -1, 65535, {kOpenPort, write_one(5, 65535)}},
        // A write that cannot be sent is refused: no step, port or request, and no outcome left
        // from an earlier write.
        {"206 with 3 bytes", 206, 1, payload(words({5, 300}), 3), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"206 null input", 206, 1, no_input(4), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"206 negative length", 206, 1, payload(words({5, 300}), -4), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"210 inLen 6", 210, 1, payload(words({5, 300, 400})), cap(4), 0, kOutUsedBefore, "", 210, -1, 2, {kOpenPort, write_run(5, {300, 400})}},
        {"210 inLen 7", 210, 1, payload(odd), cap(4), 0, kOutUsedBefore, "", 210, -1, 2, {kOpenPort, write_run(5, {300, 400})}},
        {"210 one value", 210, 1, payload(words({7, 1})), cap(4), 0, kOutUsedBefore, "", 210, -1, 1, {kOpenPort, write_run(7, {1})}},
        {"210 123 values", 210, 1, payload(max), cap(4), 0, kOutUsedBefore, "", 210, -1, 123, {kOpenPort, write_run(5, counting(123))}},
        {"210 124 values", 210, 1, payload(tooMany), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"210 with 3 bytes", 210, 1, payload(words({5, 300}), 3), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"210 null input", 210, 1, no_input(6), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},
        {"210 negative length", 210, 1, payload(words({5, 300, 400}), -6), cap(4), -1, kOutUsedBefore, "", kStepBefore, -1, kValueBefore, {}},

        // JSON requests: prepared, checked, passed on.
        {"310 object", 310, 1, payload(object), cap(4), kFramework, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort, passed_on(310, payload(object), 4)}},
        {"310 comments", 310, 1, payload("/* c */ {\"signal_id\": 1} // end"), cap(4), kFramework, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort, passed_on(310, payload("/* c */ {\"signal_id\": 1} // end"), 4)}},
        {"310 signal_id array", 310, 1, payload(R"({"signal_id":[1]})"), cap(4), kFramework, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort, passed_on(310, payload(R"({"signal_id":[1]})"), 4)}},
        {"310 empty", 310, 1, none, cap(4), -1, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort}},
        {"310 not JSON", 310, 1, payload(notJson), cap(4), -1, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort}},
        {"310 array", 310, 1, payload("[1,2]"), cap(4), -1, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort}},
        {"310 number", 310, 1, payload("5"), cap(4), -1, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort}},
        {"310 nested past the reader's limit", 310, 1, payload(std::string(2000, '[')), cap(4), -1, kOutUsedBefore, "", 310, -1, kValueBefore, {kOpenPort}},
        {"310 null input", 310, 1, no_input(5), cap(4), -1, kOutUsedBefore, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"310 negative length", 310, 1, payload(object, -1), cap(4), -1, kOutUsedBefore, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"320 mode 1 not JSON", 320, 1, payload(notJson), cap(4), kFramework, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort, passed_on(320, payload(notJson), 4)}},
        {"320 mode 1 empty", 320, 1, none, cap(4), kFramework, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort, passed_on(320, none, 4)}},
        // In mode 1 the driver reads no 320 input, so none is refused.
        {"320 mode 1 null input", 320, 1, no_input(5), cap(4), kFramework, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort, passed_on(320, no_input(5), 4)}},
        {"320 mode 1 negative length", 320, 1, payload(object, -1), cap(4), kFramework, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort, passed_on(320, payload(object, -1), 4)}},
        {"320 mode 5 null input", 320, 5, no_input(5), cap(4), -1, kOutUsedBefore, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"320 mode 5 not JSON", 320, 5, payload(notJson), cap(4), -1, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort}},
        {"320 mode 5 object", 320, 5, payload(object), cap(4), kFramework, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort, passed_on(320, payload(object), 4)}},
        {"320 mode 3 array", 320, 3, payload("[]"), cap(4), -1, kOutUsedBefore, "", 320, -1, kValueBefore, {kOpenPort}},

        // Live values before any round: the JSON null text, or the address of the object.
        {"801 exact", 801, 1, none, cap(5), 0, 5, "null\n", kStepBefore, kResultBefore, kValueBefore, {}},
        {"801 one byte short", 801, 1, none, cap(4), -1, 5, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"801 null output", 801, 1, none, no_output(64), -1, 5, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"801 negative capacity", 801, 1, none, cap(-5), -1, 5, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"803 address", 803, 1, none, cap(kAddressSize), 0, kAddressSize, kAddress, kStepBefore, kResultBefore, kValueBefore, {}},
        {"803 one byte short", 803, 1, none, cap(kAddressSize - 1), -1, kAddressSize, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"803 null output", 803, 1, none, no_output(64), -1, kAddressSize, "", kStepBefore, kResultBefore, kValueBefore, {}},
        {"803 negative capacity", 803, 1, none, cap(-8), -1, kAddressSize, "", kStepBefore, kResultBefore, kValueBefore, {}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverFixture f;
        steer_framework(f.rec);
        f.dev.b_mode_ = row.mode;
        f.dev.enter_step(kStepBefore);
        f.dev.cmdResult_ = kResultBefore;
        f.dev.cmdValue_ = kValueBefore;

        const Answer a = call(f.dev, row.code, row.in, row.out);

        EXPECT_EQ(a.trace, trace_of(row.code));
        EXPECT_EQ(a.result, row.result);
        EXPECT_EQ(a.outUsed, row.outUsed);
        expect_buffer(a, row.written == kAddress ? address_bytes(&f.dev.values_) : row.written);
        EXPECT_EQ(f.dev.step_, row.step);
        EXPECT_EQ(f.dev.cmdResult_, row.cmdResult);
        EXPECT_EQ(f.dev.cmdValue_, row.cmdValue);
        EXPECT_EQ(f.rec.take(), canonical(row.events));
    }
}

TEST(Commands, BeforeAnyWriteTheQueryCodesStorePending) {
    for (int code : {802, 0, 1000}) {
        SCOPED_TRACE(code);
        DriverFixture f;
        steer_framework(f.rec);
        const Answer a = call(f.dev, code, payload(""), cap(4));
        EXPECT_EQ(a.result, kFramework);
        EXPECT_EQ(a.outUsed, 4);
        expect_buffer(a, int32_bytes(-1));
        EXPECT_EQ(f.rec.take(), expected({passed_on(code, payload(""), 4)}));
    }
}

// The framework receives the caller's own buffers, and its answer, result and writes, is final.
TEST(Commands, PassedOnRequestsReachTheFrameworkUnchanged) {
    struct Case {
        int code;
        int mode;
        std::string in;
        std::string written;  // the framework's two bytes over what the driver stored
        bool nullIn = false;
        int inLen = -2;  // -2: the text's length
    };
    const std::vector<Case> cases = {
        {802, 1, "", std::string("ok") + int32_bytes(-1).substr(2)},
        {310, 1, R"({"signal_id":"x"})", "ok"},
        {320, 1, "not json", "ok"},
        {320, 1, "", "ok", true, 5},
        {320, 1, R"({"signal_id":"x"})", "ok", false, -1},
        {320, 5, R"({"signal_id":"x"})", "ok"},
    };
    for (const Case& c : cases) {
        const int inLen = c.inLen == -2 ? static_cast<int>(c.in.size()) : c.inLen;
        SCOPED_TRACE(std::to_string(c.code) + " in mode " + std::to_string(c.mode) + ", inLen " + std::to_string(inLen) +
                     (c.nullIn ? ", null input" : ""));
        DriverFixture f;
        f.dev.b_mode_ = c.mode;
        const char* in = c.nullIn ? nullptr : c.in.data();
        std::array<unsigned char, 16> out;
        out.fill(kFill);
        int outUsed = kOutUsedBefore;
        int calls = 0;
        f.rec.controller->onDeviceIoControl = [&](int code, const void* gotIn, int gotInLen, void* gotOut, int outLen,
                                                  int& gotOutUsed) {
            ++calls;
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(gotIn, static_cast<const void*>(in));
            EXPECT_EQ(gotInLen, inLen);
            EXPECT_EQ(gotOut, static_cast<void*>(out.data()));
            EXPECT_EQ(outLen, 16);
            EXPECT_EQ(&gotOutUsed, &outUsed);
            std::memcpy(gotOut, "ok", 2);
            gotOutUsed = 2;
            return 42;
        };
        testing::internal::CaptureStdout();
        const int result = f.dev.DeviceIoControl(c.code, in, inLen, out.data(), 16, outUsed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, 42);
        EXPECT_EQ(outUsed, 2);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.written.size())), c.written);
    }
}

// The reply handler at steps 206 and 210 judges the words the master placed in regs_.
TEST(WriteConfirmation, TheHandlerJudgesTheEchoWords) {
    struct Case {
        const char* name;
        int step;
        int cmdValue;
        std::uint16_t word0, word1;
        int result;     // of process_payload
        int cmdResult;  // after it
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"206 value echoed", 206, 300, 300, 0, 0, 1, {kReset}},
        {"206 other value", 206, 300, 301, 0, 0, 3, {kReset}},
        {"206 all ones", 206, 65535, 65535, 0, 0, 1, {kReset}},
        {"206 a register of the round", 206, 300, 1, 4, 0, 3, {kReset}},
        {"210 count echoed", 210, 2, 16, 2, 0, 1, {kReset}},
        {"210 other count", 210, 2, 16, 3, 0, 3, {kReset}},
        {"210 other function", 210, 2, 6, 2, 0, 3, {kReset}},
        {"210 words swapped", 210, 16, 16, 2, 0, 3, {kReset}},
        {"310 ignored", 310, 99, 99, 0, 1, -1, {}},
        {"320 ignored", 320, 99, 99, 0, 1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture f;
        f.dev.enter_step(c.step);
        f.dev.cmdResult_ = -1;
        f.dev.cmdValue_ = c.cmdValue;
        f.dev.regs_[0] = c.word0;
        f.dev.regs_[1] = c.word1;
        EXPECT_EQ(f.dev.process_payload(SPModbus::HOLDING_REGISTERS, 2), c.result);
        EXPECT_EQ(f.dev.cmdResult_, c.cmdResult);
        EXPECT_EQ(f.dev.step_, c.step);  // Reset leaves the step as it is
        EXPECT_EQ(f.rec.take(), canonical(c.events));
    }
}

namespace {

struct WriteFixture : DriverFixture {
    WriteFixture() { steer_framework(rec); }

    int command(int code, const std::string& in) {
        int outUsed = kOutUsedBefore;
        testing::internal::CaptureStdout();
        const int r = dev.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, outUsed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outUsed, kOutUsedBefore);
        return r;
    }
    // The outcome as the host reads it.
    int outcome() {
        std::int32_t stored = 0;
        int outUsed = 0;
        testing::internal::CaptureStdout();
        dev.DeviceIoControl(802, nullptr, 0, &stored, sizeof stored, outUsed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outUsed, 4);
        rec.take();
        return stored;
    }
    std::string last_frame() const { return rec.frames.empty() ? "" : hex(rec.frames.back()); }
};

}  // namespace

TEST(WriteExchange, SingleRegisterThroughRealFrames) {
    struct Case {
        std::vector<std::uint16_t> in;
        const char* request;
        const char* echo;
        int outcome;
    };
    const std::vector<Case> cases = {
        {{5, 300}, "01 06 00 05 01 2C 99 86", "01 06 00 05 01 2C 99 86", 1},
        {{5, 300}, "01 06 00 05 01 2C 99 86", "01 06 00 05 01 2D 58 46", 3},
        {{5, 65535}, "01 06 00 05 FF FF 98 7B", "01 06 00 05 FF FF 98 7B", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echo);
        WriteFixture f;
        ASSERT_EQ(f.command(206, words(c.in)), 0);
        EXPECT_EQ(f.last_frame(), c.request);
        EXPECT_EQ(f.rec.take(), expected({kOpenPort, write_one(c.in[0], c.in[1])}));
        EXPECT_EQ(f.outcome(), -1);  // sent, not yet answered

        EXPECT_EQ(f.feed(hex(c.echo)), 0);
        EXPECT_EQ(f.rec.take(), expected({kReset}));
        EXPECT_EQ(f.dev.step_, 206);
        EXPECT_EQ(f.outcome(), c.outcome);
        EXPECT_EQ(f.rec.frames.size(), 1u);  // nothing asked after the echo
    }
}

TEST(WriteExchange, RegisterRunThroughRealFrames) {
    struct Case {
        std::string in;
        const char* echo;
        int outcome;
    };
    const std::string six = words({5, 300, 400});
    const std::vector<Case> cases = {
        {six, "01 10 00 05 00 02 51 C9", 1},
        {six + '\x7F', "01 10 00 05 00 02 51 C9", 1},  // the odd byte is no value
        {six, "01 10 00 05 00 03 90 09", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("inLen " + std::to_string(c.in.size()) + ", echo " + c.echo);
        WriteFixture f;
        ASSERT_EQ(f.command(210, c.in), 0);
        EXPECT_EQ(f.last_frame(), "01 10 00 05 00 02 04 01 2C 01 90 F2 59");
        EXPECT_EQ(f.rec.take(), expected({kOpenPort, write_run(5, {300, 400})}));
        EXPECT_EQ(f.dev.cmdValue_, 2);
        EXPECT_EQ(f.outcome(), -1);

        EXPECT_EQ(f.feed(hex(c.echo)), 0);
        EXPECT_EQ(f.rec.take(), expected({kReset}));
        EXPECT_EQ(f.dev.step_, 210);
        EXPECT_EQ(f.outcome(), c.outcome);
    }
}

TEST(WriteExchange, AWriteTakesOverARoundInProgress) {
    WriteFixture f;
    const Registers regs = DriverFixture::default_registers();
    f.dev.RefreshStatus();
    ASSERT_EQ(f.reply({regs[0]}), 1);
    ASSERT_EQ(f.reply({regs[1]}), 1);
    ASSERT_EQ(f.dev.step_, 13);  // registers 2 and 3 asked for
    f.rec.take();

    ASSERT_EQ(f.command(206, words({5, 300})), 0);
    EXPECT_EQ(f.dev.step_, 206);
    EXPECT_EQ(f.rec.take(), expected({kOpenPort, write_one(5, 300)}));

    // The next reply is the write's; the round does not go on.
    EXPECT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
    EXPECT_EQ(f.rec.take(), expected({kReset}));
    EXPECT_EQ(f.dev.roundsDone, 0);
    EXPECT_EQ(f.outcome(), 1);

    // A new round starts from register 0 and leaves the outcome alone.
    EXPECT_TRUE(f.dev.RefreshStatus());
    EXPECT_EQ(f.dev.step_, 11);
    EXPECT_EQ(f.rec.take(), expected({read_request(0, 1)}));
    EXPECT_EQ(f.dev.cmdResult_, 1);
}

// A host that never looks at a write's result and then asks for the outcome must not read an
// earlier write's confirmation for one that was never sent.
TEST(WriteExchange, ARefusedWriteLeavesNoEarlierConfirmation) {
    const std::vector<std::pair<int, std::string>> refused = {
        {206, words({5, 300}).substr(0, 3)}, {210, words({5})}, {210, words(counting(125))}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::to_string(r.first) + " with " + std::to_string(r.second.size()) + " bytes");
        WriteFixture f;
        ASSERT_EQ(f.command(206, words({5, 300})), 0);
        ASSERT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
        ASSERT_EQ(f.outcome(), 1);
        f.rec.take();
        const std::size_t framesBefore = f.rec.frames.size();

        EXPECT_EQ(f.command(r.first, r.second), -1);
        EXPECT_EQ(f.outcome(), -1);
        EXPECT_TRUE(f.rec.take().empty());
        EXPECT_EQ(f.rec.frames.size(), framesBefore);
        EXPECT_EQ(f.dev.step_, 206);
    }
}

TEST(WriteExchange, AJsonRequestLeavesTheOutcomePending) {
    WriteFixture f;
    ASSERT_EQ(f.command(206, words({5, 300})), 0);
    ASSERT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
    ASSERT_EQ(f.outcome(), 1);

    EXPECT_EQ(f.command(310, R"({"signal_id":"x"})"), kFramework);
    EXPECT_EQ(f.dev.step_, 310);
    EXPECT_EQ(f.outcome(), -1);
}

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
