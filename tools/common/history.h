// The host's history store: every record a device saves, with its data id, data kind and the
// time it was stored, in an SQLite database. devhost writes it; the history listing, the plot
// and replay read it. Owns the schema and the database connection; calls SQLite only.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qtools {

struct HistoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HistoryRow {
    long long row = 0;
    unsigned dataId = 0;
    int kind = 0;
    std::string storedAt;  // local time, YYYY-MM-DD HH:MM:SS
    long long storedUnix = 0;
    std::string record;    // the bytes as the device saved them
};

// Where devhost stores the rounds: the history database, or in tests a store that fails on
// demand.
class RecordStore {
public:
    virtual ~RecordStore() = default;
    // Throws HistoryError when the row cannot be stored.
    virtual void store(unsigned dataId, int kind, const unsigned char* data, unsigned size, std::time_t when,
                       const std::string& localTime) = 0;
    // Deletes at most batch of the oldest rows, those stored before the given time; returns how
    // many went. Throws HistoryError.
    virtual unsigned prune(std::time_t before, unsigned batch) = 0;
};

// The rows kept and the times of the oldest and newest, local time.
struct HistorySpan {
    long long rows = 0;
    std::string oldest;
    std::string newest;
};

class History final : public RecordStore {
public:
    enum class Access { ReadOnly, ReadWrite };

    // Opens the database; for writing it is created with its table if need be, read only it
    // must already be a history. An existing file that is not a history is refused after a
    // read-only look, before anything of it is changed. Throws HistoryError naming the file and
    // the reason.
    History(const std::string& path, Access access);
    ~History() override;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Throws HistoryError when the row cannot be stored.
    void store(unsigned dataId, int kind, const unsigned char* data, unsigned size, std::time_t when,
               const std::string& localTime) override;
    // Looks at the batch oldest rows only, so a call costs the same however large the history.
    unsigned prune(std::time_t before, unsigned batch) override;
    // The newest record stored for a data id, or the one skip rows older.
    std::optional<std::string> newest(unsigned dataId, unsigned skip = 0);
    // How many rows are kept, of one data id when given, and the oldest and newest times.
    HistorySpan span(std::optional<unsigned> dataId);
    // Every row in storing order, optionally of one data id only.
    void each(std::optional<unsigned> dataId, const std::function<void(const HistoryRow&)>& visit);
    // At most limit rows of a data id stored after the given row, oldest first.
    std::vector<HistoryRow> rows_after(unsigned dataId, long long after, unsigned limit);
    // The oldest row of a data id after the given one that holds exactly this record.
    std::optional<long long> find(unsigned dataId, long long after, const std::string& record);
    // The newest row of a data id; 0 when it has none.
    long long last_row(unsigned dataId);
    // The row up to which every round of a data id has reached the broker; none before the
    // first was kept.
    std::optional<long long> delivered(unsigned dataId);
    void set_delivered(unsigned dataId, long long row);

private:
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
};

// Every row of a history in storing order, of one data id when given. Throws HistoryError.
std::vector<HistoryRow> read_history(const std::string& path, std::optional<unsigned> dataId);

}  // namespace qtools
