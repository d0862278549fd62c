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

namespace {

std::string seconds(std::chrono::milliseconds ms) {
    std::string text = std::to_string(ms.count() / 1000);
    if (ms.count() % 1000 != 0) {
        std::string frac = std::to_string(1000 + ms.count() % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + " s";
}

}  // namespace

ClientBridge::ClientBridge(const NetPort& port, const ConnectOptions& options, Notice notice)
    : port_(port), options_(options), notice_(std::move(notice)) {
    // Modbus TCP cuts the requests at the message boundaries of the pair: the line engine writes
    // each request whole. RTU over TCP passes a stream through.
    const int type = (port_.framing == Framing::Mbap ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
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
    : port_(port), options_(options), notice_(std::move(notice)), ours_(lineFd), lineIsSocket_(false) {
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

ClientBridge::Counts ClientBridge::counts() const { return {connects_, lost_, discarded_, refused_}; }

void ClientBridge::tell(std::string& last, const std::string& key, const std::string& text) {
    if (last == key) return;
    last = key;
    if (notice_) notice_(port_.text() + ": " + text);
}

void ClientBridge::run() {
    for (;;) {
        if (sock_ < 0 && Redial::Clock::now() >= redial_.next()) try_connect();
        pollfd p[3] = {{stopPipe_[0], POLLIN, 0}, {ours_, POLLIN, 0}, {sock_, POLLIN, 0}};
        int timeoutMs = -1;
        if (sock_ < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(redial_.next() - Redial::Clock::now());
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
    std::string why;
    const int fd = connect_to(port_.at, options_, stopPipe_[0], why);
    if (fd < 0) {
        if (why == "cancelled") return;
        const auto next = redial_.failed(Redial::Clock::now());
        (void)next;
        tell(toldConnection_, "cannot:" + why,
             "cannot connect: " + why + "; trying again in " + seconds(redial_.pause()) + ", then less often, up to every " +
                 seconds(Redial::kCap));
        return;
    }
    sock_ = fd;
    ++connects_;
    redial_.connected();
    cutter_.clear();
    outstanding_ = false;
    // Requests written while there was no connection have failed already: none goes out late.
    std::uint8_t drop[512];
    while (::read(ours_, drop, sizeof drop) > 0) {
    }
    tell(toldConnection_, "connected", "connected to " + peer_of(sock_));
}

void ClientBridge::lose(const std::string& why) {
    ::close(sock_);
    sock_ = -1;
    ++lost_;
    redial_.failed(Redial::Clock::now());
    tell(toldConnection_, "lost:" + why,
         "connection lost: " + why + "; connecting again in " + seconds(redial_.pause()) + ", then less often, up to every " +
             seconds(Redial::kCap));
}

// One read a wake-up: a request is one write of the line engine, and poll tells of the next.
void ClientBridge::from_line() {
    std::uint8_t buf[512];
    const ssize_t n = ::read(ours_, buf, sizeof buf);
    if (n <= 0 || sock_ < 0) return;  // without a connection the request goes unanswered
    if (port_.framing == Framing::Rtu) {
        send_server(buf, static_cast<std::size_t>(n));
    } else if (auto adu = from_rtu(buf, static_cast<std::size_t>(n), ++transaction_)) {
        outstanding_ = true;
        const auto bytes = encode(*adu);
        send_server(bytes.data(), bytes.size());
    }
}

void ClientBridge::send_server(const std::uint8_t* data, std::size_t n) {
    const qtools::WriteResult w = qtools::write_all(sock_, data, n, options_.timeoutMs);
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
    if (port_.framing == Framing::Rtu) return to_line({buf, buf + n});
    // Frames ahead of garbage in the same bytes still count: they came whole.
    const std::string fault = cutter_.take(buf, static_cast<std::size_t>(n), [this](const Adu& adu) { reply(adu); });
    if (!fault.empty()) {
        ++refused_;
        lose("garbage from the server (" + fault + ")");
    }
}

void ClientBridge::reply(const Adu& adu) {
    if (adu.protocol != 0) {
        ++refused_;
        return tell(toldReply_, "protocol", "reply refused: protocol id " + std::to_string(adu.protocol) + ", not 0 (Modbus)");
    }
    if (!outstanding_ || adu.transaction != transaction_) {
        const unsigned long n = ++discarded_;
        return tell(toldReply_, "transaction:" + std::to_string(n),
                    "reply with transaction id " + std::to_string(adu.transaction) + " discarded: " +
                        (outstanding_ ? "the request outstanding is " + std::to_string(transaction_)
                                      : std::string("no request is outstanding")) +
                        " (" + std::to_string(n) + " discarded so far)");
    }
    const std::string fault = pdu_length_fault(adu.pdu);
    if (!fault.empty()) {
        ++refused_;
        return tell(toldReply_, "length", "reply refused: " + fault);
    }
    outstanding_ = false;
    toldReply_.clear();
    // The unit id goes through as the address: the master refuses another slave's reply.
    to_line(to_rtu(adu));
}

}  // namespace qnet
