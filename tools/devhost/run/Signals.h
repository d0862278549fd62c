// The service's signals on the main thread while a run polls: Ctrl-C, SIGTERM and SIGHUP. Owns
// the signal set; calls the handler it is given, which says whether to listen on.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace devhost {

class RunSignals {
public:
    // handler(signal) returns true to hear the next signal too.
    RunSignals(boost::asio::io_context& main, std::function<bool(int)> handler);

private:
    void listen();

    boost::asio::signal_set signals_;
    std::function<bool(int)> handler_;
};

}  // namespace devhost
