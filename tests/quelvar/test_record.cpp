// The 49-byte record is an external format (published, stored, read back from the cache): each
// field must land on its bytes, in the machine's order, and nowhere else.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "quelvar/quelvar_Data.h"
#include "smd/Types.h"
#include "support/driver.h"

using testing_support::Image;
using testing_support::image_of;

namespace {

// The bytes of an unsigned value as this machine stores it.
template <typename T>
std::vector<std::uint8_t> native(T v) {
    // The size follows the argument's type: native(w) gives two bytes and native(id) four. That
    // count must equal the row's size, because the test below indexes these bytes up to size - 1.
    std::vector<std::uint8_t> out(sizeof v);
    // Copying the object's memory keeps the machine's own order, where shifting would fix one:
    // 0xE5F6 becomes F6 E5 on a little-endian host.
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

}  // namespace

// Each row writes one field into a zeroed record, then the whole image is compared, so a field
// that is misplaced, too wide or too narrow shows up as a wrong byte somewhere.
TEST(Record, EachFieldWritesExactlyItsOwnBytes) {
    struct Row {
        const char* field;
        std::size_t offset;
        std::size_t size;
        std::function<void(quelvar_Data_t&)> write;
        std::vector<std::uint8_t> bytes;
    };
    // No byte in these three values is zero, and no two within a value are equal. A missing byte
    // therefore differs from the zeroed background, and swapped bytes differ from the expected
    // order.
    const std::uint32_t id = 0xA1B2C3D4u;
    const std::uint16_t w = 0xE5F6;
    const std::uint8_t b = 0x97;
    // The lambdas here capture by reference, which holds because id, w and b outlive rows.
    std::vector<Row> rows = {
        {"data_id", 0, 4, [&](quelvar_Data_t& r) { r.data_id = id; }, native(id)},
        {"update_year", 42, 2, [&](quelvar_Data_t& r) { r.update_year = w; }, native(w)},
        {"update_month", 44, 1, [&](quelvar_Data_t& r) { r.update_month = b; }, native(b)},
        {"update_day", 45, 1, [&](quelvar_Data_t& r) { r.update_day = b; }, native(b)},
        {"update_hour", 46, 1, [&](quelvar_Data_t& r) { r.update_hour = b; }, native(b)},
        {"update_minute", 47, 1, [&](quelvar_Data_t& r) { r.update_minute = b; }, native(b)},
        {"update_second", 48, 1, [&](quelvar_Data_t& r) { r.update_second = b; }, native(b)},
    };
    // The nineteen sensor fields, register r at offset 4 + 2r.
    using F = std::uint16_t quelvar_Data_t::*;
    // The position in this array is the register number, and names below must keep the same order
    // because the loop pairs the two by index. Entry 2, address, is thus expected at offset 4 + 2
    // * 2 = 8.
    const F sensor[19] = {&quelvar_Data_t::temperature,     &quelvar_Data_t::humidity,
                          &quelvar_Data_t::address,         &quelvar_Data_t::baud_code,
                          &quelvar_Data_t::temp_low_alarm,  &quelvar_Data_t::temp_high_alarm,
                          &quelvar_Data_t::humi_high_alarm, &quelvar_Data_t::humi_low_alarm,
                          &quelvar_Data_t::temp_low_limit,  &quelvar_Data_t::temp_high_limit,
                          &quelvar_Data_t::humi_low_limit,  &quelvar_Data_t::humi_high_limit,
                          &quelvar_Data_t::temp_offset,     &quelvar_Data_t::humi_offset,
                          &quelvar_Data_t::dew_point,       &quelvar_Data_t::id_high,
                          &quelvar_Data_t::id_low,          &quelvar_Data_t::version_high,
                          &quelvar_Data_t::version_low};
    static const char* const names[19] = {"temperature", "humidity", "address", "baud_code", "temp_low_alarm",
                                          "temp_high_alarm", "humi_high_alarm", "humi_low_alarm", "temp_low_limit",
                                          "temp_high_limit", "humi_low_limit", "humi_high_limit", "temp_offset",
                                          "humi_offset", "dew_point", "id_high", "id_low", "version_high",
                                          "version_low"};
    for (unsigned r = 0; r < 19; ++r) {
        const F field = sensor[r];
        std::uint16_t value = w;
        // Register 0 lands at offset 4, right after data_id, and register 18 at 40, so the run
        // ends just before update_year at 42. field and value are captured by copy because they
        // are gone when the iteration ends, while the lambda runs later.
        rows.push_back({names[r], 4 + 2 * r, 2, [field, value](quelvar_Data_t& d) { d.*field = value; }, native(w)});
    }

    // One counter per record byte: a gap would leave 0 and an overlap 2.
    Image covered{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        quelvar_Data_t rec;
        // Bytes the row does not write are expected to be 0, so the record must be cleared first;
        // a local record would otherwise hold whatever was on the stack.
        std::memset(&rec, 0, sizeof rec);
        row.write(rec);
        const Image img = image_of(rec);
        for (std::size_t i = 0; i < img.size(); ++i) {
            // The range is half-open: update_year, offset 42 and size 2, owns bytes 42 and 43 but
            // not 44.
            const bool inside = i >= row.offset && i < row.offset + row.size;
            EXPECT_EQ(img[i], inside ? row.bytes[i - row.offset] : 0) << "byte " << i;
            if (inside) ++covered[i];
        }
    }
    // Together the fields cover every byte once: no gap, no overlap.
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_EQ(covered[i], 1) << "byte " << i;
}

TEST(Record, IsPackedAndUnsigned) {
    EXPECT_EQ(sizeof(quelvar_Data_t), 49u);
    EXPECT_EQ(alignof(quelvar_Data_t), 1u);
    quelvar_Data_t two[2];
    // The distance between array neighbours is the stride for records laid end to end; any padding
    // would push it above 49.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&two[1]) - reinterpret_cast<unsigned char*>(&two[0]), 49);
    // A signed field would turn raw values from 0x8000 up negative, reading 65535 as -1. These
    // checks fail at compile time.
    static_assert(std::is_unsigned<decltype(quelvar_Data_t::temperature)>::value, "read as unsigned");
    static_assert(std::is_unsigned<decltype(quelvar_Data_t::dew_point)>::value, "read as unsigned");
    static_assert(std::is_unsigned<decltype(quelvar_Data_t::temp_offset)>::value, "read as unsigned");
    static_assert(std::is_unsigned<decltype(quelvar_Data_t::data_id)>::value, "read as unsigned");
    EXPECT_EQ(quelvar_record::kDataKind, 5156);
}

TEST(Record, TimeBytesAreTheHostsTimeStamp) {
    // Round completion copies get_ttime's seven bytes to the end of the record; the fields
    // then read back as the time.
    const ttime t = get_ttime(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                       boost::posix_time::time_duration(7, 4, 9)));
    quelvar_Data_t rec;
    std::memset(&rec, 0, sizeof rec);
    // The cast makes + 42 count bytes instead of whole records. The copy must be seven bytes long
    // to end exactly at 49. The small parts of the time all differ, so two exchanged fields cannot
    // pass unnoticed.
    std::memcpy(reinterpret_cast<unsigned char*>(&rec) + 42, &t, sizeof t);
    EXPECT_EQ(rec.update_year, 2024);
    EXPECT_EQ(rec.update_month, 3);
    EXPECT_EQ(rec.update_day, 5);
    EXPECT_EQ(rec.update_hour, 7);
    EXPECT_EQ(rec.update_minute, 4);
    EXPECT_EQ(rec.update_second, 9);
}
