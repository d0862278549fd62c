// What became of a write, from what the master reported of its exchange and the driver's outcome:
// the echo taken in (whole, in pieces, with the next request's bytes behind it), an exception
// reply, a timeout, and the exchanges after the write that must not change its outcome. How an
// outcome is worded is tested with the write tests end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/engine/WriteWatch.h"
#include "quelvar/commands.h"
#include "support/frames.h"

namespace {

using devhost::ExchangeError;
using devhost::WriteOutcome;
using devhost::WriteWatch;
namespace qc = quelvar_commands;

// One thing reported to the watch, in the order the master would report it. The kind decides which
// of the other fields are read; the rest hold neutral values.
struct Event {
    enum Kind { Request, Reply, Error } kind;
    int fc;            // Request's
    std::vector<unsigned char> bytes;  // Reply's
    ExchangeError error;
    // Passed on with the error; in the exception rows it is the exception code the outcome must
    // show.
    int detail;
};

struct Case {
    const char* name;
    std::vector<Event> events;
    // Handed to judge() as it stands. The rows ending in Exception or NoReply leave it Pending, so
    // there the kind has to come from the events.
    int driverOutcome;
    WriteOutcome::Kind kind;
    // Compared in every row, so it must be 0 wherever no value is expected, as when the echo
    // carries another function.
    int echoed;     // NotConfirmed
    int exception;  // Exception
};

Event request(int fc) { return {Event::Request, fc, {}, ExchangeError::None, 0}; }
Event reply(const std::string& hex) { return {Event::Reply, 0, testing_support::hex(hex), ExchangeError::None, 0}; }
Event error(ExchangeError e, int detail = 0) { return {Event::Error, 0, {}, e, detail}; }

TEST(WriteWatch, TheOutcomeOfAWriteFromItsExchange) {
    constexpr int Pending = qc::kOutcomePending, Confirmed = qc::kOutcomeConfirmed,
                  NotConfirmed = qc::kOutcomeNotConfirmed;
    // In a 06 echo the value is the fifth and sixth bytes: 0106000a0102a8d5 gives 0x0102. Cut into
    // pieces of 4, 2 and 2 bytes, the value arrives only with the second piece, so the watch has
    // to join them. In the row with a read behind the echo, 3 must stay the result, although the
    // read's reply carries 0x00fd.
    const Case cases[] = {
        {"06 echoed as written", {request(6), reply("0106000a00fae9c5")}, Confirmed, WriteOutcome::Confirmed, 0, 0},
        {"06 echoed with another value: the value shown",
         {request(6), reply("0106000a0102a8d5")}, NotConfirmed, WriteOutcome::NotConfirmed, 0x0102, 0},
        {"16 echoes its quantity",
         {request(16), reply("0110000a00022008")}, NotConfirmed, WriteOutcome::NotConfirmed, 2, 0},
        {"the echo in pieces",
         {request(6), reply("0106000a"), reply("0102"), reply("a8d5")}, NotConfirmed, WriteOutcome::NotConfirmed,
          0x0102, 0},
        {"the next request's reply behind the echo is not read as it",
         {request(6), reply("0106000a0003a9c9"), request(3), reply("01030200fd79c5")}, NotConfirmed,
          WriteOutcome::NotConfirmed, 3, 0},
        {"an echo of another function: no value", {request(6), reply("0110000a00022008")}, NotConfirmed,
          WriteOutcome::NotConfirmed, 0, 0},
        {"an exception reply with its code",
         {request(6), reply("018602c3a1"), error(ExchangeError::Exception, 2)}, Pending, WriteOutcome::Exception, 0, 2},
        {"no reply", {request(6), error(ExchangeError::Timeout)}, Pending, WriteOutcome::NoReply, 0, 0},
        {"a bad reply: no reply taken", {request(6), reply("01060000"), error(ExchangeError::Crc)}, Pending,
          WriteOutcome::NoReply, 0, 0},
        {"a timeout of a later read does not touch the write's outcome",
         {request(6), reply("018602c3a1"), error(ExchangeError::Exception, 2), request(3), error(ExchangeError::Timeout)},
         Pending, WriteOutcome::Exception, 0, 2},
        {"an error once the write's exchange is over is another's",
         {request(6), reply("0106000a0003a9c9"), request(3), error(ExchangeError::Exception, 4)}, NotConfirmed,
          WriteOutcome::NotConfirmed, 3, 0},
        {"a new write starts afresh",
         {request(6), error(ExchangeError::Exception, 2), request(6), reply("0106000a0005298b")}, NotConfirmed,
          WriteOutcome::NotConfirmed, 5, 0},
        {"nothing written: errors are no write's", {request(3), error(ExchangeError::Exception, 2)}, Pending,
          WriteOutcome::NoReply, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new watch for each row, since it gathers state from event to event and a row must not
        // see the write before it.
        WriteWatch w;
        for (const Event& e : c.events) {
            switch (e.kind) {
                case Event::Request:
                    w.request(e.fc);
                    break;
                case Event::Reply:
                    // One call for each piece, never the joined frame, which is what makes the row
                    // with the split echo a test of the joining.
                    w.reply(e.bytes.data(), static_cast<unsigned>(e.bytes.size()));
                    break;
                case Event::Error:
                    w.error(e.error, e.detail);
                    break;
            }
        }
        // Judged once, after the last event, so later reads and their errors have had their chance
        // to disturb the write's outcome.
        const WriteOutcome o = w.judge(c.driverOutcome, 250);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.echoed, c.echoed);
        EXPECT_EQ(o.exception, c.exception);
        // The 250 given to judge() comes back only with NoReply, including the row where nothing
        // was written; the other kinds leave it 0.
        EXPECT_EQ(o.timeoutMs, c.kind == WriteOutcome::NoReply ? 250 : 0);
    }
}

}  // namespace
