/*
 * Translates the driver's Chinese labels into the keys, units and value kinds published over MQTT,
 * from one constant table that is searched by label here and scanned by key through kLiveKeyCount
 * elsewhere.
 */
#include "mqtt/live_keys.h"

#include <cstring>

namespace mqtt {

// Labels are matched byte for byte as the source spells them, and the first match wins, so a
// second row with the same label would never be found.
const LiveKey kLiveKeys[] = {
    {"温度", "temperature", "°C", ValueKind::Real},
    {"湿度", "humidity", "%", ValueKind::Real},
    {"设备地址", "address", "", ValueKind::Whole},
    {"波特率", "baud_rate", "", ValueKind::Whole},
    {"温度过低告警", "temperature_low_alarm", "", ValueKind::Flag},
    {"温度过高告警", "temperature_high_alarm", "", ValueKind::Flag},
    {"湿度过高告警", "humidity_high_alarm", "", ValueKind::Flag},
    {"湿度过低告警", "humidity_low_alarm", "", ValueKind::Flag},
    {"温度过低值", "temperature_low_limit", "°C", ValueKind::Real},
    {"温度过高值", "temperature_high_limit", "°C", ValueKind::Real},
    {"湿度过低值", "humidity_low_limit", "%", ValueKind::Real},
    {"湿度过高值", "humidity_high_limit", "%", ValueKind::Real},
    {"温度偏移值", "temperature_offset", "°C", ValueKind::Real},
    {"湿度偏移值", "humidity_offset", "%", ValueKind::Real},
    {"露点温度", "dew_point", "°C", ValueKind::Real},
    {"ID高字", "id_high", "", ValueKind::Whole},
    {"ID低字", "id_low", "", ValueKind::Whole},
    {"程序版本号高字", "version_high", "", ValueKind::Whole},
    {"程序版本号低字", "version_low", "", ValueKind::Whole},
    {"更新时间", "update_time", "", ValueKind::Time},
};
const std::size_t kLiveKeyCount = sizeof(kLiveKeys) / sizeof(kLiveKeys[0]);

// Returns nullptr for a label the table lacks. A found row lives as long as the program, so
// callers may keep the pointer.
const LiveKey* live_key(const char* label) {
    for (const auto& row : kLiveKeys)
        if (std::strcmp(row.label, label) == 0) return &row;
    return nullptr;
}

}  // namespace mqtt
