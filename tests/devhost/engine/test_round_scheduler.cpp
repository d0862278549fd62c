// Whose turn it is on a line, driven on a settable clock: rounds in (device, completed, begun,
// ended), turns and changes out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devhost/engine/RoundScheduler.h"
#include "settable_time.h"

namespace {

using devhost::Backoff;
using devhost::RoundFacts;
using devhost::RoundPlan;
using devhost::RoundScheduler;
using settable_time::at;
using settable_time::ms_of;

// A round as the line's session hands it over.
RoundFacts round(bool published, long begun, long ended) { return RoundFacts{published, at(begun), at(ended)}; }

// One row: the turn expected next, then the round it runs.
struct Row {
    std::size_t device;  // expected next
    long due;            // expected due, ms
    bool completed;
    long begun, ended;
    Backoff::Change change;
};

void run_rows(RoundScheduler& s, const std::vector<Row>& rows) {
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE("row " + std::to_string(i++));
        const auto turn = s.next();
        ASSERT_TRUE(turn.has_value());
        EXPECT_EQ(turn->device, r.device);
        EXPECT_EQ(ms_of(turn->due), r.due);
        EXPECT_EQ(s.round_ended(turn->device, round(r.completed, r.begun, r.ended)).change, r.change);
        s.settle(turn->device, false);
    }
}

using C = Backoff::Change;

TEST(RoundScheduler, DevicesTakeTurnsEachKeepingItsIntervalFromTheStartOfItsRounds) {
    RoundScheduler s(RoundPlan{100, 0, 0});
    s.add(1);
    s.add(2);
    s.start(at(0));
    run_rows(s, {
                    {0, 0, true, 0, 30, C::None},      // both due at once: the order added
                    {1, 0, true, 30, 60, C::None},     // the second waited for the line
                    {0, 100, true, 100, 130, C::None},  // one interval after its last start
                    {1, 130, true, 130, 160, C::None},  // its pace is its own: 30 + 100
                    {0, 200, true, 250, 400, C::None},  // a late start moves the next one
                    {1, 230, true, 400, 420, C::None},
                    {0, 350, true, 420, 440, C::None},  // 250 + 100, overdue: first
                    {1, 500, true, 500, 520, C::None},
                });
}

TEST(RoundScheduler, AFailingDeviceIsBackedOffFromTheEndOfItsRoundAndComesBackAtItsInterval) {
    RoundScheduler s(RoundPlan{100, 0, 0});
    s.add(7);
    s.start(at(0));
    run_rows(s, {
                    {0, 0, false, 0, 50, C::None},
                    {0, 100, false, 100, 150, C::None},
                    {0, 200, false, 200, 250, C::Down},
                });
    // Down: due from the end of the round, after the first pause less its jitter.
    auto turn = s.next();
    ASSERT_TRUE(turn);
    const long pause = ms_of(turn->due) - 250;
    EXPECT_LE(pause, static_cast<long>(Backoff::kFirstMs));
    EXPECT_GE(pause, static_cast<long>(Backoff::kFirstMs / 2));
    const long back = ms_of(turn->due);
    EXPECT_EQ(s.round_ended(0, round(true, back, back + 20)).change, C::Up);
    turn = s.next();
    ASSERT_TRUE(turn);
    EXPECT_EQ(ms_of(turn->due), back + 100);
    EXPECT_EQ(s.counts(0).completed, 1u);
    EXPECT_EQ(s.counts(0).failed, 3u);
}

TEST(RoundScheduler, StopConditions) {
    struct Case {
        const char* name;
        RoundPlan plan;
        std::vector<bool> rounds;  // device 0's outcomes in turn
        bool commandsLeft;
        bool polledAfter;          // whether device 0 still has turns
        bool gaveUp;
    };
    const Case cases[] = {
        {"its rounds done", {0, 2, 0}, {true, true}, false, false, false},
        {"its rounds done, a command left", {0, 2, 0}, {true, true}, true, true, false},
        {"failed rounds do not count", {0, 2, 0}, {true, false, false}, false, true, false},
        {"no limit of rounds", {0, 0, 0}, {true, true, true}, false, true, false},
        {"gives up at the limit", {0, 0, 3}, {false, false, false}, false, false, true},
        {"a completed round resets the count", {0, 0, 3}, {false, false, true, false, false}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoundScheduler s(c.plan);
        s.add(1);
        s.add(2);  // device 1 keeps the line busy: the scheduler never ends for its sake here
        s.start(at(0));
        unsigned gaveUpRounds = 0;
        long t = 0;
        for (const bool completed : c.rounds) {
            if (s.round_ended(0, round(completed, t, t + 10)).gaveUp) ++gaveUpRounds;
            s.settle(0, c.commandsLeft);
            t += 20;
        }
        EXPECT_EQ(gaveUpRounds, c.gaveUp ? 1u : 0u);
        EXPECT_EQ(s.counts(0).gaveUp, c.gaveUp);
        EXPECT_EQ(s.gave_up(), c.gaveUp);
        bool polled = false;
        // Device 1 is due at 0 and device 0 later: take device 1's turns away to see device 0's.
        for (unsigned k = 0; k < 3; ++k) {
            const auto turn = s.next();
            if (!turn) break;
            if (turn->device == 0) {
                polled = true;
                break;
            }
            s.round_ended(1, round(true, t, t + 1));
            s.settle(1, false);
        }
        EXPECT_EQ(polled, c.polledAfter);
    }
}

TEST(RoundScheduler, NoTurnOnceEveryDeviceIsDoneOrGaveUp) {
    RoundScheduler s(RoundPlan{0, 1, 2});
    s.add(1);
    s.add(2);
    s.start(at(0));
    s.round_ended(0, round(true, 0, 5));
    s.settle(0, false);
    ASSERT_TRUE(s.next());
    EXPECT_EQ(s.next()->device, 1u);
    s.round_ended(1, round(false, 5, 10));
    s.round_ended(1, round(false, 10, 15));
    EXPECT_FALSE(s.next().has_value());
    EXPECT_EQ(s.completed(), 1u);
    EXPECT_EQ(s.failed(), 2u);
}

}  // namespace
