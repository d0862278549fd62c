// What the MQTT tests share: payloads read back as JSON, and the time of their rounds.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <string>

namespace mqtt_test {

// The round time of the tests' messages: 2026-12-26T12:22:26Z.
const std::chrono::system_clock::time_point kTime = std::chrono::system_clock::from_time_t(1798287746);

// A payload read back as JSON; the test fails when it is not JSON.
inline Json::Value parse(const std::string& text) {
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text << ": " << errors;
    return v;
}

}  // namespace mqtt_test
