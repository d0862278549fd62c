#include "devhost/run/Signals.h"

#include <csignal>

namespace devhost {

RunSignals::RunSignals(boost::asio::io_context& main, std::function<bool(int)> handler)
    : signals_(main, SIGINT, SIGTERM, SIGHUP), handler_(std::move(handler)) {
    listen();
}

void RunSignals::listen() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
        if (!ec && handler_(sig)) listen();
    });
}

}  // namespace devhost
