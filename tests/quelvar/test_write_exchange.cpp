// Writes: the reply handler's judgement of the echo, and whole write exchanges through real frames,
// alone, over a round in progress, refused, and followed by a JSON request.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "command_calls.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// Builds the event expected for a function 3 read; read_request(0, 1) gives start 0 and count 1.
// It goes through canonical before it is compared with the recorded events.
std::string read_request(int start, int count) {
    return R"({"op":"request","fc":3,"start":)" + std::to_string(start) + R"(,"count":)" + std::to_string(count) + "}";
}

}  // namespace

// The reply handler at steps 206 and 210 judges the words the master placed in regs_.
TEST(WriteConfirmation, TheHandlerJudgesTheEchoWords) {
    // word0 and word1 go into regs_[0] and regs_[1], and cmdValue is what the sent command left to
    // compare them with.
    struct Case {
        const char* name;
        int step;
        int cmdValue;
        std::uint16_t word0, word1;
        int result;     // of process_payload
        int cmdResult;  // after it
        std::vector<std::string> events;
    };
    // At 206 the first word must equal cmdValue_. At 210 the first must be 16, the function code,
    // and the second must equal cmdValue_, the count. A match gives 1 and a mismatch 3. In the
    // swapped row the words 16 and 2 meet a cmdValue_ of 16, so comparing the count with the wrong
    // word would wrongly pass.
    const std::vector<Case> cases = {
        {"206 value echoed", 206, 300, 300, 0, 0, 1, {kReset}},
        {"206 other value", 206, 300, 301, 0, 0, 3, {kReset}},
        {"206 all ones", 206, 65535, 65535, 0, 0, 1, {kReset}},
        {"206 a register of the round", 206, 300, 1, 4, 0, 3, {kReset}},
        {"210 count echoed", 210, 2, 16, 2, 0, 1, {kReset}},
        {"210 other count", 210, 2, 16, 3, 0, 3, {kReset}},
        {"210 other function", 210, 2, 6, 2, 0, 3, {kReset}},
        {"210 words swapped", 210, 16, 16, 2, 0, 3, {kReset}},
        {"310 ignored", 310, 99, 99, 0, 1, -1, {}},
        {"320 ignored", 320, 99, 99, 0, 1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture f;
        f.dev.enter_step(c.step);
        // Starting from -1 lets the 310 and 320 rows prove that the handler left the result
        // untouched.
        f.dev.cmdResult_ = -1;
        f.dev.cmdValue_ = c.cmdValue;
        f.dev.regs_[0] = c.word0;
        f.dev.regs_[1] = c.word1;
        EXPECT_EQ(f.dev.process_payload(SPModbus::HOLDING_REGISTERS, 2), c.result);
        EXPECT_EQ(f.dev.cmdResult_, c.cmdResult);
        EXPECT_EQ(f.dev.step_, c.step);  // Reset leaves the step as it is
        EXPECT_EQ(f.rec.take(), canonical(c.events));
    }
}


namespace {

struct WriteFixture : DriverFixture {
    WriteFixture() { steer_framework(rec); }

    // Writes hand back no data: the output buffer is null with length 0, and outUsed must keep the
    // value it had before the call.
    int command(int code, const std::string& in) {
        int outUsed = kOutUsedBefore;
        testing::internal::CaptureStdout();
        const int r = dev.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, outUsed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outUsed, kOutUsedBefore);
        return r;
    }
    // The outcome as the host reads it.
    int outcome() {
        // 0 is none of the outcomes expected in these tests (-1 pending, 1 confirmed, 3 mismatch),
        // so a command that stored nothing would be noticed.
        std::int32_t stored = 0;
        int outUsed = 0;
        testing::internal::CaptureStdout();
        dev.DeviceIoControl(802, nullptr, 0, &stored, sizeof stored, outUsed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(outUsed, 4);
        // This discards the events recorded so far, including any from the write itself. Check
        // rec.take() before calling outcome(), or those events are lost.
        rec.take();
        return stored;
    }
    // With no frame sent this gives an empty string, so a comparison fails cleanly instead of
    // calling back() on an empty vector.
    std::string last_frame() const { return rec.frames.empty() ? "" : hex(rec.frames.back()); }
};

}  // namespace

TEST(WriteExchange, SingleRegisterThroughRealFrames) {
    struct Case {
        std::vector<std::uint16_t> in;
        const char* request;
        const char* echo;
        int outcome;
    };
    // In the request, 01 is the station, 06 the function, 00 05 the register and 01 2C the value
    // 300, followed by the checksum. The second echo carries 01 2D, which is 301, so the exchange
    // completes but the outcome is 3.
    const std::vector<Case> cases = {
        {{5, 300}, "01 06 00 05 01 2C 99 86", "01 06 00 05 01 2C 99 86", 1},
        {{5, 300}, "01 06 00 05 01 2C 99 86", "01 06 00 05 01 2D 58 46", 3},
        {{5, 65535}, "01 06 00 05 FF FF 98 7B", "01 06 00 05 FF FF 98 7B", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echo);
        WriteFixture f;
        ASSERT_EQ(f.command(206, words(c.in)), 0);
        EXPECT_EQ(f.last_frame(), c.request);
        EXPECT_EQ(f.rec.take(), canonical({kOpenPort, write_one(c.in[0], c.in[1])}));
        EXPECT_EQ(f.outcome(), -1);  // sent, not yet answered

        EXPECT_EQ(f.feed(hex(c.echo)), 0);
        EXPECT_EQ(f.rec.take(), canonical({kReset}));
        EXPECT_EQ(f.dev.step_, 206);
        EXPECT_EQ(f.outcome(), c.outcome);
        // take() empties the events but not frames, so this still counts everything sent since the
        // fixture was made.
        EXPECT_EQ(f.rec.frames.size(), 1u);  // nothing asked after the echo
    }
}

TEST(WriteExchange, RegisterRunThroughRealFrames) {
    struct Case {
        std::string in;
        const char* echo;
        int outcome;
    };
    const std::string six = words({5, 300, 400});
    // The first word is the start register and the rest are values, so six bytes give register 5
    // and the two values 300 and 400. The seventh byte of the second row does not change the
    // frame.
    const std::vector<Case> cases = {
        {six, "01 10 00 05 00 02 51 C9", 1},
        {six + '\x7F', "01 10 00 05 00 02 51 C9", 1},  // the odd byte is no value
        {six, "01 10 00 05 00 03 90 09", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("inLen " + std::to_string(c.in.size()) + ", echo " + c.echo);
        WriteFixture f;
        ASSERT_EQ(f.command(210, c.in), 0);
        // After start 00 05 come the count 00 02, the byte count 04 and the values 01 2C and 01
        // 90, which are 300 and 400.
        EXPECT_EQ(f.last_frame(), "01 10 00 05 00 02 04 01 2C 01 90 F2 59");
        EXPECT_EQ(f.rec.take(), canonical({kOpenPort, write_run(5, {300, 400})}));
        // For a run, cmdValue_ holds the number of registers, not a value. The echo with count 3
        // is judged against this 2 and gives outcome 3.
        EXPECT_EQ(f.dev.cmdValue_, 2);
        EXPECT_EQ(f.outcome(), -1);

        EXPECT_EQ(f.feed(hex(c.echo)), 0);
        EXPECT_EQ(f.rec.take(), canonical({kReset}));
        EXPECT_EQ(f.dev.step_, 210);
        EXPECT_EQ(f.outcome(), c.outcome);
    }
}

TEST(WriteExchange, AWriteTakesOverARoundInProgress) {
    WriteFixture f;
    const Registers regs = DriverFixture::default_registers();
    f.dev.RefreshStatus();
    ASSERT_EQ(f.reply({regs[0]}), 1);
    ASSERT_EQ(f.reply({regs[1]}), 1);
    ASSERT_EQ(f.dev.step_, 13);  // registers 2 and 3 asked for
    // Drops the round's own requests, so the next check sees only what the write caused.
    f.rec.take();

    ASSERT_EQ(f.command(206, words({5, 300})), 0);
    // The step decides who judges the next reply. Moving from 13 to 206 is what keeps the echo
    // from being stored as registers 2 and 3.
    EXPECT_EQ(f.dev.step_, 206);
    EXPECT_EQ(f.rec.take(), canonical({kOpenPort, write_one(5, 300)}));

    // The next reply is the write's; the round does not go on.
    EXPECT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
    EXPECT_EQ(f.rec.take(), canonical({kReset}));
    EXPECT_EQ(f.dev.roundsDone, 0);
    EXPECT_EQ(f.outcome(), 1);

    // A new round starts from register 0 and leaves the outcome alone.
    EXPECT_TRUE(f.dev.RefreshStatus());
    EXPECT_EQ(f.dev.step_, 11);
    EXPECT_EQ(f.rec.take(), canonical({read_request(0, 1)}));
    EXPECT_EQ(f.dev.cmdResult_, 1);
}

// A host that never looks at a write's result and then asks for the outcome must not read an
// earlier write's confirmation for one that was never sent.
TEST(WriteExchange, ARefusedWriteLeavesNoEarlierConfirmation) {
    // The three refusals are a single write one byte short of its two words, a run with a start
    // register but no values, and a run that is too long.
    const std::vector<std::pair<int, std::string>> refused = {
        {206, words({5, 300}).substr(0, 3)}, {210, words({5})}, {210, words(counting(125))}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::to_string(r.first) + " with " + std::to_string(r.second.size()) + " bytes");
        WriteFixture f;
        ASSERT_EQ(f.command(206, words({5, 300})), 0);
        ASSERT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
        ASSERT_EQ(f.outcome(), 1);
        f.rec.take();
        const std::size_t framesBefore = f.rec.frames.size();

        EXPECT_EQ(f.command(r.first, r.second), -1);
        // The earlier 1 must be gone even though nothing was sent, so the result has to be cleared
        // on the refused path as well.
        EXPECT_EQ(f.outcome(), -1);
        EXPECT_TRUE(f.rec.take().empty());
        EXPECT_EQ(f.rec.frames.size(), framesBefore);
        // A refused 210 does not enter its own step; the one from the completed write remains.
        EXPECT_EQ(f.dev.step_, 206);
    }
}

TEST(WriteExchange, AJsonRequestLeavesTheOutcomePending) {
    WriteFixture f;
    ASSERT_EQ(f.command(206, words({5, 300})), 0);
    ASSERT_EQ(f.feed(hex("01 06 00 05 01 2C 99 86")), 0);
    ASSERT_EQ(f.outcome(), 1);

    // The request puts the result back to -1, and since the handler ignores replies at step 310,
    // no echo can be mistaken for a confirmation there.
    EXPECT_EQ(f.command(310, R"({"signal_id":"x"})"), kFramework);
    EXPECT_EQ(f.dev.step_, 310);
    EXPECT_EQ(f.outcome(), -1);
}
