// A sensor that answers badly: every fault is reported through on_error, no record is published
// from a round that saw one, and polling carries on.
#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

namespace {

struct FaultCase {
    const char* option;
    const char* every;  // above the ten requests of a round, so that rounds still complete
    const char* reason;
};

}  // namespace

TEST(DevhostFaults, BadRepliesGiveOnErrorNoRecordAndPollingRecovers) {
    const std::vector<FaultCase> cases = {
        {"--sim-drop-every", "13", "timeout"},
        {"--sim-corrupt-every", "12", "crc"},
        {"--sim-exception-every", "11", "exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        TempDir dir;
        // The host's own "get error" lines are in the plug-in's trace, on standard output when asked.
        const Result r = devhost(dir, {"--rounds", "4", "--interval-ms", "0", "--timeout-ms", "300", c.option, c.every,
                                    "--sim-reg", "0=199", "--trace", "-"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.of("SendSP").size(), 4u);

        // Walk the events: after an error nothing is published until a new round has started,
        // and every published record carries the sensor's true values.
        bool tainted = false;
        unsigned errors = 0, publishedAfterError = 0;
        for (const auto& e : r.events) {
            const std::string op = e["op"].asString();
            if (op == "on_error") {
                EXPECT_EQ(e["reason"].asString(), c.reason);
                tainted = true;
                ++errors;
            } else if (op == "RefreshStatus") {
                tainted = false;
            } else if (op == "SendSP") {
                EXPECT_FALSE(tainted) << "a record published from a failed round";
                EXPECT_EQ(record_register(unhex(e["data"].asString()), 0), 199);
                if (errors > 0) ++publishedAfterError;
            }
        }
        EXPECT_GE(errors, 1u);
        EXPECT_GE(publishedAfterError, 1u) << "polling did not recover";
        EXPECT_EQ(r.lines("round failed: " + std::string(c.reason)).size(), errors) << r.out;
        EXPECT_EQ(count(r.out, "SPModbus get error"), errors);
    }
}

// A reply that comes after its timeout, in the pause between rounds, is never taken for the
// answer to a request: the master reports it as unsolicited and nothing is published.
TEST(DevhostFaults, LateReplyIsNotTakenForTheNextOne) {
    TempDir dir;
    const Result r = devhost(dir, {"--interval-ms", "700", "--timeout-ms", "100", "--sim-delay-ms", "300",
                                "--max-failed-rounds", "2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "no round completed"));
    EXPECT_TRUE(r.of("SendSP").empty());
    std::vector<std::string> reasons;
    for (const auto& e : r.of("on_error")) reasons.push_back(e["reason"].asString());
    ASSERT_GE(reasons.size(), 3u);
    EXPECT_EQ(reasons[0], "timeout");
    EXPECT_EQ(reasons[1], "unsolicited");
    EXPECT_EQ(reasons[2], "timeout");
    // Each round asked for register 0 only: no reply ever moved the round on.
    for (const auto& q : r.of("request")) EXPECT_EQ(q["start"].asInt(), 0);
}

TEST(DevhostFaults, SlowRepliesWithinTheTimeoutAreNoFault) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--timeout-ms", "1000", "--sim-delay-ms", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.of("SendSP").size(), 2u);
    EXPECT_TRUE(r.of("on_error").empty());
}
