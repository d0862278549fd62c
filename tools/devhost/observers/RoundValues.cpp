/*
 * Copies the record's bytes into a driver struct, converts it row by row through the live-value
 * table, and swaps the finished object into the caller's only at the end.
 */
#include "devhost/observers/RoundValues.h"

#include <cstring>

#include "quelvar/live_conversion.h"

namespace devhost {

bool round_values(const std::string& record, Json::Value& out) {
    if (record.size() != sizeof(quelvar_Data_t)) return false;
    // Copied, not cast: the string's bytes need not be aligned for the struct.
    quelvar_Data_t data;
    std::memcpy(&data, record.data(), sizeof data);
    Json::Value values(Json::objectValue);
    for (const auto& row : quelvar_live::kLiveValues) {
        if (quelvar_live::is_number(row.conversion))
            values[row.label] = quelvar_live::number(row, data);
        else
            values[row.label] = quelvar_live::text(row, data);
    }
    out.swap(values);
    return true;
}

}  // namespace devhost
