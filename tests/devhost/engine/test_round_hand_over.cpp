// A round handed over from the line's session to the round scheduler, on a fake link and a
// settable clock: what happened on the line decides whether the round counts as completed or
// failed, and when the device's next round is due.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devhost/engine/RoundScheduler.h"
#include "fake_line.h"
#include "settable_time.h"

namespace {

using namespace fake_line;
using devhost::Backoff;
using devhost::RoundFacts;
using devhost::RoundPlan;
using devhost::RoundScheduler;
using settable_time::at;
using settable_time::ms_of;


// What happens on the line during the round.
enum class OnLine { Replies, NoReply, UnexplainedBytes, LineFails };

// A round of device a in the session, begun and ended at these times.
RoundFacts run_round(Fixture& f, OnLine what, const std::vector<ExchangeResult>& replies, long begun, long ended) {
    f.session.begin(f.a, f.busA, true, at(begun));
    f.a.script.assign(replies.begin(), replies.end());
    switch (what) {
        case OnLine::Replies:
            for (std::size_t i = 0; i < replies.size(); ++i) f.feed();
            break;
        case OnLine::NoReply:
            f.session.on_reply_timeout();
            break;
        case OnLine::UnexplainedBytes:
            f.session.on_sent(FrameLink::Clock::duration(0));
            f.session.on_discarded(3);
            f.feed();
            break;
        case OnLine::LineFails:
            f.session.abandon("closed");
            break;
    }
    return f.session.end(at(ended));
}

TEST(RoundHandOver, WhatHappenedOnTheLineDecidesTheRoundAndItsNextOne) {
    const ExchangeResult record = result(Kind::Complete, ExchangeError::None, 0, true);
    const struct {
        const char* name;
        unsigned failedBefore;  // rounds that timed out in a row before this one
        OnLine what;
        std::vector<ExchangeResult> replies;
        bool completed;
        Backoff::Change change;
        long dueFrom, dueTo;  // the next round's due time, ms, from the round's start at 1000
    } cases[] = {
        {"its record", 0, OnLine::Replies, {record}, true, Backoff::Change::None, 100, 100},
        {"its record in two pieces", 0, OnLine::Replies, {result(Kind::Incomplete), record}, true,
         Backoff::Change::None, 100, 100},
        {"a bad CRC", 0, OnLine::Replies, {result(Kind::Refused, ExchangeError::Crc)}, false, Backoff::Change::None,
         100, 100},
        {"an exception reply", 0, OnLine::Replies, {result(Kind::Complete, ExchangeError::Exception, 2)}, false,
         Backoff::Change::None, 100, 100},
        {"no reply", 0, OnLine::NoReply, {}, false, Backoff::Change::None, 100, 100},
        {"bytes no request explains, then its record", 0, OnLine::UnexplainedBytes, {record}, false,
         Backoff::Change::None, 100, 100},
        {"the line fails under it", 0, OnLine::LineFails, {}, false, Backoff::Change::None, 100, 100},
        // Down: due from the round's end (at 1040) after the first pause less its jitter.
        {"the third failure in a row", 2, OnLine::NoReply, {}, false, Backoff::Change::Down,
         40 + Backoff::kFirstMs / 2, 40 + Backoff::kFirstMs},
        {"its record after two failures", 2, OnLine::Replies, {record}, true, Backoff::Change::None, 100, 100},
        {"its record once down", 3, OnLine::Replies, {record}, true, Backoff::Change::Up, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        RoundScheduler s(RoundPlan{100, 0, 0});
        const std::size_t device = s.add(1);
        s.start(at(0));
        for (unsigned k = 0; k < c.failedBefore; ++k)
            s.round_ended(device, run_round(f, OnLine::NoReply, {}, 100 * k, 100 * k + 40));

        const RoundFacts facts = run_round(f, c.what, c.replies, 1000, 1040);
        EXPECT_EQ(facts.published, c.completed);
        EXPECT_EQ(ms_of(facts.begun), 1000);
        EXPECT_EQ(ms_of(facts.ended), 1040);
        EXPECT_EQ(s.round_ended(device, facts).change, c.change);

        EXPECT_EQ(s.counts(device).completed, c.completed ? 1u : 0u);
        EXPECT_EQ(s.counts(device).failed, c.failedBefore + (c.completed ? 0u : 1u));
        const auto next = s.next();
        ASSERT_TRUE(next.has_value());
        EXPECT_GE(ms_of(next->due) - 1000, c.dueFrom);
        EXPECT_LE(ms_of(next->due) - 1000, c.dueTo);
    }
}

}  // namespace
