// `devhost scan`: finds the sensor on a line when neither its slave address nor its speed is
// known. Sweeps speeds, parities and slave addresses reading register 0, and confirms a hit by
// reading registers 2 and 3, the sensor's own address and baud code, which must agree with what
// answered. Owns the sweep; calls libmodbus, the network bridge and the simulated sensor.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "site/LineSettings.h"

namespace commission {

struct ScanOptions {
    std::string port;  // empty: the built-in simulated sensor on a pseudo-terminal
    std::vector<int> bauds = {1200, 2400, 4800, 9600, 19200};
    std::vector<char> parities = {'N', 'E', 'O'};
    int firstSlave = 1;
    int lastSlave = 247;
    int timeoutMs = 0;  // response timeout per try; 0: from the speed
    bool all = false;   // go on after the first confirmed hit
    // A server on the network: how long a connection may take, for each address its host gives.
    int connectTimeoutMs = site::kDefaultConnectTimeoutMs;
    // The built-in simulated sensor's own settings.
    int simSlave = 1;
    int simBaud = 9600;
    char simParity = 'N';
};

struct ScanHit {
    int baud = 0;
    char parity = 'N';
    int slave = 0;
    bool confirmed = false;
    std::string detail;  // what registers 2 and 3 said, or why the answer does not count
};

struct ScanResult {
    std::vector<ScanHit> hits;
    unsigned tried = 0;
    unsigned total = 0;
    bool confirmed() const;
};

struct ScanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The response timeout of one try: a request and a reply at the line's speed, plus 50 ms for the
// sensor to answer.
int scan_timeout_ms(int baud, char parity, int given);

// Sweeps in the order of the options: speed, then parity, then address. progress gets a progress
// line per try (rewritten in place when interactive, else one per speed and parity) and a line per
// answer. Throws ScanError when the port cannot be opened.
ScanResult scan_bus(const ScanOptions& options, std::ostream& progress, bool interactive);

}  // namespace commission
