// Several slaves on one simulated line, as a libmodbus master sees them: each answers with its
// own registers and faults, other addresses stay silent, and the frame log shows the silence
// kept between frames.
#include <cerrno>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "common/pty.h"
#include "sim_line.h"

using testing_support::Bytes;
using testing_support::hex;

namespace {

qsim::SlaveOptions slave(int address, std::vector<std::pair<int, int>> regs = {}) {
    qsim::SlaveOptions s;
    s.slave = address;
    s.regs = std::move(regs);
    return s;
}

qsim::LineOptions line(std::vector<qsim::SlaveOptions> slaves) {
    qsim::LineOptions o;
    o.slaves = std::move(slaves);
    return o;
}

struct Seen {
    int slave;
    bool answered;
    bool operator==(const Seen& o) const { return slave == o.slave && answered == o.answered; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << "{" << s.slave << ", " << s.answered << "}"; }

std::vector<Seen> seen(const std::vector<qsim::FrameSeen>& frames) {
    std::vector<Seen> out;
    for (const auto& f : frames) out.push_back({f.slave, f.answered});
    return out;
}

std::vector<std::uint16_t> words(const qsim::Registers& r) { return {r.begin(), r.end()}; }

using SimSlaves = SimLine;

TEST_F(SimSlaves, EachSlaveAnswersWithItsOwnRegisters) {
    start(line({slave(1), slave(2, {{0, 111}}), slave(9, {{1, 999}, {18, 7}})}));
    const struct {
        int slave;
        qsim::Registers expected;
    } cases[] = {
        {1, qsim::default_registers(1, 9600)},
        {2, [] { auto r = qsim::default_registers(2, 9600); r[0] = 111; return r; }()},
        {9, [] { auto r = qsim::default_registers(9, 9600); r[1] = 999; r[18] = 7; return r; }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.slave), words(c.expected)) << "slave " << c.slave;
        EXPECT_EQ(read(c.slave)[2], c.slave);  // its own address register
    }
    // A write reaches its own slave only.
    ASSERT_EQ(write(2, 8, 42), 1);
    EXPECT_EQ(sim_->registers(2)[8], 42);
    EXPECT_EQ(sim_->registers(1)[8], 50);
    EXPECT_EQ(sim_->registers(9)[8], 50);
    EXPECT_EQ(sim_->requests(2), 3u);
    EXPECT_EQ(sim_->requests(1), 2u);
    EXPECT_EQ(sim_->requests(), 7u);
    EXPECT_THROW(sim_->registers(3), std::out_of_range);
}

TEST_F(SimSlaves, OtherAddressesAndADeadSlaveStaySilentWithoutConfusingTheRest) {
    qsim::SlaveOptions dead = slave(5);
    dead.dropEvery = 1;
    start(line({slave(1), slave(2), dead}));
    EXPECT_FALSE(read(1).empty());
    EXPECT_TRUE(read(3).empty());  // nobody there
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(read(5).empty());
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(read(2, 3), (std::vector<std::uint16_t>{253, 456, 2}));
    EXPECT_EQ(read(1, 3), (std::vector<std::uint16_t>{253, 456, 1}));
    EXPECT_EQ(seen(frames(5)), (std::vector<Seen>{{1, true}, {3, false}, {5, false}, {2, true}, {1, true}}));
    EXPECT_EQ(sim_->requests(5), 1u);  // heard, never answered
}

TEST_F(SimSlaves, FaultsBelongToOneSlave) {
    qsim::SlaveOptions corrupt = slave(1);
    corrupt.corruptEvery = 1;
    qsim::SlaveOptions failing = slave(2);
    failing.exceptionEvery = 2;
    start(line({corrupt, failing, slave(3)}));
    EXPECT_TRUE(read(1).empty());
    EXPECT_EQ(errno, EMBBADCRC);
    EXPECT_FALSE(read(2).empty());
    EXPECT_TRUE(read(2).empty());
    EXPECT_EQ(errno, EMBXSFAIL);
    EXPECT_FALSE(read(3).empty());
    EXPECT_FALSE(read(3).empty());
}

TEST_F(SimSlaves, DriftIsPerSlave) {
    qsim::SlaveOptions drifting = slave(2);
    drifting.drift = true;
    start(line({slave(1), drifting}));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(read(1, 1), std::vector<std::uint16_t>{253});
        EXPECT_EQ(read(2, 1), std::vector<std::uint16_t>{static_cast<std::uint16_t>(253 + 7 * round)});
    }
}

