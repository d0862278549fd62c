// The silence the master keeps before each request, as the sensor hears it: the silent interval
// plus --min-gap-ms after a reply, and the whole late guard after a timeout.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support.h"

using namespace e2e;

namespace {

struct Frame {
    long gapUs;
    bool answered;
};

std::vector<Frame> frames_of(const std::string& log) {
    std::vector<Frame> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto g = line.find("gap_us=");
        const auto a = line.find("answered=");
        if (g == std::string::npos || a == std::string::npos) continue;
        out.push_back({std::stol(line.substr(g + 7)), line.substr(a + 9, 1) == "1"});
    }
    return out;
}

}  // namespace

TEST(LineGaps, MinGapBeforeEveryRequestAndTheGuardAfterATimeout) {
    TempDir dir;
    const std::string log = dir.file("frames.log");
    // Every 13th request unanswered: a timeout of 100 ms, then the guard of 150 ms.
    Background sensor(QUELVAR_SIM_PATH, {"--pty", "--baud", "115200", "--drop-every", "13", "--frame-log", log}, "ready ");
    const Result r = devhost(dir, {"--port", sensor.readyLine().substr(6), "--baud", "115200", "--interval-ms", "0",
                                   "--rounds", "3", "--timeout-ms", "100", "--late-guard-ms", "150", "--min-gap-ms", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    sensor.signal(SIGTERM);
    sensor.wait();
    const std::vector<Frame> frames = frames_of(read_file(log));
    ASSERT_GE(frames.size(), 20u);
    // The sensor hears a request some time after the master wrote it, more under load, and
    // times a gap from the moment it began writing its reply, which the master cannot read
    // sooner: a gap after a reply is never shorter than the one the master kept. A master that
    // skipped the minimum gap would show 1.75 ms.
    unsigned afterTimeout = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        if (frames[i - 1].answered) {
            // Silent interval (1.75 ms) and the minimum gap after the reply.
            EXPECT_GE(frames[i].gapUs, 21750);
        } else if (i >= 2) {
            // No reply: the gap runs from when the sensor heard the unanswered request, which
            // may be late by how long it waited for the processor. From the reply before it,
            // though, the master owes the minimum gap, then the response timeout from its
            // request and the guard after it; a master without the guard would show 121.75 ms.
            ASSERT_TRUE(frames[i - 2].answered);
            EXPECT_GE(frames[i - 1].gapUs + frames[i].gapUs, 21750 + 100000 + 150000);
            ++afterTimeout;
        }
    }
    EXPECT_GE(afterTimeout, 2u);
}
