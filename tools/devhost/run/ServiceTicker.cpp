/*
 * Keeps a timer chain on the main loop: each tick checks the engines, feeds the watchdog if they
 * are alive, sends the status and arms the next tick.
 */
#include "devhost/run/ServiceTicker.h"

namespace devhost {

namespace {

std::chrono::milliseconds watchdog_ms(const ServiceState& s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s.watchdog);
}

}  // namespace

ServiceTicker::ServiceTicker(boost::asio::io_context& main, ServiceState& service, std::function<std::string()> status)
    : service_(service),
      status_(std::move(status)),
      engines_(service.watchdog.count() > 0 ? watchdog_ms(service) : std::chrono::milliseconds(60000)),
      timer_(main) {}

void ServiceTicker::start() {
    if (service_.notifier.enabled()) tick();
}

void ServiceTicker::tick() {
    const auto now = std::chrono::steady_clock::now();
    engines_.tick(now);
    if (service_.watchdog.count() > 0 && engines_.alive(now)) service_.notifier.watchdog();
    service_.notifier.status(status_());
    // Half the interval leaves room for a late tick: a 30 s watchdog is ticked every 15 s.
    timer_.expires_after(service_.watchdog.count() > 0 ? watchdog_ms(service_) / 2 : std::chrono::milliseconds(10000));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait brings an error code and ends the chain.
        if (!ec) tick();
    });
}

}  // namespace devhost
