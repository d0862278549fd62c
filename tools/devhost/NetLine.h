// Opening a line over the network for the line engine: the dialer of its connection, and the
// settings the engine keeps on it. Owns nothing; calls the dialer (net/).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "site/LineSettings.h"
#include "net/Dialer.h"

namespace devhost {

// Whether a line's port is an address on the network (tcp://, modbus-tcp://). Throws
// qnet::PortAddressError for another scheme or a malformed address.
bool network_port(const std::string& port);

// The dialer of the line's connection, its outcomes told through notice; no attempt made yet (the
// line's link makes them, the first as it starts). Throws qnet::PortAddressError.
std::shared_ptr<qnet::Dialer> network_dialer(const site::LineSettings& line, std::function<void(const std::string&)> notice);

// "Modbus TCP modbus-tcp://host:502" or "RTU over TCP tcp://host:4001".
std::string network_line_name(const std::string& port);

}  // namespace devhost
