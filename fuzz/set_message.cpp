// A message on a set topic of arbitrary content, as a stranger may publish it: the payload read
// by the set-message parser, and the same bytes taken as a topic. Nothing may throw; a payload
// taken is a write the sensor can carry (206 with one value, 210 with 1 to 123 inside the
// register space), one refused says why, and either way the answer on set/result is JSON.
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>

#include "fuzz_support.h"
#include "mqtt/set_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const mqtt::SetParse parsed = mqtt::parse_set(7, bytes);
    mqtt::SetResult result;
    if (parsed.request) {
        const mqtt::SetRequest& r = *parsed.request;
        FUZZ_CHECK(parsed.error.empty() && r.dataId == 7);
        FUZZ_CHECK((r.code == 206 && r.values.size() == 1) ||
                   (r.code == 210 && !r.values.empty() && r.values.size() <= 123));
        FUZZ_CHECK(r.start >= 0 && r.start + r.values.size() <= 0x10000u);
        FUZZ_CHECK(r.correlation == parsed.correlation);
        result = {mqtt::SetOutcome::Refused, r.correlation, r, mqtt::refusal(r, true, {9})};
    } else {
        FUZZ_CHECK(!parsed.error.empty() && parsed.error.find('\n') == std::string::npos);
        result = {mqtt::SetOutcome::Malformed, parsed.correlation, std::nullopt, parsed.error};
    }
    const mqtt::Message answer = mqtt::set_result_message("q/u1", 7, result);
    FUZZ_CHECK(answer.topic == "q/u1/7/set/result" && !answer.retain);
    Json::Value back;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    FUZZ_CHECK(reader->parse(answer.payload.data(), answer.payload.data() + answer.payload.size(), &back, &errors));
    FUZZ_CHECK(back.isObject() && back["result"].isString());

    // The bytes as a topic: a data id only for <prefix>/<digits>/set, and the same id again
    // from the topic written for it.
    if (const auto id = mqtt::set_topic_data_id("q/u1", bytes)) {
        FUZZ_CHECK(bytes.compare(0, 5, "q/u1/") == 0 && bytes.size() >= 9 && bytes.compare(bytes.size() - 4, 4, "/set") == 0);
        FUZZ_CHECK(mqtt::set_topic_data_id("q/u1", mqtt::set_topic("q/u1", *id)) == id);
    }
    return 0;
}
