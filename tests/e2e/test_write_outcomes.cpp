// What devhost says about a register write: the outcome's text, how the master's reports make the
// outcome, the outcome lines and exit code of real runs, and write commands refused at option
// reading.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devhost/engine/WriteWatch.h"
#include "devhost/observers/WriteOutcome.h"
#include "support.h"
#include "support/frames.h"

using namespace e2e;
using devhost::WriteOutcome;
using testing_support::hex;

// Checks the wording of a write's result at three depths, so a change of text shows where it
// arose. Hand-built WriteOutcome values go through describe() first; then WriteWatch is fed
// requests, replies and errors, and what judge() returns is compared through that same describe().
// Whole devhost runs follow, whose output must carry the same phrases after the command, with exit
// code 0 for confirmed writes, 3 when a write was not confirmed and 2 when the command was refused
// at option reading. Rows share no state: each builds its own outcome, watch or temporary
// directory.
TEST(WriteOutcomeText, SaysWhatHappened) {
    struct Case {
        WriteOutcome outcome;
        const char* text;
    };
    // Three numbers follow the kind, and a text uses at most one of them: the first is the echoed
    // value (41), the second the exception code or the driver's own result (-1), the third the
    // time waited (300 ms). Codes 7 and 255 have no name here, so their text ends at the number.
    const Case cases[] = {
        {{WriteOutcome::Confirmed, 0, 0, 0}, "confirmed"},
        {{WriteOutcome::NotConfirmed, 41, 0, 0}, "not confirmed (the sensor echoed 41)"},
        {{WriteOutcome::Exception, 0, 1, 0}, "exception 1 (illegal function)"},
        {{WriteOutcome::Exception, 0, 2, 0}, "exception 2 (illegal data address)"},
        {{WriteOutcome::Exception, 0, 3, 0}, "exception 3 (illegal data value)"},
        {{WriteOutcome::Exception, 0, 4, 0}, "exception 4 (server device failure)"},
        {{WriteOutcome::Exception, 0, 5, 0}, "exception 5 (acknowledge)"},
        {{WriteOutcome::Exception, 0, 6, 0}, "exception 6 (server device busy)"},
        {{WriteOutcome::Exception, 0, 7, 0}, "exception 7"},
        {{WriteOutcome::Exception, 0, 8, 0}, "exception 8 (memory parity error)"},
        {{WriteOutcome::Exception, 0, 10, 0}, "exception 10 (gateway path unavailable)"},
        {{WriteOutcome::Exception, 0, 11, 0}, "exception 11 (gateway target device failed to respond)"},
        {{WriteOutcome::Exception, 0, 255, 0}, "exception 255"},
        {{WriteOutcome::NoReply, 0, 0, 300}, "no reply within 300 ms"},
        {{WriteOutcome::Refused, 0, -1, 0}, "refused by the driver (-1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(devhost::describe(c.outcome), c.text);
}

// The master's reports of one write's exchange, as the poller passes them on, and the driver's
// outcome query after it.
TEST(WriteWatch, JudgesTheWriteFromWhatTheMasterReported) {
    // Which fields count depends on what: a Request reads fc, a Reply reads bytes, an Error reads
    // reason and detail. The defaults let a row stop after the last field it needs, but fields
    // before that must be filled, hence the 0 and "" in the rows.
    struct Step {
        enum { Request, Reply, Error } what;
        int fc = 0;              // Request
        std::string bytes = {};  // Reply, hex
        const char* reason = ""; // Error
        // The exception code when reason is "exception"; 0 in the timeout and crc rows.
        int detail = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // What the driver answers when asked about the write: 1 in the confirmed rows, 3 where the
        // echo differs, -1 where the exchange failed.
        int driverOutcome;
        std::string expected;
    };
    // The echoed value is the last word before the CRC, 0x0029 = 41. As text each byte takes three
    // characters, so substr(0, 12) below is the first four bytes and cuts the echo just before its
    // value.
    const std::string echo6 = hex(testing_support::with_crc(hex("01 06 00 08 00 29")));
    // An FC16 echo holds address and quantity but no values, so the number reported from this one
    // is the quantity, 1.
    const std::string echo16 = hex(testing_support::with_crc(hex("01 10 00 08 00 01")));
    const Case cases[] = {
        {"echo confirms", {{Step::Request, 6}, {Step::Reply, 0, echo6}}, 1, "confirmed"},
        {"echo of another value", {{Step::Request, 6}, {Step::Reply, 0, echo6}}, 3,
         "not confirmed (the sensor echoed 41)"},
        {"FC16 echo of another quantity", {{Step::Request, 16}, {Step::Reply, 0, echo16}}, 3,
         "not confirmed (the sensor echoed 1)"},
        // The driver issues the next read while it takes the echo in; the echo still counts.
        {"echo in pieces, next read between",
         {{Step::Request, 6}, {Step::Reply, 0, echo6.substr(0, 12)}, {Step::Request, 3}, {Step::Reply, 0, echo6.substr(12)}},
         3, "not confirmed (the sensor echoed 41)"},
        {"exception reply", {{Step::Request, 6}, {Step::Error, 0, "", "exception", 2}}, -1,
         "exception 2 (illegal data address)"},
        {"timeout", {{Step::Request, 16}, {Step::Error, 0, "", "timeout", 0}}, -1, "no reply within 250 ms"},
        {"bad CRC", {{Step::Request, 6}, {Step::Error, 0, "", "crc", 0}}, -1, "no reply within 250 ms"},
        // An exception in a later round's read is not the write's.
        {"exception after the write's exchange",
         {{Step::Request, 6}, {Step::Error, 0, "", "timeout", 0}, {Step::Request, 3}, {Step::Error, 0, "", "exception", 4}},
         -1, "no reply within 250 ms"},
        {"an earlier write's exception is forgotten",
         {{Step::Request, 6}, {Step::Error, 0, "", "exception", 2}, {Step::Request, 6}, {Step::Reply, 0, echo6}}, 1,
         "confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One watch serves all steps of a case. That is what lets the last row show that a second
        // write request clears the exception kept from the first.
        devhost::WriteWatch watch;
        for (const auto& s : c.steps) {
            if (s.what == Step::Request) watch.request(s.fc);
            if (s.what == Step::Reply) {
                // The bytes need a named variable because reply() gets a bare pointer and length;
                // they have to live until the call returns.
                const auto bytes = hex(s.bytes);
                watch.reply(bytes.data(), static_cast<unsigned>(bytes.size()));
            }
            if (s.what == Step::Error) watch.error(devhost::exchange_error(s.reason), s.detail);
        }
        // Judging comes after all steps, since later requests and errors must not alter the
        // verdict on the write. The 250 is the timeout and turns up only in the "no reply" texts,
        // which a bad CRC gets as well as a real timeout.
        EXPECT_EQ(devhost::describe(watch.judge(c.driverOutcome, 250)), c.expected);
    }
}

// The simulated sensor answers the write (request 11, after the first round's ten) as each case
// makes it; any write not confirmed makes the exit code 3.
TEST(DevhostWriteOutcomes, OutcomeLinesAndExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Ends in a newline so that a longer text starting with the same words does not match.
        std::string line;
        int exitCode;
    };
    // The 300 ms timeout keeps the dropped-request case short and is the number its text must
    // show.
    const std::vector<std::string> base = {"--rounds", "2", "--interval-ms", "0", "--timeout-ms", "300"};
    const Case cases[] = {
        {"confirmed", {"--command", "206:5,1"}, "command 206:5,1: confirmed\n", 0},
        {"confirmed run", {"--command", "210:8,60,330"}, "command 210:8,60,330: confirmed\n", 0},
        {"address the sensor refuses", {"--command", "206:40,1"}, "command 206:40,1: exception 2 (illegal data address)\n", 3},
        {"exception reply", {"--command", "206:5,1", "--sim-exception-every", "11"},
         "command 206:5,1: exception 4 (server device failure)\n", 3},
        {"no reply", {"--command", "210:8,60", "--sim-drop-every", "11"}, "command 210:8,60: no reply within 300 ms\n", 3},
        {"one of two not confirmed", {"--command", "206:5,1", "--command", "206:40,1"},
         "command 206:40,1: exception 2 (illegal data address)\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The e2e:: is needed: the headers also bring in a namespace called devhost, so the bare
        // name would be ambiguous under the using directive.
        const Result r = e2e::devhost(dir, args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        // Tested in both directions: stderr must mention an unconfirmed write when the exit code
        // is 3 and must not when it is 0.
        EXPECT_EQ(contains(r.err, "not confirmed"), c.exitCode == 3) << r.err;
    }
}

// No write is given here, so request 11 is a read of the second round. A failed read must name its
// exception in the same words as a failed write.
TEST(DevhostWriteOutcomes, RoundLineNamesTheException) {
    TempDir dir;
    const Result r = e2e::devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--sim-exception-every", "11"});
    EXPECT_TRUE(contains(r.out, "round failed: exception 4 (server device failure)\n")) << r.out;
}

TEST(DevhostWriteOutcomes, WriteThatDoesNotFitItsCodeIsRefusedBeforeAnythingStarts) {
    // Address 0 and then 124 values, one more than a write request carries.
    std::string values124 = "210:0";
    for (int i = 0; i < 124; ++i) values124 += ",1";
    // The same with 123 values, the largest count that option reading accepts.
    std::string values123 = "210:0";
    for (int i = 0; i < 123; ++i) values123 += ",1";
    struct Case {
        std::string command;
        const char* message;
    };
    // Rows sit just outside the limits: two values from 65535 would need register 65536, and 65536
    // no longer fits a 16-bit register.
    const Case cases[] = {
        {"206", "206 needs an address and a value"},
        {"206:5", "206 needs an address and a value"},
        {"206:5,1,2", "206 needs an address and a value"},
        {"210", "210 needs an address and 1 to 123 values"},
        {"210:8", "210 needs an address and 1 to 123 values"},
        {values124, "210 needs an address and 1 to 123 values"},
        {"210:65535,1,2", "210 registers run past address 65535"},
        {"206:5,65536", "must be a number from 0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TempDir dir;
        const Result r = e2e::devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--command", c.command});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // No events and no mention of the simulated sensor together show that the refusal came
        // before the run began.
        EXPECT_TRUE(r.events.empty());
        EXPECT_FALSE(contains(r.out, "simulated sensor"));
    }
    // The most one request carries goes out; the sensor has fewer registers than that.
    TempDir dir;
    const Result r = e2e::devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--command", values123});
    // Exit code 3 instead of 2 tells that the command passed option reading and failed at the
    // sensor.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // The match starts at the colon to avoid spelling out the 123 values before it.
    EXPECT_TRUE(contains(r.out, ": exception 2 (illegal data address)\n")) << r.out;
}
