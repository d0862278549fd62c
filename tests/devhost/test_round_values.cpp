// A round's values from its own record, and when the first round may start after a cached record.
#include <gtest/gtest.h>

#include <cstring>

#include "devhost/run/CacheRestore.h"
#include "devhost/observers/RoundValues.h"
#include "quelvar/quelvar_Data.h"
#include "support.h"

namespace {

using namespace std::chrono;

using devhost_test::bytes;

// Checks how the bytes of one record become labelled JSON values through round_values, and how
// long first_round_delay holds back the first round after a cached record was loaded. Both are
// called directly with made-up input, so no device, history or clock takes part.
TEST(RoundValues, EveryLabelFromTheRecordAsTheLiveValueTableConvertsIt) {
    quelvar_Data_t r = devhost_test::sample_record();
    r.temperature = 253;
    r.address = 7;
    r.temp_high_alarm = 1;
    // 9 is neither alarm state, so it must read as the invalid-value word and not as an alarm.
    r.humi_low_alarm = 9;
    r.update_hour = 9;
    r.update_minute = 5;
    r.update_second = 7;
    Json::Value v;
    ASSERT_TRUE(devhost::round_values(bytes(r), v));
    EXPECT_EQ(v.size(), 20u);
    EXPECT_EQ(v["温度"].asDouble(), static_cast<double>(253.0f / 10.0f));  // the float's rounding kept
    EXPECT_EQ(v["湿度"].asDouble(), static_cast<double>(456.0f / 10.0f));
    EXPECT_EQ(v["设备地址"].asDouble(), 7.0);
    EXPECT_EQ(v["波特率"].asString(), "9600");
    EXPECT_EQ(v["温度过低告警"].asString(), "正常");
    EXPECT_EQ(v["温度过高告警"].asString(), "告警");
    EXPECT_EQ(v["湿度过低告警"].asString(), "无效值");
    // Hour, minute and second are written without leading zeros.
    EXPECT_EQ(v["更新时间"].asString(), "2026-12-21 9:5:7");
}

TEST(RoundValues, ABlockThatIsNoWholeRecordHasNone) {
    // The 7 is a marker: a refused block must leave the caller's value as it was.
    Json::Value v(7);
    const quelvar_Data_t r{};
    // Empty, one byte short and one byte long: only the exact 49 bytes count as a record.
    for (const std::string& block : {std::string(), bytes(r).substr(0, 48), bytes(r) + "x"}) {
        EXPECT_FALSE(devhost::round_values(block, v)) << block.size();
        EXPECT_EQ(v, Json::Value(7));
    }
}

TEST(FirstRound, StartsInTheSecondAfterTheCachedRecordsLoad) {
    const system_clock::time_point second = system_clock::from_time_t(1798287746);
    struct Case {
        milliseconds loaded, now, wait;  // after second
    } cases[] = {
        {0ms, 0ms, 1000ms},      // loaded as the second began
        {300ms, 400ms, 600ms},
        {999ms, 999ms, 1ms},
        {300ms, 1000ms, 0ms},    // the next second has begun
        {300ms, 2500ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.loaded.count()) + " " + std::to_string(c.now.count()));
        // The wait runs to the end of the second of the load: loaded at 300 ms and asked at 400
        // ms, 1000 - 400 = 600 ms remain. Once that second is over the wait is zero, not negative.
        EXPECT_EQ(devhost::first_round_delay(second + c.loaded, second + c.now), c.wait);
    }
}

}  // namespace
