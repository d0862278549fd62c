/*
 * Socket helpers in which poll bounds the wait before each accept and read, so a silent peer ends
 * in -1, a short or empty result, or false. Descriptors from accept and connect_to are the
 * caller's to close; a Listener closes only its own.
 */
#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/write_all.h"
#include "net/Tcp.h"

namespace loopback {

namespace {

constexpr int kWaitMs = 5000;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return 1, so the read that follows finds it.
    return ::poll(&p, 1, kWaitMs) > 0;
}

}  // namespace

Listener::Listener() { fd_ = qnet::listen_on(qnet::parse_endpoint("127.0.0.1:0"), at_); }

Listener::Listener(const qnet::Endpoint& at) { fd_ = qnet::listen_on(at, at_); }

Listener::~Listener() { ::close(fd_); }

int Listener::accept() {
    if (!readable(fd_)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_to(const qnet::Endpoint& at) {
    std::string why;
    const int fd = qnet::connect_to(at, qnet::ConnectOptions{}, -1, why);
    if (fd < 0) return -1;
    return fd;
}

Bytes read_n(int fd, std::size_t n) {
    Bytes out;
    while (out.size() < n && readable(fd)) {
        std::uint8_t buf[512];
        // Capped at what is still due, so bytes past n stay in the socket for the next read: with
        // n = 700, at most 512, then the rest.
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes read_some(int fd) {
    while (readable(fd)) {
        std::uint8_t buf[512];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return {};
        return Bytes(buf, buf + got);
    }
    return {};
}

void write_all(int fd, const Bytes& bytes) { qtools::write_all(fd, bytes.data(), bytes.size(), kWaitMs); }

int socket_option(int fd, int level, int name) {
    // Stays -1 when getsockopt fails.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

bool closed_by_peer(int fd) {
    while (readable(fd)) {
        std::uint8_t buf[512];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // An error such as a reset counts as closed, like end of stream.
        if (got <= 0) return true;
    }
    return false;
}

}  // namespace loopback
