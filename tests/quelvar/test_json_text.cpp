// The driver's JSON text writer against jsoncpp's FastWriter, the reference: the same bytes for
// chosen corner cases, for the live values of edge records, for generated trees, and after the
// members it remembers have changed under it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "quelvar/json_text.h"
#include "support/comma_locale.h"
#include "support/driver.h"
#include "support/json_values.h"

using namespace testing_support;

namespace {

// Each test gives one Json::Value to the driver's text writer and to jsoncpp's FastWriter and
// requires equal strings, so the expected text comes from the library and is not spelled out by
// hand. The values are built here, generated from random bytes, or taken from the driver's live
// values after a polling round. The reference writer is new on each call, while several tests keep
// one driver writer across many values, so that text remembered from an earlier value would show
// up as a difference.
std::string reference(const Json::Value& v) { return Json::FastWriter().write(v); }

// Assigns members one by one through operator[], so a repeated name would keep its last value. The
// order of the list does not matter to the text, because jsoncpp keeps the members sorted by name.
Json::Value object(std::initializer_list<std::pair<std::string, Json::Value>> members) {
    Json::Value o(Json::objectValue);
    for (const auto& m : members) o[m.first] = m.second;
    return o;
}

// Assigning index 5 makes the array six long, though only 3 and 5 were stored. The other four
// positions read as null, so the text is [null,null,null,1,null,{}].
Json::Value sparse_array() {
    Json::Value a(Json::arrayValue);
    a[3] = 1;
    a[5] = Json::Value(Json::objectValue);
    return a;
}

}  // namespace

