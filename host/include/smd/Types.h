// Plain types shared by the host framework and its drivers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

// Serial parity, as the framework's port layer names it.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// One pending rule value for the framework's batch threshold check. Drivers only pass the
// framework's own vector along; they never build one.
struct rule_value {
    std::string signalId;
    std::string alarmId;
    std::string value;
    std::string desc;
};

// The seven time bytes the framework stores with a record.
#pragma pack(push, 1)
struct ttime {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "ttime is the 7-byte stamp of a record");

// Splits a time stamp into its seven bytes. A not-a-date-time or special value gives all zeros.
ttime get_ttime(const boost::posix_time::ptime& t);
