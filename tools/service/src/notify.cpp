/*
 * Sends state messages to the service manager as datagrams on a Unix socket, and reads its
 * environment variables. The constructor prepares the address and the socket; if either fails, fd_
 * stays -1 and send(), which the other messages go through, returns false. A Notifier owns its
 * socket, and a move hands it over.
 */
#include "service/notify.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace service {

Notifier::Notifier(const std::string& address) {
    // A path must fit sun_path with its terminating zero; an abstract name has none.
    if (address.empty() || address.size() >= sizeof addr_.sun_path) return;
    if (address[0] != '/' && address[0] != '@') return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, address.data(), address.size());
    if (address[0] == '@') addr_.sun_path[0] = '\0';
    // The length counts the final zero of a path but not of an abstract name, where it would
    // become part of the name: "/run/n" counts 6 + 1 bytes, "@abc" counts 4.
    addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two closes the socket.
Notifier::Notifier(Notifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(other.addr_), addrLen_(other.addrLen_) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        addr_ = other.addr_;
        addrLen_ = other.addrLen_;
    }
    return *this;
}

Notifier Notifier::from_environment() {
    const char* address = std::getenv("NOTIFY_SOCKET");
    return Notifier(address != nullptr ? address : "");
}

bool Notifier::send(const std::string& assignments) const {
    if (fd_ < 0) return false;
    // A manager that is slow to read must not stop a line's thread.
    const ssize_t n = ::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    // A full queue or a vanished manager gives -1, which is false here; the message is not tried
    // again.
    return n == static_cast<ssize_t>(assignments.size());
}

bool Notifier::status(const std::string& text) const {
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return send("STATUS=" + line);
}

void hold_stop_signals(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The mask belongs to the calling thread, and threads it starts later inherit it. A signal
    // that arrived while held is delivered on release.
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::chrono::microseconds watchdog_interval() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::chrono::microseconds(0);
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        char* end = nullptr;
        const long long p = std::strtoll(pid, &end, 10);
        // The variables may be inherited from a parent process; another process's id means the
        // watchdog is not meant for this one.
        if (end == pid || *end != '\0' || p != static_cast<long long>(::getpid())) return std::chrono::microseconds(0);
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(usec, &end, 10);
    // strtoull takes "-1" and wraps it to a huge number, so a leading minus is refused separately.
    // "30000000" gives 30 seconds, to be fed every 15.
    if (end == usec || *end != '\0' || usec[0] == '-') return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<long long>(v));
}

}  // namespace service
