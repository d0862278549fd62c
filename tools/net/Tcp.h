// TCP sockets as a line needs them: a connection with a timeout, kept alive and without Nagle's
// delay (a request is one small write that must leave at once), and a listening socket.
// Owns nothing once made; calls the socket functions only.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/PortAddress.h"

namespace qnet {

struct ConnectOptions {
    // The line's connect timeout, for each address the host name gives; the bridge lets a request
    // that cannot be written at once wait as long.
    int timeoutMs = 3000;
    // Keep-alive: a peer that vanished without a word is noticed after idle + interval * count.
    int keepIdleS = 10;
    int keepIntervalS = 3;
    int keepCount = 3;
};

// Resolves the host (a name, an IPv4 or IPv6 address) and connects to each address in turn until
// one answers. The descriptor is non-blocking, with keep-alive and TCP_NODELAY. -1 on failure,
// with why saying what happened to the last address tried ("connection refused", "no answer
// within 3000 ms", "host not found: ..."). The wait ends early, "cancelled", when cancelFd
// becomes readable (-1: none).
int connect_to(const Endpoint& to, const ConnectOptions& options, int cancelFd, std::string& why);

// One address a host gives, as connect() takes it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// The addresses of to, looked up (a name may wait on the resolver) or, numericOnly, only when the
// host is an address, never waiting on anything. Empty with why: "host not found: ...", or "" for
// a name that numericOnly left unlooked-up.
std::vector<SocketAddress> addresses_of(const Endpoint& to, bool numericOnly, std::string& why);

// A non-blocking socket whose connection to a has begun (pending: it ends when the socket turns
// writable; connect_outcome then says how), or -1 with why.
int begin_connect(const SocketAddress& a, bool& pending, std::string& why);
// How a connection begun ended: "" when made, or the reason ("connection refused").
std::string connect_outcome(int fd);
// Why an address was given up at the connect timeout.
std::string no_answer(int timeoutMs);

// A non-blocking listening socket on the address (SO_REUSEADDR); bound gets the address it is
// bound to, with the port the kernel chose when the given one is 0. Throws std::runtime_error.
int listen_on(const Endpoint& at, Endpoint& bound);

// The address at the other end of a connected socket, as "host:port".
std::string peer_of(int fd);

// Keep-alive and TCP_NODELAY on a connected socket.
void tune(int fd, const ConnectOptions& options);

}  // namespace qnet
