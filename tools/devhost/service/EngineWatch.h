// Whether every line's engine still runs: each tick posts a probe into every line's io_context;
// a line whose probe has waited longer than the limit is stuck (its thread blocked, not its
// sensor dead: a dead sensor's rounds still end, on time, as failures). The service's watchdog
// is fed only while none is stuck. Owns the probes; calls the lines' io_contexts only to post them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace devhost {

class EngineWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    explicit EngineWatch(std::chrono::milliseconds limit) : limit_(limit) {}
    void watch(boost::asio::io_context& line);
    // A line taken out (by a reload), before its io_context goes.
    void unwatch(boost::asio::io_context& line);
    // Sends the next probe to every line whose last one was answered. From one thread.
    void tick(TimePoint now);
    // No probe unanswered for longer than the limit.
    bool alive(TimePoint now) const;

private:
    struct Probe {
        boost::asio::io_context* io;
        std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(true);
        TimePoint sentAt{};
    };
    std::chrono::milliseconds limit_;
    std::vector<Probe> probes_;
};

}  // namespace devhost
