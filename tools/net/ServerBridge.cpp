/*
 * Carries traffic between one TCP client and the simulated slaves, with a single thread polling
 * all descriptors. A Modbus TCP request is queued in pending_ and sent as an RTU frame over the
 * socket pair; handled(), called from the simulator's thread, marks the entry, and the reply takes
 * its transaction id from it. The mutex covers that queue and early_, while the client socket is
 * touched by the polling thread alone until it is joined. Other threads reach the loop through two
 * pipes.
 */
#include "net/ServerBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/write_all.h"
#include "net/Tcp.h"

namespace qnet {

ServerBridge::ServerBridge(Framing framing, const Endpoint& at, Say say) : framing_(framing), say_(std::move(say)) {
    listen_ = listen_on(at, bound_);
    // SOCK_SEQPACKET keeps message bounds, so one recv gives one whole RTU frame to convert. RTU
    // over TCP is a plain byte stream and needs no bounds.
    const int type = (framing_ == Framing::Mbap ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    int pair[2];
    if (::socketpair(AF_UNIX, type, 0, pair) != 0 || pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(closePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    simEnd_ = pair[0];
    ours_ = pair[1];
}

ServerBridge::~ServerBridge() {
    // The thread must have ended before the descriptors it polls are closed.
    stop();
    for (int fd : {listen_, simEnd_, ours_, client_, stopPipe_[0], stopPipe_[1], closePipe_[0], closePipe_[1]})
        if (fd >= 0) ::close(fd);
}

int ServerBridge::take_sim_end() {
    const int fd = simEnd_;
    // Ownership passes to the caller: with -1 here the destructor does not close the descriptor a
    // second time.
    simEnd_ = -1;
    return fd;
}

void ServerBridge::start() { thread_ = std::thread([this] { run(); }); }

// The byte wakes a poll that has no timeout. It is not read back, so the pipe stays readable and
// run() ends even if stop() came first. A second call, as from the destructor, finds nothing to
// join.
void ServerBridge::stop() {
    const char b = 1;
    const ssize_t n = ::write(stopPipe_[1], &b, 1);
    (void)n;
    if (thread_.joinable()) thread_.join();
}

// Only asks: the loop does the closing, so client_ needs no lock.
void ServerBridge::close_client() {
    const char b = 1;
    const ssize_t n = ::write(closePipe_[1], &b, 1);
    (void)n;
}

void ServerBridge::handled(bool answered) {
    if (framing_ != Framing::Mbap) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The reply was read before the simulator said it answered: it has been paired already.
    if (early_ > 0) {
        // This answer belongs to a request from_slaves() has already taken off the queue. With
        // request 7 paired early and 8 waiting, marking the first unknown entry would wrongly
        // settle 8.
        --early_;
        return;
    }
    for (auto& p : pending_)
        if (p.answer == Answer::Unknown) {
            p.answer = answered ? Answer::Yes : Answer::No;
            return;
        }
}

void ServerBridge::run() {
    for (;;) {
        pollfd p[5] = {{stopPipe_[0], POLLIN, 0},
                       {listen_, POLLIN, 0},
                       {ours_, POLLIN, 0},
                       {closePipe_[0], POLLIN, 0},
                       {client_, POLLIN, 0}};
        // The client comes last in the array so that a count of 4 leaves it out while there is
        // none.
        const int r = ::poll(p, client_ >= 0 ? 5 : 4, -1);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (p[0].revents != 0) return;
        if (p[3].revents != 0) {
            char b[16];
            while (::read(closePipe_[0], b, sizeof b) > 0) {
            }
            if (client_ >= 0) drop_client("closed mid-round, as asked");
        }
        // Slaves' replies go first, so a client that has just closed its sending side can still
        // get them. Either step may drop the client, hence the new test of client_ before the
        // next.
        if (p[2].revents != 0) from_slaves();
        if (client_ >= 0 && p[4].revents != 0) from_client();
        // Accepting comes last: p[4].revents was polled for the old client and must not be applied
        // to a new one. A client dropped in this round also makes room for the next.
        if (p[1].revents != 0) accept_client();
    }
}

void ServerBridge::accept_client() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string peer = peer_of(fd);
    if (client_ >= 0) {
        // Said before the close, so that whoever sees the close finds it said.
        if (say_) say_("refused a second client from " + peer + ": one client at a time");
        ::close(fd);
        return;
    }
    tune(fd, ConnectOptions{});
    client_ = fd;
    // The number tells this client's requests from those an earlier one left in pending_; clearing
    // the cutter drops that one's unfinished bytes.
    ++clientNo_;
    cutter_.clear();
    if (say_) say_("client " + peer + " connected");
}

void ServerBridge::drop_client(const std::string& why) {
    if (say_) say_("client gone: " + why);
    ::close(client_);
    client_ = -1;
}

void ServerBridge::send_client(const std::vector<std::uint8_t>& bytes) {
    if (client_ < 0) return;
    const qtools::WriteResult w = qtools::write_all(client_, bytes.data(), bytes.size(), 1000);
    if (w.end == qtools::Written::Stalled) drop_client("takes no more data");
    else if (w.end == qtools::Written::Failed) drop_client(std::strerror(w.error));
}

void ServerBridge::from_client() {
    std::uint8_t buf[1024];
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n == 0) return drop_client("closed by the client");
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) drop_client(std::strerror(errno));
        return;
    }
    if (framing_ == Framing::Rtu) {
        const ssize_t w = ::send(ours_, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
        return;
    }
    const std::string fault = cutter_.take(buf, static_cast<std::size_t>(n), [this](const Adu& adu) {
        if (adu.protocol != 0) return;  // not Modbus: no answer, as from a gateway
        const std::vector<std::uint8_t> frame = to_rtu(adu);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued before the send, since the simulator may take the frame and call handled() at
            // once from its own thread.
            pending_.push_back({adu.transaction, clientNo_, Answer::Unknown});
        }
        if (::send(ours_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The slaves never got this frame, so no reply or handled() will come for it. Only
            // this thread adds or removes entries, so the last one is still the one just added.
            pending_.pop_back();
        }
    });
    if (!fault.empty()) drop_client("garbage (" + fault + ")");
}

void ServerBridge::from_slaves() {
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::recv(ours_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        if (framing_ == Framing::Rtu) {
            if (client_ >= 0) send_client({buf, buf + n});
            continue;
        }
        // The slaves answer in order: the reply is the oldest answered request's.
        Pending asked{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!pending_.empty() && pending_.front().answer == Answer::No) pending_.pop_front();
            // A reply that no request waits for has no transaction id to go back with and is
            // dropped.
            if (pending_.empty()) continue;
            asked = pending_.front();
            pending_.pop_front();
            // The reply overtook handled(); the count makes that later call skip the queue.
            if (asked.answer == Answer::Unknown) ++early_;
        }
        // The entry is used up even when the reply goes nowhere. If client 1 asked and client 2 is
        // now connected, the reply is dropped and the later ones still pair correctly.
        if (client_ < 0 || asked.client != clientNo_) continue;  // its client is gone
        if (auto adu = from_rtu(buf, static_cast<std::size_t>(n), asked.transaction)) send_client(encode(*adu));
    }
}

}  // namespace qnet
