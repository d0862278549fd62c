/*
 * Turns the raw bytes of a quelvar_Data_t into numbers and text by way of one field table built
 * from the struct itself. decode() walks that table, and describe() pairs its results with the
 * same table by index, so both depend on one order. A block is checked for its exact size before a
 * field is read from it.
 */
#include "common/record.h"

#include <cstdint>
#include <cstring>
#include <sstream>

#include "quelvar/live_values.h"
#include "quelvar/quelvar_Data.h"

namespace qtools {

namespace {

// Matches by offset, not by name; a field without a row in the live-value table counts as
// unscaled.
constexpr bool scaled(std::size_t offset) {
    for (const auto& row : quelvar_live::kLiveValues)
        if (row.offset == offset) return row.conversion == quelvar_live::Conversion::Scaled;
    return false;
}

// The caller must have checked the record's size. memcpy is used because a field may start at an
// address not aligned for its type. A size other than 1 or 2 is read as four bytes.
unsigned long field_value(const std::string& record, const Field& f) {
    if (f.size == 1) {
        std::uint8_t x;
        std::memcpy(&x, record.data() + f.offset, 1);
        return x;
    }
    if (f.size == 2) {
        std::uint16_t x;
        std::memcpy(&x, record.data() + f.offset, 2);
        return x;
    }
    std::uint32_t x;
    std::memcpy(&x, record.data() + f.offset, 4);
    return x;
}

}  // namespace

// Offset and size come from the struct, so they follow a change of its layout; a new field still
// needs its own entry in the list below.
#define QFIELD(name) \
    { #name, offsetof(quelvar_Data_t, name), sizeof(quelvar_Data_t::name), scaled(offsetof(quelvar_Data_t, name)) }

const std::vector<Field>& record_fields() {
    static const std::vector<Field> fields = {
        QFIELD(data_id),         QFIELD(temperature),     QFIELD(humidity),        QFIELD(address),
        QFIELD(baud_code),       QFIELD(temp_low_alarm),  QFIELD(temp_high_alarm), QFIELD(humi_high_alarm),
        QFIELD(humi_low_alarm),  QFIELD(temp_low_limit),  QFIELD(temp_high_limit), QFIELD(humi_low_limit),
        QFIELD(humi_high_limit), QFIELD(temp_offset),     QFIELD(humi_offset),     QFIELD(dew_point),
        QFIELD(id_high),         QFIELD(id_low),          QFIELD(version_high),    QFIELD(version_low),
        QFIELD(update_year),     QFIELD(update_month),    QFIELD(update_day),      QFIELD(update_hour),
        QFIELD(update_minute),   QFIELD(update_second),
    };
    return fields;
}

#undef QFIELD

std::size_t record_size() { return sizeof(quelvar_Data_t); }

std::vector<unsigned long> decode(const std::string& record) {
    std::vector<unsigned long> out;
    if (record.size() != sizeof(quelvar_Data_t)) return out;
    for (const auto& f : record_fields()) out.push_back(field_value(record, f));
    return out;
}

std::string describe(const std::string& record) {
    const auto values = decode(record);
    std::ostringstream out;
    // The field table is never empty, so no values means the size was wrong.
    if (values.empty()) {
        out << "record of " << record.size() << " bytes:";
        static const char digits[] = "0123456789abcdef";
        out << ' ';
        // The bytes are taken as unsigned char because a negative char would index before the
        // digits.
        for (unsigned char c : record) out << digits[c >> 4] << digits[c & 15];
        return out.str();
    }
    const auto& fields = record_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out << ' ';
        out << fields[i].name << '=';
        // Integer division keeps the decimals exact: 253 prints as 25.3 and 5 as 0.5.
        if (fields[i].tenths)
            out << values[i] / 10 << '.' << values[i] % 10;
        else
            out << values[i];
    }
    return out.str();
}

bool record_climate(const std::string& record, double& temperature, double& humidity) {
    if (record.size() != sizeof(quelvar_Data_t)) return false;
    // Unsigned tenths, as the driver reads them.
    for (const auto& f : record_fields()) {
        // The names must match the QFIELD entries. Both outputs stay untouched when the size check
        // fails.
        if (std::strcmp(f.name, "temperature") == 0) temperature = static_cast<double>(field_value(record, f)) / 10.0;
        if (std::strcmp(f.name, "humidity") == 0) humidity = static_cast<double>(field_value(record, f)) / 10.0;
    }
    return true;
}

}  // namespace qtools
