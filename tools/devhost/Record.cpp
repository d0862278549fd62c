/*
 * Turns a stored record, the raw bytes of a quelvar_Data_t, into numbers and text by means of one
 * table of names, offsets and sizes. decode and describe walk that table in the same order, so
 * value i belongs to field i. A struct member missing from the table is not shown.
 */
#include "devhost/Record.h"

#include <cstring>
#include <sstream>

#include "quelvar/quelvar_Data.h"

namespace devhost {

// Offset and size come from the struct itself, so they follow a change of its layout; only the
// tenths flag is set by hand.
#define QFIELD(name, tenths) {#name, offsetof(quelvar_Data_t, name), sizeof(quelvar_Data_t::name), tenths}

const std::vector<Field>& record_fields() {
    static const std::vector<Field> fields = {
        QFIELD(data_id, false),         QFIELD(temperature, true),      QFIELD(humidity, true),
        QFIELD(address, false),         QFIELD(baud_code, false),       QFIELD(temp_low_alarm, false),
        QFIELD(temp_high_alarm, false), QFIELD(humi_high_alarm, false), QFIELD(humi_low_alarm, false),
        QFIELD(temp_low_limit, true),   QFIELD(temp_high_limit, true),  QFIELD(humi_low_limit, true),
        QFIELD(humi_high_limit, true),  QFIELD(temp_offset, true),      QFIELD(humi_offset, true),
        QFIELD(dew_point, true),        QFIELD(id_high, false),         QFIELD(id_low, false),
        QFIELD(version_high, false),    QFIELD(version_low, false),     QFIELD(update_year, false),
        QFIELD(update_month, false),    QFIELD(update_day, false),      QFIELD(update_hour, false),
        QFIELD(update_minute, false),   QFIELD(update_second, false),
    };
    return fields;
}

#undef QFIELD

std::size_t record_size() { return sizeof(quelvar_Data_t); }

std::vector<unsigned long> decode(const std::string& record) {
    std::vector<unsigned long> out;
    // The size is the only check made on the block, and it keeps the copies below within the
    // record.
    if (record.size() != sizeof(quelvar_Data_t)) return out;
    for (const auto& f : record_fields()) {
        unsigned long v = 0;
        if (f.size == 1) {
            std::uint8_t x;
            // Copied rather than read through a pointer, since a field's offset in the string need
            // not suit its type's alignment.
            std::memcpy(&x, record.data() + f.offset, 1);
            v = x;
        } else if (f.size == 2) {
            std::uint16_t x;
            std::memcpy(&x, record.data() + f.offset, 2);
            v = x;
        } else {
            // Every size other than 1 or 2 is read as 4 bytes, so a field of another width needs a
            // branch of its own.
            std::uint32_t x;
            std::memcpy(&x, record.data() + f.offset, 4);
            v = x;
        }
        out.push_back(v);
    }
    return out;
}

std::string describe(const std::string& record) {
    const auto values = decode(record);
    std::ostringstream out;
    if (values.empty()) {
        out << "record of " << record.size() << " bytes:";
        static const char digits[] = "0123456789abcdef";
        out << ' ';
        // The unsigned loop variable keeps both indexes within 0 to 15: byte 0x3f gives digits 3
        // and 15, shown as 3f.
        for (unsigned char c : record) out << digits[c >> 4] << digits[c & 15];
        return out.str();
    }
    const auto& fields = record_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out << ' ';
        out << fields[i].name << '=';
        // Integer arithmetic keeps the one decimal exact: 253 is shown as 25.3 and 5 as 0.5.
        if (fields[i].tenths)
            out << values[i] / 10 << '.' << values[i] % 10;
        else
            out << values[i];
    }
    return out.str();
}

}  // namespace devhost
