// Reading devhost's history store (an SQLite database of the records the device saved) for
// replay and plots. Read only: the tools never change a history.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace commission {

struct StoredRecord {
    long long row = 0;
    unsigned dataId = 0;
    int kind = 0;
    std::string storedAt;  // local time, YYYY-MM-DD HH:MM:SS
    long long storedUnix = 0;
    std::string record;    // the bytes as the device saved them
};

struct HistoryReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every stored record in storing order, of one data id when given. Throws HistoryReadError
// naming the file and the reason.
std::vector<StoredRecord> read_stored_history(const std::string& path, std::optional<unsigned> dataId);

// Temperature and humidity of a 49-byte sensor record, in degrees and %RH; false for a block of
// another size.
bool record_climate(const std::string& record, double& temperature, double& humidity);

}  // namespace commission
