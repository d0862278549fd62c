// Writes by topic: payload to request, authorisation, and the result a writer reads.
#include <gtest/gtest.h>


#include "mqtt_support.h"
#include "mqtt/set_request.h"

namespace {

using mqtt::SetOutcome;
using mqtt::SetRequest;

using mqtt_test::parse;

// The data id must be the one whole level between prefix and "set", all digits and within 32 bits:
// 4294967295 is taken and 4294967296, one more, is not. The result topic must not match, or the
// publisher's own answers could be read as writes.
TEST(SetRequest, TopicsOfThePrefix) {
    struct Case {
        const char* topic;
        std::optional<unsigned> dataId;
    } cases[] = {
        {"q/u1/3/set", 3u},
        {"q/u1/4294967295/set", 4294967295u},
        {"q/u1/4294967296/set", std::nullopt},
        {"q/u1/3/set/result", std::nullopt},
        {"q/u1//set", std::nullopt},
        {"q/u1/x3/set", std::nullopt},
        {"q/u2/3/set", std::nullopt},
        {"q/u1/3/4/set", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt::set_topic_data_id("q/u1", c.topic), c.dataId) << c.topic;
    EXPECT_EQ(mqtt::set_topic("q/u1", 3), "q/u1/3/set");
}

// The member used picks the code: "value" gives 206 and "values" gives 210, even for a list of
// one.
TEST(SetRequest, PayloadsBecome206Or210) {
    struct Case {
        const char* payload;
        int code;
        int start;
        std::vector<std::uint16_t> values;
        // Kept as JSON so that its type is compared too: 17 stays a number, and an id that was not
        // sent is null.
        const char* correlation;  // JSON text
    } cases[] = {
        {R"({"register": 9, "value": 360})", 206, 9, {360}, "null"},
        {R"({"register": 8, "values": [60, 340]})", 210, 8, {60, 340}, "null"},
        {R"({"register": 8, "values": [60], "correlation_id": "w-1"})", 210, 8, {60}, R"("w-1")"},
        {R"({"register": 0, "value": 65535, "correlation_id": 17})", 206, 0, {65535}, "17"},
    };
    for (const auto& c : cases) {
        auto parsed = mqtt::parse_set(3, c.payload);
        // Fatal, because the request is dereferenced below.
        ASSERT_TRUE(parsed.request) << c.payload << ": " << parsed.error;
        SetRequest expected{3, c.code, c.start, c.values, parse(c.correlation)};
        EXPECT_EQ(*parsed.request, expected) << c.payload;
    }
}

// The texts are compared in full since the writer gets them as the error of the result. A register
// given twice is refused as a whole, so neither of the two numbers is picked silently.
TEST(SetRequest, MalformedPayloadsSayWhy) {
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"", "not a JSON text"},
        {"{\"register\": 9,", "not a JSON text"},
        {"[9, 360]", "not a JSON object"},
        {R"({"value": 360})", "\"register\" must be a register number 0 to 65535"},
        {R"({"register": -1, "value": 1})", "\"register\" must be a register number 0 to 65535"},
        {R"({"register": "9", "value": 1})", "\"register\" must be a register number 0 to 65535"},
        {R"({"register": 9})", "give either \"value\" or \"values\""},
        {R"({"register": 9, "value": 1, "values": [1]})", "give either \"value\" or \"values\""},
        {R"({"register": 9, "value": 65536})", "\"value\" must be a whole number 0 to 65535"},
        {R"({"register": 9, "value": 1.5})", "\"value\" must be a whole number 0 to 65535"},
        {R"({"register": 9, "value": true})", "\"value\" must be a whole number 0 to 65535"},
        {R"({"register": 9, "values": []})", "\"values\" must be a list of 1 to 123 values"},
        {R"({"register": 9, "values": 5})", "\"values\" must be a list of 1 to 123 values"},
        {R"({"register": 9, "values": [1, "2"]})", "every value must be a whole number 0 to 65535"},
        {R"({"register": 65535, "values": [1, 2]})", "the registers run past 65535"},
        {R"({"register": 9, "value": 1, "extra": 0})", "unknown member \"extra\""},
        // The reader takes raw control characters inside a string; the reason stays one line.
        {"{\"register\": 9, \"value\": 1, \"a\nround 9\": 0}", "unknown member \"a\\x0around 9\""},
        {"{\"register\": 9, \"value\": 1, \"\\u0000\xff\": 0}", "unknown member \"\\x00\\xff\""},
        {R"({"register": 9, "register": 10, "value": 1})", "not a JSON text"},
    };
    for (const auto& c : cases) {
        auto parsed = mqtt::parse_set(3, c.payload);
        EXPECT_FALSE(parsed.request) << c.payload;
        EXPECT_EQ(parsed.error, c.error) << c.payload;
    }
    // Too many values for one write.
    std::string many = R"({"register": 0, "values": [)";
    // 124 values, one more than a single write may carry. The first goes without a comma to keep
    // the text valid JSON, so that only the count is at fault.
    for (int i = 0; i < 124; ++i) many += (i ? ",1" : "1");
    EXPECT_EQ(mqtt::parse_set(3, many + "]}").error, "\"values\" must be a list of 1 to 123 values");
    // Past the limits: malformed by name, never a throw from the reader (a nesting of 1,001 made
    // the reader throw its stack limit through the subscriber). Strings do not count as nesting.
    const std::string deepCorrelation = std::string(R"({"register": 9, "value": 1, "correlation_id": )") +
                                        std::string(31, '[') + std::string(31, ']') + "}";
    // The object itself is one level and the 31 brackets of deepCorrelation make it 32, just
    // within the limit. The 5000 brackets inside a string are taken, while 16400 letters pass the
    // limit of 16384 bytes even before the rest of the payload is counted.
    struct Limit {
        std::string payload;
        const char* error;  // empty: taken
    } limits[] = {
        {std::string(1001, '['), "nested deeper than 32 levels"},
        {std::string(10000, '{'), "nested deeper than 32 levels"},
        {"[" + std::string(40, '{') + "]", "nested deeper than 32 levels"},
        {deepCorrelation, ""},
        {std::string(R"({"register": 9, "value": 1, "correlation_id": ")") + std::string(5000, '[') + R"(\""})", ""},
        {std::string(R"({"register": 9, "value": 1, "correlation_id": ")") + std::string(16400, 'x') + R"("})",
         "longer than 16384 bytes"},
    };
    for (const auto& c : limits) {
        // Names the failing case by its first 60 characters, as some payloads are thousands long.
        SCOPED_TRACE(c.payload.substr(0, 60));
        auto parsed = mqtt::parse_set(3, c.payload);
        EXPECT_EQ(parsed.error, c.error);
        // An empty error text and a request go together: there is either a request or a reason,
        // never both.
        EXPECT_EQ(bool(parsed.request), *c.error == 0);
    }
    // The correlation id of a malformed message is still answered.
    EXPECT_EQ(mqtt::parse_set(3, R"({"correlation_id": "c9", "register": 9})").correlation, "c9");
}

// Every register a write touches has to be allowed, not just its first. Three values from register
// 8 cover 8, 9 and 10, and the refusal names 10. With writes off the list does not help: register
// 9 is on it and is still refused.
TEST(SetRequest, OnlyAllowedRegistersAreWrittenAndOnlyWhenWritesAreOn) {
    const std::vector<int> allowed = {8, 9};
    struct Case {
        bool writes;
        int start;
        std::vector<std::uint16_t> values;
        const char* refusal;
    } cases[] = {
        {true, 9, {360}, ""},
        {true, 8, {60, 340}, ""},
        {true, 8, {60, 340, 1}, "register 10 may not be written"},
        {true, 0, {1}, "register 0 may not be written"},
        {false, 9, {360}, "writes by topic are off"},
    };
    for (const auto& c : cases) {
        // The code follows the number of values, to make the request look like a parsed one.
        SetRequest r{3, c.values.size() == 1 ? 206 : 210, c.start, c.values, {}};
        EXPECT_EQ(mqtt::refusal(r, c.writes, allowed), c.refusal) << c.start;
    }
}

TEST(SetRequest, ResultPayloadOfEachOutcome) {
    // One request shared by the outcomes that have one. A malformed message never became a
    // request, so its result has no register or values, only the correlation id and the error.
    const SetRequest write{3, 210, 8, {60, 340}, "w-1"};
    struct Case {
        mqtt::SetResult result;
        const char* payload;
    } cases[] = {
        {{SetOutcome::Confirmed, "w-1", write, ""},
         R"({"result":"confirmed","correlation_id":"w-1","register":8,"values":[60,340]})"},
        {{SetOutcome::NotConfirmed, "w-1", write, ""},
         R"({"result":"not confirmed","correlation_id":"w-1","register":8,"values":[60,340]})"},
        {{SetOutcome::Exception, "w-1", write, "illegal data address"},
         R"({"result":"exception","correlation_id":"w-1","register":8,"values":[60,340],"exception":"illegal data address"})"},
        {{SetOutcome::NoReply, Json::Value(), write, ""},
         R"({"result":"no reply","correlation_id":null,"register":8,"values":[60,340]})"},
        {{SetOutcome::Refused, "w-1", write, "register 10 may not be written"},
         R"({"result":"refused","correlation_id":"w-1","register":8,"values":[60,340],"error":"register 10 may not be written"})"},
        {{SetOutcome::Malformed, 5, std::nullopt, "not a JSON object"},
         R"({"result":"malformed","correlation_id":5,"error":"not a JSON object"})"},
    };
    // The wording of an outcome is part of what writers read, such as "not confirmed" with a
    // space. A missing correlation id is still sent, as null.
    for (const auto& c : cases) {
        auto m = mqtt::set_result_message("q/u1", 3, c.result);
        EXPECT_EQ(m.topic, "q/u1/3/set/result");
        // A retained result would be handed to later subscribers as if it answered a write of
        // theirs.
        EXPECT_FALSE(m.retain);
        // Both sides are parsed, so the order of members and the spacing do not matter.
        EXPECT_EQ(parse(m.payload), parse(c.payload)) << c.payload;
    }
}

}  // namespace
