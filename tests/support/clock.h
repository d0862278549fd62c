// The clock of tests, fuzz targets and benchmarks: it stands still until the caller moves it.
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "unidata/clock.h"

namespace testing_support {

// 2024-03-05 07:04:09 local; the epoch value is what time() would give at the same moment in UTC.
inline boost::posix_time::ptime test_start_time() {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(7, 4, 9));
}
constexpr std::time_t kTestStartEpoch = 1709622249;

// A clock at the start time; advance() moves it.
inline unidata::ManualClock test_clock() { return unidata::ManualClock(kTestStartEpoch, test_start_time()); }

}  // namespace testing_support
