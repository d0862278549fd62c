// The sensor's 49-byte record, field by field, for the history listing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace devhost {

struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;  // 1, 2 or 4 bytes, unsigned, machine byte order
    bool tenths;       // the word holds ten times the value
};

const std::vector<Field>& record_fields();
std::size_t record_size();

// Raw field values; empty when the block is not a whole record.
std::vector<unsigned long> decode(const std::string& record);
// "name=value ..." with tenths shown as decimals, or the hex of a block of another size.
std::string describe(const std::string& record);

}  // namespace devhost
