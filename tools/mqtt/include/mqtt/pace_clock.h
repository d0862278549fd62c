// The clock the history topic's pace is kept on: the steady clock, or one a test sets itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mqtt {

class PaceClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PaceClock() = default;
    virtual time_point now() = 0;
    // With lock held: waits until now() reaches t or cv is notified (either may come first).
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point t) = 0;
};

// The steady clock; one for the process.
PaceClock& steady_pace_clock();

}  // namespace mqtt
