/*
 * Keeps a Modbus master's line going over a TCP connection that comes and goes. A dial attempt
 * yields a descriptor, an RtuLink runs the exchanges on it, and for MBAP framing this object is
 * also that link's codec. Requests made during the first attempt wait for its outcome; later ones
 * made without a connection are timed out here, so the listener sees a slave that does not answer
 * rather than a failed line. Apart from send(), the work runs on the io_context's thread, where a
 * lost or failed connection schedules the next dial.
 */
#include "devhost/engine/NetLink.h"

#include <unistd.h>

#include <stdexcept>

#include <boost/asio/post.hpp>

namespace devhost {

namespace asio = boost::asio;

NetLink::NetLink(asio::io_context& io, std::shared_ptr<qnet::Dialer> dialer, const site::LineSettings& line,
                 FrameLink::Listener& listener)
    : io_(io), dialer_(std::move(dialer)), settings_(line), listener_(listener), redialTimer_(io), unansweredTimer_(io) {
    if (dialer_->port().framing == qnet::Framing::Mbap) mbap_.emplace(dialer_->port().text(), dialer_->notice());
    redial();
}

NetLink::~NetLink() {
    stop();
    if (fresh_ >= 0) ::close(fresh_);
}

void NetLink::send(const unsigned char* data, unsigned len) {
    ++frames_;
    // opening_ first: once it is false, up_ holds the first attempt's outcome.
    if (opening_) {
        if (io_.get_executor().running_in_this_thread()) return queue_request(data, len);
        // The frame is copied because the caller's buffer need not outlive send().
        asio::post(io_, [this, frame = std::vector<unsigned char>(data, data + len)] {
            queue_request(frame.data(), static_cast<unsigned>(frame.size()));
        });
        return;
    }
    if (up_) return link_->send(data, len);
    // Without a connection only the length is kept: the frame is never written, but its wire time
    // still counts towards the timeout.
    downLen_ = len;
    downPending_ = true;
    if (!io_.get_executor().running_in_this_thread()) asio::post(io_, [this] { flush(); });
}

// A posted request may arrive after the first attempt has settled, so the state is tested again
// here.
void NetLink::queue_request(const unsigned char* data, unsigned len) {
    if (stopped_) return;
    if (up_) {
        link_->send(data, len);
        return link_->flush();
    }
    if (opening_) held_.assign(data, data + len);
    downLen_ = len;
    downPending_ = true;
    flush();
}

void NetLink::flush() {
    if (stopped_ || opening_) return;
    // exchange() claims the request, so a second flush() cannot time it out twice.
    if (downPending_.exchange(false)) return unanswered(std::chrono::microseconds(settings_.wire_us(downLen_)));
    if (up_) link_->flush();
}

bool NetLink::tx_pending() const { return up_ ? link_->tx_pending() : downPending_.load(); }

// Redialing is done here and on_failure is not passed on, so the caller has nothing to reopen.
bool NetLink::reopen(std::string& why) {
    why = "not failed";
    return false;
}

void NetLink::stop() {
    if (stopped_) return;
    stopped_ = true;
    redialTimer_.cancel();
    if (attempt_) attempt_->cancel();
    attempt_.reset();
    unansweredTimer_.cancel();
    if (link_) link_->stop();
}

void NetLink::stopping() {
    if (stopped_ || !opening_) return;
    // The first attempt is given up untold, as a stop gives up any attempt.
    if (attempt_) attempt_->cancel();
    attempt_.reset();
    opening_ = false;
    held_.clear();
    if (!downPending_.exchange(false)) return;
    asked_ = true;
    sentAt_ = Clock::now();
    // Posted so that the listener is not called back from inside its own call to stopping().
    asio::post(io_, [this] {
        if (stopped_) return;
        listener_.on_sent(Clock::duration(0));
        end_unanswered();
    });
}

void NetLink::on_exchange_end() {
    asked_ = false;
    listener_.on_exchange_end();
}

void NetLink::on_sent(Clock::duration guardWait) {
    asked_ = true;
    sentAt_ = Clock::now();
    listener_.on_sent(guardWait);
}

void NetLink::on_failure(const std::string& why) {
    up_ = false;
    // The RtuLink names a serial line's faults; these are the server's.
    dialer_->lost(why == "closed" ? "closed by the server" : why == "output stalled" ? "the server takes no more data" : why);
    redial_later();
    // The exchange under way has lost its connection: it ends as unanswered, when it would have.
    const bool queued = link_->tx_pending();
    if (!asked_ && !queued) return;
    const auto timeout = std::chrono::milliseconds(std::max(settings_.timeoutMs, 1));
    asked_ = true;
    // With a 500 ms timeout, a request sent at 0 and cut off at 200 ends at 500; one still queued
    // at 200 ends at 700.
    unansweredTimer_.expires_at((queued ? Clock::now() : sentAt_) + timeout);
    unansweredTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_) end_unanswered();
    });
}

