// ValuesText against jsoncpp's own reading of the whole text: for every text the same members
// with the same types and values, and the same verdict on texts that are no JSON object, while
// the texts change member by member as 801's do from round to round.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "devhost/ValuesText.h"
#include "quelvar/live_values.h"
#include "support/json_values.h"

namespace {

// The reference: the whole text through a CharReader, as the display read it before.
struct Whole {
    bool ok = false;
    Json::Value value;
};

Whole read_whole(const std::string& text) {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Whole w;
    w.ok = reader->parse(text.data(), text.data() + text.size(), &w.value, nullptr) && w.value.isObject();
    return w;
}

void expect_same(devhost::ValuesText& values, const std::string& text) {
    SCOPED_TRACE(text);
    const Whole whole = read_whole(text);
    ASSERT_EQ(values.read(text), whole.ok);
    std::vector<std::string> keys;
    for (const auto& row : quelvar_live::kLiveValues) keys.push_back(row.label);
    if (whole.ok)
        for (const std::string& k : whole.value.getMemberNames()) keys.push_back(k);
    keys.push_back("not a member");
    for (const std::string& k : keys) {
        SCOPED_TRACE(k);
        const Json::Value& expected = whole.ok ? whole.value[k] : Json::Value::nullSingleton();
        const Json::Value& got = values[k];
        EXPECT_EQ(got.type(), expected.type());
        EXPECT_EQ(got, expected);
    }
}

TEST(ValuesText, ReadsAsTheWholeTextReads) {
    // One reader through the table, so that each text also follows the one before it.
    const std::vector<std::string> texts = {
        "{\"a\":1.5,\"b\":\"x\"}",
        "{\"a\":2.5,\"b\":\"x\"}",                 // one real changed
        "{\"a\":2.5,\"b\":\"y z\"}",               // one string changed
        "{\"a\":3,\"b\":\"y z\"}",                 // an integer: the reader's integer type
        "{\"a\":-0.0,\"b\":1e308}",
        "{\"a\":1e+9999,\"b\":-1e+9999}",          // what a writer makes of infinities
        "{\"a\":4.9e-324,\"b\":1e-400}",
        "{\"a\":01.5}",                             // not JSON's grammar
        "{\"a\":1.,\"b\":.5}",
        "{\"a\":\"\\u6e29\\u5ea6\",\"b\":\"q\\\"uote\"}",
        "{\"a\\\":b\":1.5,\"c\":2.5}",              // an escaped quote and colon in a key
        "{\"a\\\":b\":\"v\",\"c\":2.5}",
        "{\"a\":1.5,\"a\":2.5}",                   // a key twice: the last
        "{\"a\":{\"b\":[1,2,{\"c\":\"}\"}]},\"d\":1.5}",
        "{ \"a\" : 1.5 ,\n  \"b\" : \"x\" }\n",
        "{}",
        " {  } ",
        "{,}",
        "{\"a\":1.5,}",
        "{\"a\":1.5} trailing",
        "{\"a\":/* note */1.5}",
        "{\"a\":1.5",
        "{\"a\":\"open}",
        "[1,2]",
        "3.5",
        "",
        "null",
        "{\"a\":\"tab\there\"}",
        "{\"a\":true,\"b\":null,\"c\":false}",
        "{\"a\":1.5,\"b\":\"x\"}",
    };
    devhost::ValuesText values;
    for (const std::string& text : texts) expect_same(values, text);
}

// Live-values objects as the driver writes them (FastWriter's bytes), from generated trees, each
// followed by texts where one member at a time takes another generated value.
TEST(ValuesText, GeneratedObjectsChangingMemberByMember) {
    std::mt19937 random(17);
    Json::FastWriter fast;
    Json::StreamWriterBuilder styled;
    devhost::ValuesText values;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes(256);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        testing_support::ByteStream in(bytes.data(), bytes.size());
        Json::Value object(Json::objectValue);
        for (const auto& row : quelvar_live::kLiveValues) object[row.label] = testing_support::build_value(in);
        for (int extra = 0; extra < 3; ++extra) object[testing_support::build_key(in)] = testing_support::build_value(in);
        for (int change = 0; change < 4; ++change) {
            expect_same(values, fast.write(object));
            const auto names = object.getMemberNames();
            object[names[random() % names.size()]] = testing_support::build_value(in);
        }
        expect_same(values, Json::writeString(styled, object));  // with blanks between the tokens
    }
}

}  // namespace
