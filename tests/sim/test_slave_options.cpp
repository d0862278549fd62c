// Per-slave options of quelvar-sim's command line: a "SLAVE:" prefix for one slave, none for all.
#include <gtest/gtest.h>

#include "sim/SimOptions.h"

namespace {

TEST(SlaveOptions, APrefixNamesOneSlaveAndWinsOverTheValueForAll) {
    qsim::SlaveArguments a;
    // The value with a prefix is given first on purpose, so that the result cannot come from the
    // order of the arguments.
    a.regs = {"2:0=222", "0=100", "1=0x10"};
    a.dropEvery = {"3:1", "5"};  // the prefixed one first: it still wins for slave 3
    a.corruptEvery = {"2:7"};
    a.exceptionEvery = {"4", "1:9"};
    a.delayMs = {"3:20", "3:30"};  // the last of two for one slave
    a.drift = {"3"};
    const auto slaves = qsim::slave_options({1, 2, 3}, a);
    ASSERT_EQ(slaves.size(), 3u);

    using Regs = std::vector<std::pair<int, int>>;
    // Register pairs are gathered, not replaced: slave 2 gets the pairs for all first and its own
    // {0, 222} after {0, 100}. Numbers are replaced: slave 3 drops every 1st although the 5 for
    // all comes later, and of its two delays the last, 30, stays. The 0x10 is read as hexadecimal,
    // so register 1 is 16. A fault nobody set is 0.
    const struct {
        int slave;
        Regs regs;
        bool drift;
        unsigned drop, corrupt, exception, delay;
    } expected[] = {
        {1, {{0, 100}, {1, 16}}, false, 5, 0, 9, 0},
        {2, {{0, 100}, {1, 16}, {0, 222}}, false, 5, 7, 4, 0},
        {3, {{0, 100}, {1, 16}}, true, 1, 0, 4, 30},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& e = expected[i];
        // The results come in the order of the slave list, which is why they can be compared by
        // index.
        const auto& s = slaves[i];
        EXPECT_EQ(s.slave, e.slave);
        EXPECT_EQ(s.regs, e.regs) << "slave " << e.slave;
        EXPECT_EQ(s.drift, e.drift) << "slave " << e.slave;
        EXPECT_EQ(s.dropEvery, e.drop) << "slave " << e.slave;
        EXPECT_EQ(s.corruptEvery, e.corrupt) << "slave " << e.slave;
        EXPECT_EQ(s.exceptionEvery, e.exception) << "slave " << e.slave;
        EXPECT_EQ(s.delayMs, e.delay) << "slave " << e.slave;
    }
}

// driftAll reaches slaves that a.drift does not list. The second half checks that the form with a
// single slave turns into a line with exactly one entry, carrying its registers and faults along,
// with one stop bit when none is set.
TEST(SlaveOptions, DriftForAllAndTheSingleSlaveForm) {
    qsim::SlaveArguments a;
    a.driftAll = true;
    const auto slaves = qsim::slave_options({4, 6}, a);
    EXPECT_TRUE(slaves[0].drift);
    EXPECT_TRUE(slaves[1].drift);

    qsim::Options single;
    single.slave = 9;
    single.baud = 19200;
    single.parity = 'O';
    single.regs = {{0, 1}};
    single.dropEvery = 3;
    const qsim::LineOptions l = single.line();
    EXPECT_EQ(l.baud, 19200);
    EXPECT_EQ(l.parity, 'O');
    EXPECT_EQ(l.stopBits, 1);
    ASSERT_EQ(l.slaves.size(), 1u);
    EXPECT_EQ(l.slaves[0].slave, 9);
    EXPECT_EQ(l.slaves[0].regs, single.regs);
    EXPECT_EQ(l.slaves[0].dropEvery, 3u);
}

TEST(SlaveOptions, MistakesAreNamed) {
    // The arguments are filled in by position, so these rows depend on the order of the fields in
    // SlaveArguments. A prefix is checked before the rest: "1:19=1" passes as slave 1, and the
    // message then quotes only "19=1". Slave 0 is refused because Modbus keeps that address for
    // broadcasts.
    const struct {
        std::vector<int> slaves;
        qsim::SlaveArguments args;
        std::string message;
    } cases[] = {
        {{1, 2}, {{"3:0=1"}, false, {}, {}, {}, {}, {}}, "\"3:0=1\" is for slave 3, which is not simulated"},
        {{1}, {{"0:0=1"}, false, {}, {}, {}, {}, {}}, "the slave in \"0:0=1\" must be 1 to 247"},
        {{1}, {{"1:19=1"}, false, {}, {}, {}, {}, {}}, "the address in \"19=1\" must be 0 to 18"},
        {{1}, {{}, false, {}, {"1:x"}, {}, {}, {}}, "\"1:x\" is not [SLAVE:]NUMBER"},
        {{1}, {{}, false, {}, {}, {"-1"}, {}, {}}, "\"-1\" is not [SLAVE:]NUMBER"},
        {{1}, {{}, false, {"2"}, {}, {}, {}, {}}, "\"2\" is for slave 2, which is not simulated"},
        {{1, 1}, {}, "slave 1 is given twice"},
    };
    for (const auto& c : cases) {
        try {
            qsim::slave_options(c.slaves, c.args);
            // Records the failure and goes on, so one accepted mistake does not hide the cases
            // after it.
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Pins the exact text of a log line, which the tests of the whole program search for; answered is
// written as 1, not as true.
TEST(SlaveOptions, FrameLogLine) {
    qsim::FrameSeen f;
    f.slave = 2;
    f.function = 3;
    f.gapUs = 4012;
    f.answered = true;
    EXPECT_EQ(qsim::frame_line(f), "slave=2 function=3 gap_us=4012 answered=1");
}

}  // namespace
