// The network thread: connects, then polls the broker's socket and runs the library's read,
// write and keep-alive, and is the only thread that closes or replaces the socket.
#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "publisher_internal.h"

namespace mqtt {

namespace {

// The poll's longest wait: the library's keep-alive is looked after at least this often.
constexpr int kPollMs = 1000;

}  // namespace

bool Publisher::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopped_; });
}

void Publisher::wake_network() {
    const std::uint64_t one = 1;
    // Nonblocking: a counter already set wakes the poll all the same.
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Publisher::set_alone(bool alone) {
    {
        std::lock_guard<std::mutex> lib(libraryMutex_);
        alone_ = alone;
        socket_ = mosquitto_socket(client_);
        wantWrite_ = !alone && mosquitto_want_write(client_);
        // Still under libraryMutex_: whoever finds alone_ set finds the connection unshared.
        std::lock_guard<std::mutex> lock(mutex_);
        shared_ = !alone;
    }
    if (!alone) senderWake_.notify_one();
}

bool Publisher::connect_once() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_ = false;
        libraryLog_.clear();
    }
    // Why an attempt failed; not heard once connected (it formats a line per packet).
    mosquitto_log_callback_set(client_, &Publisher::on_log);
    const int rc = mosquitto_connect(client_, settings_.host.c_str(), settings_.port, settings_.keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                 library_error(rc) + (libraryLog_.empty() ? "" : " (" + libraryLog_ + ")");
    wake_.notify_all();
    return false;
}

int Publisher::step() {
    // alone_ is written by this thread only: read here without the lock.
    if (!alone_) return serve();
    bool connected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected = connected_;
    }
    // Until the broker's answer (and through a TLS handshake) the library's own loop knows what
    // to wait for; nobody else calls in meanwhile, so no lock is held.
    if (!connected) return mosquitto_loop(client_, 100, 1);
    set_alone(false);
    return serve();
}

int Publisher::serve() {
    pollfd fds[2] = {{socket_, static_cast<short>(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, kPollMs);
    if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wakeFd_, &n, sizeof n);
    }
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard<std::mutex> lib(libraryMutex_);
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(client_, 1);
        // What the read's callbacks queued (a subscription, an acknowledgement of our own) and
        // what a publish left over go now, as far as the socket takes them.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_)) rc = mosquitto_loop_write(client_, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
        socket_ = mosquitto_socket(client_);
        if (rc == MOSQ_ERR_SUCCESS && socket_ < 0) rc = MOSQ_ERR_NO_CONN;
        wantWrite_ = rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Ours alone again until the next connection is up; no publish runs on a closed socket.
            alone_ = true;
            std::lock_guard<std::mutex> lock(mutex_);
            shared_ = false;
        }
    }
    return rc;
}

void Publisher::record_loss(int rc, bool hadConnected) {
    connected_ = false;
    listening_ = false;
    if (stopping_) return;  // our own DISCONNECT, or a loss that the will answers
    if (hadConnected) {
        lastError_ = "connection lost: " + library_error(rc);
    } else if (!refused_) {
        // A TLS handshake that failed, a broker that closed before accepting.
        lastError_ = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                     library_error(rc) + (libraryLog_.empty() ? "" : " (" + libraryLog_ + ")");
    }
}

void Publisher::network_loop() {
    using std::chrono::milliseconds;
    const milliseconds first(settings_.reconnectMinSeconds * 1000), longest(settings_.reconnectMaxSeconds * 1000);
    milliseconds delay(0);  // the first try, and the first after a lost connection, at once
    bool socket = false;
    std::size_t connectsBefore = 0;  // connects_ when this socket was opened
    for (;;) {
        {
            // Once stopping, a lost connection is not made again: "offline" is then the will's.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_ || (stopping_ && !socket)) break;
            connectsBefore = socket ? connectsBefore : connects_;
        }
        if (!socket) {
            if (delay.count() && !pause(delay)) break;
            socket = connect_once();
            delay = delay.count() ? std::min(delay * 2, longest) : first;
            if (!socket) continue;
        }
        const int rc = step();
        run_deferred();
        receive_waiting();
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc != MOSQ_ERR_SUCCESS) {
            socket = false;
            record_loss(rc, connects_ > connectsBefore);
            wake_.notify_all();
            // Our own DISCONNECT while stopping: connecting again would subscribe again and be
            // handed the retained messages once more.
            if (stopping_) break;
        } else if (connected_) {
            delay = milliseconds(0);  // while connected, the next try after a loss is at once
        }
    }
    bool clean;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clean = cleanStop_;
    }
    if (socket) finish(clean);
}

void Publisher::finish(bool clean) {
    set_alone(true);
    if (!clean) {
        // "offline" has not reached the broker: a clean DISCONNECT would leave the retained
        // "online" standing. Ending the connection without one makes the broker publish the will.
        const int fd = mosquitto_socket(client_);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // Unthreaded, the library writes the DISCONNECT at once and closes the socket once it is out.
    mosquitto_disconnect(client_);
    for (int i = 0; i < 20 && mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_); ++i) {
        pollfd out{mosquitto_socket(client_), POLLOUT, 0};
        ::poll(&out, 1, 50);
        if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
    }
    run_deferred();
}

bool Publisher::stop(std::chrono::milliseconds timeout) {
    bool connected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return idle();
        connected = connected_;
    }
    // With no broker there is nothing to wait for.
    const bool drained = connected ? drain(timeout) : drain(std::chrono::milliseconds(0));
    {
        // What did not go is counted as dropped; "offline" is the last message.
        std::lock_guard<std::mutex> lock(mutex_);
        while (queue_.pop()) ++droppedAfterStop_;
        // Missed rounds not sent stay in the history for the next run: not lost.
        history_.clear();
        // Every device goes unavailable with the unit, retained for whoever looks later.
        for (auto& [id, online] : availability_) {
            online = false;
            queue_.push(availability_message(settings_.prefix, id, false));
        }
        queue_.push(status_message(settings_.prefix, false));
        stopping_ = true;
        connected = connected_;
    }
    senderWake_.notify_one();
    wake_.notify_all();
    const bool clean = connected && drain(timeout);
    {
        // stopped_ first: the network thread sees the connection end that the DISCONNECT makes
        // and must not connect again, which would publish "online" after our "offline".
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        cleanStop_ = clean;
        connected_ = false;
    }
    senderWake_.notify_one();
    wake_.notify_all();
    wake_network();
    if (sender_.joinable()) sender_.join();
    if (network_.joinable()) network_.join();
    return drained;
}

}  // namespace mqtt
