// The time of the last completed round, for readers that must never wait: a value request may
// come from inside a threshold callback that runs with valuesMutex_ held, or from another thread
// while that callback blocks. The stamp is one 64-bit atomic count of seconds, lock-free on the
// 32-bit target as well (ldrexd/strexd), so a reader never sees half of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace unidata {

class RoundStamp {
public:
    static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the stamp is read without any lock");

    // Makes t, a real local time, the stamp every later age() reads.
    void publish(const boost::posix_time::ptime& t) { seconds_.store(to_seconds(t), std::memory_order_release); }

    // Whole seconds from the stamp to now, negative when the clock was set back behind it; 0 while
    // no stamp has been published, as for a round completing at this moment.
    std::int64_t age(const boost::posix_time::ptime& now) const {
        const std::int64_t stamp = seconds_.load(std::memory_order_acquire);
        return stamp == kNone ? 0 : to_seconds(now) - stamp;
    }

private:
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

    // Seconds since 1970-01-01 00:00 of the same clock.
    static std::int64_t to_seconds(const boost::posix_time::ptime& t) {
        static const boost::posix_time::ptime origin(boost::gregorian::date(1970, 1, 1));
        return static_cast<std::int64_t>((t - origin).total_seconds());
    }

    std::atomic<std::int64_t> seconds_{kNone};
};

}  // namespace unidata
