#include "devhost/RtuLink.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "common/pty.h"

namespace devhost {

namespace asio = boost::asio;

RtuLink::RtuLink(asio::io_context& io, int fd, const LineTiming& timing, Listener& listener, bool countDiscarded)
    : io_(io),
      line_(io, fd),
      txTimer_(io),
      replyTimer_(io),
      timing_(timing),
      t35_(qtools::silent_interval_us(timing.baud, timing.parity)),
      listener_(listener),
      countDiscarded_(countDiscarded) {}

void RtuLink::send(const unsigned char* data, unsigned len) {
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txFrame_.assign(data, data + len);
        txPending_ = true;
    }
    ++frames_;
    // On the line's thread the caller flushes once the device has returned; a round trip
    // through the queue would cost another turn of the reactor.
    if (!io_.get_executor().running_in_this_thread()) asio::post(io_, [this] { flush(); });
}

// The reactor reads what arrives as it arrives. Unlike a wait for readiness, arming a read does
// not register the line with epoll again (which polls the tty each time).
void RtuLink::arm_read() {
    if (reading_ || stopped_) return;
    reading_ = true;
    line_.async_read_some(asio::buffer(rxBuf_),
                          [this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void RtuLink::on_read(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (ec) return fail(ec == asio::error::eof ? std::string("closed") : ec.message());
    // A request is about to go out: what came now came before it and is discarded, not taken
    // as its reply. flush reads on once the request is written.
    if (txPending_) {
        if (countDiscarded_) listener_.on_discarded(static_cast<unsigned>(n));
        return;
    }
    quietFrom_ = Clock::now();
    const unsigned before = frames_;
    const bool wasAwaiting = awaiting_;
    const Listener::Reply reply = listener_.on_bytes(rxBuf_.data(), static_cast<unsigned>(n));
    if (reply == Listener::Reply::Stale) {
        if (countDiscarded_) listener_.on_discarded(static_cast<unsigned>(n));
    } else if (wasAwaiting && awaiting_) {
        // Bytes with no exchange outstanding are the device's to report as unsolicited.
        if (frames_ != before)
            awaiting_ = false;  // the reply brought the next request
        else if (reply == Listener::Reply::Complete)
            exchange_end();
    }
    arm_read();
    flush();  // the next request, if the reply brought one
}

void RtuLink::discard_input() {
    const int fd = line_.native_handle();
    if (!countDiscarded_) {
        // Nobody is told how much was pending: no need to read it first.
        tcflush(fd, TCIFLUSH);
        return;
    }
    unsigned char buf[4096];
    unsigned total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<unsigned>(n);
    tcflush(fd, TCIFLUSH);
    if (total > 0) listener_.on_discarded(total);
}

void RtuLink::flush() {
    if (stopped_ || !txPending_) return;
    const auto now = Clock::now();
    const auto due = quietFrom_ + std::chrono::microseconds(t35_);
    if (now < due) {
        txTimer_.expires_at(due);
        txTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) flush();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txOut_.swap(txFrame_);
        txPending_ = false;
    }
    const std::vector<unsigned char>& frame = txOut_;
    discard_input();
    const int fd = line_.native_handle();
    std::size_t off = 0;
    while (off < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return fail(std::strerror(errno));
        }
    }
    // write() returns once the bytes are queued; on a real line they still take their time.
    const auto onWire = std::chrono::microseconds(static_cast<long long>(frame.size()) *
                                                  qtools::bits_per_char(timing_.parity) * 1000000LL / timing_.baud);
    const auto sent = Clock::now();
    quietFrom_ = sent + onWire;
    awaiting_ = true;
    replyDue_ = sent + onWire + std::chrono::milliseconds(timing_.responseTimeoutMs);
    // Armed for a later moment, the timer is moved to this one; armed for an earlier one, it
    // waits on from there (on_reply_timer).
    if (!replyTimerArmed_ || replyTimer_.expiry() > replyDue_) arm_reply_timer();
    arm_read();
}

void RtuLink::arm_reply_timer() {
    replyTimer_.expires_at(replyDue_);
    replyTimerArmed_ = true;
    replyTimer_.async_wait([this](const boost::system::error_code& ec) { on_reply_timer(ec); });
}

void RtuLink::on_reply_timer(const boost::system::error_code& ec) {
    // Aborted: moved by arm_reply_timer, which has armed it again, or stopped.
    if (ec == asio::error::operation_aborted) return;
    replyTimerArmed_ = false;
    if (stopped_ || !awaiting_) return;  // nothing outstanding: the next request arms it
    if (Clock::now() < replyDue_) return arm_reply_timer();
    awaiting_ = false;
    listener_.on_reply_timeout();
    exchange_end();
    flush();  // a request the timeout brought
}

void RtuLink::exchange_end() {
    awaiting_ = false;
    listener_.on_exchange_end();
}

void RtuLink::fail(const std::string& why) {
    listener_.on_failure(why);
    stop();
}

void RtuLink::stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    txTimer_.cancel();
    replyTimer_.cancel();
    line_.cancel(ignored);
}

}  // namespace devhost
