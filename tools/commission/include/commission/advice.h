// What a field engineer is told for the mistakes made every week, each with its next step. One
// place for the words, so that a run, lint and the journal say the same thing.
// Owns the words; calls nothing (a line as the site's LineSettings).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include <json/value.h>

#include "site/LineSettings.h"

namespace commission {

// A sensor where it was set up: its line (the port, empty for the built-in simulated sensor; the
// speed, parity and stop bits) and its slave address.
struct LineAt {
    site::LineSettings line;
    int slave = 1;
};

// Every round timing out: "no reply from slave 3 at 9600 baud 8N1: check the A/B wiring, the speed
// and the address; `devhost scan --port PORT` finds the sensor".
std::string no_reply_advice(const LineAt& at);
// CRC errors, round after round: speed, parity, termination.
std::string crc_advice(const LineAt& at);
// The port could not be opened for want of permission: the dialout group and how to join it.
std::string permission_advice(const std::string& port);
// The port is held by another process: "port in use by PID (NAME): PORT" when the system can
// tell, else "port in use: PORT".
std::string in_use_advice(const std::string& port);
// Mode 1 without a signal file: the paths searched.
std::string no_signal_file_advice(const std::string& searched);

// For a device about to start in the current working directory: the warning of
// no_signal_file_advice when its settings ask for mode 1 and no signal file is there; empty
// otherwise.
std::string signal_file_warning(const Json::Value& settings, unsigned dataId);

// The process holding a port: a lock on it in /proc/locks, else a process with it open.
struct Holder {
    pid_t pid = 0;
    std::string name;  // from /proc/PID/comm; empty when it cannot be read
};
std::optional<Holder> port_holder(const std::string& port, const std::string& proc = "/proc");

}  // namespace commission
