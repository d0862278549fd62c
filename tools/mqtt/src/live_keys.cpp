#include "mqtt/live_keys.h"

#include <cstring>

namespace mqtt {

const LiveKey kLiveKeys[] = {
    {"温度", "temperature", "°C"},
    {"湿度", "humidity", "%"},
    {"设备地址", "address", ""},
    {"波特率", "baud_rate", ""},
    {"温度过低告警", "temperature_low_alarm", ""},
    {"温度过高告警", "temperature_high_alarm", ""},
    {"湿度过高告警", "humidity_high_alarm", ""},
    {"湿度过低告警", "humidity_low_alarm", ""},
    {"温度过低值", "temperature_low_limit", "°C"},
    {"温度过高值", "temperature_high_limit", "°C"},
    {"湿度过低值", "humidity_low_limit", "%"},
    {"湿度过高值", "humidity_high_limit", "%"},
    {"温度偏移值", "temperature_offset", "°C"},
    {"湿度偏移值", "humidity_offset", "%"},
    {"露点温度", "dew_point", "°C"},
    {"ID高字", "id_high", ""},
    {"ID低字", "id_low", ""},
    {"程序版本号高字", "version_high", ""},
    {"程序版本号低字", "version_low", ""},
    {"更新时间", "update_time", ""},
};
const std::size_t kLiveKeyCount = sizeof(kLiveKeys) / sizeof(kLiveKeys[0]);

const LiveKey* live_key(const char* label) {
    for (const auto& row : kLiveKeys)
        if (std::strcmp(row.label, label) == 0) return &row;
    return nullptr;
}

}  // namespace mqtt
