// devhost's scheduling rules on their own: when a failing device is polled again, and which
// device a command of the command line is for.
#include <algorithm>
#include <map>
#include <string>
#include <stdexcept>

#include <gtest/gtest.h>

#include "devhost/Backoff.h"
#include "devhost/engine/CommandAddress.h"

using devhost::Backoff;

// Rounds in, changes and pauses out: down on the third failure, then 1 s doubling to the cap,
// back to the interval on the first completed round.
TEST(Backoff, DownAfterThreeFailuresThenDoublingToTheCap) {
    using C = Backoff::Change;
    const struct {
        bool completed;
        C change;
        bool down;
        unsigned delayMs;
    } rows[] = {
        {false, C::None, false, 0},    {false, C::None, false, 0},   {false, C::Down, true, 1000},
        {false, C::None, true, 2000},  {false, C::None, true, 4000}, {false, C::None, true, 8000},
        {false, C::None, true, 16000}, {false, C::None, true, 32000}, {false, C::None, true, 60000},
        {false, C::None, true, 60000}, {true, C::Up, false, 0},      {true, C::None, false, 0},
        {false, C::None, false, 0},    {false, C::None, false, 0},   {false, C::Down, true, 1000},
    };
    Backoff b;
    int i = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(b.round(r.completed), r.change) << "row " << i;
        EXPECT_EQ(b.down(), r.down) << "row " << i;
        EXPECT_EQ(b.delay_ms(), r.delayMs) << "row " << i;
        ++i;
    }
}

TEST(Backoff, AFailureBetweenCompletedRoundsDoesNotMakeItDown) {
    Backoff b;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(b.round(false), Backoff::Change::None);
        EXPECT_EQ(b.round(false), Backoff::Change::None);
        EXPECT_EQ(b.round(true), Backoff::Change::None);
    }
    EXPECT_FALSE(b.down());
}

// Two devices that go down together on one line, on a settable clock: each attempt holds the
// line for a timeout and its guard, and the one due first goes first. Without jitter the second
// is always polled right behind the first, inside the first one's late guard; with it, their
// turns spread apart and each leads now and then.
TEST(Backoff, DevicesThatGoDownTogetherDoNotComeBackInStep) {
    const unsigned pairs[][2] = {{1, 2}, {11, 12}, {12, 13}, {100, 101}, {7, 300}};
    constexpr long kAttemptMs = 150;  // timeout and guard
    for (const auto& ids : pairs) {
        SCOPED_TRACE(std::to_string(ids[0]) + " and " + std::to_string(ids[1]));
        Backoff b[2] = {Backoff(ids[0]), Backoff(ids[1])};
        long due[2] = {0, 0};
        long clock = 0, lastEnd = -1000000;
        int lastDevice = -1;
        unsigned inStep = 0, leads[2] = {0, 0}, attempts = 0;
        while (attempts < 20) {
            const int d = due[1] < due[0] ? 1 : 0;
            const long start = std::max(clock, due[d]);
            // Once both are down: right behind the other device's attempt, inside its guard.
            const bool backedOff = b[0].down() && b[1].down();
            if (backedOff && lastDevice == 1 - d && start - lastEnd < kAttemptMs) ++inStep;
            if (backedOff && lastDevice != d && start - lastEnd >= kAttemptMs) ++leads[d];
            clock = start + kAttemptMs;
            lastEnd = clock;
            lastDevice = d;
            b[d].round(false);
            EXPECT_LE(b[d].pause_ms(), b[d].delay_ms());
            EXPECT_GE(b[d].pause_ms(), b[d].delay_ms() - b[d].delay_ms() / 2);
            due[d] = clock + (b[d].down() ? b[d].pause_ms() : 0);
            ++attempts;
        }
        EXPECT_LE(inStep, 3u);
        EXPECT_GE(leads[0], 2u);
        EXPECT_GE(leads[1], 2u);
    }
}

TEST(CommandAddress, CommandsGoToTheDeviceTheyName) {
    const struct {
        std::vector<std::string> texts;
        std::vector<unsigned> ids;
        std::map<unsigned, std::vector<std::string>> expected;  // data id -> codes and args as shown
    } cases[] = {
        {{"801", "206:9,360"}, {7}, {{7, {"801", "206:9,360"}}}},
        {{"7:801", "7:206:9,360"}, {7}, {{7, {"801", "206:9,360"}}}},
        // One device: a second field that is no whole number makes it the older form, even when
        // the first is the device's data id.
        {{"206:9,360"}, {206}, {{206, {"206:9,360"}}}},
        {{"11:801", "13:206:9,360", "11:310:{\"a\":1}"}, {11, 12, 13}, {{11, {"801", "310:{\"a\":1}"}}, {13, {"206:9,360"}}}},
    };
    for (const auto& c : cases) {
        const auto got = devhost::address_commands(c.texts, c.ids);
        std::map<unsigned, std::vector<std::string>> shown;
        for (const auto& [id, commands] : got)
            for (const auto& command : commands) shown[id].push_back(command.text);
        EXPECT_EQ(shown, c.expected) << c.texts.front();
    }
    const auto parsed = devhost::address_commands({"12:206:9,360"}, {11, 12});
    EXPECT_EQ(parsed.at(12).at(0).code, 206);
    EXPECT_EQ(parsed.at(12).at(0).words, (std::vector<std::uint16_t>{9, 360}));
}

TEST(CommandAddress, RefusedTexts) {
    const struct {
        std::string text;
        std::vector<unsigned> ids;
        std::string message;
    } cases[] = {
        {"801", {11, 12}, "several devices, say which"},
        {"206:9,360", {11, 12}, "several devices, say which"},
        {"14:801", {11, 12}, "no device with data id 14"},
        {"11:206:9,x", {11, 12}, "input word"},
        {"x", {1}, "command code"},
    };
    for (const auto& c : cases) {
        try {
            devhost::address_commands({c.text}, c.ids);
            ADD_FAILURE() << c.text << " taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
