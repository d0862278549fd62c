// The command table: what each control code stores, answers and passes on to the framework.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>

#include "command_calls.h"
#include "smd/JsonEventController.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// Driver state before each row, so a row shows what a command changes and what it leaves.
constexpr int kStepBefore = 16;  // a polling round waiting for registers 10 and 11
// Neither value is one that a command in the table stores: writes and JSON requests set cmdResult_
// to -1, and cmdValue_ becomes 300, 65535, 2, 1 or 123. A row can therefore tell a field left
// alone from one that was written.
constexpr int kResultBefore = 3;
constexpr int kValueBefore = 99;

// Copies the value in native byte order, so the expectation holds on either endianness; -1 becomes
// four 0xFF bytes.
std::string int32_bytes(std::int32_t v) {
    std::string s(sizeof v, '\0');
    std::memcpy(&s[0], &v, sizeof v);
    return s;
}

// Stands for "the address of values_" among the expected output bytes.
const std::string kAddress = "<address of values_>";

// The event of a request passed on to the framework.
std::string passed_on(int code, const Input& in, int outLen, int result = kFramework) {
    // The lengths are recorded as the caller gave them, even when negative or paired with a null
    // pointer: no_output(4) is still expected as outLen 4.
    std::string e = R"({"op":"HostDeviceIoControl","code":)" + std::to_string(code) + R"(,"inLen":)" +
                    std::to_string(in.len) + R"(,"outLen":)" + std::to_string(outLen) + R"(,"result":)" +
                    std::to_string(result);
    // Without readable bytes the event has no "in" field. payload("ab") adds "in":"6162", while a
    // null input or a length of -1 adds nothing. The check also keeps a negative length from
    // turning into a huge unsigned one in to_hex.
    if (!in.null && in.len > 0)
        e += R"(,"in":")" + to_hex(reinterpret_cast<const unsigned char*>(in.bytes.data()), static_cast<unsigned>(in.len)) + "\"";
    return e + "}";
}

// One call and all it may touch. The fields from result onwards are compared after the call, so a
// row also fixes what the command must leave alone.
struct Row {
    std::string name;
    int code;
    int mode;
    Input in;
    Output out;
    // Expected.
    int result;
    // kOutUsedBefore here means the driver never assigned it. Query codes that cannot store the
    // outcome set 0, whereas 801 and 803 set the size they need even when they refuse, so a caller
    // can learn it and retry with a larger buffer.
    int outUsed;
    std::string written;  // bytes at the start of the output buffer; the rest keeps kFill
    int step;
    int cmdResult;
    int cmdValue;
    std::vector<std::string> events;
};

// The whole captured output is compared with this line, so a refused command must print it exactly
// once as well.
std::string trace_of(int code) { return "quelvar::DeviceIoControl " + std::to_string(code) + "\n"; }

// Gives the bytes of the pointer itself, not of the JSON it points to, because 803 answers with
// the address of the live object.
std::string address_bytes(const Json::Value* p) {
    std::string s(sizeof p, '\0');
    std::memcpy(&s[0], &p, sizeof p);
    return s;
}

}  // namespace

// Columns are name, code, mode, input and output, then the expected result, outUsed, written
// bytes, step, cmdResult_, cmdValue_ and events. Refusals differ by code: a refused write still
// sets cmdResult_ to -1 but keeps the step. A JSON request with a null input or negative length,
// where that input is read, changes nothing. One with unusable text is refused only after the
// step, the outcome and OpenPort have been dealt with.
TEST(Commands, EveryCodeAsTheCommandTableSays) {
    const Input none = payload("");
    const std::string object = R"({"signal_id":"a"})";
    const std::string notJson = "signal_id=1";
    // The start address 5 goes in front of the values 1 to 123, giving 124 words or 248 bytes. 123
    // registers is the most that one Modbus function 16 request can carry.
    const std::string max = words([] {
        auto v = counting(123);
        v.insert(v.begin(), 5);
        return v;
    }());
    // One value more, 250 bytes in all, is the smallest input over the limit.
    const std::string tooMany = max + words({124});
    // Three words and a stray byte make 7 bytes. The half word is ignored, so the row expects
    // address 5 and two values, just as for 6 bytes.
    const std::string odd = words({5, 300, 400}) + '\x01';

    // The mode column matters for code 320: in mode 1 its text goes on unchecked, while in modes 3
    // and 5 it must be a JSON object, as 310 requires in mode 1.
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

    // Each row gets a new driver and recorder, so no step, outcome or event carries over from the
    // row before.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverFixture f;
        // The steered answer 7 differs from the driver's own 0 and -1, so the result shows whether
        // the framework or the driver answered.
        steer_framework(f.rec);
        f.dev.b_mode_ = row.mode;
        f.dev.enter_step(kStepBefore);
        f.dev.cmdResult_ = kResultBefore;
        f.dev.cmdValue_ = kValueBefore;

        const Answer a = call(f.dev, row.code, row.in, row.out);

        EXPECT_EQ(a.trace, trace_of(row.code));
        EXPECT_EQ(a.result, row.result);
        EXPECT_EQ(a.outUsed, row.outUsed);
        // The address of values_ exists only once this row's fixture is built, after the table, so
        // the placeholder is replaced here. All 64 bytes are compared, which also catches a write
        // beyond the expected ones.
        expect_buffer(a, row.written == kAddress ? address_bytes(&f.dev.values_) : row.written);
        EXPECT_EQ(f.dev.step_, row.step);
        EXPECT_EQ(f.dev.cmdResult_, row.cmdResult);
        EXPECT_EQ(f.dev.cmdValue_, row.cmdValue);
        // An empty expected list means that nothing reached the host: no port opened, no request
        // sent, nothing passed on.
        EXPECT_EQ(f.rec.take(), canonical(row.events));
    }
}

