// `devhost lint --site`: a whole site checked as a run would start it, each problem as file:line;
// the field messages with their next step; the wrong-typed setting in the same words in run and
// lint.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commission/advice.h"
#include "commission/lint.h"
#include "common/pty.h"
#include "support.h"  // tests/e2e

namespace {

using e2e::contains;
using e2e::TempDir;

// The report as the text that the subcommand writes to its standard output, so a report made in
// this process can be compared with the output of the built program.
std::string printed(const commission::LintReport& r) {
    std::ostringstream out;
    commission::print_lint_report(r, out);
    return out.str();
}

// Lints a site through the built program, where the tests otherwise call lint_site directly. The
// options of devhost itself stand before the subcommand's name, those of lint after it.
e2e::Result lint(const TempDir& dir, const std::string& site) {
    return e2e::devhost(dir, {"--events", dir.file("events.jsonl"), "--history", "none", "lint", "--site", site});
}

TEST(LintSite, ACleanSiteExitsZero) {
    TempDir dir;
    // A line over the network is not dialled: its server may take one client at a time.
    dir.write("site.yaml", R"(lines:
  - name: room
    simulated: {}
    devices:
      - {data_id: 11, slave: 1, settings: {appSetting: {b_mode: "5"}, thresholdSetting: {}}}
  - name: gateway
    port: modbus-tcp://127.0.0.1:1
    devices:
      - {data_id: 21, slave: 1, settings: {appSetting: {b_mode: "5"}, thresholdSetting: {}}}
)");
    // Nothing is set up to answer at the gateway's address, so the clean result also shows that
    // the line was passed over without a connection.
    const e2e::Result r = lint(dir, dir.file("site.yaml"));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "clean\n")) << r.out;
}

// Line numbers count from "lines:" as 1. The missing port is reported at 2, where its list entry
// begins, although the port key stands on 3; the device with the wrong absDelta is on 6 and
// password_file on 11. Adding or removing a line in the text shifts the numbers expected below.
TEST(LintSite, EveryProblemOfTheSiteIsNamedByFileAndLineAndTheExitIsARunsTwo) {
    TempDir dir;
    // One warning by construction: the recover value 31 lies above the threshold 30, so the alarm
    // would clear while still on the alarm side.
    dir.write("m5.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"t":{"ID":"K","SignalName":"温度",
        "UpValue":"30","UpReconverValue":"31","UpAlarmLevel":"2"}}})");
    dir.write("site.yaml", R"(lines:
  - name: room
    port: /dev/quelvar-no-such-port
    devices:
      - {data_id: 11, slave: 1, settings: m5.json}
      - {data_id: 12, slave: 2, settings: {aoSetting: {TEMPSIG01: {absEnable: true, absDelta: half}}}}
      - {data_id: 13, slave: 3, settings: {appSetting: {b_mode: "1"}}, workdir: empty}
mqtt:
  host: localhost
  user: unit
  password_file: no-such-password
)");
    ::mkdir(dir.file("empty").c_str(), 0755);
    const commission::LintReport report = commission::lint_site(dir.file("site.yaml"));
    const std::string out = printed(report);
    EXPECT_EQ(commission::site_exit_code(report), 2) << out;
    const std::string site = dir.file("site.yaml");
    // Each text is searched for on its own, so neither the order of the findings nor further ones
    // are checked. The expected paths show that m5.json, the workdir "empty" and the password
    // file, all relative in the site, are resolved against the site's directory.
    for (const std::string& line : {
             "error: " + site + ":2: port: /dev/quelvar-no-such-port: No such file or directory",
             // a device's own settings file keeps its name; inline settings are named by the site's line
             "warning: " + dir.file("m5.json") + ": thresholdSetting.t.UpReconverValue: recover value 31",
             "error: " + site + ":6: aoSetting.TEMPSIG01.absDelta: InitSetting would fail: \"half\" is not convertible to a number",
             "warning: " + dir.file("empty") + ": mode 1 found no signal file (searched ./ini/13.yaml",
             "error: " + site + ":11: mqtt.password_file: " + dir.file("no-such-password") + ": cannot be read",
         })
        EXPECT_TRUE(contains(out, line)) << "missing: " << line << "\nin:\n" << out;

    const e2e::Result r = lint(dir, site);
    EXPECT_EQ(r.exitCode, 2);
    // Byte for byte the same report from the program as from the call in this process, which
    // covers the order and the findings the loop above leaves open.
    EXPECT_EQ(r.out, out);
}