void NetLink::unanswered(std::chrono::microseconds wire) {
    asked_ = true;
    sentAt_ = Clock::now();
    listener_.on_sent(Clock::duration(0));
    unansweredTimer_.expires_after(wire + std::chrono::milliseconds(std::max(settings_.timeoutMs, 1)));
    unansweredTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_) end_unanswered();
    });
}

void NetLink::end_unanswered() {
    // Cleared first, because the callbacks may queue the next request, which the final flush()
    // then starts.
    asked_ = false;
    listener_.on_reply_timeout();
    listener_.on_exchange_end();
    flush();  // a request the timeout brought
}

const std::vector<unsigned char>& NetLink::wire(const std::vector<unsigned char>& frame) {
    mbap_->request(frame.data(), frame.size(), wire_);
    return wire_;
}

std::string NetLink::take(const unsigned char* data, unsigned n, std::vector<unsigned char>& rtu) {
    return mbap_->take(data, n, rtu);
}

void NetLink::redial_later() {
    redialTimer_.expires_at(dialer_->next());
    redialTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) redial();
    });
}

void NetLink::redial() {
    if (stopped_) return;
    attempt_ = qnet::Attempt::start(io_, dialer_->port().at, dialer_->options(),
                                    [this](int fd, const std::string& why) { attempted(fd, why); });
}

void NetLink::attempted(int fd, const std::string& why) {
    attempt_.reset();
    if (fd < 0) {
        dialer_->failed(why);
        redial_later();
    } else {
        dialer_->connected(fd, [this](int made) { connected(made); });
    }
    // connected() has already set up_ by now, the order that send() relies on from other threads.
    if (!opening_) return;
    // The request that waited for the first attempt: on the connection made, or unanswered.
    opening_ = false;
    // If no connection came of the attempt, downPending_ stays set and the flush() below times the
    // request out.
    if (up_ && downPending_.exchange(false)) link_->send(held_.data(), static_cast<unsigned>(held_.size()));
    held_.clear();
    flush();
}

void NetLink::connected(int fd) {
    if (mbap_) mbap_->reset();
    if (!link_) {
        // Hands the new descriptor over once; clearing fresh_ passes on its ownership.
        const auto opener = [this] {
            const int next = fresh_;
            fresh_ = -1;
            if (next < 0) throw std::runtime_error("no connection");
            return next;
        };
        link_ = std::make_unique<RtuLink>(io_, fd, settings_, static_cast<FrameLink::Listener&>(*this), opener,
                                         mbap_ ? static_cast<LineCodec*>(this) : nullptr);
    } else {
        fresh_ = fd;
        std::string why;
        if (!link_->reopen(why)) {
            // Still set only if reopen() failed before calling the opener, so the descriptor is
            // closed here and not twice.
            if (fresh_ >= 0) ::close(fresh_);
            fresh_ = -1;
            dialer_->lost(why);
            return redial_later();
        }
    }
    up_ = true;
}

}  // namespace devhost