TEST_F(SimSlaves, TheFrameLogShowsTheSilenceKeptBetweenFrames) {
    start(line({slave(1), slave(2)}));
    const long silent = qtools::silent_interval_us(9600, 'N');
    // A master that keeps the silent interval before every request, whichever slave it is for.
    for (int slave : {1, 2, 1, 7, 2}) {
        keep_silent_interval();
        read(slave, 1);
    }
    const auto kept = frames(5);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0].gapUs, -1);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_GE(kept[i].gapUs, silent) << "frame " << i;

    // Two requests in one write: both are cut by their length and answered, and the log shows
    // that no silence came between them.
    const Bytes replies = exchange_raw(hex("01 03 00 00 00 01 84 0A 02 03 00 00 00 01 84 39"), 14);
    EXPECT_EQ(hex(replies), hex(testing_support::read_reply(1, {253})) + " " + hex(testing_support::read_reply(2, {253})));
    const auto all = frames(7);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[6].gapUs, 0);
    EXPECT_EQ(seen({all[5], all[6]}), (std::vector<Seen>{{1, true}, {2, true}}));
}

TEST_F(SimSlaves, NoiseIsDroppedUpToTheNextSilence) {
    start(line({slave(1)}));
    // A broken frame and a good one right behind it are one noise burst: no reply.
    EXPECT_EQ(hex(exchange_raw(hex("01 03 00 00 00 01 00 00 01 03 00 00 00 01 84 0A"), 7, 100)), "");
    // After the quiet that ended the burst the next frame is heard.
    EXPECT_EQ(hex(exchange_raw(hex("01 03 00 00 00 01 84 0A"), 7)), "01 03 02 00 FD 79 C5");
    EXPECT_EQ(seen(frames(1)), (std::vector<Seen>{{1, true}}));
}

TEST_F(SimSlaves, ABroadcastWriteReachesEverySlaveAndIsNotAnswered) {
    start(line({slave(1), slave(2)}));
    // Function 6 to address 0: register 9 = 300.
    Bytes frame = hex("00 06 00 09 01 2C");
    frame = testing_support::with_crc(frame);
    EXPECT_EQ(hex(exchange_raw(frame, 1, 100)), "");
    EXPECT_EQ(sim_->registers(1)[9], 300);
    EXPECT_EQ(sim_->registers(2)[9], 300);
}

TEST_F(SimSlaves, TwoStopBitsAndParityMustMatchTheLine) {
    qsim::LineOptions o = line({slave(1)});
    o.parity = 'E';
    o.stopBits = 2;
    start(o);
    EXPECT_EQ(read(1, 1), std::vector<std::uint16_t>{253});
}

TEST(SimSensorOptions, RefusesLinesItCannotServe) {
    const struct {
        std::vector<int> slaves;
        int stopBits;
        std::string message;
    } cases[] = {
        {{}, 1, "the simulated sensor needs at least one slave"},
        {{1, 0}, 1, "slave 0 must be 1 to 247"},
        {{4, 4}, 1, "slave 4 given twice"},
        {{1}, 3, "stop bits must be 1 or 2, not 3"},
    };
    for (const auto& c : cases) {
        qsim::LineOptions o;
        o.stopBits = c.stopBits;
        for (int s : c.slaves) o.slaves.push_back(slave(s));
        try {
            qsim::SimSensor sim(o);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
