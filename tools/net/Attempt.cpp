/*
 * Connects to an endpoint through a chain of handlers on one io_context. look_up fills addresses_
 * directly or by way of resolved, and try_next walks that list, leaving a pending connect to a
 * socket wait and a timer. Whichever of answered and timed_out comes first settles the address,
 * then goes back to try_next or ends in finish. The handlers share next_, why_ and tryNo_ without
 * a lock, so cancel has to run on the same thread as they do.
 */
#include "net/Attempt.h"

#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace qnet {

namespace asio = boost::asio;

namespace {

// A failed lookup as connect_to names it: the resolver's own words for the error it was given.
std::string lookup_failure(const boost::system::error_code& ec) {
    namespace error = asio::error;
    int code = 0;
    if (ec == error::host_not_found) code = EAI_NONAME;
    else if (ec == error::host_not_found_try_again) code = EAI_AGAIN;
    else if (ec == error::no_recovery) code = EAI_FAIL;
    else if (ec == error::service_not_found) code = EAI_SERVICE;
    return "host not found: " + (code != 0 ? std::string(gai_strerror(code)) : ec.message());
}

}  // namespace

Attempt::Attempt(asio::io_context& io, const ConnectOptions& options, Done done)
    : options_(options), done_(std::move(done)), resolver_(io), socket_(io), timer_(io) {}

std::shared_ptr<Attempt> Attempt::start(asio::io_context& io, const Endpoint& to, const ConnectOptions& options,
                                        Done done) {
    // The constructor is private, which rules out make_shared; a shared_ptr must own the object
    // before look_up calls shared_from_this.
    std::shared_ptr<Attempt> attempt(new Attempt(io, options, std::move(done)));
    asio::post(io, [attempt, to] { attempt->look_up(to); });
    return attempt;
}

void Attempt::cancel() {
    // An empty done_ marks the attempt as over: handlers already queued check it and return, since
    // cancelling the resolver or the timer cannot recall them.
    done_ = nullptr;
    ++tryNo_;
    resolver_.cancel();
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Attempt::look_up(const Endpoint& to) {
    if (!done_) return;
    std::string why;
    addresses_ = addresses_of(to, true, why);
    if (!why.empty()) return finish(-1, why);
    if (!addresses_.empty()) return try_next();
    // A name: looked up on the resolver's thread, with the hints connect_to gives it.
    auto self = shared_from_this();
    resolver_.async_resolve(to.host, to.service, asio::ip::resolver_base::flags(),
                            [self](const boost::system::error_code& ec, const asio::ip::tcp::resolver::results_type& found) {
                                self->resolved(ec, found);
                            });
}

void Attempt::resolved(const boost::system::error_code& ec, const asio::ip::tcp::resolver::results_type& found) {
    if (!done_) return;
    if (ec) return finish(-1, lookup_failure(ec));
    for (const auto& entry : found) {
        const auto endpoint = entry.endpoint();
        if (endpoint.size() > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.storage, endpoint.data(), endpoint.size());
        a.length = static_cast<socklen_t>(endpoint.size());
        a.family = endpoint.protocol().family();
        addresses_.push_back(a);
    }
    try_next();
}

void Attempt::try_next() {
    while (next_ < addresses_.size()) {
        bool pending = false;
        // next_ moves on before the outcome is known, so a failure leads to the following address,
        // and why_ carries the latest reason to finish.
        const int fd = begin_connect(addresses_[next_++], pending, why_);
        if (fd < 0) continue;
        if (!pending) {
            tune(fd, options_);
            return finish(fd, "");
        }
        boost::system::error_code ec;
        socket_.assign(fd, ec);
        // A failed assign leaves fd outside socket_, so it has to be closed by hand here.
        if (ec) {
            ::close(fd);
            why_ = ec.message();
            continue;
        }
        // Both waits carry this number. If the first address gets 1 and times out, tryNo_ becomes
        // 2, the aborted socket wait arrives with 1 and is ignored, and the next pending connect
        // gets 3.
        const unsigned tryNo = ++tryNo_;
        auto self = shared_from_this();
        socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self, tryNo](const boost::system::error_code& e) { self->answered(tryNo, e); });
        timer_.expires_after(std::chrono::milliseconds(options_.timeoutMs));
        timer_.async_wait([self, tryNo](const boost::system::error_code& e) { self->timed_out(tryNo, e); });
        return;
    }
    finish(-1, why_);
}

void Attempt::answered(unsigned tryNo, const boost::system::error_code& ec) {
    if (tryNo != tryNo_ || !done_) return;
    ++tryNo_;
    timer_.cancel();
    // Writable means the connect has ended, not that it succeeded; connect_outcome tells which,
    // with an empty string for success.
    const std::string why = ec ? ec.message() : connect_outcome(socket_.native_handle());
    if (why.empty()) {
        const int fd = socket_.release();
        tune(fd, options_);
        return finish(fd, "");
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    why_ = why;
    try_next();
}

void Attempt::timed_out(unsigned tryNo, const boost::system::error_code& ec) {
    if (ec || tryNo != tryNo_ || !done_) return;
    ++tryNo_;
    boost::system::error_code ignored;
    socket_.close(ignored);
    why_ = no_answer(options_.timeoutMs);
    try_next();
}

void Attempt::finish(int fd, const std::string& why) {
    if (!done_) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // Moved out first, so that a cancel() from within done finds done_ already empty.
    const Done done = std::move(done_);
    done_ = nullptr;
    done(fd, why);
}

}  // namespace qnet
