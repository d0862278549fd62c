#include "devhost/engine/RtuLink.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "common/modbus_rtu.h"
#include "common/write_all.h"

namespace devhost {

namespace asio = boost::asio;

namespace {

// Longest wait before a request that blocks the line's thread; a longer one (a late guard, a
// large minimum gap) goes through the timer so that the thread stays free meanwhile.
constexpr std::chrono::milliseconds kMaxBlockingWait{20};

// The late guard learned never exceeds this many response timeouts: past that, a slave is
// better taken for dead than waited for after every timeout.
constexpr long kGuardCapTimeouts = 10;
// The quiet time after a slave's first timeout, in response timeouts.
constexpr long kProbeTimeouts = 6;

}  // namespace

RtuLink::RtuLink(asio::io_context& io, int fd, const site::LineSettings& line, Listener& listener, Opener opener,
                 LineCodec* codec)
    : io_(io),
      line_(io, fd),
      deadline_(io),
      line_settings_(line),
      timing_(std::chrono::microseconds(line.silent_interval_us() + 1000L * line.minGapMs),
              LearnedGuard(std::chrono::milliseconds(line.late_guard_ms()),
                           std::chrono::milliseconds(kGuardCapTimeouts * line.timeoutMs),
                           std::chrono::milliseconds(kProbeTimeouts * line.timeoutMs))),
      listener_(listener),
      opener_(std::move(opener)),
      codec_(codec) {
    took_line(fd);
}

void RtuLink::took_line(int fd) {
    // Whatever the line held before it was ours is no reply to anything.
    tcflush(fd, TCIFLUSH);
    struct stat st {};
    socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

unsigned RtuLink::decode(unsigned n) {
    if (codec_ == nullptr || n == 0) return n;
    decoded_.clear();
    const std::string fault = codec_->take(rxBuf_.data(), n, decoded_);
    if (!fault.empty()) {
        fail(fault);
        return 0;
    }
    const std::size_t m = std::min(decoded_.size(), rxBuf_.size());
    std::copy_n(decoded_.begin(), m, rxBuf_.begin());
    return static_cast<unsigned>(m);
}

void RtuLink::send(const unsigned char* data, unsigned len) {
    const bool lineThread = io_.get_executor().running_in_this_thread();
    // When it was queued tells apart the guard's wait from the time nothing was asked. A request
    // the line's thread queues with no guard holding is one the exchange just over brought: it
    // came no later than the line's last activity, which is then all the wait is counted from.
    const Clock::time_point queued = !lineThread || timing_.guarded() ? Clock::now() : Clock::time_point::min();
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txFrame_.assign(data, data + len);
        if (!txPending_) queuedAt_ = queued;
        txPending_ = true;
    }
    ++frames_;
    // On the line's thread the caller flushes once the device has returned; a round trip
    // through the queue would cost another turn of the reactor.
    if (!lineThread) asio::post(io_, [this] { flush(); });
}

// Sized to the rest of the expected reply, so that a read never takes bytes that follow it.
std::size_t RtuLink::read_size() const {
    if (codec_ == nullptr && awaiting_ && expected_ > received_) return std::min<std::size_t>(expected_ - received_, rxBuf_.size());
    return rxBuf_.size();
}

// The reactor reads what arrives as it arrives. Unlike a wait for readiness, arming a read does
// not register the line with epoll again (which polls the tty each time).
void RtuLink::arm_read() {
    if (reading_ || stopped_) return;
    reading_ = true;
    line_.async_read_some(asio::buffer(rxBuf_.data(), read_size()),
                          [this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void RtuLink::on_read(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (ec) return fail(ec == asio::error::eof || ec == asio::error::bad_descriptor ? std::string("closed") : ec.message());
    const unsigned m = decode(static_cast<unsigned>(n));
    if (stopped_) return;
    if (m != 0) took(m);
    arm_read();
}

void RtuLink::took(unsigned n) {
    const auto now = Clock::now();
    lastNow_ = now;
    // Read after the reply's deadline: the request has timed out, whichever of the read and the
    // timer the reactor happens to serve first, and these bytes are a late reply.
    if (awaiting_ && now >= replyDue_) {
        time_out(now);
        timing_.heard(now);
        discarded(n, now);
        return flush();
    }
    // Bytes while a request waits, or during the late guard, are no reply to anything of ours:
    // they are discarded, and the line must be quiet again from now. The request waiting goes
    // when its timer or posted flush says.
    if (txPending_ || timing_.guarding(now)) {
        timing_.heard(now);
        return discarded(n, now);
    }
    timing_.heard(now);
    received_ += n;
    const unsigned before = frames_;
    const bool wasAwaiting = awaiting_;
    const Listener::Reply reply = listener_.on_bytes(rxBuf_.data(), n);
    if (reply == Listener::Reply::Stale) {
        discarded(n, now);
    } else {
        // A refused reply may be the start of a late one, or a late one whole: the line keeps
        // the guard before whatever is sent next, and learns from how late it came.
        if (reply == Listener::Reply::Refused) {
            learn(now);
            timing_.guard_from(now);
        }
        // Bytes with no exchange outstanding are the device's to report as unsolicited.
        if (wasAwaiting && awaiting_) {
            if (frames_ != before)
                awaiting_ = false;  // the reply brought the next request
            else if (reply != Listener::Reply::Incomplete)
                exchange_end();
        }
    }
    flush();  // the next request, if the reply brought one
}

// The replies of a round are waited for on the line's thread, one ppoll each, as the gaps are:
// a turn of the reactor per reply costs a wait for readiness, a read that finds nothing and the
// reactor's own locks. The reactor takes over when a reply is slow (its deadline and other work
// go on meanwhile) and after every exchange that no request followed, so that work posted to the
// line's thread (a stop, a command) waits at most a round.
void RtuLink::pump() {
    if (pumping_ || reading_ || stopped_) return;
    pumping_ = true;
    ended_ = false;
    while (awaiting_ && !stopped_ && !ended_) {
        const unsigned n = wait_reply();
        if (n == 0) break;
        took(n);
    }
    pumping_ = false;
    arm_read();
}

unsigned RtuLink::wait_reply() {
    const int fd = line_.native_handle();
    // From the last moment known (the request's write, or the bytes taken last): a few
    // microseconds ago, and a reply read past its deadline is taken as late all the same.
    const auto until = std::min(replyDue_, lastNow_ + kMaxBlockingWait);
    if (lastNow_ >= until) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - lastNow_).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0 || (p.revents & POLLIN) == 0) return 0;
    // A hang-up or an error is the reactor's read to report.
    const ssize_t got = ::read(fd, rxBuf_.data(), read_size());
    return got > 0 ? decode(static_cast<unsigned>(got)) : 0;
}

void RtuLink::discarded(unsigned n, Clock::time_point at) {
    if (n == 0) return;
    learn(at);
    listener_.on_discarded(n);
}

void RtuLink::learn(Clock::time_point at) {
    if (const auto learned = timing_.guard().stray(at)) listener_.on_guard_learned(*learned);
}

bool RtuLink::wait_quiet() {
    const int fd = line_.native_handle();
    for (;;) {
        const auto now = Clock::now();
        const auto due = timing_.due();
        if (now >= due) return true;
        const auto left = due - now;
        if (left > std::min<Clock::duration>(timing_.gap(), kMaxBlockingWait)) return false;
        // One call waits out the gap and tells whether anything arrived meanwhile.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & POLLIN) == 0) return true;
        unsigned total = 0;
        bool read = false;
        ssize_t got;
        while ((got = ::read(fd, rxBuf_.data(), rxBuf_.size())) > 0) {
            read = true;
            total += decode(static_cast<unsigned>(got));
            if (stopped_) return false;
        }
        if (!read) return true;  // a hang-up: the reactor's read reports it
        if (total == 0) continue;  // the codec's alone (part of a frame, or one it dropped)
        const auto heard = Clock::now();
        timing_.heard(heard);
        discarded(total, heard);
    }
}

void RtuLink::flush() {
    if (stopped_ || !txPending_) return;
    if (!wait_quiet()) {
        if (!stopped_) wake_at(timing_.due());
        return;
    }
    Clock::time_point queued;
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txOut_.swap(txFrame_);
        txPending_ = false;
        queued = queuedAt_;
    }
    const std::vector<unsigned char>& frame = txOut_;
    // A line that takes nothing more for as long as a reply may take has failed (held by flow
    // control, a port gone): waited for longer, it would hold the line's thread for good.
    const std::vector<unsigned char>& bytes = codec_ != nullptr ? codec_->wire(frame) : frame;
    const qtools::WriteResult w = qtools::write_all(line_.native_handle(), bytes.data(), bytes.size(),
                                                    std::max(line_settings_.timeoutMs, 1),
                                                    socket_ ? qtools::Descriptor::Any : qtools::Descriptor::NotSocket);
    if (w.end == qtools::Written::Stalled) return fail("output stalled");
    if (w.end == qtools::Written::Failed) return fail(std::strerror(w.error));
    // write() returns once the bytes are queued; on a real line they still take their time.
    const auto onWire = std::chrono::microseconds(line_settings_.wire_us(static_cast<unsigned>(frame.size())));
    const auto now = Clock::now();
    lastNow_ = now;
    const Clock::duration guardWait = timing_.sent(now, queued, now + onWire);
    awaiting_ = true;
    expected_ = qtools::rtu::reply_length(frame.data(), frame.size());
    received_ = 0;
    replyDue_ = now + onWire + std::chrono::milliseconds(std::max(line_settings_.timeoutMs, 1));
    listener_.on_sent(guardWait);
    wake_at(replyDue_);
    pump();
}

// Armed for a later moment, the deadline is moved to this one; armed for an earlier one, it
// waits on from there (on_deadline), which spares a timer operation per exchange.
void RtuLink::wake_at(Clock::time_point at) {
    if (deadlineArmed_ && deadline_.expiry() <= at) return;
    deadline_.expires_at(at);
    deadlineArmed_ = true;
    deadline_.async_wait([this](const boost::system::error_code& ec) { on_deadline(ec); });
}

void RtuLink::on_deadline(const boost::system::error_code& ec) {
    // Aborted: moved by wake_at, which has armed it again, or stopped.
    if (ec == asio::error::operation_aborted) return;
    deadlineArmed_ = false;
    if (stopped_) return;
    if (awaiting_) {
        const auto now = Clock::now();
        if (now < replyDue_) return wake_at(replyDue_);
        time_out(now);
    }
    flush();  // a request the timeout brought, or one that waited for the guard
}

void RtuLink::time_out(Clock::time_point now) {
    awaiting_ = false;
    timing_.guard().timed_out(txOut_.empty() ? 0 : txOut_[0], now);
    timing_.guard_from(now);
    listener_.on_reply_timeout();
    exchange_end();
}

void RtuLink::exchange_end() {
    awaiting_ = false;
    ended_ = true;
    listener_.on_exchange_end();
}

// The line is closed at once, so that the port is free for whoever brings it back; the link
// waits for reopen().
void RtuLink::fail(const std::string& why) {
    stop();
    failed_ = true;
    boost::system::error_code ignored;
    line_.close(ignored);
    listener_.on_failure(why);
}

bool RtuLink::reopen(std::string& why) {
    if (!failed_ || !opener_) {
        why = failed_ ? "cannot be reopened" : "not failed";
        return false;
    }
    int fd = -1;
    try {
        fd = opener_();
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    boost::system::error_code ec;
    line_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        why = ec.message();
        return false;
    }
    took_line(fd);
    failed_ = false;
    stopped_ = false;
    awaiting_ = false;
    timing_.reopened(Clock::now());
    deadlineArmed_ = false;
    expected_ = received_ = 0;
    {
        // A request queued while the line was away belongs to no round now.
        std::lock_guard<std::mutex> lock(txMutex_);
        txPending_ = false;
    }
    arm_read();
    return true;
}

void RtuLink::stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    deadline_.cancel();
    deadlineArmed_ = false;
    line_.cancel(ignored);
}

}  // namespace devhost
