/*
 * Passes bytes between devhost's pseudo-terminal and the sensor's line on one thread, sending
 * requests on at once and replies only when their hold has passed. The constructor opens the
 * descriptors and starts loop(), which does the forwarding. Each request forwarded queues a hold,
 * and the next reply to arrive takes the oldest one. The destructor ends the loop through a pipe
 * before it closes anything.
 */
#include "late_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "common/pty.h"
#include "common/write_all.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A side that is gone: the test sees what devhost made of it.
void write_all(int fd, const Bytes& b) { qtools::write_all(fd, b.data(), b.size(), -1); }

// One read of up to 512 bytes; end of file and errors alike give an empty vector, which loop()
// skips.
Bytes read_some(int fd) {
    Bytes b(512);
    const ssize_t n = ::read(fd, b.data(), b.size());
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
}

}  // namespace

LateProxy::LateProxy(const std::string& sensorPath, Plan plan) : plan_(std::move(plan)) {
    const qtools::Pty pty = qtools::open_pty();
    qtools::make_raw(pty.master);
    host_ = pty.master;
    port_ = pty.slavePath;
    sensor_ = ::open(sensorPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (sensor_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Taken before the close calls, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(host_);
        if (sensor_ >= 0) ::close(sensor_);
        throw std::runtime_error("late proxy: cannot open " + sensorPath + ": " + why);
    }
    qtools::make_raw(sensor_);
    fcntl(host_, F_SETFL, fcntl(host_, F_GETFL) | O_NONBLOCK);
    // Started last, because loop() uses both lines and the pipe at once.
    thread_ = std::thread([this] { loop(); });
}

LateProxy::~LateProxy() {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    // Joined before the descriptors are closed, so that loop() never polls a closed one; replies
    // still held are dropped.
    thread_.join();
    for (int fd : {host_, sensor_, wake_[0], wake_[1]}) ::close(fd);
}

void LateProxy::loop() {
    struct Reply {
        Clock::time_point due;
        Bytes bytes;
    };
    std::deque<std::chrono::milliseconds> holds;  // per request forwarded, for its reply
    std::vector<Reply> replies;                   // by the time they leave
    unsigned n = 0;
    for (;;) {
        int waitMs = -1;
        if (!replies.empty()) {
            // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning on a timeout of 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(replies.front().due - Clock::now());
            waitMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {host_, POLLIN, 0}, {sensor_, POLLIN, 0}};
        if (::poll(p, 3, waitMs) < 0 && errno != EINTR) return;
        if (p[0].revents) return;
        if (p[1].revents & POLLIN) {
            // devhost writes a request in one piece; on a pseudo-terminal it is read so too.
            const Bytes request = read_some(host_);
            if (!request.empty()) {
                holds.push_back(plan_(request, n++));
                write_all(sensor_, request);
            }
        }
        if (p[2].revents & POLLIN) {
            Bytes reply = read_some(sensor_);
            if (!reply.empty()) {
                std::chrono::milliseconds hold{0};
                if (!holds.empty()) {
                    hold = holds.front();
                    holds.pop_front();
                }
                if (hold > kLate) ++heldBack_;
                const Reply r{Clock::now() + hold, std::move(reply)};
                // Sorted by due time, equal times in order of arrival. A reply held 300 ms from
                // time 0 is overtaken by one that arrives at 100 with a hold of 10.
                replies.insert(std::upper_bound(replies.begin(), replies.end(), r,
                                                [](const Reply& a, const Reply& b) { return a.due < b.due; }),
                               r);
            }
        }
        while (!replies.empty() && replies.front().due <= Clock::now()) {
            write_all(host_, replies.front().bytes);
            replies.erase(replies.begin());
        }
    }
}

}  // namespace e2e