TEST(LintSite, ASiteTheReaderRefusesIsShownAsTheReaderSaysIt) {
    TempDir dir;
    dir.write("site.yaml", "lines:\n  - name: room\n    simulated: {}\n    baud: 9601\n    devices:\n      - {data_id: 1, slave: 1}\n");
    const commission::LintReport report = commission::lint_site(dir.file("site.yaml"));
    const std::string out = printed(report);
    EXPECT_EQ(commission::site_exit_code(report), 2);
    EXPECT_TRUE(contains(out, "error: " + dir.file("site.yaml") + ":4: baud: ")) << out;
    EXPECT_TRUE(contains(out, "error(s)")) << out;
}

TEST(LintSite, APortHeldByAnotherProcessNamesItsPidAndName) {
    TempDir dir;
    // The slave end of a pseudo terminal serves as the serial port, so the test needs no hardware.
    qtools::Pty pty = qtools::open_pty();
    // Another process takes the port's lock, as a second devhost would.
    int ready[2];
    // Two pipes keep the processes in step: over ready the child tells whether it holds the lock,
    // over release the parent lets it end.
    ASSERT_EQ(::pipe(ready), 0);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
        const int fd = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
        // LOCK_NB makes a lock that cannot be had fail at once. The child then sends 'n' and the
        // parent's check fails, instead of both waiting.
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The read blocks, and meanwhile the open descriptor keeps the lock. The child leaves by
        // _exit, so it neither returns into the test framework nor runs the parent's exit
        // handlers.
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    dir.write("site.yaml", "lines:\n  - name: room\n    port: " + pty.slavePath + "\n    devices:\n      - {data_id: 1, slave: 1}\n");
    // Has to run before the byte is written to release: once the child has gone, the lock is free
    // and there is no holder to name.
    const std::string out = printed(commission::lint_site(dir.file("site.yaml")));
    char name[32];
    // The child was forked without an exec, so its name is that of the test program. Reading it
    // from the kernel avoids writing that name down here.
    std::ifstream("/proc/" + std::to_string(child) + "/comm").getline(name, sizeof name);
    EXPECT_TRUE(contains(out, "port in use by " + std::to_string(child) + " (" + name + "): " + pty.slavePath)) << out;
    (void)!::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1], pty.master}) ::close(fd);
}

// Runs port_holder against a made-up proc directory, so the lock table and the process names are
// under the test's control and no real process is involved.
TEST(PortHolder, ReadsTheLockTableThenTheOpenFiles) {
    TempDir dir;
    dir.write("port", "");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("port").c_str(), &st), 0);
    const std::string proc = dir.file("proc");
    ::mkdir(proc.c_str(), 0755);
    ::mkdir((proc + "/4242").c_str(), 0755);
    dir.write("proc/4242/comm", "other-devhost\n");
    char where[64];
    // The lock table names a file by device and inode: major and minor number in hex with at least
    // two digits, the inode in decimal. Device 8:1 with inode 1234 becomes "08:01:1234".
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    struct Case {
        std::string locks;
        pid_t pid;  // 0: nobody
        std::string name;
    };
    // In order: a plain match, a match behind a lock on another file, a holder whose process has
    // no entry in the directory and so an empty name, a lock on another file only, and lines that
    // cannot be parsed.
    const Case cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 4242 " + std::string(where) + " 0 EOF\n", 4242, "other-devhost"},
        {"1: POSIX  ADVISORY  WRITE 7 00:01:1 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242 " + std::string(where) + " 0 EOF\n", 4242,
         "other-devhost"},
        {"1: FLOCK  ADVISORY  WRITE 4343 " + std::string(where) + " 0 EOF\n", 4343, ""},  // comm gone
        {"1: FLOCK  ADVISORY  WRITE 7 00:01:1 0 EOF\n", 0, ""},
        {"garbage\n\n1: ->\n", 0, ""},
    };
    for (const Case& c : cases) {
        dir.write("proc/locks", c.locks);
        const auto h = commission::port_holder(dir.file("port"), proc);
        if (c.pid == 0) {
            EXPECT_FALSE(h) << c.locks;
        } else {
            // Asserted, because the lines below dereference the result.
            ASSERT_TRUE(h) << c.locks;
            EXPECT_EQ(h->pid, c.pid);
            EXPECT_EQ(h->name, c.name);
        }
    }
    EXPECT_FALSE(commission::port_holder(dir.file("no-such-port"), proc));
}

