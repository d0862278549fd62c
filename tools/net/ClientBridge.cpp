#include "net/ClientBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/write_all.h"

namespace qnet {

ClientBridge::ClientBridge(const NetPort& port, const ConnectOptions& options, Notice notice)
    : dialer_(port, options, notice), master_(port.text(), notice) {
    // Modbus TCP cuts the requests at the message boundaries of the pair: the line engine writes
    // each request whole. RTU over TCP passes a stream through.
    const int type = (port.framing == Framing::Mbap ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    int pair[2];
    if (::socketpair(AF_UNIX, type, 0, pair) != 0) throw std::system_error(errno, std::generic_category(), "socketpair");
    lineEnd_ = pair[0];
    ours_ = pair[1];
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(lineEnd_);
        ::close(ours_);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
}

ClientBridge::ClientBridge(const NetPort& port, const ConnectOptions& options, Notice notice, int lineFd)
    : dialer_(port, options, notice), master_(port.text(), notice), ours_(lineFd), lineIsSocket_(false) {
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    fcntl(ours_, F_SETFL, fcntl(ours_, F_GETFL) | O_NONBLOCK);
}

ClientBridge::~ClientBridge() {
    stop();
    if (lineEnd_ >= 0) ::close(lineEnd_);
    if (sock_ >= 0) ::close(sock_);
    ::close(ours_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

int ClientBridge::take_line_end() {
    const int fd = lineEnd_;
    lineEnd_ = -1;
    return fd;
}

void ClientBridge::start() {
    // The first attempt before the first round, so that a server that is there answers it.
    try_connect();
    thread_ = std::thread([this] { run(); });
}

void ClientBridge::stop() {
    const char b = 1;
    const ssize_t n = ::write(stopPipe_[1], &b, 1);
    (void)n;
    if (thread_.joinable()) thread_.join();
}

ClientBridge::Counts ClientBridge::counts() const {
    return {dialer_.connects(), dialer_.losses(), master_.discarded(), master_.refused()};
}

void ClientBridge::run() {
    for (;;) {
        if (sock_ < 0 && Redial::Clock::now() >= dialer_.next()) try_connect();
        pollfd p[3] = {{stopPipe_[0], POLLIN, 0}, {ours_, POLLIN, 0}, {sock_, POLLIN, 0}};
        int timeoutMs = -1;
        if (sock_ < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dialer_.next() - Redial::Clock::now());
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count()) + 1);
        }
        const int r = ::poll(p, sock_ >= 0 ? 3 : 2, timeoutMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (p[0].revents != 0) return;
        // A pseudo-terminal whose other side nobody holds open hangs up until somebody does.
        if (p[1].revents == POLLHUP) ::poll(nullptr, 0, 10);
        else if (p[1].revents != 0) from_line();
        if (sock_ >= 0 && p[2].revents != 0) from_server();
    }
}

void ClientBridge::try_connect() {
    dialer_.dial(stopPipe_[0], [this](int fd) {
        sock_ = fd;
        master_.reset();
        // Requests written while there was no connection have failed already: none goes out late.
        std::uint8_t drop[512];
        while (::read(ours_, drop, sizeof drop) > 0) {
        }
    });
}

void ClientBridge::lose(const std::string& why) {
    ::close(sock_);
    sock_ = -1;
    dialer_.lost(why);
}

// One read a wake-up: a request is one write of the line engine, and poll tells of the next.
void ClientBridge::from_line() {
    std::uint8_t buf[512];
    const ssize_t n = ::read(ours_, buf, sizeof buf);
    if (n <= 0 || sock_ < 0) return;  // without a connection the request goes unanswered
    if (port().framing == Framing::Rtu) {
        send_server(buf, static_cast<std::size_t>(n));
    } else if (master_.request(buf, static_cast<std::size_t>(n), out_)) {
        send_server(out_.data(), out_.size());
    }
}

void ClientBridge::send_server(const std::uint8_t* data, std::size_t n) {
    const qtools::WriteResult w = qtools::write_all(sock_, data, n, dialer_.options().timeoutMs);
    if (w.end == qtools::Written::Stalled) lose("the server takes no more data");
    else if (w.end == qtools::Written::Failed) lose(std::strerror(w.error));
}

void ClientBridge::to_line(const std::vector<std::uint8_t>& frame) {
    // A full pair means the engine has stopped reading: nothing waits for the bytes.
    const ssize_t n = lineIsSocket_ ? ::send(ours_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                    : ::write(ours_, frame.data(), frame.size());
    (void)n;
}

void ClientBridge::from_server() {
    std::uint8_t buf[1024];
    const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    if (n == 0) return lose("closed by the server");
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return lose(std::strerror(errno));
    }
    if (port().framing == Framing::Rtu) return to_line({buf, buf + n});
    in_.clear();
    const std::string fault = master_.take(buf, static_cast<std::size_t>(n), in_);
    if (!in_.empty()) to_line(in_);
    if (!fault.empty()) lose(fault);
}

}  // namespace qnet
