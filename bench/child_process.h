// Programs the end-to-end benchmarks start: the simulated sensor on a new pseudo-terminal, and a
// master run to its end with its own wall time and CPU time (user and system, from wait4).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// quelvar-sim --pty with the given options, ready once its "ready <device>" line has come;
// stopped by its own pid when this ends.
class Sensor {
public:
    Sensor(const std::string& program, const std::vector<std::string>& options);
    ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    const std::string& device() const { return device_; }

private:
    pid_t pid_ = -1;
    std::string device_;
};

struct Run {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user and system, of the program alone
};

// Runs args[0] with its output discarded; throws std::runtime_error if it does not exit with 0.
Run run(const std::vector<std::string>& args);

}  // namespace e2e
