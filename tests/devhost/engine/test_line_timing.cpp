// When a line's next request may go, on a settable clock: the silent interval and minimum gap
// after every request and every byte heard, the late guard (and the probe) after a timeout or a
// refused reply, and the wait the guard is charged with.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "devhost/engine/LineTiming.h"

namespace {

using devhost::LearnedGuard;
using devhost::LineTiming;
using std::chrono::microseconds;
using std::chrono::milliseconds;

LineTiming::Time at_us(long us) { return LineTiming::Time(microseconds(us)); }
long us_of(LineTiming::Time t) { return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count(); }

struct Step {
    // Sent: a request queued at `arg` (-1: with the exchange just over, no time taken) goes at
    // `atUs`, its last byte on the wire wireUs later.
    // Heard: bytes at atUs. Timeout: the request to slave `arg` unanswered at atUs. Refused:
    // bytes at atUs that the master did not take (the guard from then).
    enum Kind { Sent, Heard, Timeout, Refused } kind;
    long atUs;
    long arg;
    long wireUs;
    long dueUs;        // when the next request may go, after the step
    long guardWaitUs;  // Sent: the wait charged to the guard; -1 otherwise
};

struct Case {
    const char* name;
    long gapUs;
    long guardMs, capMs, probeMs;
    std::vector<Step> steps;
};

TEST(LineTiming, TheGapBeforeEveryRequestAndTheGuardAfterATimeout) {
    using S = Step;
    // 115200 baud: a silent interval of 1750 us; 9600 with --min-gap-ms 5: 3646 + 5000 us.
    const Case cases[] = {
        {"the gap counts from the request's last byte on the wire",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}}},
        {"and from the reply's last byte heard",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Heard, 3000, 0, 0, 4750, -1}, {S::Heard, 3400, 0, 0, 5150, -1}}},
        {"the minimum gap on top of the silent interval",
         8646, 100, 1000, 600,
         {{S::Sent, 0, 0, 8333, 16979, 0}, {S::Heard, 30000, 0, 0, 38646, -1}}},
        {"a slave's first timeout: the probe, from the timeout",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Timeout, 100694, 1, 0, 700694, -1}}},
        {"its second timeout: the guard, no probe again",
         1750, 100, 1000, 600,
         {{S::Timeout, 100000, 1, 0, 700000, -1},
          {S::Sent, 700000, 650000, 500, 702250, 50000},
          {S::Timeout, 800500, 1, 0, 900500, -1}}},
        {"bytes during the guard push it back",
         1750, 100, 1000, 600,
         {{S::Timeout, 0, 1, 0, 600000, -1},
          {S::Sent, 600000, 0, 500, 602250, 598250},
          {S::Timeout, 700500, 1, 0, 800500, -1},
          {S::Heard, 750000, 0, 0, 850000, -1}}},
        {"a refused reply keeps the guard from when it came",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Refused, 5000, 0, 0, 105000, -1}}},
        {"the guard is charged with its wait beyond the gap, from when the request was queued",
         1750, 100, 1000, 600,
         {{S::Timeout, 0, 1, 0, 600000, -1},
          {S::Sent, 600000, 0, 500, 602250, 598250},
          {S::Timeout, 700500, 1, 0, 800500, -1},
          {S::Sent, 800500, 750000, 500, 802750, 50500}}},
        {"queued later than the gap ended: charged from then",
         1750, 100, 1000, 600,
         {{S::Timeout, 0, 1, 0, 600000, -1},
          {S::Sent, 600000, 0, 500, 602250, 598250},
          {S::Timeout, 700500, 1, 0, 800500, -1},
          {S::Sent, 800500, 710000, 500, 802750, 90500}}},
        {"queued with the refused reply that started the guard: charged from the gap's end",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Refused, 5000, 0, 0, 105000, -1},
          {S::Sent, 105000, -1, 694, 107444, 98250}}},
        {"a request that waited for nothing but the gap is charged nothing",
         1750, 100, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Heard, 3000, 0, 0, 4750, -1}, {S::Sent, 4750, 3000, 694, 7194, 0}}},
        {"no guard configured: after a timeout the line has been quiet since the request",
         1750, 0, 1000, 600,
         {{S::Sent, 0, 0, 694, 2444, 0}, {S::Timeout, 100694, 1, 0, 2444, -1},
          {S::Refused, 110000, 0, 0, 111750, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineTiming t(microseconds(c.gapUs), LearnedGuard(milliseconds(c.guardMs), milliseconds(c.capMs),
                                                          milliseconds(c.probeMs)));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            long guardWait = -1;
            switch (s.kind) {
                case S::Sent:
                    guardWait = std::chrono::duration_cast<microseconds>(
                                    t.sent(at_us(s.atUs), s.arg < 0 ? LineTiming::Time::min() : at_us(s.arg),
                                           at_us(s.atUs + s.wireUs)))
                                    .count();
                    break;
                case S::Heard:
                    t.heard(at_us(s.atUs));
                    break;
                case S::Timeout:
                    t.guard().timed_out(static_cast<unsigned>(s.arg), at_us(s.atUs));
                    t.guard_from(at_us(s.atUs));
                    break;
                case S::Refused:
                    t.heard(at_us(s.atUs));
                    t.guard_from(at_us(s.atUs));
                    break;
            }
            EXPECT_EQ(us_of(t.due()), s.dueUs);
            EXPECT_EQ(guardWait, s.guardWaitUs);
        }
    }
}

TEST(LineTiming, BytesWithinTheGuardAreTold) {
    LineTiming t(microseconds(1750), LearnedGuard(milliseconds(100), milliseconds(1000), milliseconds(600)));
    EXPECT_FALSE(t.guarding(at_us(0)));
    t.guard().timed_out(1, at_us(0));
    t.guard_from(at_us(0));
    EXPECT_TRUE(t.guarding(at_us(99999)));
    EXPECT_FALSE(t.guarding(at_us(100000)));
    // Sent: the guard is over, whatever comes next.
    t.sent(at_us(600000), at_us(0), at_us(600500));
    EXPECT_FALSE(t.guarding(at_us(600600)));
}

TEST(LineTiming, AReopenedLineForgetsTheGuardButKeepsWhatItLearned) {
    LineTiming t(microseconds(1750), LearnedGuard(milliseconds(100), milliseconds(1000), milliseconds(600)));
    t.guard().timed_out(1, at_us(0));
    t.guard_from(at_us(0));
    ASSERT_TRUE(t.guard().stray(at_us(200000)));  // a late reply: the guard grows to 300 ms
    t.reopened(at_us(1000000));
    EXPECT_FALSE(t.guarded());
    EXPECT_EQ(us_of(t.due()), 1001750);
    EXPECT_EQ(t.guard().guard(), milliseconds(300));
}

}  // namespace
