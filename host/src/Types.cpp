/*
 * Breaks a Boost time into the calendar fields of ttime, dropping any fraction of a second.
 */
#include "smd/Types.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime get_ttime(const boost::posix_time::ptime& t) {
    ttime out{};
    // Infinities and not_a_date_time have no calendar fields, so they come back as all zeros.
    if (t.is_special()) return out;
    const auto date = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<std::uint16_t>(date.year());
    out.month = static_cast<std::uint8_t>(date.month());
    out.day = static_cast<std::uint8_t>(date.day());
    out.hour = static_cast<std::uint8_t>(tod.hours());
    out.minute = static_cast<std::uint8_t>(tod.minutes());
    out.second = static_cast<std::uint8_t>(tod.seconds());
    return out;
}
