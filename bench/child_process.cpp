/*
 * Starts programs with posix_spawn and reaps them by pid. A Sensor's child lives as long as the
 * object: the constructor blocks on a pipe until the child's first line names its device, and the
 * destructor stops it. run() instead blocks until its program ends, timing it from before the
 * spawn to after the wait.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The pointers lead into the strings of args, so args must stay alive and unchanged until the
// spawn; the null ends the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

Sensor::Sensor(const std::string& program, const std::vector<std::string>& options) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{program, "--pty"};
    args.insert(args.end(), options.begin(), options.end());
    auto argv = argv_of(args);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read() returns 0 if the child exits before finishing its
    // line, instead of blocking forever.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Readiness: the line "ready <device>".
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // A child that printed something else is stopped and reaped here, since the destructor does
    // not run when the constructor throws.
    if (line.rfind("ready ", 0) != 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error(program + " did not get ready: " + line);
    }
    // "ready /dev/pts/3" gives "/dev/pts/3".
    device_ = line.substr(6);
}

Sensor::~Sensor() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

Run run(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    auto argv = argv_of(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int rc = posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + copy[0]);
    int status = 0;
    rusage usage{};
    // Waiting on this pid alone keeps usage apart from that of other children, such as those of
    // run() calls in other threads.
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(copy[0] + " failed");
    return {std::chrono::duration<double>(end - start).count(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

}  // namespace e2e