TEST(Advice, TheMistakesTableWordsWithTheirNextStep) {
    // Port, speed, parity and stop bits of the line, then the slave's address; the messages show
    // the format as 8E1.
    commission::LineAt at{{"/dev/ttyUSB0", 9600, 'E', 1}, 3};
    EXPECT_EQ(commission::no_reply_advice(at),
              "no reply from slave 3 at 9600 baud 8E1: check the A/B wiring, the speed and the address; "
              "`devhost scan --port /dev/ttyUSB0` finds the sensor");
    EXPECT_TRUE(contains(commission::crc_advice(at), "CRC errors from slave 3 at 9600 baud 8E1: check the speed and the parity"));
    EXPECT_TRUE(contains(commission::crc_advice(at), "termination"));
    EXPECT_TRUE(contains(commission::permission_advice("/dev/ttyS1"),
                         "/dev/ttyS1: permission denied: serial ports belong to the dialout group; join it with `sudo usermod -aG dialout "));
    // Without a port the hint drops its --port option instead of printing an empty one.
    at.line.port.clear();
    EXPECT_TRUE(contains(commission::no_reply_advice(at), "; `devhost scan` finds the sensor"));
}

TEST(WrongTypedSetting, RunAndLintNameTheKeyAndTheTypeInTheSameWords) {
    TempDir dir;
    dir.write("s.json", R"({"modbus":{"slave":"seven"}})");
    // The part common to both messages. The text around it differs: a run puts "InitSetting
    // failed:" before the key, lint puts "InitSetting would fail:" after it.
    const std::string words = "\"seven\" is not convertible to an integer";
    const e2e::Result run = e2e::devhost(dir, {"--settings", dir.file("s.json"), "--rounds", "1"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(contains(run.err, "InitSetting failed: modbus.slave: " + words)) << run.err;
    commission::LintOptions o;
    o.settingsFile = dir.file("s.json");
    const std::string out = printed(commission::lint_configuration(o));
    EXPECT_TRUE(contains(out, "error: " + dir.file("s.json") + ": modbus.slave: InitSetting would fail: " + words)) << out;
}

// The output of a command run to its end.
std::pair<int, std::string> run_command(const std::vector<std::string>& args, const std::string& cwd) {
    const std::string out = cwd + "/command.out";
    std::string line = "cd '" + cwd + "' &&";
    // Single quotes keep the shell from interpreting blanks or dollar signs, so neither an
    // argument nor cwd may contain a single quote itself.
    for (const auto& a : args) line += " '" + a + "'";
    const int status = std::system((line + " >'" + out + "' 2>&1").c_str());
    // The status is in the form wait gives, so the exit code has to be extracted. A shell ended by
    // a signal has none and yields -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, e2e::read_file(out)};
}

TEST(FieldMessages, APortThisUserMayNotOpenNamesTheDialoutGroupAndTheCommand) {
    // Only root can switch to another user, and root itself would open the port whatever its mode,
    // so the test is skipped without both root and setpriv.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    qtools::Pty pty = qtools::open_pty();
    ::chmod(pty.slavePath.c_str(), 0600);
    // The port has mode 0600, which shuts out the new user; --clear-groups also drops the
    // supplementary groups that the process would otherwise keep from root.
    const auto [code, out] = run_command({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", DEVHOST_PATH,
                                          "--port", pty.slavePath, "--rounds", "1", "--history", "none"},
                                         dir.path());
    ::close(pty.master);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(contains(out, "devhost: " + pty.slavePath +
                                  ": permission denied: serial ports belong to the dialout group; join it with `sudo usermod "
                                  "-aG dialout nobody` and log in again"))
        << out;
}

TEST(FieldMessages, ModeOneWithoutASignalFileIsAWarningNamingThePathsSearched) {
    TempDir dir;
    // No settings file is given, so the run takes mode 1, and the fresh directory holds no signal
    // file. The run still completes: exit 0.
    const e2e::Result r = e2e::devhost(dir, {"--workdir", dir.path(), "--rounds", "1", "--interval-ms", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "mode 1 found no signal file (searched ./ini/1.yaml, ./ini/1.ini, ./ini/quelvar.yaml, "))
        << r.out;
    // Supplies a later candidate of the search list, after which the same command must no longer
    // print the warning.
    dir.write("ini/quelvar.ini", "[AI]\n温度=TEMPSIG01,温度\n");
    const e2e::Result found = e2e::devhost(dir, {"--workdir", dir.path(), "--rounds", "1", "--interval-ms", "0"});
    EXPECT_FALSE(contains(found.out, "no signal file")) << found.out;
}

}  // namespace