TEST(JsonText, CornerCasesAsFastWriterWritesThem) {
    struct Case {
        const char* name;
        Json::Value value;
    };
    // Strings with an embedded zero byte are built with an explicit length, since a plain literal
    // would end at that byte. Two number cases sit on a formatting boundary: with 17 significant
    // digits, 1e16 still fits as plain digits and 1e17 does not. 2^-25 is 2.98023223876953125e-08,
    // which has 18 digits ending in 5, so cutting it to 17 is an exact tie.
    const std::vector<Case> cases = {
        {"null, the live values before the first round", Json::Value()},
        {"true", Json::Value(true)},
        {"false", Json::Value(false)},
        {"int64 min", edge_integer(0)},
        {"int64 max", edge_integer(1)},
        {"uint64 max", edge_integer(2)},
        {"unsigned zero", Json::Value(Json::UInt(0))},
        {"-0.0", Json::Value(-0.0)},
        {"35.0 keeps its point", Json::Value(35.0)},
        {"25.3 through float", Json::Value(static_cast<double>(253.0f / 10.0f))},
        {"1e16 written out, 1e17 with an exponent", object({{"a", 1e16}, {"b", 1e17}})},
        {"a tie at the 17th digit", Json::Value(std::ldexp(1.0, -25))},
        {"subnormal", Json::Value(5e-324)},
        {"largest", Json::Value(std::numeric_limits<double>::max())},
        {"nan", Json::Value(std::numeric_limits<double>::quiet_NaN())},
        {"infinities", object({{"+", std::numeric_limits<double>::infinity()}, {"-", -std::numeric_limits<double>::infinity()}})},
        {"short escapes, the slash left alone", Json::Value("\"\\/\b\f\n\r\t")},
        {"control characters and DEL", Json::Value(std::string("\x01\x1f\x7f\0", 4))},
        {"BMP and a surrogate pair", Json::Value("温度\xf0\x9f\x98\x80")},
        {"past U+10FFFF", Json::Value("\xf4\x90\x80\x80\xf7\xbf\xbf\xbf")},
        {"cut short at the end", Json::Value("a\xe6\xb8")},
        {"continuation first, overlong, surrogate", Json::Value("\x80\x41\xc0\xaf\xed\xa0\x80")},
        {"never a lead byte", Json::Value("\xf8\xff")},
        {"a string without storage writes nothing", Json::Value(Json::StaticString(nullptr))},
        {"empty containers", object({{"a", Json::Value(Json::arrayValue)}, {"o", Json::Value(Json::objectValue)}})},
        {"array with holes", sparse_array()},
        {"keys in the object's own byte order", object({{"b", 1}, {"A", 2}, {std::string("a\0", 2), 3}, {"\xff", 4}, {"\xe6", 5}, {"", 6}})},
        {"nested", object({{"温度", object({{"x", sparse_array()}, {"y", Json::Value("\n")}})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new writer for each case means nothing remembered from the previous one can help or
        // hurt the result.
        quelvar_text::JsonTextWriter writer;
        EXPECT_EQ(writer.text(c.value), reference(c.value));
    }
}

// The twenty labels as GenJsonData writes them from records of edge words, with members another
// caller may have added through the 803 address.
TEST(JsonText, LiveValuesOfEdgeRecords) {
    // One word fills all registers at once, so the small values matter most: 1 to 5 are the valid
    // baud codes, with 0 and 6 just outside, and 0, 1 and 2 give the three alarm texts.
    const std::vector<std::uint16_t> fills = {0, 1, 2, 5, 6, 253, 350, 0x7FFF, 0x8000, 65535};
    DriverFixture f;
    quelvar_text::JsonTextWriter writer;
    for (std::uint16_t w : fills) {
        SCOPED_TRACE(w);
        Registers regs;
        regs.fill(w);
        // The values are rebuilt only when the round's stamp moves, so each round needs its own
        // second. Without this step a round could leave the previous word's values in place.
        f.clock.advance(1);
        testing::internal::CaptureStdout();
        f.round(regs);  // mode 1: the round regenerates the values
        testing::internal::GetCapturedStdout();
        std::lock_guard<std::mutex> lock(f.dev.valuesMutex_);
        ASSERT_GE(f.dev.values_.size(), 20u);  // the added members stay, as GenJsonData leaves them
        EXPECT_EQ(writer.text(f.dev.values_), reference(f.dev.values_));

        Json::Value& values = f.dev.values_;
        values["added"] = sparse_array();
        values["\xf0\x9f\x98\x80"] = std::to_string(w) + "\xe6\xb8";
        // The word is promoted to int before the minus, so 65535 gives -65535 and does not wrap.
        // This replaces the real under a known label with an integer, and the next round turns it
        // back into a real.
        values["温度"] = Json::Value(Json::Int64(-w));
        EXPECT_EQ(writer.text(values), reference(values));
    }
}

// The 801 text keeps the point under a numeric locale with a decimal comma, as FastWriter does.
TEST(JsonText, LiveValuesUnderACommaLocale) {
    CommaLocale comma;
    // The locale may not be installed on the machine. The test is then skipped with the reason,
    // because without a decimal comma it would prove nothing.
    if (!comma.reason().empty()) GTEST_SKIP() << comma.reason();
    DriverFixture f;
    quelvar_text::JsonTextWriter writer;
    testing::internal::CaptureStdout();
    f.round(DriverFixture::default_registers());
    testing::internal::GetCapturedStdout();
    std::lock_guard<std::mutex> lock(f.dev.valuesMutex_);
    Json::Value& values = f.dev.values_;
    values["real"] = 0.1;
    values["big"] = 1.5e300;
    const std::string text = writer.text(values);
    EXPECT_EQ(text, reference(values));
    // Equality alone would also hold if both writers printed a comma, so the point is checked
    // literally. Register 0 is 253 by default, and 253 / 10 in single precision widens to
    // 25.299999237060547.
    EXPECT_NE(text.find(R"(\u6e29\u5ea6":25.299999237060547)"), std::string::npos) << text;
}

// Many trees, all through one writer, so what it remembers from one carries into the next.
TEST(JsonText, GeneratedTreesAsFastWriterWritesThem) {
    // The fixed seed repeats the same byte sequence on each run with the same standard library, so
    // the tree number in a failure message is enough to find the tree again.
    std::mt19937 random(20240305);
    std::uniform_int_distribution<int> byte(0, 255);
    quelvar_text::JsonTextWriter writer;
    for (int i = 0; i < 5000; ++i) {
        std::vector<std::uint8_t> bytes(64 + static_cast<std::size_t>(i % 400));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
        ByteStream in(bytes.data(), bytes.size());
        const Json::Value v = build_value(in);
        const std::string want = reference(v);
        ASSERT_EQ(writer.text(v), want) << "tree " << i;
    }
}

// A member keeps its place while its value changes in every way that changes its text, or in
// ways that do not (the same number as another type).
TEST(JsonText, RememberedMembersFollowTheirContent) {
    using Step = std::function<void(Json::Value&)>;
    // The steps act on one object in turn, so their order is part of the test. In byte order 波特率
    // comes first and 温度 second; 湿度 then takes that second place, which a memory keyed by position
    // alone would miss. 0.0 and -0.0 compare equal but differ in text, while int 1 and uint 1
    // differ in type but share the text 1.
    const std::vector<std::pair<const char*, Step>> steps = {
        {"real 1.0", [](Json::Value& v) { v["温度"] = 1.0; }},
        {"int 1", [](Json::Value& v) { v["温度"] = 1; }},
        {"uint 1", [](Json::Value& v) { v["温度"] = Json::UInt(1); }},
        {"true", [](Json::Value& v) { v["温度"] = true; }},
        {"string 1", [](Json::Value& v) { v["温度"] = "1"; }},
        {"string 1 and a blank", [](Json::Value& v) { v["温度"] = "1 "; }},
        {"null", [](Json::Value& v) { v["温度"] = Json::Value(); }},
        {"0.0", [](Json::Value& v) { v["温度"] = 0.0; }},
        {"-0.0", [](Json::Value& v) { v["温度"] = -0.0; }},
        {"false", [](Json::Value& v) { v["温度"] = false; }},
        {"a longer string than is remembered", [](Json::Value& v) { v["温度"] = std::string(200, '\x01'); }},
        {"an object", [](Json::Value& v) { v["温度"] = object({{"a", 1}}); }},
        {"the same place, another name", [](Json::Value& v) { v.removeMember("温度"); v["湿度"] = 0.0; }},
        {"a member in front moves the rest", [](Json::Value& v) { v["A"] = 2.5; }},
        {"an empty name", [](Json::Value& v) { v[""] = 2.5; }},
    };
    Json::Value v(Json::objectValue);
    v["波特率"] = "9600";
    quelvar_text::JsonTextWriter writer;
    // This first call gives the writer something to remember before the first step changes the
    // object.
    EXPECT_EQ(writer.text(v), reference(v));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.first);
        s.second(v);
        EXPECT_EQ(writer.text(v), reference(v));
        EXPECT_EQ(writer.text(v), reference(v));  // and again, from what it remembers
    }
}

// Command 801 hands out the writer's text of whatever values_ holds.
TEST(JsonText, Command801WritesFastWritersText) {
    DriverFixture f;
    testing::internal::CaptureStdout();
    f.round(DriverFixture::default_registers());
    testing::internal::GetCapturedStdout();
    Json::Value* values = &f.dev.values_;
    (*values)["\xe6\xb8"] = "\xf0\x9f\x98\x80\t";
    (*values)["nested"] = sparse_array();

    std::vector<char> out(4096);
    // The second call meets unchanged values and must give the same text as the first.
    for (int call = 0; call < 2; ++call) {
        int used = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(f.dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), used), 0);
        testing::internal::GetCapturedStdout();
        // The string is built from the reported length, not up to a terminator, so a wrong count
        // fails as well as wrong bytes.
        EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(used)), reference(*values));
    }
}
