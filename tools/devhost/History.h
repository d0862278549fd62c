// The host's history store: every record the device saves, with its data id, data kind and the
// time it was stored, in an SQLite database.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace devhost {

struct HistoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HistoryRow {
    long long row = 0;
    unsigned dataId = 0;
    int kind = 0;
    std::string storedAt;  // local time, YYYY-MM-DD HH:MM:SS
    long long storedUnix = 0;
    std::string record;
};

class History {
public:
    // Opens (and for writing creates) the database; throws HistoryError naming the file and the
    // reason.
    History(const std::string& path, bool readOnly);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    void store(unsigned dataId, int kind, const unsigned char* data, unsigned size, std::time_t when,
               const std::string& localTime);
    // The newest record stored for a data id.
    std::optional<std::string> newest(unsigned dataId);
    // Every row in storing order, optionally of one data id only.
    void each(std::optional<unsigned> dataId, const std::function<void(const HistoryRow&)>& visit);

private:
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace devhost
