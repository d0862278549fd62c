/*
 * Loops over partial writes until the buffer is out, adding each count to done, so a stalled or
 * failed result still tells how much went.
 */
#include "common/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qtools {

WriteResult write_all(int fd, const std::uint8_t* data, std::size_t n, int stallMs, Descriptor kind) {
    WriteResult r{Written::All};
    bool socket = kind == Descriptor::Any;  // until the descriptor says otherwise
    while (r.done < n) {
        ssize_t w = socket ? ::send(fd, data + r.done, n - r.done, MSG_NOSIGNAL) : ::write(fd, data + r.done, n - r.done);
        if (w < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (w > 0) {
            r.done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // Only a timeout ends the wait; after a poll error or hang-up the next write reports
            // the cause.
            if (::poll(&p, 1, stallMs) == 0) return {Written::Stalled, 0, r.done};
        } else {
            // A write that returns zero sets no errno, so EIO stands in.
            return {Written::Failed, w < 0 ? errno : EIO, r.done};
        }
    }
    return r;
}

}  // namespace qtools
