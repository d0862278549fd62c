// A pace clock the test moves by hand: a waiter is woken by every advance() and by its own
// condition variable's notification, never by real time passing.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "mqtt/pace_clock.h"

namespace mqtt_test {

class SettableClock : public mqtt::PaceClock {
public:
    time_point now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point t) override {
        const Waiter w{&cv, lock.mutex()};
        {
            std::lock_guard<std::mutex> own(mutex_);
            if (now_ >= t) return;
            waiters_.push_back(w);
        }
        // advance() takes the waiter's mutex before it notifies, so it cannot slip in between.
        cv.wait(lock);
        std::lock_guard<std::mutex> own(mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    }
    void advance(std::chrono::milliseconds d) {
        std::vector<Waiter> waiting;
        {
            std::lock_guard<std::mutex> own(mutex_);
            now_ += d;
            waiting = waiters_;
        }
        for (const Waiter& w : waiting) {
            std::lock_guard<std::mutex> theirs(*w.mutex);
            w.cv->notify_all();
        }
    }

private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        bool operator==(const Waiter& o) const { return cv == o.cv && mutex == o.mutex; }
    };
    std::mutex mutex_;
    time_point now_{std::chrono::hours(1)};
    std::vector<Waiter> waiters_;
};

}  // namespace mqtt_test
