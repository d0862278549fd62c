// The built devhost as the service runs it: a notification socket of the test's own, real site
// files, SIGHUP and SIGTERM, and standard output as the journal's stream.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "service_run.h"

namespace {

using e2e::contains;
using e2e::count;
using e2e::TempDir;
using service_test::NotifySocket;
using service_test::ServiceRun;
using namespace std::chrono_literals;

// Both devices are simulated and the interval is short, so rounds come within a fraction of a
// second. The reload test edits this text by its interval_ms line, which has to stay the fourth.
const char* const kTwoDevices = R"(lines:
  - name: room
    simulated: {}
    interval_ms: 100
    devices:
      - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: "5"}}}
      - {data_id: 12, slave: 2, settings: {appSetting: {b_mode: "5"}}}
)";

TEST(ServiceRun, TellsTheManagerReadyStatusWatchdogAndStopping) {
    TempDir dir;
    dir.write("site.yaml", kTwoDevices);
    NotifySocket manager(dir.file("notify"));
    // The watchdog time is in microseconds, so 400000 is 0.4 s and the keep-alives come soon
    // enough for the test to wait for two.
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "h.sqlite"},
                   {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=400000"});
    const std::string ready = manager.wait_for("READY=1");
    ASSERT_FALSE(ready.empty()) << run.out();
    EXPECT_TRUE(contains(ready, "STATUS=rounds ")) << ready;
    EXPECT_FALSE(manager.wait_for("WATCHDOG=1").empty());
    EXPECT_FALSE(manager.wait_for("WATCHDOG=1").empty());
    EXPECT_FALSE(manager.wait_for("STATUS=rounds").empty());
    // By its third round device 12 has answered, and so has device 11 before it on the line, which
    // the status text below relies on.
    ASSERT_TRUE(run.wait_for_output("room 12: round 3:")) << run.out();
    const std::string status = manager.wait_for("STATUS=rounds");
    EXPECT_TRUE(contains(status, ", all 2 devices answering")) << status;
    run.signal(SIGTERM);
    EXPECT_FALSE(manager.wait_for("STOPPING=1").empty());
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_TRUE(contains(run.out(), "history: ")) << run.out();
}

TEST(ServiceRun, SigtermBeforeTheFirstRoundEndsWithTheSummaryAndExitZero) {
    TempDir dir;
    // A sensor that never answers: no round completes.
    dir.write("site.yaml", R"(lines:
  - name: room
    simulated: {}
    timeout_ms: 2000
    devices:
      - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: "5"}}, simulated: {drop_every: 1}}
)");
    NotifySocket manager(dir.file("notify"));
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none"}, {"NOTIFY_SOCKET=" + manager.path()});
    // READY=1 has to come although no device has answered: readiness does not depend on a
    // completed round.
    ASSERT_FALSE(manager.wait_for("READY=1").empty()) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    // Stopping early on request is a normal end: the summary reports zero rounds and the exit code
    // stays 0, without the message that no round completed.
    EXPECT_TRUE(contains(run.out(), "0 rounds completed")) << run.out();
    EXPECT_FALSE(contains(run.out(), "no round completed")) << run.out();
}

TEST(ServiceRun, ASigtermWhileTheRunIsSetUpWaitsForItAndEndsWithExitZero) {
    TempDir dir;
    dir.write("site.yaml", kTwoDevices);
    // The events file is a FIFO: devhost waits in its set-up, opening it, until a reader comes.
    const std::string fifo = dir.file("events.fifo");
    // Opening a FIFO for writing blocks until someone opens it for reading, which holds devhost at
    // a known point of its set-up for as long as the test wants.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none", "--events", fifo}, {});
    std::string wchan;
    // Linux shows the kernel function a process sleeps in under /proc, and wait_for_partner is the
    // one for a FIFO without its other end. The loop gives devhost up to 500 times 10 ms, 5 s, to
    // get there.
    for (int i = 0; i < 500 && wchan.rfind("wait_for_partner", 0) != 0; ++i) {
        ::usleep(10000);
        wchan = e2e::read_file("/proc/" + std::to_string(run.pid()) + "/wchan");
    }
    // Without that sight of the process the signal could land before or after the blocked open,
    // and the test would prove nothing, so it is skipped.
    if (wchan.rfind("wait_for_partner", 0) != 0) GTEST_SKIP() << "cannot see where devhost waits: " << wchan;
    run.signal(SIGTERM);
    // This open releases devhost, and it has to come after the signal. O_NONBLOCK lets it return
    // at once even if no writer is there.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Drain the events until devhost closes them.
    for (;;) {
        // Reading goes on because a full pipe would block devhost in its writes. A read of 0 bytes
        // means the writer has closed, and 20 s without an event ends the loop so that a hang
        // becomes a failure below.
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) break;
        char buf[4096];
        if (::read(reader, buf, sizeof buf) == 0) break;
    }
    ::close(reader);
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_TRUE(contains(run.out(), "stopping")) << run.out();
}

