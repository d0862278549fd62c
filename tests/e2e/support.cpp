/*
 * Starts programs with posix_spawn, collects their output and exit codes, and decodes the records
 * they report. devhost() runs to completion with its output in files of a TempDir, then parses the
 * event lines into a Result for the tests to filter. Background reads a running program through a
 * pipe instead: read_more() fills two buffers, wait_for_line() consumes one of them line by line,
 * and wait() drains the pipe before it reaps the process. Once reaped, the process is not
 * signalled or waited for again.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

extern char** environ;

namespace e2e {

namespace {

// The pointers returned point into storage, which must stay alive and unchanged until the spawn.
// All strings are added before the first address is taken, since growth of the vector could move
// them.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return argv;
}

// Death by a signal is reported as shells do it: SIGKILL, signal 9, gives 137.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool has(const std::vector<std::string>& args, const std::string& option) {
    for (const auto& a : args)
        if (a == option) return true;
    return false;
}

}  // namespace

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quelvar-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string afterwards holds the real path.
    if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(path_) / name;
    // The name may contain subdirectories, which are made first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts without overlap, because the search resumes behind each match: "aa" occurs twice in
// "aaaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

std::vector<Json::Value> Result::of(const std::string& op) const {
    std::vector<Json::Value> out;
    for (const auto& e : events)
        if (e["op"].asString() == op) out.push_back(e);
    return out;
}

std::vector<Json::Value> Result::calls() const {
    // Only operations listed here are returned, so a new one stays invisible to calls() until it
    // is added.
    static const std::set<std::string> ops = {
        // host operations
        "SendSP", "SaveDeviceHistory", "CheckThreshold", "CheckThresholdBool", "CheckAOReport",
        "DoBatchCheckThreshold", "HostDeviceIoControl", "OpenPort", "ClosePort", "Reset", "request", "on_error",
        // devhost's calls into the plug-in
        "create", "Init", "InitV", "InitSetting", "LoadFromCache", "RefreshStatus", "process", "on_timeout",
        "DeviceIoControl", "delete"};
    std::vector<Json::Value> out;
    for (const auto& e : events)
        if (ops.count(e["op"].asString()) != 0) out.push_back(e);
    return out;
}

std::vector<std::string> Result::lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(this->out);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

Result devhost(const TempDir& dir, std::vector<std::string> args) {
    // The history subcommand is run with its arguments as given, without the defaults for a
    // polling run.
    const bool subcommand = !args.empty() && args[0] == "history";
    if (!subcommand && !has(args, "--events")) {
        args.push_back("--events");
        args.push_back(dir.file("events.jsonl"));
    }
    if (!subcommand && !has(args, "--history")) {
        args.push_back("--history");
        args.push_back("none");
    }
    // Files rather than pipes: devhost cannot block on a full pipe while this function only waits
    // for it to end.
    const std::string outPath = dir.file("devhost.out"), errPath = dir.file("devhost.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> storage;
    auto argv = argv_of(DEVHOST_PATH, args, storage);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    const int rc = posix_spawn(&pid, DEVHOST_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("cannot start devhost: ") + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result r;
    r.exitCode = exit_code(status);
    r.out = read_file(outPath);
    r.err = read_file(errPath);
    // A file that does not exist reads as empty text, which leaves the events empty.
    std::istringstream events(read_file(dir.file("events.jsonl")));
    std::string line;
    Json::CharReaderBuilder b;
    while (std::getline(events, line)) {
        Json::Value v;
        std::string errs;
        std::istringstream in(line);
        if (!Json::parseFromStream(b, in, &v, &errs)) throw std::runtime_error("event line is not JSON: " + line);
        r.events.push_back(v);
    }
    return r;
}

Background::Background(const std::string& program, const std::vector<std::string>& args, const std::string& readyPrefix) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made by dup2 survives the exec, while both original ends close there through
    // O_CLOEXEC. The parent closes its own write end after the spawn; otherwise read_more() would
    // never see the end of the output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<std::string> storage;
    auto argv = argv_of(program, args, storage);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    outFd_ = fds[0];
    if (rc != 0) {
        ::close(outFd_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    ready_ = wait_for_line(readyPrefix);
    // wait_for_line() matches anywhere in a line, so the start is checked here. The empty string
    // it returns when the output ends fails this check too.
    if (ready_.compare(0, readyPrefix.size(), readyPrefix) != 0)
        throw std::runtime_error(program + " ended before it was ready");
}

Background::~Background() {
    if (!done_) {
        signal(SIGTERM);
        wait();
    }
    if (outFd_ >= 0) ::close(outFd_);
}

// Returns after the first successful read, however little it brought, so callers loop until they
// have what they need.
bool Background::read_more(Deadline deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline != Deadline::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Capped at 2^30 ms, about 12 days, to fit poll's int; the loop then works out the
            // time left again.
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p{outFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline, checked above
        char buf[4096];
        const ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out_.append(buf, static_cast<std::size_t>(n));
        // out_ keeps everything for out(), while wait_for_line() cuts the lines it has looked at
        // from pending_.
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Lines passed over are dropped, so the next call goes on behind the line last returned. With
// "a\nready 1\nb" pending, waiting for "ready" returns "ready 1" and leaves "b", which is not
// looked at until its newline arrives.
std::string Background::wait_for_line(const std::string& part, Deadline deadline) {
    for (;;) {
        std::size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (contains(line, part)) return line;
        }
        if (!read_more(deadline)) return std::string();
    }
}

void Background::signal(int sig) {
    // After wait() has reaped the process, the system may give its pid to another one.
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

int Background::wait(Deadline deadline) {
    if (done_) return code_;
    // Read to the end first: a program blocked on a full pipe would never end.
    while (read_more(deadline)) {
    }
    // read_more() also returns false at the end of the output, so the clock decides whether to
    // kill. The child is not yet reaped, so the pid is still its own, and one that has already
    // exited keeps its exit code.
    if (deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Later calls return the stored code, as a process can be reaped only once.
    done_ = true;
    code_ = exit_code(status);
    return code_;
}

// Two digits make a byte: "0a1f" gives 10 and 31. An odd last digit is ignored, and a pair such as
// "zz" makes stoul throw std::invalid_argument.
std::vector<std::uint8_t> unhex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::uint16_t record_register(const std::vector<std::uint8_t>& record, unsigned r) {
    std::uint16_t v = 0;
    // Registers start at byte 4, two bytes each, so register 18 is bytes 40 and 41. The record
    // must reach that far; memcpy copes with any alignment.
    std::memcpy(&v, record.data() + 4 + 2 * r, 2);
    return v;
}

std::vector<std::uint8_t> sensor_bytes(const std::vector<std::uint8_t>& record) {
    // 38 bytes, the 19 registers of two bytes; the record must hold at least 42.
    return std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 42);
}

}  // namespace e2e
