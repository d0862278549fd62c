// What the service manager hears while a run polls: the watchdog fed while every line's engine
// runs, and the run's status, every half watchdog interval (every 10 s without one). Owns the
// timer and the engine watch; calls the notifier and the status it is given.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devhost/service/EngineWatch.h"
#include "service/notify.h"

namespace devhost {

// What the service manager is told: ready, how it goes, alive, stopping. Lives across reloads.
struct ServiceState {
    service::Notifier notifier = service::Notifier::from_environment();
    std::chrono::microseconds watchdog = service::watchdog_interval();
};

class ServiceTicker {
public:
    ServiceTicker(boost::asio::io_context& main, ServiceState& service, std::function<std::string()> status);
    // The lines' engines, watched from their start to their retirement.
    EngineWatch& engines() { return engines_; }
    // The first tick, now; none when no service manager listens.
    void start();

private:
    void tick();

    ServiceState& service_;
    std::function<std::string()> status_;
    EngineWatch engines_;
    boost::asio::steady_timer timer_;
};

}  // namespace devhost
