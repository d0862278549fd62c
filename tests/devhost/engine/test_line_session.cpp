// The line's session on a fake link and fake devices: which device the bytes go to, what a turn
// learns from each result, when a round is failed for bytes no request explains, and whose bus
// health the wait for the late guard is charged to.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_line.h"

namespace {

using namespace fake_line;

TEST(LineSession, EachResultGoesIntoTheTurnAndTheLinksAnswer) {
    const struct {
        const char* name;
        std::vector<ExchangeResult> script;
        std::vector<Reply> replies;
        bool published;
        std::string lastError;
    } cases[] = {
        {"a reply in two pieces, then the round's record", {result(Kind::Incomplete), result(Kind::Complete, ExchangeError::None, 0, true)},
         {Reply::Incomplete, Reply::Complete}, true, ""},
        {"a bad CRC", {result(Kind::Refused, ExchangeError::Crc)}, {Reply::Refused}, false, "crc"},
        {"the wrong slave", {result(Kind::Refused, ExchangeError::Slave, 9)}, {Reply::Refused}, false, "slave 9"},
        {"an exception reply answers", {result(Kind::Complete, ExchangeError::Exception, 4)}, {Reply::Complete}, false,
         "exception 4 (server device failure)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.session.begin(f.a, f.busA, true, FrameLink::Clock::now());
        f.a.script.assign(c.script.begin(), c.script.end());
        for (const Reply want : c.replies) EXPECT_EQ(f.feed(), want);
        EXPECT_EQ(f.session.turn().published, c.published);
        EXPECT_EQ(f.session.turn().lastError, c.lastError);
    }
}

TEST(LineSession, BytesWithNoTurnOrBeforeAQueuedRequestAreStale) {
    Fixture f;
    EXPECT_EQ(f.feed(), Reply::Stale);  // nobody asked yet
    f.session.begin(f.a, f.busA, true, FrameLink::Clock::now());
    f.link.pending = true;
    EXPECT_EQ(f.feed(), Reply::Stale);
    EXPECT_EQ(f.a.processed, 0u);
}

// Bytes no request explains, once the round's first request is out, fail the round at its next
// reply, which is not given to the device; before that request they change nothing, and so they
// do in a command's turn.
TEST(LineSession, BytesNoRequestExplainsFailTheRoundAtItsNextReply) {
    const struct {
        const char* name;
        bool round;
        bool sentFirst;
        bool failed;
    } cases[] = {
        {"after the round's first request", true, true, true},
        {"before it", true, false, false},
        {"in a command's turn", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.session.begin(f.a, f.busA, c.round, FrameLink::Clock::now());
        if (c.sentFirst) f.session.on_sent(FrameLink::Clock::duration(0));
        f.session.on_discarded(7);
        EXPECT_EQ(f.owner.discardedBytes, 7u);
        f.a.script.push_back(result(Kind::Complete, ExchangeError::None, 0, true));
        EXPECT_EQ(f.feed(), c.failed ? Reply::Refused : Reply::Complete);
        EXPECT_EQ(f.a.timeouts, c.failed ? 1u : 0u);
        EXPECT_EQ(f.a.processed, c.failed ? 0u : 1u);
        EXPECT_EQ(f.session.turn().published, !c.failed);
        EXPECT_EQ(f.session.turn().lastError, c.failed ? "bytes no request explains" : "");
    }
}

// Device a times out; device b's request waits 80 ms for the guard: a's cost, not b's round trip.
TEST(LineSession, TheGuardWaitIsChargedToWhoseExchangeWentUnanswered) {
    Fixture f;
    // One moment for every call: what is measured comes from the times given, not the machine.
    const auto t = FrameLink::Clock::now();
    f.session.begin(f.a, f.busA, true, t);
    f.busA.request(3, 0, 1, t);
    f.session.on_reply_timeout();
    f.busA.error("timeout", t);
    EXPECT_EQ(f.a.timeouts, 1u);
    EXPECT_EQ(f.session.turn().lastError, "timeout");
    f.session.end(t);

    f.session.begin(f.b, f.busB, true, t);
    f.busB.request(3, 0, 1, t - std::chrono::milliseconds(80));
    f.session.on_sent(std::chrono::milliseconds(80));
    f.busB.reset(t);
    EXPECT_DOUBLE_EQ(f.busA.blocks().at(0).guardWaitMs, 80);
    EXPECT_DOUBLE_EQ(f.busB.blocks().at(0).guardWaitMs, 0);
    EXPECT_LT(f.busB.blocks().at(0).lastMs, 40);  // counted from when it went on the line, not 80
}

TEST(LineSession, ALineThatFailsEndsTheExchangeUnanswered) {
    Fixture f;
    f.session.abandon("closed");  // no turn: nothing to end
    EXPECT_EQ(f.owner.over, 0u);
    f.session.begin(f.a, f.busA, true, FrameLink::Clock::now());
    f.session.abandon("closed");
    EXPECT_EQ(f.a.timeouts, 1u);
    EXPECT_EQ(f.owner.over, 1u);
    EXPECT_EQ(f.session.turn().lastError, "line failed: closed");
    f.session.on_failure("closed");
    EXPECT_EQ(f.owner.failed, "closed");
}

}  // namespace
