/*
 * Fills a loopback socket's accept queue with a connection of its own, so that later ones stay
 * pending. The constructor must listen before it connects the filler, and accept() takes
 * connections out again, the filler first.
 */
#include "support/full_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

FullListener::FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 queues one connection; the next handshake finds the queue full.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("full listener: ") + std::strerror(errno));
    // The address left the port at 0, so the kernel picked a free one at bind; getsockname() wrote
    // it into a.
    port_ = std::to_string(ntohs(a.sin_port));
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0)
        throw std::runtime_error(std::string("full listener: the first connection was not queued: ") + std::strerror(errno));
}

FullListener::~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor and must close it; the destructor closes only the
// listener and the filler.
int FullListener::accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace testing_support
