// The built devhost as the service manager runs it: the manager's end of the notification
// socket, and devhost started with its output in a file and the manager's variables.
#pragma once

#include <dirent.h>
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
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"  // tests/e2e

namespace service_test {

using e2e::contains;
using e2e::TempDir;
using namespace std::chrono_literals;

// The service manager's end of the notification socket.
class NotifySocket {
public:
    // Create this before starting devhost, since a datagram sent to a path nobody has bound fails.
    // The path must fit sun_path; the copy leaves the last byte zero so that the name stays
    // terminated.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    // Closing does not remove the socket file, so another NotifySocket needs a path of its own.
    ~NotifySocket() { ::close(fd_); }
    // The next message within the time given; empty when none came.
    std::string next(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return {};
        char buf[4096];
        // On a datagram socket one recv takes exactly one message, so two notifications never run
        // together. Anything beyond 4096 bytes of a message is dropped.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::string m = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        // Messages that wait_for passes over are kept here too, so a test can check the full order
        // of arrival afterwards.
        seen_.push_back(m);
        return m;
    }
    // Messages until one holding part arrives (that one included); empty when it did not come.
    std::string wait_for(const std::string& part, std::chrono::milliseconds within = 20000ms) {
        // The deadline is fixed once, and each pass waits only for what remains: with 20 s given
        // and an unrelated message after 5 s, the next wait is at most 15 s.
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
        // O_CLOEXEC keeps this descriptor out of devhost; the copies made by adddup2 do not
        // inherit the flag, so its stdout and stderr stay open.
        const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct stat st {};
        ::fstat(fd, &st);
        // JOURNAL_STREAM has the form device:inode. Taking both from the output file makes the
        // variable match the child's real stdout and stderr.
        stream_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        std::vector<std::string> envs;
        // The test run may itself be under a service manager. Its variables are left out, so
        // devhost sees only those the test passes in env.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
                std::strncmp(*e, "WATCHDOG_", 9) != 0)
                envs.emplace_back(*e);
        // A bare JOURNAL_STREAM in env asks for the matching value, which the caller cannot know
        // before the file is opened. A full NAME=value entry passes through unchanged.
        for (const std::string& e : env) envs.push_back(e == "JOURNAL_STREAM" ? "JOURNAL_STREAM=" + stream_ : e);
        std::vector<std::string> argv{DEVHOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // These arrays point into the strings of argv and envs, so both vectors must be complete
        // before the pointers are taken; a later push_back could move the strings. Each array ends
        // with a null pointer, as posix_spawn requires.
        std::vector<char*> a, en;
        for (auto& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (auto& s : envs) en.push_back(&s[0]);
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
        // Only the child changes directory. It does so before the program is executed, so a
        // relative DEVHOST_PATH would be looked up from dir.
        posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
        EXPECT_EQ(posix_spawn(&pid_, DEVHOST_PATH, &fa, nullptr, a.data(), en.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fd);
    }
    ~ServiceRun() {
        // wait() sets pid_ to -1 once the child is reaped, so the destructor does not signal a
        // process that has since received the same number.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Use this only before wait(): afterwards pid_ is -1, which kill takes to mean every process
    // it may signal.
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // The exit status; a devhost still running after the time given is a fault: its threads'
    // stacks (when gdb is there) and where they wait go into the failure, and it is killed.
    int wait(std::chrono::seconds within = 60s) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + within;
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop looks every 10 ms and
        // can still notice the deadline.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                // The report must be made before the kill, because the stacks and the /proc
                // entries exist only while the process lives.
                ADD_FAILURE() << "devhost still running " << within.count() << " s on:\n" << where_it_waits();
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
        // Death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return e2e::read_file(out_); }
    // Waits until the output holds part.
    bool wait_for_output(const std::string& part, std::chrono::milliseconds within = 20000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            // The whole file is read again on each pass, so text written before the call counts as
            // well.
            if (contains(out(), part)) return true;
            ::usleep(20000);
        }
        return false;
    }

private:
    std::string where_it_waits() const {
        const std::string pid = std::to_string(pid_);
        std::string text;
        const std::string list = dir_listing("/proc/" + pid + "/task");
        // One thread id is taken per line. When no newline is left, at jumps to the end of the
        // list, which stops the loop.
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t nl = list.find('\n', at);
            const std::string tid = list.substr(at, nl - at);
            at = nl == std::string::npos ? list.size() : nl + 1;
            if (tid.empty()) continue;
            const std::string t = "/proc/" + pid + "/task/" + tid + "/";
            std::string comm = e2e::read_file(t + "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            // wchan names the kernel function a thread sleeps in, which gives a hint even where
            // gdb is not installed.
            text += tid + " " + comm + " waits in " + e2e::read_file(t + "wchan") + "\n";
        }
        if (::access("/usr/bin/gdb", X_OK) == 0) {
            // With -batch gdb detaches and exits after the backtrace. Its errors are merged into
            // the output, so a failed attach is visible in the report.
            const std::string cmd = "/usr/bin/gdb -p " + pid + " -batch -ex 'thread apply all bt' 2>&1";
            if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
                char buf[4096];
                std::size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
                ::pclose(p);
            }
        }
        return text + "output:\n" + out();
    }
    static std::string dir_listing(const std::string& dir) {
        std::string names;
        // If the process is already gone, opendir fails and the list stays empty; the report then
        // simply has no thread lines.
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names += std::string(e->d_name) + "\n";
            ::closedir(d);
        }
        return names;
    }

    std::string out_;
    std::string stream_;
    // -1 means there is no child to kill or reap.
    pid_t pid_ = -1;
};

}  // namespace service_test
