// The service's signals on the main thread while a run polls: Ctrl-C, SIGTERM and SIGHUP. Owns
// the descriptor they are read from; calls the handler it is given, which says whether to listen on.
#pragma once

#include <sys/signalfd.h>

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace devhost {

// The signals stay blocked in every thread of the process (service::hold_stop_signals) and are
// read here as data: no handler runs at an arbitrary moment, and a signal that came while a run
// was being set up, or while no run listened, waits in the kernel until one reads it.
class RunSignals {
public:
    // handler(signal) returns true to hear the next signal too. Throws std::system_error when
    // the descriptor cannot be made.
    RunSignals(boost::asio::io_context& main, std::function<bool(int)> handler);

private:
    void listen();
    // Hands every signal waiting to the handler; false once the handler wants no more.
    bool take_waiting();

    boost::asio::posix::stream_descriptor fd_;
    std::function<bool(int)> handler_;
};

}  // namespace devhost
