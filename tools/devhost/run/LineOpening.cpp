/*
 * Turns a site's line into an OpenedLine by one of three ways, tried in order: simulated, network,
 * serial. The simulated and serial ways return an open descriptor, while the network way returns
 * only a factory that makes the link later. Each way shows its line once it has what it needs, and
 * open_line() turns the port, line and address errors they throw into a StartError with an ending
 * and a text for the user.
 */
#include "devhost/run/LineOpening.h"

#include "devhost/run/StartError.h"

#include <unistd.h>

#include <cerrno>

#include "commission/advice.h"
#include "devhost/engine/NetLink.h"

namespace devhost {

namespace {

// One device with slave 3 gives "slave 3"; devices 1 and 2 give "slaves 1, 2", in the line's
// order.
std::string slaves_of(const site::Line& line) {
    std::string slaves = line.devices.size() > 1 ? "slaves " : "slave ";
    for (std::size_t i = 0; i < line.devices.size(); ++i)
        slaves += (i == 0 ? "" : ", ") + std::to_string(line.devices[i].slave);
    return slaves;
}

OpenedLine open_simulated(const site::Line& line, const std::string& head, Display& display) {
    OpenedLine opened;
    opened.sim = std::make_unique<SimulatedLine>(site::simulated_line(line), line.frameLog);
    // The descriptor comes from the SimulatedLine, so opened.sim has to be kept along with it.
    opened.fd = opened.sim->master();
    display.show(head + "simulated sensor on " + opened.sim->slave_path() + ", " + slaves_of(line));
    if (line.settings.rs485) display.show(head + "rs485 ignored: the simulated sensor's line is not an RS-485 serial port");
    return opened;
}

OpenedLine open_network_line(const site::Line& line, const std::string& head, Display& display) {
    const site::LineSettings& settings = line.settings;
    OpenedLine opened;
    // Nothing waits for the network here: the link makes its first attempt on the line's thread.
    auto dialer = network_dialer(settings, [&display, head](const std::string& notice) { display.show(head + notice); });
    // The factory runs after this function has returned, so it holds the dialer and its own copy
    // of settings, although settings is a reference here.
    opened.link = [dialer, settings](boost::asio::io_context& io, FrameLink::Listener& listener) {
        return std::make_unique<NetLink>(io, dialer, settings, listener);
    };
    display.show(head + network_line_name(settings.port) + ", " + slaves_of(line) + ", connect timeout " +
                 std::to_string(settings.connectTimeoutMs) + " ms, response timeout " + std::to_string(settings.timeoutMs) +
                 " ms, late guard " + std::to_string(settings.late_guard_ms()) + " ms");
    return opened;
}

OpenedLine open_port(const site::Line& line, const std::string& head, Display& display) {
    const site::LineSettings settings = line.settings;  // the opener keeps its own copy
    OpenedLine opened;
    // Opened here and not left to the opener, so that a failure at the start still passes through
    // open_line()'s handlers.
    opened.fd = open_serial(settings, [&](const std::string& warning) { display.show(head + warning); });
    // Parity 'E' with 1 stop bit at 9600 baud reads "9600 baud, 8E1".
    display.show(head + "serial line " + settings.port + " at " + std::to_string(settings.baud) + " baud, 8" +
                 std::string(1, settings.parity) + std::to_string(settings.stopBits) + ", " + slaves_of(line) +
                 ", response timeout " + std::to_string(settings.timeoutMs) + " ms, late guard " +
                 std::to_string(settings.late_guard_ms()) + " ms");
    // Called later, outside open_line()'s try block: what open_serial throws then reaches the
    // caller as it is, not as a StartError. head is copied because the original is gone by then;
    // display is only referenced.
    opened.opener = [settings, head, &display] {
        return open_serial(settings, [&display, head](const std::string& warning) { display.show(head + warning); });
    };
    return opened;
}

}  // namespace

OpenedLine open_line(const site::Line& line, bool named, Display& display) {
    const std::string head = named ? "line " + line.name + ": " : std::string();
    const std::string& port = line.settings.port;
    try {
        // Asked first, so a simulated line is never opened by its port setting.
        if (line.simulated()) return open_simulated(line, head, display);
        if (network_port(port)) return open_network_line(line, head, display);
        return open_port(line, head, display);
    } catch (const PortInUse&) {
        throw StartError{Ending::BadInput, head + commission::in_use_advice(port)};
    } catch (const LineError& e) {
        // No permission on a serial port: the group and the command that give it.
        if (!line.simulated() && ::access(port.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
            throw StartError{Ending::LineUnusable, head + commission::permission_advice(port)};
        throw StartError{Ending::LineUnusable, head + e.what()};
    } catch (const qnet::PortAddressError& e) {
        throw StartError{Ending::BadInput, head + "port " + e.what()};
    }
}

}  // namespace devhost
