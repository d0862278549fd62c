// Replies that come after their request timed out, late by up to the late guard: RTU has no
// transaction id, so one taken for the next request's reply would publish a register under
// another's name. The slow sensor is a proxy on a pseudo-terminal that holds back the replies to
// chosen requests; every record devhost publishes and stores must equal the sensor's registers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "late_proxy.h"
#include "support.h"

using namespace e2e;
using std::chrono::milliseconds;

namespace {

// What the sensor holds: every register of a one-register read (0, 1, 12, 13, 14) differs, and
// so do the two-register reads, so a reply taken for another read's shows.
const std::uint16_t kRegisters[19] = {253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 3, 7, 127, 0x17, 0x2A5C, 1, 3};

std::vector<std::string> sensor_args() {
    std::vector<std::string> args{"--pty"};
    for (unsigned r = 0; r < 19; ++r) {
        args.push_back("--reg");
        args.push_back(std::to_string(r) + "=" + std::to_string(kRegisters[r]));
    }
    return args;
}

unsigned start_of(const std::vector<std::uint8_t>& request) {
    return request.size() >= 4 ? (static_cast<unsigned>(request[2]) << 8 | request[3]) : 0xFFFF;
}

// Records that are not the sensor's registers, among those published and those stored.
unsigned wrong_records(const Result& r, unsigned& records) {
    unsigned wrong = 0;
    records = 0;
    for (const char* op : {"SendSP", "SaveDeviceHistory"}) {
        for (const auto& e : r.of(op)) {
            ++records;
            const auto record = unhex(e["data"].asString());
            for (unsigned reg = 0; reg < 19; ++reg) {
                if (record_register(record, reg) != kRegisters[reg]) {
                    ADD_FAILURE() << op << " #" << records << ": register " << reg << " is "
                                  << record_register(record, reg) << ", the sensor holds " << kRegisters[reg];
                    ++wrong;
                    break;
                }
            }
        }
    }
    return wrong;
}

struct LateCase {
    const char* name;
    std::vector<std::string> args;  // devhost's timing
    milliseconds timeout;           // the response timeout those give, which is also the guard
    unsigned rounds;
    unsigned every;                 // every such read of register 0, 12 or 13 has its reply late
    milliseconds service;           // how long the sensor takes over any other reply
    // How late past the timeout, in tenths of the guard, in turn; short of the whole guard by
    // more than a loaded machine delays the proxy.
    std::vector<long> past;
};

}  // namespace

TEST(DevhostLateReplies, AReplyLateByUpToTheGuardIsNeverTakenForAnother) {
    // Back to back, and at the default interval and timeout (114 ms at 9600 baud), where the
    // late reply, held back about a second (far past the guard the line starts with, which it
    // learns from the first), lands in the next round.
    const LateCase cases[] = {
        {"back to back", {"--interval-ms", "0", "--baud", "115200", "--timeout-ms", "100"}, milliseconds(100), 30, 5,
         milliseconds(3), {2, 4, 6}},
        // Late enough to land in the next round, which starts 1 s after the last: 1.0 to 1.2 s.
        {"default interval", {"--baud", "9600"}, milliseconds(734), 4, 5, milliseconds(20), {4, 5, 7}},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Background sensor(QUELVAR_SIM_PATH, sensor_args(), "ready ");
        const std::string sensorPath = sensor.readyLine().substr(6);
        // Reads of registers 0, 12 and 13 are late now and then: each is followed by a read
        // of the same shape.
        unsigned chosen = 0, late = 0;
        LateProxy proxy(sensorPath, [&](const std::vector<std::uint8_t>& request, unsigned) {
            const unsigned start = start_of(request);
            if ((start != 0 && start != 12 && start != 13) || ++chosen % c.every != 0) return c.service;
            return c.timeout + c.timeout * c.past[late++ % c.past.size()] / 10;
        });
        TempDir dir;
        std::vector<std::string> args{"--port", proxy.port(), "--rounds", std::to_string(c.rounds),
                                      "--history", dir.file("h.sqlite")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = devhost(dir, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        unsigned records = 0;
        EXPECT_EQ(wrong_records(r, records), 0u);
        EXPECT_EQ(records, 2 * c.rounds);
        EXPECT_GE(proxy.held_back(), 2u) << "no reply was late: the case proves nothing";
        // Each late reply was discarded whole, and counted in bus health.
        unsigned discarded = 0;
        for (const auto& e : r.of("discarded")) discarded += e["size"].asUInt();
        EXPECT_GE(discarded, 7u * proxy.held_back());
        EXPECT_TRUE(contains(r.out, std::to_string(discarded) + " bytes discarded")) << r.out;
    }
}

// A field engineer does not know how late a sensor answers: at the default guard (the response
// timeout) the line must learn it from the late replies it discards. Each case holds chosen
// replies back past the timeout by a multiple of it; none may be taken for another request's.
TEST(DevhostLateReplies, AtTheDefaultGuardRepliesLateByUpToFiveTimeoutsAreNeverTaken) {
    const milliseconds timeout(50);
    const long multiples[] = {1, 2, 5};
    for (const long k : multiples) {
        SCOPED_TRACE(std::to_string(k) + "x the timeout late");
        Background sensor(QUELVAR_SIM_PATH, sensor_args(), "ready ");
        const std::string sensorPath = sensor.readyLine().substr(6);
        unsigned chosen = 0;
        LateProxy proxy(sensorPath, [&](const std::vector<std::uint8_t>& request, unsigned) {
            const unsigned start = start_of(request);
            if ((start != 0 && start != 12 && start != 13) || ++chosen % 7 != 0) return milliseconds(2);
            return timeout + timeout * k;
        });
        TempDir dir;
        const unsigned rounds = 30;
        const Result r = devhost(dir, {"--port", proxy.port(), "--rounds", std::to_string(rounds), "--history",
                                       dir.file("h.sqlite"), "--interval-ms", "0", "--baud", "115200",
                                       "--timeout-ms", std::to_string(timeout.count())});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        unsigned records = 0;
        const unsigned wrong = wrong_records(r, records);
        std::printf("late by %ldx the timeout: %u of %u records wrong, %u replies held back\n", k, wrong, records,
                    proxy.held_back());
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(records, 2 * rounds);
        EXPECT_GE(proxy.held_back(), 3u) << "too few late replies: the case proves little";
        // What the line learned is shown once for each time the guard grew.
        const auto learned = r.lines("slave 1 answers up to ");
        EXPECT_GE(learned.size(), 1u) << r.out;
        EXPECT_LE(learned.size(), 4u) << r.out;
        for (const std::string& l : learned) EXPECT_TRUE(contains(l, " ms late; waiting ")) << l;
    }
}
