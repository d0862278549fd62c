// Running the built programs: devhost to completion, quelvar-sim in the background with its
// readiness line, and reading what they leave behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace e2e {

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool contains(const std::string& text, const std::string& part);
std::size_t count(const std::string& text, const std::string& part);

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<Json::Value> events;
    // The events of one operation, in order.
    std::vector<Json::Value> of(const std::string& op) const;
    // The host operations the plug-in called and the calls devhost made into it, without
    // devhost's own diagnostics.
    std::vector<Json::Value> calls() const;
    // The lines of standard output that start with prefix.
    std::vector<std::string> lines(const std::string& prefix) const;
};

// Runs devhost with the arguments in dir, waits for it to end. Unless the arguments name them,
// events go to dir/events.jsonl and no history is kept.
Result devhost(const TempDir& dir, std::vector<std::string> args);

// A program started in the background; stopped (SIGTERM, then waited for) by its own pid.
class Background {
public:
    // Starts the program and reads its standard output up to the first line starting with
    // readyPrefix, which is kept in readyLine().
    Background(const std::string& program, const std::vector<std::string>& args, const std::string& readyPrefix);
    ~Background();
    const std::string& readyLine() const { return ready_; }
    using Deadline = std::chrono::steady_clock::time_point;
    // Reads standard output up to a line holding part; returns that line, or an empty string when
    // the output ends first or, with a deadline, once it has passed.
    std::string wait_for_line(const std::string& part, Deadline deadline = Deadline::max());
    void signal(int sig);
    // Waits for the program to end and returns its exit code (or 128 + signal). With a deadline,
    // a program still running then is killed (SIGKILL: 137).
    int wait(Deadline deadline = Deadline::max());
    // All standard output read so far.
    const std::string& out() const { return out_; }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string ready_;
    std::string out_;
    std::string pending_;
    // Appends what standard output has; false at its end or once deadline has passed.
    bool read_more(Deadline deadline);
    bool done_ = false;
    int code_ = -1;
};

std::vector<std::uint8_t> unhex(const std::string& hex);
// Register r (0..18) of a published record, in the machine's byte order.
std::uint16_t record_register(const std::vector<std::uint8_t>& record, unsigned r);
// The sensor fields of a record: bytes 4 to 41.
std::vector<std::uint8_t> sensor_bytes(const std::vector<std::uint8_t>& record);

}  // namespace e2e
