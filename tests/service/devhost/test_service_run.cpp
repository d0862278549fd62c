// The built devhost as the service runs it: a notification socket of the test's own, real site
// files, SIGHUP and SIGTERM, and standard output as the journal's stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"  // tests/e2e

namespace {

using e2e::contains;
using e2e::count;
using e2e::TempDir;
using namespace std::chrono_literals;

// The service manager's end of the notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }
    // The next message within the time given; empty when none came.
    std::string next(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::string m = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        seen_.push_back(m);
        return m;
    }
    // Messages until one holding part arrives (that one included); empty when it did not come.
    std::string wait_for(const std::string& part, std::chrono::milliseconds within = 20000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            const std::string m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (contains(m, part)) return m;
        }
        return {};
    }
    const std::vector<std::string>& seen() const { return seen_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};

// devhost started with its output in a file and the service manager's variables.
class ServiceRun {
public:
    ServiceRun(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env)
        : out_(dir.file("service.out")) {
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct stat st {};
        ::fstat(fd, &st);
        stream_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
                std::strncmp(*e, "WATCHDOG_", 9) != 0)
                envs.emplace_back(*e);
        for (const std::string& e : env) envs.push_back(e == "JOURNAL_STREAM" ? "JOURNAL_STREAM=" + stream_ : e);
        std::vector<std::string> argv{DEVHOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (auto& s : envs) en.push_back(&s[0]);
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
        EXPECT_EQ(posix_spawn(&pid_, DEVHOST_PATH, &fa, nullptr, a.data(), en.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fd);
    }
    ~ServiceRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return e2e::read_file(out_); }
    // Waits until the output holds part.
    bool wait_for_output(const std::string& part, std::chrono::milliseconds within = 20000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (contains(out(), part)) return true;
            ::usleep(20000);
        }
        return false;
    }

private:
    std::string out_;
    std::string stream_;
    pid_t pid_ = -1;
};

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
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "h.sqlite"},
                   {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=400000"});
    const std::string ready = manager.wait_for("READY=1");
    ASSERT_FALSE(ready.empty()) << run.out();
    EXPECT_TRUE(contains(ready, "STATUS=rounds ")) << ready;
    EXPECT_FALSE(manager.wait_for("WATCHDOG=1").empty());
    EXPECT_FALSE(manager.wait_for("WATCHDOG=1").empty());
    EXPECT_FALSE(manager.wait_for("STATUS=rounds").empty());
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
    ASSERT_FALSE(manager.wait_for("READY=1").empty()) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    EXPECT_TRUE(contains(run.out(), "0 rounds completed")) << run.out();
    EXPECT_FALSE(contains(run.out(), "no round completed")) << run.out();
}

TEST(ServiceRun, ASigtermWhileTheRunIsSetUpWaitsForItAndEndsWithExitZero) {
    TempDir dir;
    dir.write("site.yaml", kTwoDevices);
    // The events file is a FIFO: devhost waits in its set-up, opening it, until a reader comes.
    const std::string fifo = dir.file("events.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none", "--events", fifo}, {});
    std::string wchan;
    for (int i = 0; i < 500 && wchan.rfind("wait_for_partner", 0) != 0; ++i) {
        ::usleep(10000);
        wchan = e2e::read_file("/proc/" + std::to_string(run.pid()) + "/wchan");
    }
    if (wchan.rfind("wait_for_partner", 0) != 0) GTEST_SKIP() << "cannot see where devhost waits: " << wchan;
    run.signal(SIGTERM);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Drain the events until devhost closes them.
    for (;;) {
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
    EXPECT_FALSE(manager.wait_for("RELOADING=1").empty());
    EXPECT_FALSE(manager.wait_for("READY=1").empty());
    ASSERT_TRUE(run.wait_for_output("room 13: round 2:")) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    // Nothing stored was lost across the reload.
    EXPECT_EQ(count(run.out(), " lost\n"), count(run.out(), ", 0 lost\n")) << run.out();
    EXPECT_EQ(count(run.out(), "history: "), 2u) << run.out();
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
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "none"}, {"JOURNAL_STREAM"});
    ASSERT_TRUE(run.wait_for_output("no reply from slave 2")) << run.out();
    ::usleep(500000);  // more failed rounds of 12, more rounds of 11
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.out();
    const std::string out = run.out();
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
        EXPECT_TRUE(line.size() >= 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
        start = end == std::string::npos ? out.size() : end + 1;
    }
}

}  // namespace
