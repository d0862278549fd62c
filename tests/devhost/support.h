// What devhost's unit tests share: a record to convert and show, and a stream read back.
#pragma once

#include <cstdio>
#include <string>

#include "quelvar/quelvar_Data.h"

namespace devhost_test {

// A record of the default sensor at 30.1 °C, 45.6 %RH, stamped 2026-12-21 17:05:09.
inline quelvar_Data_t sample_record() {
    quelvar_Data_t r{};
    r.data_id = 1;
    r.temperature = 301;
    r.humidity = 456;
    r.address = 1;
    r.baud_code = 4;
    r.dew_point = 127;
    r.update_year = 2026;
    r.update_month = 12;
    r.update_day = 21;
    r.update_hour = 17;
    r.update_minute = 5;
    r.update_second = 9;
    return r;
}

inline std::string bytes(const quelvar_Data_t& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

// Everything written to f so far.
inline std::string text_of(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

}  // namespace devhost_test
