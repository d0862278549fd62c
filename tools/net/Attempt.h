// One attempt at a connection made on an io_context without ever holding up its thread: the
// host's addresses (an address as it is, a name looked up on the resolver's own thread), each
// tried in turn with a non-blocking connect that the reactor watches and the connect timeout as
// a timer, as connect_to does them waiting. The outcome goes to done on the io_context's thread:
// the connected descriptor (non-blocking, tuned), or -1 with the reason connect_to would give.
// cancel() ends the attempt at once, and done is then never called.
//
// Its handlers hold it, so that one still queued when its owner is gone finds it alive.
// Owns the socket under way until done takes it; calls Tcp and asio.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/Tcp.h"

namespace qnet {

class Attempt : public std::enable_shared_from_this<Attempt> {
public:
    using Done = std::function<void(int fd, const std::string& why)>;

    // Begins at once; done is called in a later turn of io, never from within start.
    static std::shared_ptr<Attempt> start(boost::asio::io_context& io, const Endpoint& to, const ConnectOptions& options,
                                          Done done);
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // On io's thread.
    void cancel();

private:
    Attempt(boost::asio::io_context& io, const ConnectOptions& options, Done done);
    void look_up(const Endpoint& to);
    void resolved(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& found);
    void try_next();
    void answered(unsigned tryNo, const boost::system::error_code& ec);
    void timed_out(unsigned tryNo, const boost::system::error_code& ec);
    void finish(int fd, const std::string& why);

    const ConnectOptions options_;
    Done done_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer timer_;
    std::vector<SocketAddress> addresses_;
    std::size_t next_ = 0;
    // Which address's wait a handler belongs to: one that comes after its address was given up
    // (the timer and the socket's wait both end, whichever came first) does nothing.
    unsigned tryNo_ = 0;
    std::string why_ = "no address";
};

}  // namespace qnet
