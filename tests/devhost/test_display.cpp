// The round line: a completed round's own values, a failed round's reason, nothing when round
// lines are off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "commission/bus_health.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/RoundValues.h"
#include "quelvar/quelvar_Data.h"
#include "support.h"

namespace {

using devhost_test::text_of;

// Hands a Display made-up round endings and threshold states and compares what it writes to a
// temporary file with the exact text expected. For the rounds, one sample record goes through
// round_values first, so the completed line shows values converted from that record. The alarm
// test uses label and id text with control bytes in it.
TEST(DisplayRounds, TheLineIsTheRoundsValuesAndAFailureItsReason) {
    quelvar_Data_t r = devhost_test::sample_record();
    // One alarm is set so that the line shows both alarm words, each under its own label.
    r.temp_high_alarm = 1;
    Json::Value live;
    ASSERT_TRUE(devhost::round_values(devhost_test::bytes(r), live));
    const commission::BusHealth bus;

    const struct {
        const char* name;
        bool on;
        devhost::RoundEnd end;
        std::string shown;  // before the bus line
    } cases[] = {
        {"completed", true, {true, 3, "", &live, bus},
         "round 3: 温度 30.1, 湿度 45.6, 露点温度 12.7, 温度过低告警 正常, 温度过高告警 告警, 湿度过高告警 正常, "
         "湿度过低告警 正常, 更新时间 2026-12-21 17:5:9\n"},
        {"no whole record", true, {true, 4, "", nullptr, bus}, "round 4: live values not available (no whole record)\n"},
        {"failed", true, {false, 4, "timeout", nullptr, bus}, "round failed: timeout\n"},
        {"round lines off", false, {true, 5, "", &live, bus}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::tmpfile();
        {
            // The display lives only in this block, so nothing writes to the file once it is read
            // and closed.
            devhost::Display display(out, false);
            display.show_rounds(c.on);
            display.round_ended(1, c.end);
        }
        const std::string text = text_of(out);
        std::fclose(out);
        if (!c.on) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(text.substr(0, c.shown.size()), c.shown);
        // Comparing the whole rest shows that the bus line follows directly and that nothing comes
        // after it.
        EXPECT_EQ(text.substr(c.shown.size()), bus.line() + "\n");
    }
}

// Alarm labels and ids come from the settings: a newline in one must not make a line of its own.
TEST(DisplayAlarms, TextFromTheSettingsStaysOnItsLine) {
    // The label carries a newline and then text that looks like a round line; the id carries the
    // terminal's clear-screen sequence. Both control bytes must come out as visible \x0a and \x1b,
    // while the UTF-8 label stays readable.
    const std::string label = "温度\nbus 1: round 9: forged", id = "ALM\x1b[2J01", value = "30.2", desc = "high";
    std::FILE* out = std::tmpfile();
    {
        devhost::Display display(out, false);
        display.threshold_state(1, {2, label, id, value, desc, true, 0});
        display.threshold_state(1, {2, label, id, value, desc, false, 0});
    }
    const std::string text = text_of(out);
    std::fclose(out);
    EXPECT_EQ(text,
              "alarm raised: 温度\\x0abus 1: round 9: forged ALM\\x1b[2J01 level 2: high\n"
              "alarm cleared: 温度\\x0abus 1: round 9: forged ALM\\x1b[2J01 at 30.2\n");
}

}  // namespace
