// Opening devhost's line: a serial port set to the run's speed and parity, or a pseudo-terminal
// with the built-in simulated sensor serving its other side.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "sim/SimSensor.h"

namespace devhost {

// The line cannot be had; the message names the port and the reason.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A serial port in raw 8-bit mode at the given speed and parity, one stop bit, no flow control,
// non-blocking. Throws LineError.
int open_serial(const std::string& path, int baud, char parity);

// The simulated sensor on a pseudo-terminal, serving in its own thread until destroyed.
class SimulatedLine {
public:
    // Throws LineError.
    explicit SimulatedLine(const qsim::Options& options);
    ~SimulatedLine();
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    // The master side, non-blocking; whoever takes it closes it.
    int master() const { return master_; }
    const std::string& slave_path() const { return slavePath_; }

private:
    std::unique_ptr<qsim::SimSensor> sim_;
    int master_ = -1;
    std::string slavePath_;
};

}  // namespace devhost
