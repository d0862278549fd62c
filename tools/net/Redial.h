// When a line over the network tries to connect again: at once the first time, then after a
// pause that doubles after every failed attempt up to a cap, back to the first once connected.
// Times are given by the caller, so that a test drives it on a clock of its own.
// Owns the back-off; calls nothing.
#pragma once

#include <algorithm>
#include <chrono>

namespace qnet {

class Redial {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirst{250};
    static constexpr std::chrono::milliseconds kCap{16000};

    // A connection lost or an attempt failed at now: the moment of the next attempt.
    Clock::time_point failed(Clock::time_point now) {
        pause_ = pause_.count() == 0 ? kFirst : std::min(2 * pause_, kCap);
        next_ = now + pause_;
        return next_;
    }
    void connected() { pause_ = std::chrono::milliseconds(0); }
    std::chrono::milliseconds pause() const { return pause_; }
    Clock::time_point next() const { return next_; }

private:
    std::chrono::milliseconds pause_{0};
    Clock::time_point next_{};
};

}  // namespace qnet