// Unlike the table, this test presets no outcome, so the stored -1 comes from the driver's initial
// state. It is the same value that a write leaves while its reply is outstanding.
TEST(Commands, BeforeAnyWriteTheQueryCodesStorePending) {
    for (int code : {802, 0, 1000}) {
        SCOPED_TRACE(code);
        DriverFixture f;
        steer_framework(f.rec);
        const Answer a = call(f.dev, code, payload(""), cap(4));
        EXPECT_EQ(a.result, kFramework);
        EXPECT_EQ(a.outUsed, 4);
        expect_buffer(a, int32_bytes(-1));
        EXPECT_EQ(f.rec.take(), canonical({passed_on(code, payload(""), 4)}));
    }
}

// The framework receives the caller's own buffers, and its answer, result and writes, is final.
TEST(Commands, PassedOnRequestsReachTheFrameworkUnchanged) {
    // written is compared from the start of the buffer, and its length decides how many bytes are
    // looked at.
    struct Case {
        int code;
        int mode;
        std::string in;
        std::string written;  // the framework's two bytes over what the driver stored
        bool nullIn = false;
        // The marker cannot be -1, because -1 is itself a length that one of the cases passes.
        int inLen = -2;  // -2: the text's length
    };
    // For 802 the driver first stores -1 as four 0xFF bytes and the framework then overwrites two,
    // leaving "ok" followed by 0xFF 0xFF. For the JSON codes only the framework's two bytes are
    // expected. The null input and the length of -1 are used with 320 in mode 1, where the driver
    // does not refuse them.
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
        // c refers to the element in cases, so this pointer stays valid during the call and can be
        // compared by address in the callback.
        const char* in = c.nullIn ? nullptr : c.in.data();
        std::array<unsigned char, 16> out;
        out.fill(kFill);
        int outUsed = kOutUsedBefore;
        int calls = 0;
        // Addresses are compared rather than contents, so a driver that passed on a copy of the
        // input or a temporary output buffer would fail even with equal bytes.
        f.rec.controller->onDeviceIoControl = [&](int code, const void* gotIn, int gotInLen, void* gotOut, int outLen,
                                                  int& gotOutUsed) {
            ++calls;
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(gotIn, static_cast<const void*>(in));
            EXPECT_EQ(gotInLen, inLen);
            EXPECT_EQ(gotOut, static_cast<void*>(out.data()));
            EXPECT_EQ(outLen, 16);
            // Comparing the address of the reference shows that the caller's own variable is
            // handed on, not a local that is copied back later.
            EXPECT_EQ(&gotOutUsed, &outUsed);
            std::memcpy(gotOut, "ok", 2);
            // For 802 this replaces the 4 that the driver has already set, so the final 2 shows
            // that the driver does not assign outUsed again after the framework returns.
            gotOutUsed = 2;
            return 42;
        };
        testing::internal::CaptureStdout();
        const int result = f.dev.DeviceIoControl(c.code, in, inLen, out.data(), 16, outUsed);
        testing::internal::GetCapturedStdout();
        // The checks inside the callback run only if it is called, so without this count a request
        // that was never passed on would skip them unnoticed. It also rules out a second call.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, 42);
        EXPECT_EQ(outUsed, 2);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.written.size())), c.written);
    }
}
