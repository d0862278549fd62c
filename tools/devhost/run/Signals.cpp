/*
 * Turns blocked signals into reads on the main loop: listen arms one wait, take_waiting drains the
 * descriptor into the handler, and another wait follows only while the handler returns true.
 */
#include "devhost/run/Signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace devhost {

namespace {

int signal_descriptor() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Non-blocking, so the read that finds no signal left returns at once instead of stalling the
    // main loop.
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

}  // namespace

RunSignals::RunSignals(boost::asio::io_context& main, std::function<bool(int)> handler)
    : fd_(main, signal_descriptor()), handler_(std::move(handler)) {
    listen();
}

void RunSignals::listen() {
    fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (!ec && take_waiting()) listen();
    });
}

bool RunSignals::take_waiting() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(fd_.native_handle(), &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof info)) return true;  // none left
        // Signals behind this one stay unread for the next RunSignals.
        if (!handler_(static_cast<int>(info.ssi_signo))) return false;
    }
}

}  // namespace devhost
