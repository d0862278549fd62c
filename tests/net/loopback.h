// Real TCP sockets on loopback for the bridge tests: a server socket the test scripts byte by
// byte, and reads that wait for what is due (bounded, so that a fault fails instead of hanging).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/PortAddress.h"

namespace loopback {

using Bytes = std::vector<std::uint8_t>;

// A listening socket on 127.0.0.1 at a port the kernel chose.
class Listener {
public:
    Listener();
    // On this address (SO_REUSEADDR): the one a listener before it had.
    explicit Listener(const qnet::Endpoint& at);
    ~Listener();
    const qnet::Endpoint& at() const { return at_; }
    // The next connection; -1 when none comes within 5 s.
    int accept();

private:
    int fd_ = -1;
    qnet::Endpoint at_;
};

// A new connection to an endpoint; -1 on failure.
int connect_to(const qnet::Endpoint& at);
// Exactly n bytes, or fewer when the peer closes or 5 s pass.
Bytes read_n(int fd, std::size_t n);
// One read's worth (a message on a packet socket); empty when the peer closed or 5 s passed.
Bytes read_some(int fd);
void write_all(int fd, const Bytes& bytes);
// A socket option's value as getsockopt gives it, -1 when it cannot.
int socket_option(int fd, int level, int name);
// True when the peer closed its end within 5 s (anything it sent first is read and dropped).
bool closed_by_peer(int fd);

}  // namespace loopback
