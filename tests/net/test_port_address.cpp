// A line's port: a serial path, or an address on the network in either framing.
#include <gtest/gtest.h>

#include "net/PortAddress.h"

using qnet::Framing;

// Each row covers reading and printing: the parsed parts are compared first, then what text()
// makes of them.
TEST(PortAddress, NetworkPortsInBothFramingsAndEveryKindOfHost) {
    const struct {
        const char* text;
        Framing framing;
        // The host loses its brackets but keeps its zone: "[fe80::1%eth0]" gives "fe80::1%eth0",
        // and text() puts the brackets back.
        const char* host;
        // Leading zeros go: "00502" is kept, and printed, as "502".
        const char* service;
        const char* shown;
    } cases[] = {
        {"tcp://10.0.0.7:4001", Framing::Rtu, "10.0.0.7", "4001", "tcp://10.0.0.7:4001"},
        {"modbus-tcp://gateway.local:502", Framing::Mbap, "gateway.local", "502", "modbus-tcp://gateway.local:502"},
        {"modbus-tcp://[::1]:1502", Framing::Mbap, "::1", "1502", "modbus-tcp://[::1]:1502"},
        {"tcp://[fe80::1%eth0]:4001", Framing::Rtu, "fe80::1%eth0", "4001", "tcp://[fe80::1%eth0]:4001"},
        {"tcp://serial-server_2:00502", Framing::Rtu, "serial-server_2", "502", "tcp://serial-server_2:502"},
    };
    for (const auto& c : cases) {
        const auto p = qnet::parse_port(c.text);
        ASSERT_TRUE(p.has_value()) << c.text;
        EXPECT_EQ(p->framing, c.framing) << c.text;
        EXPECT_EQ(p->at.host, c.host) << c.text;
        EXPECT_EQ(p->at.service, c.service) << c.text;
        EXPECT_EQ(p->text(), c.shown) << c.text;
    }
}

// A serial path gives an empty optional, not an exception. A colon alone does not make a network
// port, as "usb-x:y" shows.
TEST(PortAddress, SerialPathsAreNotNetworkPorts) {
    for (const char* path : {"/dev/ttyUSB0", "/dev/serial/by-id/usb-x:y", "ttyS1"})
        EXPECT_FALSE(qnet::parse_port(path).has_value()) << path;
}

TEST(PortAddress, MalformedAddressesAreRefusedWithTheReason) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"udp://10.0.0.7:502", "tcp://HOST:PORT or modbus-tcp://HOST:PORT"},
        {"://10.0.0.7:502", "tcp://HOST:PORT or modbus-tcp://HOST:PORT"},
        {"tcp://", "not HOST:PORT"},
        {"modbus-tcp://", "not HOST:PORT"},
        {"tcp://10.0.0.7", "not HOST:PORT"},
        {"tcp://gw:12ab", "the port must be a number"},
        {"tcp://gw:99999", "the port must be a number"},
        {"tcp://gw:100000", "the port must be a number"},
        {"tcp://gw: 502", "the port must be a number"},
        {"modbus-tcp://[::1", "closing ]"},
        {"tcp://[]:502", "not an IPv6 address"},
        {"tcp://[::1%]:502", "not an IPv6 address"},
        {"tcp://:502", "the host is missing"},
        {"tcp://10.0.0.7:", "the port must be a number"},
        {"tcp://10.0.0.7:65536", "the port must be a number"},
        {"tcp://10.0.0.7:-1", "the port must be a number"},
        {"tcp://10.0.0.7:0", "port 0 cannot be connected to"},
        {"tcp://::1:502", "an IPv6 address goes in brackets"},
        {"tcp://[::1:502", "closing ]"},
        {"tcp://[::1]502", "as [ADDRESS]:PORT"},
        {"tcp://[host]:502", "not an IPv6 address"},
        {"tcp://a b:502", "a character a host name cannot have"},
        {"modbus-tcp://gw/x:502", "a character a host name cannot have"},
    };
    for (const auto& c : cases) {
        try {
            // Any return counts as taken, an empty optional too, so a malformed address cannot
            // pass for a serial path. The failure is not fatal: the other rows still run.
            qnet::parse_port(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const qnet::PortAddressError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.text << ": " << e.what();
            // The message must also quote the address as it was given.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// parse_endpoint takes port 0, which parse_port refuses: a listener bound to 0 gets a free port
// from the system.
TEST(PortAddress, ListenAddressesMayAskForAnyPort) {
    const qnet::Endpoint e = qnet::parse_endpoint("127.0.0.1:0");
    EXPECT_EQ(e.service, "0");
    EXPECT_EQ(qnet::parse_endpoint("[::]:502").text(), "[::]:502");
}
