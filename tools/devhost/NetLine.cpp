/*
 * Decides by one parser, qnet::parse_port, whether a port setting is a network address, and from
 * the same result builds its dialer and display name.
 */
#include "devhost/NetLine.h"

namespace devhost {

bool network_port(const std::string& port) { return qnet::parse_port(port).has_value(); }

std::shared_ptr<qnet::Dialer> network_dialer(const site::LineSettings& line, std::function<void(const std::string&)> notice) {
    const auto port = qnet::parse_port(line.port);
    // Throws for exactly the ports network_port answers false to.
    if (!port) throw qnet::PortAddressError("\"" + line.port + "\" is not an address on the network");
    qnet::ConnectOptions options;
    options.timeoutMs = line.connectTimeoutMs;
    return std::make_shared<qnet::Dialer>(*port, options, std::move(notice));
}

std::string network_line_name(const std::string& port) {
    const auto p = qnet::parse_port(port);
    // Unlike network_dialer, takes any port: one that does not parse comes back unchanged.
    if (!p) return port;
    return (p->framing == qnet::Framing::Mbap ? "Modbus TCP " : "RTU over TCP ") + p->text();
}

}  // namespace devhost
