// quelvar-sim as a program of its own, on a pseudo-terminal, with devhost on the other end as it
// would be on a real serial line.
#include <signal.h>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

TEST(QuelvarSim, ServesDevhostOverItsPseudoTerminal) {
    Background sim(QUELVAR_SIM_PATH, {"--pty", "--reg", "0=222", "--slave", "9"}, "ready ");
    const std::string device = sim.readyLine().substr(6);
    ASSERT_EQ(device.rfind("/dev/", 0), 0u) << sim.readyLine();

    TempDir dir;
    const Result r = devhost(dir, {"--port", device, "--slave", "9", "--rounds", "2", "--interval-ms", "0",
                                "--timeout-ms", "1000", "--command", "206:3,5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto published = r.of("SendSP");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(record_register(unhex(published[0]["data"].asString()), 0), 222);
    EXPECT_EQ(record_register(unhex(published[0]["data"].asString()), 2), 9);  // its address
    EXPECT_EQ(record_register(unhex(published[1]["data"].asString()), 3), 5);
    EXPECT_TRUE(contains(r.out, "command 206:3,5: confirmed"));

    // A second host on the same line finds what the first one wrote.
    const Result again = devhost(dir, {"--port", device, "--slave", "9", "--rounds", "1", "--interval-ms", "0"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(record_register(unhex(again.of("SendSP").at(0)["data"].asString()), 3), 5);

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(QuelvarSim, RequestsForAnotherSlaveGoUnanswered) {
    Background sim(QUELVAR_SIM_PATH, {"--pty"}, "ready ");
    TempDir dir;
    const Result r = devhost(dir, {"--port", sim.readyLine().substr(6), "--slave", "2", "--timeout-ms", "100",
                                "--interval-ms", "0", "--max-failed-rounds", "2"});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.of("on_error").size(), 2u);
    EXPECT_EQ(r.of("on_error")[0]["reason"].asString(), "timeout");
}

TEST(QuelvarSim, BadOptionsExitWith2) {
    TempDir dir;
    const Result r = devhost(dir, {"--sim-reg", "19=1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "19=1"));
}
