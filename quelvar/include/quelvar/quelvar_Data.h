// The sensor's data record: 49 packed bytes in the machine's byte order. Sent as data of kind
// 5156, kept in history and accepted back from the cache, so its layout is an external format.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct quelvar_Data_t {
    std::uint32_t data_id;
    std::uint16_t temperature;      // register 0, tenths
    std::uint16_t humidity;         // register 1, tenths
    std::uint16_t address;          // register 2
    std::uint16_t baud_code;        // register 3: 1..5 = 1200..19200
    std::uint16_t temp_low_alarm;   // register 4: 0 normal, 1 alarm
    std::uint16_t temp_high_alarm;  // register 5
    std::uint16_t humi_high_alarm;  // register 6
    std::uint16_t humi_low_alarm;   // register 7
    std::uint16_t temp_low_limit;   // register 8, tenths
    std::uint16_t temp_high_limit;  // register 9, tenths
    std::uint16_t humi_low_limit;   // register 10, tenths
    std::uint16_t humi_high_limit;  // register 11, tenths
    std::uint16_t temp_offset;      // register 12, tenths
    std::uint16_t humi_offset;      // register 13, tenths
    std::uint16_t dew_point;        // register 14, tenths
    std::uint16_t id_high;          // register 15
    std::uint16_t id_low;           // register 16
    std::uint16_t version_high;     // register 17
    std::uint16_t version_low;      // register 18
    std::uint16_t update_year;      // stamped at round completion
    std::uint8_t update_month;
    std::uint8_t update_day;
    std::uint8_t update_hour;
    std::uint8_t update_minute;
    std::uint8_t update_second;
};
#pragma pack(pop)

static_assert(sizeof(quelvar_Data_t) == 49, "the record is 49 bytes");
static_assert(offsetof(quelvar_Data_t, data_id) == 0, "layout");
static_assert(offsetof(quelvar_Data_t, temperature) == 4, "layout");
static_assert(offsetof(quelvar_Data_t, humidity) == 6, "layout");
static_assert(offsetof(quelvar_Data_t, address) == 8, "layout");
static_assert(offsetof(quelvar_Data_t, baud_code) == 10, "layout");
static_assert(offsetof(quelvar_Data_t, temp_low_alarm) == 12, "layout");
static_assert(offsetof(quelvar_Data_t, temp_high_alarm) == 14, "layout");
static_assert(offsetof(quelvar_Data_t, humi_high_alarm) == 16, "layout");
static_assert(offsetof(quelvar_Data_t, humi_low_alarm) == 18, "layout");
static_assert(offsetof(quelvar_Data_t, temp_low_limit) == 20, "layout");
static_assert(offsetof(quelvar_Data_t, temp_high_limit) == 22, "layout");
static_assert(offsetof(quelvar_Data_t, humi_low_limit) == 24, "layout");
static_assert(offsetof(quelvar_Data_t, humi_high_limit) == 26, "layout");
static_assert(offsetof(quelvar_Data_t, temp_offset) == 28, "layout");
static_assert(offsetof(quelvar_Data_t, humi_offset) == 30, "layout");
static_assert(offsetof(quelvar_Data_t, dew_point) == 32, "layout");
static_assert(offsetof(quelvar_Data_t, id_high) == 34, "layout");
static_assert(offsetof(quelvar_Data_t, id_low) == 36, "layout");
static_assert(offsetof(quelvar_Data_t, version_high) == 38, "layout");
static_assert(offsetof(quelvar_Data_t, version_low) == 40, "layout");
static_assert(offsetof(quelvar_Data_t, update_year) == 42, "layout");
static_assert(offsetof(quelvar_Data_t, update_month) == 44, "layout");
static_assert(offsetof(quelvar_Data_t, update_day) == 45, "layout");
static_assert(offsetof(quelvar_Data_t, update_hour) == 46, "layout");
static_assert(offsetof(quelvar_Data_t, update_minute) == 47, "layout");
static_assert(offsetof(quelvar_Data_t, update_second) == 48, "layout");

namespace quelvar_record {
constexpr int kDataKind = 5156;
constexpr unsigned kSensorRegisters = 19;
// Byte offset of register r in the record.
constexpr std::size_t register_offset(unsigned r) { return 4 + 2 * r; }
}  // namespace quelvar_record
