// Where a device reads the time. The system clock is the default; tests set their own.
#pragma once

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

// A clock that stands still until it is set or advanced.
class ManualClock final : public Clock {
public:
    ManualClock(std::time_t epoch, boost::posix_time::ptime local) : epoch_(epoch), local_(local) {}
    std::time_t now() const override { return epoch_; }
    boost::posix_time::ptime local_now() const override { return local_; }
    void advance(long seconds) {
        epoch_ += seconds;
        local_ += boost::posix_time::seconds(seconds);
    }
    void set(std::time_t epoch, boost::posix_time::ptime local) {
        epoch_ = epoch;
        local_ = local;
    }

private:
    std::time_t epoch_;
    boost::posix_time::ptime local_;
};

inline const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace unidata
