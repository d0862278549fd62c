// The live values of the sensor and the value requests.
#include "quelvar/live_values.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "quelvar/quelvar.h"

namespace {

std::uint16_t word_at(const quelvar_Data_t& record, std::size_t offset) {
    std::uint16_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof w);
    return w;
}

const char* baud_text(std::uint16_t code) {
    switch (code) {
        case 1: return "1200";
        case 2: return "2400";
        case 3: return "4800";
        case 4: return "9600";
        case 5: return "19200";
        default: return "无效值";
    }
}

const char* alarm_text(std::uint16_t word) {
    switch (word) {
        case 0: return "正常";
        case 1: return "告警";
        default: return "无效值";
    }
}

std::string time_text(const quelvar_Data_t& r) {
    // The bytes go out as numbers, not as characters; no stream, since this runs every round.
    return std::to_string(unsigned(r.update_year)) + '-' + std::to_string(unsigned(r.update_month)) + '-' +
           std::to_string(unsigned(r.update_day)) + ' ' + std::to_string(unsigned(r.update_hour)) + ':' +
           std::to_string(unsigned(r.update_minute)) + ':' + std::to_string(unsigned(r.update_second));
}

Json::Value convert(const quelvar_live::Row& row, const quelvar_Data_t& record) {
    using quelvar_live::Conversion;
    switch (row.conversion) {
        case Conversion::Scaled:
            // Divided in single precision, so the stored double carries the float's rounding.
            return Json::Value(static_cast<double>(static_cast<float>(word_at(record, row.offset)) / 10.0f));
        case Conversion::Plain:
            return Json::Value(static_cast<double>(static_cast<float>(word_at(record, row.offset))));
        case Conversion::Baud:
            return Json::Value(baud_text(word_at(record, row.offset)));
        case Conversion::Alarm:
            return Json::Value(alarm_text(word_at(record, row.offset)));
        case Conversion::Time:
            return Json::Value(time_text(record));
    }
    return Json::Value();
}

}  // namespace

// Rebuilt once per completed round: the stamp of the round decides, not the record's content.
void quelvar::GenJsonData() {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    if (lastUpdate_ == valuesTime_) return;
    valuesTime_ = lastUpdate_;
    for (const auto& row : quelvar_live::kLiveValues) values_[row.label] = convert(row, data_);
}

double quelvar::Get_Value(unsigned, const std::string&) const {
    if (!dataReady_) throw std::out_of_range("数据未就绪");
    // No lock: the host may ask from inside a threshold callback, which runs with valuesMutex_
    // held, or from another thread meanwhile. The atomic copy of the stamp never tears.
    const std::int64_t age = roundStamp_.age(clock().local_now());
    // An age of exactly 60 seconds is still fresh.
    if (age >= 61) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
