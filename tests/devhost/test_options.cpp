// The command line of a run: the single-device flags land in the one-device site description as
// the site takes them, and what cannot go together is refused before anything starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/cli/Options.h"

namespace {

// Builds command lines in memory, runs parse_options on them and checks the mode that comes back,
// then either the run's settings or the exit code. parse puts the program name first and passes
// pointers into its own strings; these are gone when it returns, so what Parsed keeps must not
// point into them.
devhost::Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "devhost");
    std::vector<char*> argv;
    // Pointers are taken only after the insertion, which may move the strings.
    for (auto& a : args) argv.push_back(a.data());
    return devhost::parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(RunOptions, TheSingleDeviceFlagsBindIntoTheDeviceDescription) {
    const devhost::Parsed p = parse({"--data-id", "9", "--baud", "19200", "--parity", "odd", "--stop-bits", "2",
                                     "--slave", "4", "--timeout-ms", "70", "--interval-ms", "250", "--min-gap-ms", "3",
                                     "--late-guard-ms", "90", "--sim-reg", "0=211", "--sim-reg", "1=600", "--sim-drift",
                                     "--rounds", "2", "--history", "none"});
    ASSERT_EQ(p.mode, devhost::Parsed::Run);
    const site::SingleDevice& d = p.run.device;
    EXPECT_EQ(d.dataId, 9u);
    EXPECT_EQ(d.line.baud, 19200);
    EXPECT_EQ(d.line.parity, 'O');
    EXPECT_EQ(d.line.stopBits, 2);
    EXPECT_TRUE(d.slaveGiven);
    EXPECT_EQ(d.slave, 4);
    EXPECT_EQ(d.line.timeoutMs, 70);
    EXPECT_EQ(d.intervalMs, 250u);
    EXPECT_EQ(d.line.minGapMs, 3);
    EXPECT_EQ(d.line.lateGuardMs, 90);
    // Each repeated --sim-reg adds one register and value pair, in the order given: "0=211"
    // becomes {0, 211}.
    EXPECT_EQ(d.simulated.regs, (std::vector<std::pair<int, int>>{{0, 211}, {1, 600}}));
    EXPECT_TRUE(d.simulated.drift);
    EXPECT_EQ(p.run.rounds, 2u);
    EXPECT_EQ(p.run.history, "none");

    // No flags at all is still a run; the two line times keep marker values until the site is
    // made.
    const devhost::Parsed defaults = parse({});
    ASSERT_EQ(defaults.mode, devhost::Parsed::Run);
    EXPECT_FALSE(defaults.run.device.slaveGiven);
    EXPECT_EQ(defaults.run.device.line.parity, 'N');
    EXPECT_EQ(defaults.run.device.line.timeoutMs, 0);     // from the line speed, when the site is made
    EXPECT_EQ(defaults.run.device.line.lateGuardMs, -1);  // the response timeout
}

TEST(RunOptions, FlagsThatCannotGoTogetherAreRefusedWithCode2) {
    // The first three rows mix a site file with single-device flags, or a real port with a
    // simulated register. The last two are single values out of range: an unknown parity, and 248,
    // one above the highest Modbus slave address, 247.
    const std::vector<std::vector<std::string>> refused = {
        {"--site", "s.yaml", "--baud", "9600"},
        {"--site", "s.yaml", "--sim-drift"},
        {"--port", "/dev/ttyUSB0", "--sim-reg", "0=1"},
        {"--parity", "mark"},
        {"--slave", "248"},
    };
    for (const auto& args : refused) {
        // The trace reads two arguments, so a row needs at least two.
        SCOPED_TRACE(args[0] + " " + args[1]);
        const devhost::Parsed p = parse(args);
        EXPECT_EQ(p.mode, devhost::Parsed::Exit);
        EXPECT_EQ(p.exitCode, 2);
    }
}

}  // namespace
