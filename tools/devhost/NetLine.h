// Opening a line over the network for the line engine: the bridge that carries its frames over
// TCP, and the settings the engine keeps on it. Owns nothing; calls the network bridge (net/).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "site/LineSettings.h"
#include "net/ClientBridge.h"

namespace devhost {

// Whether a line's port is an address on the network (tcp://, modbus-tcp://). Throws
// qnet::PortAddressError for another scheme or a malformed address.
bool network_port(const std::string& port);

// The bridge to the server, connected once (a server that is not there is a line fault the
// bridge keeps trying to mend, told through notice). Throws qnet::PortAddressError.
std::unique_ptr<qnet::ClientBridge> open_network(const site::LineSettings& line, std::function<void(const std::string&)> notice);

// "Modbus TCP modbus-tcp://host:502" or "RTU over TCP tcp://host:4001".
std::string network_line_name(const std::string& port);

}  // namespace devhost
