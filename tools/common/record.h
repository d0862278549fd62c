// The sensor's 49-byte record, field by field, for the history listing, the plot and replay.
// Owns the field table; calls the driver's live-value headers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qtools {

struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;  // 1, 2 or 4 bytes, unsigned, machine byte order
    bool tenths;       // the word holds ten times the value
};

// Every field in record order. Which ones hold tenths follows the driver's live-value table.
const std::vector<Field>& record_fields();
std::size_t record_size();

// Raw field values in the order of record_fields(); empty when the block is not a whole record.
std::vector<unsigned long> decode(const std::string& record);
// "name=value ..." with tenths shown as decimals, or the hex of a block of another size.
std::string describe(const std::string& record);

// Temperature and humidity in degrees and %RH; false for a block that is not a whole record.
bool record_climate(const std::string& record, double& temperature, double& humidity);

}  // namespace qtools
