// How a record field becomes a live value, row by row of the live-value table: the driver builds
// its values with it, and devhost shows and publishes a round's own record with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "quelvar/live_values.h"

namespace quelvar_live {

inline std::uint16_t word_at(const quelvar_Data_t& record, std::size_t offset) {
    std::uint16_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof w);
    return w;
}

inline const char* baud_text(std::uint16_t code) {
    switch (code) {
        case 1: return "1200";
        case 2: return "2400";
        case 3: return "4800";
        case 4: return "9600";
        case 5: return "19200";
        default: return "无效值";
    }
}

inline const char* alarm_text(std::uint16_t word) {
    switch (word) {
        case 0: return "正常";
        case 1: return "告警";
        default: return "无效值";
    }
}

inline std::string time_text(const quelvar_Data_t& r) {
    // The bytes go out as numbers, not as characters; no stream, since this runs every round.
    return std::to_string(unsigned(r.update_year)) + '-' + std::to_string(unsigned(r.update_month)) + '-' +
           std::to_string(unsigned(r.update_day)) + ' ' + std::to_string(unsigned(r.update_hour)) + ':' +
           std::to_string(unsigned(r.update_minute)) + ':' + std::to_string(unsigned(r.update_second));
}

// A Scaled or Plain row's number, divided in single precision so that the double carries the
// float's rounding.
inline double number(const Row& row, const quelvar_Data_t& record) {
    const float word = static_cast<float>(word_at(record, row.offset));
    return static_cast<double>(row.conversion == Conversion::Scaled ? word / 10.0f : word);
}

// A Baud, Alarm or Time row's text.
inline std::string text(const Row& row, const quelvar_Data_t& record) {
    switch (row.conversion) {
        case Conversion::Baud: return baud_text(word_at(record, row.offset));
        case Conversion::Alarm: return alarm_text(word_at(record, row.offset));
        case Conversion::Time: return time_text(record);
        default: return {};
    }
}

inline bool is_number(Conversion c) { return c == Conversion::Scaled || c == Conversion::Plain; }

}  // namespace quelvar_live