TEST(ServiceRun, SighupReadsTheSiteAgainAndRefusesABadOneKeepingTheOld) {
    TempDir dir;
    dir.write("site.yaml", kTwoDevices);
    NotifySocket manager(dir.file("notify"));
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "h.sqlite"}, {"NOTIFY_SOCKET=" + manager.path()});
    ASSERT_FALSE(manager.wait_for("READY=1").empty()) << run.out();
    ASSERT_TRUE(run.wait_for_output("room 12: round 2:")) << run.out();

    // A file with a problem: refused with its file:line, the running site kept.
    std::string bad = kTwoDevices;
    bad.replace(bad.find("interval_ms: 100"), 16, "baud: 9601");
    dir.write("site.yaml", bad);
    run.signal(SIGHUP);
    ASSERT_TRUE(run.wait_for_output("site not reloaded")) << run.out();
    EXPECT_TRUE(contains(run.out(), "site.yaml:4: baud: ")) << run.out();
    // Each completed round of device 12 prints one line, so with 4 lines seen the test waits for
    // round 5. Polling must go on under the old site for that line to come.
    const std::size_t before = count(run.out(), "room 12: round ");
    ASSERT_TRUE(run.wait_for_output("room 12: round " + std::to_string(before + 1) + ":")) << run.out();

    // A good one: 12 goes, 13 comes, 11 changes.
    dir.write("site.yaml", R"(lines:
  - name: room
    simulated: {}
    interval_ms: 100
    devices:
      - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: "3"}}}
      - {data_id: 13, slave: 3, settings: {appSetting: {b_mode: "5"}}}
)");
    run.signal(SIGHUP);
    ASSERT_TRUE(run.wait_for_output("site reloaded: ")) << run.out();
    const std::string out = run.out();
    EXPECT_TRUE(contains(out, "device 11 on room changed")) << out;
    EXPECT_TRUE(contains(out, "device 13 on room added")) << out;
    EXPECT_TRUE(contains(out, "device 12 on room removed")) << out;
    // The service manager's protocol wants RELOADING=1 followed by a new READY=1 when the reload
    // is over, so they are awaited in this order.
    EXPECT_FALSE(manager.wait_for("RELOADING=1").empty());
    EXPECT_FALSE(manager.wait_for("READY=1").empty());
    ASSERT_TRUE(run.wait_for_output("room 13: round 2:")) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    // Nothing stored was lost across the reload.
    EXPECT_EQ(count(run.out(), " lost\n"), count(run.out(), ", 0 lost\n")) << run.out();
    // One run throughout: the line restarted in it, the history kept open.
    EXPECT_EQ(count(run.out(), "history: "), 1u) << run.out();
}

TEST(ServiceRun, ToTheJournalEveryLineHasItsPriorityAndADeadSensorIsAdvisedOnce) {
    TempDir dir;
    dir.write("site.yaml", R"(lines:
  - name: room
    simulated: {}
    interval_ms: 0
    timeout_ms: 30
    devices:
      - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: "5"}}}
      - {data_id: 12, slave: 2, settings: {appSetting: {b_mode: "5"}}, simulated: {drop_every: 1}}
)");
    // JOURNAL_STREAM is given by name alone, without a value as the other variables have; the
    // priorities checked below appear only when devhost takes its output for the journal.
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none"}, {"JOURNAL_STREAM"});
    ASSERT_TRUE(run.wait_for_output("no reply from slave 2")) << run.out();
    ::usleep(500000);  // more failed rounds of 12, more rounds of 11
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    const std::string out = run.out();
    // With no interval and a 30 ms timeout device 12 fails many rounds during the half second of
    // sleep, so a count of 1 shows that the advice is not repeated within a streak.
    EXPECT_EQ(count(out, "<4>room 12: no reply from slave 2 at 9600 baud 8N1: check the A/B wiring, the speed and the address; "
                         "`devhost scan` finds the sensor\n"),
              1u)
        << out;
    EXPECT_FALSE(contains(out, "round 1:")) << "round lines are debug lines in the journal";
    EXPECT_FALSE(contains(out, "rvSize")) << "no plug-in trace unless asked";
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // Journal priorities run here from 3 for errors to 7 for debug. An empty line or the
        // unmarked second half of a message would fail this check.
        EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
        // For a last line without a newline find() gives npos: substr() above then takes the rest
        // of the text, and start moves to the end so that the loop stops.
        start = end == std::string::npos ? out.size() : end + 1;
    }
}

}  // namespace
