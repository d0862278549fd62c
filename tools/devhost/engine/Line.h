// Opening devhost's line: a serial port set to the run's speed and parity, or a pseudo-terminal
// with the built-in simulated sensor serving its other side.
//
// Owns: the simulated sensor and its thread, the master side until taken. Calls: the kernel's
// serial and pseudo-terminal interfaces, the simulated sensor.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "site/LineSettings.h"
#include "sim/SimSensor.h"

namespace devhost {

// The line cannot be had; the message names the port and the reason.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Another process has the port: "port in use".
struct PortInUse : LineError {
    using LineError::LineError;
};

// line.port in raw 8-bit mode at the line's speed, parity and stop bits, no flow control,
// non-blocking, taken exclusively (TIOCEXCL and an advisory flock held until the descriptor is
// closed). With line.rs485 the kernel's RS-485 mode is set, RTS on while sending; a port that
// has none (a pseudo-terminal, a plain UART) is used as it is and warn says so once. Throws
// PortInUse when another opener holds the port, LineError for any other reason.
int open_serial(const site::LineSettings& line, const std::function<void(const std::string&)>& warn);

// The simulated sensor on a pseudo-terminal, serving in its own thread until destroyed.
class SimulatedLine {
public:
    // The slaves of the line; with a frameLog path, a line per frame heard goes there (see
    // qsim::frame_line). Throws LineError, also when the log cannot be written.
    explicit SimulatedLine(qsim::LineOptions options, const std::string& frameLog = {});
    ~SimulatedLine();
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    // The master side, non-blocking; whoever takes it closes it.
    int master() const { return master_; }
    const std::string& slave_path() const { return slavePath_; }

private:
    void open(std::unique_ptr<qsim::SimSensor> sim);

    std::ofstream frameLog_;  // written on the simulator's thread only
    std::unique_ptr<qsim::SimSensor> sim_;
    int master_ = -1;
    std::string slavePath_;
};

}  // namespace devhost
