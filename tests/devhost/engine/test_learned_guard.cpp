// The late guard learned from late replies, on a settable clock: timeouts and bytes that no
// request explains in, the guard, what is shown and when the next request may go out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/modbus_rtu.h"
#include "devhost/engine/LearnedGuard.h"

namespace {

using devhost::LearnedGuard;
using std::chrono::milliseconds;

LearnedGuard::Time at(long ms) { return LearnedGuard::Time(milliseconds(ms)); }
long ms_of(LearnedGuard::Time t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }
long ms_of(LearnedGuard::us d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

struct Step {
    enum Kind { Timeout, Stray, Sent } kind;
    long atMs;
    unsigned slave;  // Timeout's
    long guardMs;    // the guard after the step
    long shownLate;  // the lateness shown, -1: nothing shown
};

struct Case {
    const char* name;
    long initialMs, capMs, probeMs;
    std::vector<Step> steps;
};

TEST(LearnedGuard, GrowsToCoverTheLatenessSeenWithMarginAndCap) {
    using S = Step;
    const Case cases[] = {
        {"late by 118 ms: 180 ms, as the display says",
         50, 500, 300,
         {{S::Timeout, 0, 3, 50, -1}, {S::Stray, 118, 0, 180, 118}}},
        {"shown once: a reply no later adds nothing",
         50, 500, 300,
         {{S::Timeout, 0, 3, 50, -1}, {S::Stray, 118, 0, 180, 118}, {S::Timeout, 1000, 3, 180, -1},
          {S::Stray, 1100, 0, 180, -1}}},
        {"later still: grows again",
         50, 500, 300,
         {{S::Timeout, 0, 1, 50, -1}, {S::Stray, 60, 0, 90, 60}, {S::Timeout, 500, 1, 90, -1},
          {S::Stray, 700, 0, 300, 200}}},
        {"never past the cap", 50, 500, 300, {{S::Timeout, 0, 1, 50, -1}, {S::Stray, 450, 0, 500, 450}}},
        {"bytes long after the timeout are no late reply",
         50, 500, 300,
         {{S::Timeout, 0, 1, 50, -1}, {S::Stray, 600, 0, 50, -1}, {S::Stray, 610, 0, 50, -1}}},
        {"no timeout, nothing learned", 50, 500, 300, {{S::Stray, 30, 0, 50, -1}}},
        {"a guard of none learns nothing", 0, 500, 300, {{S::Timeout, 0, 1, 0, -1}, {S::Stray, 100, 0, 0, -1}}},
        {"within the guard it has: nothing shown", 100, 500, 300, {{S::Timeout, 0, 1, 100, -1}, {S::Stray, 40, 0, 100, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LearnedGuard g(milliseconds(c.initialMs), milliseconds(c.capMs), milliseconds(c.probeMs));
        unsigned lastSlave = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.atMs));
            long shown = -1;
            if (s.kind == S::Timeout) {
                g.timed_out(s.slave, at(s.atMs));
                lastSlave = s.slave;
            } else if (s.kind == S::Stray) {
                if (const auto learned = g.stray(at(s.atMs))) {
                    shown = learned->late.count();
                    EXPECT_EQ(learned->slave, lastSlave);
                    EXPECT_EQ(learned->guard.count(), s.guardMs);
                }
            } else {
                g.sent();
            }
            EXPECT_EQ(ms_of(g.guard()), s.guardMs);
            EXPECT_EQ(shown, s.shownLate);
        }
    }
}

// After a slave's first timeout the line keeps quiet for the probe, unless late bytes end it or
// a request goes out; its later timeouts keep the guard alone.
TEST(LearnedGuard, ASlavesFirstTimeoutIsFollowedByTheProbe) {
    const auto gap = std::chrono::microseconds(1750);
    struct Row {
        const char* name;
        std::vector<unsigned> timeouts;  // slaves, each at 0 in turn (the last one counts)
        bool strayAt40;
        long dueMs;                      // next request, the line quiet since 0
    };
    const Row rows[] = {
        {"first timeout of slave 1", {1}, false, 300},
        {"late bytes end the probe", {1}, true, 60},  // 40 ms late: 60 ms guard
        {"slave 1 again", {1, 1}, false, 50},
        {"another slave's first", {1, 2}, false, 300},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LearnedGuard g(milliseconds(50), milliseconds(500), milliseconds(300));
        for (const unsigned slave : r.timeouts) {
            g.sent();
            g.timed_out(slave, at(0));
        }
        if (r.strayAt40) g.stray(at(40));
        EXPECT_EQ(ms_of(g.due(at(0), gap)), r.dueMs);
    }
    LearnedGuard g(milliseconds(50), milliseconds(500), milliseconds(300));
    g.timed_out(1, at(0));
    g.sent();
    EXPECT_EQ(ms_of(g.due(at(0), gap)), 50);  // the request went: the probe is over
    // The gap is kept when it is the longer.
    EXPECT_EQ(ms_of(g.due(at(0), milliseconds(80))), 80);
}

TEST(ModbusRtu, ReplyLengthFromTheRequest) {
    const struct {
        std::vector<std::uint8_t> request;
        unsigned length;
    } rows[] = {
        {{1, 3, 0, 0, 0, 1}, 7},       {{1, 4, 0, 15, 0, 4}, 13},  {{1, 1, 0, 0, 0, 9}, 7},
        {{1, 2, 0, 0, 0, 8}, 6},       {{1, 6, 0, 5, 1, 44}, 8},   {{1, 16, 0, 5, 0, 2}, 8},
        {{1, 5, 0, 1, 0xFF, 0}, 8},    {{1, 43, 14, 1, 0, 0}, 0},  {{1, 3, 0}, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(qtools::rtu::reply_length(r.request.data(), r.request.size()), r.length);
    // The check value of the catalogue's CRC-16/MODBUS.
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(qtools::rtu::crc16(digits, sizeof digits), 0x4B37);
}

}  // namespace
