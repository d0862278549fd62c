// A serial port that goes away (a USB adapter pulled, the far end of a pseudo-terminal gone) and
// comes back: devhost opens it again with a back-off, says so once per change, and the devices on
// the line go down and come back through their own back-off. A port that stays away leaves the
// other lines alone, and --max-failed-rounds still ends the run.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

namespace {

// The simulated sensor on a pseudo-terminal reached through a link, as a udev name reaches an
// adapter: taken away, the sensor stops and the link goes; brought back, a new pseudo-terminal
// under the same name.
class VanishingPort {
public:
    explicit VanishingPort(const TempDir& dir, std::string slaves = "1") : link_(dir.file("port")), slaves_(std::move(slaves)) {
        bring_back();
    }
    const std::string& path() const { return link_; }
    void take_away() {
        sensor_.reset();
        ::unlink(link_.c_str());
    }
    void bring_back() {
        sensor_ = std::make_unique<Background>(QUELVAR_SIM_PATH,
                                               std::vector<std::string>{"--pty", "--baud", "115200", "--slave", slaves_},
                                               "ready ");
        const std::string pty = sensor_->readyLine().substr(6);
        ::unlink(link_.c_str());
        EXPECT_EQ(::symlink(pty.c_str(), link_.c_str()), 0);
    }

private:
    std::string link_;
    std::string slaves_;
    std::unique_ptr<Background> sensor_;
};

}  // namespace

TEST(DevhostLineReopen, APortThatComesBackIsOpenedAgainAndItsDeviceComesBackUp) {
    TempDir dir;
    VanishingPort port(dir);
    Background run(DEVHOST_PATH,
                   {"--port", port.path(), "--baud", "115200", "--timeout-ms", "100", "--interval-ms", "50", "--rounds",
                    "12", "--history", "none", "--events", dir.file("events.jsonl")},
                   "round 3:");
    port.take_away();
    const std::string failed = run.wait_for_line("line failed: ");
    EXPECT_TRUE(contains(failed, "opening it again in 1 s")) << failed;
    run.wait_for_line("down after 3 failed rounds in a row");
    run.wait_for_line("line cannot be opened again yet: ");
    port.bring_back();
    run.wait_for_line("line open again");
    run.wait_for_line("back up");
    EXPECT_EQ(run.wait(), 0) << run.out();
    // Once per change: the failure, one reason while it stays the same, the return. The failure
    // is counted as a line of its own: a round that ends on the same error quotes it
    // ("round failed: line failed: ...") when it fails before the line is marked down.
    EXPECT_EQ(count("\n" + run.out(), "\nline failed: "), 1u) << run.out();
    EXPECT_EQ(count(run.out(), "line cannot be opened again yet: "), 1u) << run.out();
    EXPECT_EQ(count(run.out(), "line open again"), 1u) << run.out();
    EXPECT_TRUE(contains(run.out(), "round failed: line down")) << run.out();
    EXPECT_TRUE(contains(run.out(), "devhost: 12 rounds completed")) << run.out();
}

// Line b's port never comes back: line a keeps every round, line b keeps trying, and its device
// gives up after --max-failed-rounds, which ends the run with the usual exit code.
TEST(DevhostLineReopen, APortThatStaysAwayLeavesTheOtherLineAloneAndMaxFailedRoundsEndsTheRun) {
    TempDir dir;
    VanishingPort port(dir, "2");
    dir.write("site.yaml", "lines:\n"
                           "  - name: a\n"
                           "    simulated: {}\n"
                           "    baud: 115200\n"
                           "    interval_ms: 100\n"
                           "    devices:\n"
                           "      - {data_id: 11, slave: 1}\n"
                           "  - name: b\n"
                           "    port: " + port.path() + "\n"
                           "    baud: 115200\n"
                           "    timeout_ms: 100\n"
                           "    interval_ms: 100\n"
                           "    devices:\n"
                           "      - {data_id: 12, slave: 2}\n");
    Background run(DEVHOST_PATH,
                   {"--site", dir.file("site.yaml"), "--rounds", "60", "--max-failed-rounds", "5", "--history", "none",
                    "--events", dir.file("events.jsonl")},
                   "b 12: round 2:");
    port.take_away();
    run.wait_for_line("line b failed: ");
    EXPECT_EQ(run.wait(), 4) << run.out();
    EXPECT_TRUE(contains(run.out(), "device 12 on b: gave up after 5 failed rounds in a row")) << run.out();
    EXPECT_EQ(count(run.out(), "line b cannot be opened again yet: "), 1u) << run.out();
    EXPECT_TRUE(contains(run.out(), "devhost: a 11: 60 rounds completed, 0 failed")) << run.out();
}
