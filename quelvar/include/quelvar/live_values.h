// The sensor's live values: one row per label, in the order they are set, with the record field
// each one comes from and how its raw word becomes a value. Tools read the labels from here.
#pragma once

#include <cstddef>

#include "quelvar/quelvar_Data.h"

namespace quelvar_live {

enum class Conversion {
    Scaled,  // tenths: float(word) / 10 in single precision, stored as a real
    Plain,   // float(word), stored as a real
    Baud,    // baud code as text
    Alarm,   // alarm word as text
    Time,    // the record's seven time bytes as "Y-M-D h:m:s"
};

struct Row {
    const char* label;
    std::size_t offset;  // byte offset of the source field in the record
    Conversion conversion;
};

constexpr Row kLiveValues[] = {
    {"温度", offsetof(quelvar_Data_t, temperature), Conversion::Scaled},
    {"湿度", offsetof(quelvar_Data_t, humidity), Conversion::Scaled},
    {"设备地址", offsetof(quelvar_Data_t, address), Conversion::Plain},
    {"波特率", offsetof(quelvar_Data_t, baud_code), Conversion::Baud},
    {"温度过低告警", offsetof(quelvar_Data_t, temp_low_alarm), Conversion::Alarm},
    {"温度过高告警", offsetof(quelvar_Data_t, temp_high_alarm), Conversion::Alarm},
    {"湿度过高告警", offsetof(quelvar_Data_t, humi_high_alarm), Conversion::Alarm},
    {"湿度过低告警", offsetof(quelvar_Data_t, humi_low_alarm), Conversion::Alarm},
    {"温度过低值", offsetof(quelvar_Data_t, temp_low_limit), Conversion::Scaled},
    {"温度过高值", offsetof(quelvar_Data_t, temp_high_limit), Conversion::Scaled},
    {"湿度过低值", offsetof(quelvar_Data_t, humi_low_limit), Conversion::Scaled},
    {"湿度过高值", offsetof(quelvar_Data_t, humi_high_limit), Conversion::Scaled},
    {"温度偏移值", offsetof(quelvar_Data_t, temp_offset), Conversion::Scaled},
    {"湿度偏移值", offsetof(quelvar_Data_t, humi_offset), Conversion::Scaled},
    {"露点温度", offsetof(quelvar_Data_t, dew_point), Conversion::Scaled},
    {"ID高字", offsetof(quelvar_Data_t, id_high), Conversion::Plain},
    {"ID低字", offsetof(quelvar_Data_t, id_low), Conversion::Plain},
    {"程序版本号高字", offsetof(quelvar_Data_t, version_high), Conversion::Plain},
    {"程序版本号低字", offsetof(quelvar_Data_t, version_low), Conversion::Plain},
    {"更新时间", offsetof(quelvar_Data_t, update_year), Conversion::Time},
};

constexpr std::size_t kLiveValueCount = sizeof(kLiveValues) / sizeof(kLiveValues[0]);
static_assert(kLiveValueCount == 20, "twenty live values");

}  // namespace quelvar_live
