// scan against the simulated sensor at a non-default address and speed: in devhost's own
// process on a pseudo-terminal, and as quelvar-sim on a pseudo-terminal of its own. The simulator
// answers only when the line is set to its own speed and parity, as a real sensor would.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

#include "commission/scan.h"
#include "support.h"  // tests/e2e: quelvar-sim in the background with its readiness line
#include "support/full_listener.h"

namespace {

using commission::ScanOptions;

ScanOptions narrow() {
    ScanOptions o;
    o.bauds = {9600, 19200};
    o.parities = {'N', 'E'};
    o.firstSlave = 20;
    o.lastSlave = 25;
    // Long enough for the simulator thread to answer on a loaded machine, short enough that
    // the whole table still reads "at most 1s left".
    o.timeoutMs = 40;
    return o;
}

TEST(Scan, FindsTheBuiltInSensorAtItsAddressSpeedAndParity) {
    ScanOptions o = narrow();
    o.simSlave = 23;
    o.simBaud = 19200;
    o.simParity = 'E';
    std::ostringstream progress;
    const commission::ScanResult r = commission::scan_bus(o, progress, false);
    SCOPED_TRACE(progress.str());

    ASSERT_EQ(r.hits.size(), 1u);  // nothing answers at the wrong settings
    EXPECT_TRUE(r.hits[0].confirmed);
    EXPECT_EQ(r.hits[0].slave, 23);
    EXPECT_EQ(r.hits[0].baud, 19200);
    EXPECT_EQ(r.hits[0].parity, 'E');
    // Stopped at the hit: three whole lines of six addresses, then 20 to 23.
    EXPECT_EQ(r.total, 24u);
    EXPECT_EQ(r.tried, 22u);
    const std::string text = progress.str();
    EXPECT_NE(text.find("tried 0/24, at 9600 none slave 20, at most 1s left\n"), std::string::npos);
    EXPECT_NE(text.find("tried 18/24, at 19200 even slave 20, at most 1s left\n"), std::string::npos);
    EXPECT_NE(text.find("found at 19200 even slave 23: register 0 read 253, registers 2 and 3 read address 23 and baud code 5\n"),
              std::string::npos);
}

TEST(Scan, AllGoesOnPastTheHit) {
    ScanOptions o = narrow();
    o.simSlave = 20;
    o.simBaud = 9600;
    o.simParity = 'N';
    o.all = true;
    std::ostringstream progress;
    const commission::ScanResult r = commission::scan_bus(o, progress, false);
    EXPECT_EQ(r.tried, 24u);
    ASSERT_EQ(r.hits.size(), 1u) << progress.str();
    EXPECT_EQ(r.hits[0].slave, 20);
    EXPECT_EQ(r.hits[0].parity, 'N');
}

class ScanProgram : public ::testing::Test {
protected:
    static ScanOptions on(const e2e::Background& sim) {
        ScanOptions o = narrow();
        o.port = sim.readyLine().substr(std::string("ready ").size());
        return o;
    }
};

TEST_F(ScanProgram, FindsQuelvarSimOnItsPseudoTerminal) {
    e2e::Background sim(QUELVAR_SIM_PATH, {"--pty", "--slave", "24", "--baud", "19200", "--parity", "none"}, "ready ");
    std::ostringstream progress;
    const commission::ScanResult r = commission::scan_bus(on(sim), progress, false);
    ASSERT_EQ(r.hits.size(), 1u) << progress.str();
    EXPECT_TRUE(r.hits[0].confirmed);
    EXPECT_EQ(r.hits[0].slave, 24);
    EXPECT_EQ(r.hits[0].baud, 19200);
    EXPECT_EQ(r.hits[0].parity, 'N');
    EXPECT_EQ(r.tried, 6u + 6u + 5u);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// A sensor whose own registers disagree with what answered is not taken for the sensor.
TEST_F(ScanProgram, AnAnswerWhoseRegistersDisagreeIsNotConfirmed) {
    e2e::Background sim(QUELVAR_SIM_PATH, {"--pty", "--slave", "21", "--baud", "9600", "--reg", "3=5"}, "ready ");
    std::ostringstream progress;
    const commission::ScanResult r = commission::scan_bus(on(sim), progress, false);
    EXPECT_FALSE(r.confirmed());
    EXPECT_EQ(r.tried, r.total);
    ASSERT_EQ(r.hits.size(), 1u) << progress.str();
    EXPECT_EQ(r.hits[0].slave, 21);
    EXPECT_EQ(r.hits[0].detail, "register 0 read 253, registers 2 and 3 read address 21 and baud code 5 (expected 21 and 4)");
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// Through a serial device server or a Modbus TCP gateway the speed and parity are the server's:
// one pass over the addresses finds the sensor, confirmed by its own address register.
TEST_F(ScanProgram, FindsQuelvarSimThroughAServerInBothFramings) {
    for (const char* framing : {"--listen", "--listen-modbus-tcp"}) {
        SCOPED_TRACE(framing);
        e2e::Background sim(QUELVAR_SIM_PATH, {framing, "127.0.0.1:0", "--slave", "22", "--baud", "19200"}, "ready ");
        std::ostringstream progress;
        const commission::ScanResult r = commission::scan_bus(on(sim), progress, false);
        ASSERT_EQ(r.hits.size(), 1u) << progress.str();
        EXPECT_TRUE(r.hits[0].confirmed);
        EXPECT_EQ(r.hits[0].slave, 22);
        EXPECT_EQ(r.hits[0].baud, 9600);  // the gaps devhost keeps by default, not the sensor's
        EXPECT_EQ(r.total, 6u);
        EXPECT_EQ(r.tried, 3u);
        EXPECT_NE(progress.str().find("registers 2 and 3 read address 22 and baud code 5\n"), std::string::npos)
            << progress.str();
        EXPECT_NE(progress.str().find("through the "), std::string::npos);
    }
}

TEST(Scan, ANetworkPortThatIsMalformedOrRefusedIsAnError) {
    std::string closed;
    {
        e2e::Background sim(QUELVAR_SIM_PATH, {"--listen", "127.0.0.1:0"}, "ready ");
        closed = sim.readyLine().substr(std::string("ready tcp://").size());
    }  // nobody listens there now
    for (const std::string& port : {std::string("modbus-tcp://127.0.0.1"), std::string("udp://127.0.0.1:502"), "tcp://" + closed,
                                   "modbus-tcp://" + closed}) {
        ScanOptions o = narrow();
        o.port = port;
        std::ostringstream progress;
        EXPECT_THROW(commission::scan_bus(o, progress, false), commission::ScanError) << port;
    }
}

// A server that never completes the handshake ends the scan at the connect timeout given, told
// with it, in both framings.
TEST(Scan, AServerThatNeverCompletesTheHandshakeEndsTheScanAtTheConnectTimeout) {
    testing_support::FullListener full;
    for (const char* scheme : {"tcp://", "modbus-tcp://"}) {
        ScanOptions o = narrow();
        o.port = scheme + std::string("127.0.0.1:") + full.port();
        o.connectTimeoutMs = 100;
        SCOPED_TRACE(o.port);
        std::ostringstream progress;
        try {
            commission::scan_bus(o, progress, false);
            ADD_FAILURE() << "no error";
        } catch (const commission::ScanError& e) {
            EXPECT_EQ(std::string(e.what()), o.port + ": cannot connect: no answer within 100 ms");
        }
    }
}

TEST(Scan, APortThatCannotBeOpenedIsAnError) {
    ScanOptions o = narrow();
    o.port = "/nonexistent/ttyUSB9";
    std::ostringstream progress;
    EXPECT_THROW(commission::scan_bus(o, progress, false), commission::ScanError);
}

TEST(Scan, TimeoutFollowsTheSpeed) {
    EXPECT_EQ(commission::scan_timeout_ms(9600, 'N', 0), 50 + 16);   // 150 bits at 9600
    EXPECT_EQ(commission::scan_timeout_ms(1200, 'E', 0), 50 + 138);  // 165 bits at 1200
    EXPECT_EQ(commission::scan_timeout_ms(1200, 'E', 7), 7);
}

}  // namespace
