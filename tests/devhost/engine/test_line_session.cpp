// The line's session on a fake link and fake devices: which device the bytes go to, what a turn
// learns from each result, when a round is failed for bytes no request explains, and whose bus
// health the wait for the late guard is charged to.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "devhost/engine/LineSession.h"

namespace {

using devhost::ExchangeError;
using devhost::ExchangeResult;
using devhost::FrameLink;
using devhost::LineSession;
using Reply = FrameLink::Listener::Reply;
using Kind = ExchangeResult::Kind;

class FakeLink final : public FrameLink {
public:
    void send(const unsigned char*, unsigned) override { ++frames_; }
    void flush() override {}
    unsigned frames() const override { return frames_; }
    bool tx_pending() const override { return pending; }
    bool reopen(std::string&) override { return true; }
    void stop() override {}
    bool pending = false;

private:
    unsigned frames_ = 0;
};

// Answers each call with the next scripted result; counts its timeouts.
class FakeParty final : public LineSession::Party {
public:
    std::optional<ExchangeResult> process(unsigned char*, unsigned, const std::function<bool()>& stale) override {
        if (stale()) return std::nullopt;
        ++processed;
        ExchangeResult r = script.empty() ? ExchangeResult{} : script.front();
        if (!script.empty()) script.pop_front();
        return r;
    }
    ExchangeResult timeout() override {
        ++timeouts;
        ExchangeResult r;
        r.kind = Kind::Refused;
        r.error = ExchangeError::Timeout;
        return r;
    }
    std::deque<ExchangeResult> script;
    unsigned processed = 0, timeouts = 0;
};

struct FakeOwner final : LineSession::Owner {
    void exchange_over() override { ++over; }
    void line_failed(const std::string& why) override { failed = why; }
    void discarded(unsigned size) override { discardedBytes += size; }
    void guard_learned(const FrameLink::LateGuard&) override {}
    unsigned over = 0, discardedBytes = 0;
    std::string failed;
};

ExchangeResult result(Kind kind, ExchangeError error = ExchangeError::None, int detail = 0, bool published = false) {
    ExchangeResult r;
    r.kind = kind;
    r.error = error;
    r.detail = detail;
    r.published = published;
    return r;
}

struct Fixture {
    FakeLink link;
    FakeOwner owner;
    LineSession session{owner};
    FakeParty a, b;
    commission::BusHealth busA, busB;
    unsigned char byte = 0x01;
    Fixture() { session.attach(link); }
    Reply feed() { return session.on_bytes(&byte, 1); }
};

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
        f.session.begin(f.a, f.busA, true);
        f.a.script.assign(c.script.begin(), c.script.end());
        for (const Reply want : c.replies) EXPECT_EQ(f.feed(), want);
        EXPECT_EQ(f.session.turn().published, c.published);
        EXPECT_EQ(f.session.turn().lastError, c.lastError);
    }
}

TEST(LineSession, BytesWithNoTurnOrBeforeAQueuedRequestAreStale) {
    Fixture f;
    EXPECT_EQ(f.feed(), Reply::Stale);  // nobody asked yet
    f.session.begin(f.a, f.busA, true);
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
        f.session.begin(f.a, f.busA, c.round);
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
    f.session.begin(f.a, f.busA, true);
    f.busA.request(3, 0, 1, FrameLink::Clock::now());
    f.session.on_reply_timeout();
    f.busA.error("timeout", FrameLink::Clock::now());
    EXPECT_EQ(f.a.timeouts, 1u);
    EXPECT_EQ(f.session.turn().lastError, "timeout");
    f.session.end();

    f.session.begin(f.b, f.busB, true);
    f.busB.request(3, 0, 1, FrameLink::Clock::now() - std::chrono::milliseconds(80));
    f.session.on_sent(std::chrono::milliseconds(80));
    f.busB.reset(FrameLink::Clock::now());
    EXPECT_DOUBLE_EQ(f.busA.blocks().at(0).guardWaitMs, 80);
    EXPECT_DOUBLE_EQ(f.busB.blocks().at(0).guardWaitMs, 0);
    EXPECT_LT(f.busB.blocks().at(0).lastMs, 40);  // counted from when it went on the line
}

TEST(LineSession, ALineThatFailsEndsTheExchangeUnanswered) {
    Fixture f;
    f.session.abandon("closed");  // no turn: nothing to end
    EXPECT_EQ(f.owner.over, 0u);
    f.session.begin(f.a, f.busA, true);
    f.session.abandon("closed");
    EXPECT_EQ(f.a.timeouts, 1u);
    EXPECT_EQ(f.owner.over, 1u);
    EXPECT_EQ(f.session.turn().lastError, "line failed: closed");
    f.session.on_failure("closed");
    EXPECT_EQ(f.owner.failed, "closed");
}

}  // namespace
