// The broker's socket: one turn of the network thread, and writing what a publishing thread queued.
//
// The library wakes its loop through a pipe of its own for every packet queued from another
// thread, and the loop writes the packet: with the acknowledgement, two wake-ups of the network
// thread per message. On a plain connection the thread that publishes writes the packet itself
// (the socket does not block; the library serialises its writers), and the network thread waits
// on the broker's socket and on wakeFd_ only: woken by the acknowledgement, or when a write could
// not finish. Over TLS one connection may not be written and read from two threads at once, so
// there the library's own loop does both.
#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace mqtt {

int Publisher::loop_turn(int timeoutMs) {
    if (settings_.tls) return mosquitto_loop(client_, timeoutMs, 1);
    const int fd = mosquitto_socket(client_);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (mosquitto_want_write(client_)) fds[0].events |= POLLOUT;
    if (::poll(fds, 2, timeoutMs) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        if (::read(wakeFd_, &count, sizeof count) < 0) {
            // Nothing to read: another turn took it.
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writeError_ != MOSQ_ERR_SUCCESS) {
            // A publishing thread's write failed; the library has closed the socket already.
            const int rc = writeError_;
            writeError_ = MOSQ_ERR_SUCCESS;
            return rc;
        }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const int rc = mosquitto_loop_read(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (mosquitto_want_write(client_)) {
        const int rc = mosquitto_loop_write(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(client_);
}

void Publisher::write_out() {
    if (settings_.tls) return;  // the library's loop writes it, woken by the library itself
    // Inside one of the library's callbacks: the turn writes it once the callback has returned.
    if (std::this_thread::get_id() == networkThread_.load()) return;
    const int rc = mosquitto_loop_write(client_, 1);
    if (rc == MOSQ_ERR_SUCCESS && !mosquitto_want_write(client_)) return;
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = rc;
    }
    // The rest when the socket takes it, or the failure told: the network thread's turn.
    wake_network();
}

void Publisher::wake_network() {
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is full: the network thread is woken already.
    }
}

int Publisher::make_wake_fd() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

}  // namespace mqtt
