// The live values of the sensor and the value requests.
#include "quelvar/live_values.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "quelvar/live_conversion.h"
#include "quelvar/quelvar.h"

namespace {

Json::Value convert(const quelvar_live::Row& row, const quelvar_Data_t& record) {
    using namespace quelvar_live;
    switch (row.conversion) {
        case Conversion::Scaled:
        case Conversion::Plain:
            return Json::Value(number(row, record));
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
    valuesTextAt_ = nullptr;
    for (const auto& row : quelvar_live::kLiveValues) values_[row.label] = convert(row, data_);
}

double quelvar::Get_Value(unsigned, const std::string&) const {
    if (!dataReady_) throw std::out_of_range("数据未就绪");
    // No lock: the host may ask from inside a threshold callback or from another thread while a
    // round completes. The atomic copy of the stamp never tears.
    const std::int64_t age = roundStamp_.age(clock().local_now());
    // An age of exactly 60 seconds is still fresh.
    if (age >= 61) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
