// Where a device reads the time. The system clock is the default; tests set their own.
#pragma once

#include <atomic>
#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace unidata {

class Clock {
public:
    virtual ~Clock() = default;
    // Calendar time in whole seconds, as time() gives it.
    virtual std::time_t now() const = 0;
    // The local wall-clock time in whole seconds, as second_clock::local_time() gives it.
    virtual boost::posix_time::ptime local_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::time_t now() const override { return std::time(nullptr); }
    boost::posix_time::ptime local_now() const override { return boost::posix_time::second_clock::local_time(); }
};

// A clock that stands still until it is set or advanced. Advancing is safe while other threads
// read it, as a test's polling thread moves time while its request thread asks for it.
class ManualClock final : public Clock {
public:
    ManualClock(std::time_t epoch, boost::posix_time::ptime local) : epoch_(epoch), local_(local) {}
    ManualClock(const ManualClock& other)
        : epoch_(other.epoch_), local_(other.local_), offset_(other.offset_.load()) {}
    ManualClock& operator=(const ManualClock&) = delete;

    std::time_t now() const override { return epoch_ + offset_.load(); }
    boost::posix_time::ptime local_now() const override {
        return local_ + boost::posix_time::seconds(offset_.load());
    }
    void advance(long seconds) { offset_ += seconds; }
    // Not while another thread reads the clock.
    void set(std::time_t epoch, boost::posix_time::ptime local) {
        epoch_ = epoch;
        local_ = local;
        offset_ = 0;
    }

private:
    std::time_t epoch_;
    boost::posix_time::ptime local_;
    std::atomic<long> offset_{0};
};

inline const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace unidata
