// Where a line runs over the network: "tcp://HOST:PORT" carries the RTU frames as they are over
// a TCP stream (a serial device server), "modbus-tcp://HOST:PORT" carries Modbus TCP (a gateway).
// HOST is a name, an IPv4 address or an IPv6 address in brackets ("[::1]:502").
// Owns the parsing; calls nothing.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qnet {

enum class Framing { Rtu, Mbap };

struct Endpoint {
    std::string host;     // without brackets
    std::string service;  // the port, 0..65535 in digits
    // "host:port", with brackets around an IPv6 address.
    std::string text() const;
};

struct NetPort {
    Framing framing = Framing::Rtu;
    Endpoint at;
    // The port as written: "tcp://host:port" or "modbus-tcp://host:port".
    std::string text() const;
};

// A malformed network port or address; the message names the text and what is wrong.
struct PortAddressError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "HOST:PORT". Throws PortAddressError.
Endpoint parse_endpoint(const std::string& text);
// A line's port: nullopt for a serial device path (no scheme), the network port for tcp:// or
// modbus-tcp://. Throws PortAddressError for another scheme or a malformed address.
std::optional<NetPort> parse_port(const std::string& text);

}  // namespace qnet
