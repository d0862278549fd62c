// Site files that must cost nothing: devhost refuses them as it reads them, before a driver is
// made, a history file created or a frame log opened.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/pty.h"
#include "support.h"

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Two real ports, the second line on the first line's: once devhost opened p1, created the
// history, truncated line s's frame log and made every driver before p2 failed as "port in use".
TEST(HostileSite, TwoLinesOnOnePortAreRefusedBeforeAnythingIsCreated) {
    e2e::TempDir dir;
    const qtools::Pty a = qtools::open_pty(), b = qtools::open_pty();
    dir.write("s.log", "an earlier run's frames\n");
    dir.write("site.yaml", "lines:\n"
                           "  - {name: s, simulated: {frame_log: s.log}, devices: [{data_id: 1, slave: 1}]}\n"
                           "  - {name: p1, port: " + a.slavePath + ", devices: [{data_id: 2, slave: 1}]}\n"
                           "  - {name: p2, port: " + a.slavePath + ", devices: [{data_id: 3, slave: 1}]}\n"
                           "  - {name: p3, port: " + b.slavePath + ", devices: [{data_id: 4, slave: 1}]}\n");
    const e2e::Result r = e2e::devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "1", "--history",
                                             dir.file("h.sqlite")});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(e2e::contains(r.err, dir.file("site.yaml") + ":4: port: " + a.slavePath +
                                         " is also the port of line p1 (line 3)"))
        << r.err;
    EXPECT_FALSE(exists(dir.file("h.sqlite")));
    EXPECT_EQ(e2e::read_file(dir.file("s.log")), "an earlier run's frames\n");
    EXPECT_TRUE(r.of("InitSetting").empty());
    EXPECT_FALSE(e2e::contains(r.out, "round 1")) << r.out;
    ::close(a.master);
    ::close(b.master);
}

// A few hundred bytes of aliases once took gigabytes and seconds, or ended in bad_alloc.
TEST(HostileSite, AnAliasBombIsRefusedWithItsLine) {
    e2e::TempDir dir;
    // Nine levels of nine: 387,420,489 values in about 300 bytes of settings, on one line.
    std::string site = "lines:\n  - name: a\n    simulated: {}\n    devices:\n      - data_id: 1\n        slave: 1\n"
                       "        settings: {l0: &l0 [x, x, x, x, x, x, x, x, x]";
    for (int i = 1; i < 9; ++i) {
        site += ", l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k) site += (k ? ", *l" : "*l") + std::to_string(i - 1);
        site += "]";
    }
    site += "}\n";
    dir.write("site.yaml", site);
    const e2e::Result r = e2e::devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "1", "--history", "none"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(e2e::contains(r.err, dir.file("site.yaml") + ":7: expands past 250000 values once its aliases are followed"))
        << r.err;
}

}  // namespace
