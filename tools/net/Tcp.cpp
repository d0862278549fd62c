/*
 * Opens outgoing TCP connections and listening sockets from host and service text, reporting
 * connect failures as short reason strings and listen failures as exceptions. An outgoing
 * connection runs from name lookup through a non-blocking connect for each address and a wait on
 * poll to reading the socket's error, and only a connected socket is tuned. The lookup, begin and
 * outcome steps can also be called separately by code that does its own polling. No state is kept
 * between calls, and the caller closes each descriptor returned.
 */
#include "net/Tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qnet {

namespace {

std::string address_text(const sockaddr* a) {
    // Sized for the longer IPv6 text, so IPv4 fits too; the "?" is what an address of another
    // family returns.
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return host;
}

// Frees the lookup result on every way out, including the early returns and the throw in
// listen_on.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

// Waits for a non-blocking connect to end; "" when connected.
std::string finish_connect(int fd, int timeoutMs, int cancelFd) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        // With no cancel descriptor only the first entry is polled. Poll also wakes when the
        // connect fails, so waking does not mean connected and connect_outcome has to decide.
        const int r = ::poll(p, cancelFd >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::strerror(errno);
        if (r == 0) return no_answer(timeoutMs);
        // Checked before the outcome, so a cancel wins even if the connection completed in the
        // same wake-up.
        if (cancelFd >= 0 && p[1].revents != 0) return "cancelled";
        return connect_outcome(fd);
    }
}

}  // namespace

void tune(int fd, const ConnectOptions& o) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // With the defaults, a silent peer is given up after 10 + 3 * 3 = 19 seconds. Results are not
    // checked: a refused option does not fail the connection.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keepIdleS, sizeof o.keepIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keepIntervalS, sizeof o.keepIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.keepCount, sizeof o.keepCount);
}

std::vector<SocketAddress> addresses_of(const Endpoint& to, bool numericOnly, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    AddrInfo found;
    const int rc = getaddrinfo(to.host.c_str(), to.service.c_str(), &hints, &found.list);
    std::vector<SocketAddress> out;
    if (rc != 0) {
        // The empty reason tells the caller that the host is a name still to be looked up, not a
        // failed lookup.
        why = numericOnly && rc == EAI_NONAME ? "" : "host not found: " + std::string(gai_strerror(rc));
        return out;
    }
    for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress s;
        std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        s.family = a->ai_family;
        out.push_back(s);
    }
    if (out.empty()) why = "no address";
    return out;
}

int begin_connect(const SocketAddress& a, bool& pending, std::string& why) {
    pending = false;
    const int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return fd;
    if (errno == EINPROGRESS) {
        pending = true;
        return fd;
    }
    // The reason is taken before close, which may change errno.
    why = std::strerror(errno);
    ::close(fd);
    return -1;
}

std::string connect_outcome(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the outcome can be asked only once per attempt. If the
    // query itself fails, its own errno becomes the reason.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return {};
    std::string why = std::strerror(err);
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return why;
}

std::string no_answer(int timeoutMs) { return "no answer within " + std::to_string(timeoutMs) + " ms"; }

int connect_to(const Endpoint& to, const ConnectOptions& options, int cancelFd, std::string& why) {
    // The lookup does not watch cancelFd. If it finds nothing, the loop is skipped and its reason
    // stands.
    const std::vector<SocketAddress> addresses = addresses_of(to, false, why);
    for (const SocketAddress& a : addresses) {
        bool pending = false;
        const int fd = begin_connect(a, pending, why);
        if (fd < 0) continue;
        // An immediate connection clears the reason left by an earlier address. Each wait has its
        // own timeout, so two silent addresses at 3000 ms take about 6 seconds.
        why = pending ? finish_connect(fd, options.timeoutMs, cancelFd) : "";
        if (why.empty()) {
            tune(fd, options);
            return fd;
        }
        ::close(fd);
        // Other failures move on to the next address; this text must match the one finish_connect
        // returns.
        if (why == "cancelled") return -1;
    }
    return -1;
}

int listen_on(const Endpoint& at, Endpoint& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    AddrInfo found;
    const int rc = getaddrinfo(at.host.c_str(), at.service.c_str(), &hints, &found.list);
    if (rc != 0) throw std::runtime_error("cannot listen on " + at.text() + ": " + gai_strerror(rc));
    std::string why = "no address";
    for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        // Must be set before bind, so that a restart is not refused while old connections linger
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            sockaddr_storage s{};
            socklen_t len = sizeof s;
            getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
            const std::string text = address_text(reinterpret_cast<sockaddr*>(&s));
            // Goes through text so that parse_endpoint strips the brackets: "[::1]:502" gives host
            // "::1" and service "502".
            bound = parse_endpoint(text);
            return fd;
        }
        why = std::strerror(errno);
        ::close(fd);
    }
    throw std::runtime_error("cannot listen on " + at.text() + ": " + why);
}

std::string peer_of(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    // Fails when the peer has already disconnected, so callers get "?" instead of an error.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return "?";
    return address_text(reinterpret_cast<sockaddr*>(&s));
}

}  // namespace qnet
