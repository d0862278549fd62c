// Everything about one line that opening it and framing on it need: the port and its character
// format, and the timing the master keeps between frames on it. One value per line, whichever
// slaves share it: the site holds it, devhost's engine takes it. Owns its arithmetic; calls nothing.
#pragma once

#include <string>

namespace site {

constexpr int kMinConnectTimeoutMs = 1;
constexpr int kMaxConnectTimeoutMs = 60000;
constexpr int kDefaultConnectTimeoutMs = 3000;

struct LineSettings {
    std::string port;      // serial device or network address; empty for the built-in simulated sensor
    int baud = 9600;
    char parity = 'N';     // 'N', 'E' or 'O'
    int stopBits = 1;      // 1 or 2
    bool rs485 = false;    // the kernel's RS-485 mode with RTS on while sending
    int timeoutMs = 1000;  // response timeout, from the end of the request on the wire
    int minGapMs = 0;      // extra silence before each request, on top of 3.5 characters
    // Quiet time the line must keep after a timeout or a refused reply before the next request,
    // so that a late reply is never taken for another request's; below 0: timeoutMs.
    int lateGuardMs = -1;
    // A line over the network: how long a connection may take, for each address its host gives.
    int connectTimeoutMs = kDefaultConnectTimeoutMs;

    // Bits on the wire per character: start, eight data bits, parity if any, the stop bits.
    int bits_per_char() const { return 9 + (parity == 'N' ? 0 : 1) + (stopBits == 2 ? 2 : 1); }
    int late_guard_ms() const { return lateGuardMs < 0 ? timeoutMs : lateGuardMs; }
    // The RTU silent interval in microseconds: 3.5 characters, a fixed 1750 us above 19200 baud.
    long silent_interval_us() const {
        if (baud > 19200) return 1750;
        return (35L * bits_per_char() * 1000000L + 10L * baud - 1) / (10L * baud);
    }
    // Microseconds that n characters take on the wire.
    long long wire_us(unsigned n) const { return static_cast<long long>(n) * bits_per_char() * 1000000LL / baud; }
};

}  // namespace site
