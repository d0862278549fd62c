/*
 * Keeps records in an SQLite table, numbered in the order they are stored, and beside them one
 * delivery mark per data id. Opening for writing first checks an existing file, then creates the
 * tables and prepares the insert and delete statements, which are reused until the object goes.
 * Opening read only leaves those two statements null, and the writing methods take that as the
 * sign to refuse. The reading methods prepare a statement per call and work in both modes. SQLite
 * failures surface as HistoryError with the connection's own message.
 */
#include "common/history.h"

#include <sys/stat.h>

#include <sqlite3.h>

namespace qtools {

namespace {

// Finalizes on every way out of a scope, a throw included; finalizing a null statement does
// nothing.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

// A round is stored every poll; WAL with normal syncing keeps that from waiting on the disk at
// every insert, and a crash loses at most the last rounds, never the database.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS history("
    "  row INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  data_id INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  stored_at TEXT NOT NULL,"
    "  stored_unix INTEGER NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_data_id ON history(data_id, row);"
    // Per device, the newest row up to which every round has reached the broker.
    "CREATE TABLE IF NOT EXISTS delivered("
    "  data_id INTEGER PRIMARY KEY,"
    "  row INTEGER NOT NULL);";

// Every column devhost writes: a table named history without them is someone else's.
constexpr const char* kOurColumns = "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history LIMIT 0";

// An existing, non-empty file is looked at read only before anything is written to it: a file that
// is not our history is left exactly as it was (no journal mode switched, no table added).
void check_existing(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually gives a handle even for a failed open. The message belongs to it, so it
        // is copied before the close.
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw HistoryError(path + ": cannot open: " + why);
    }
    std::string why;
    Statement tables;
    // Opening alone does not read the file, so content that is not a database shows up only at
    // this query. A count of zero is a valid database without tables, which passes and gets the
    // schema later.
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &tables.s, nullptr) != SQLITE_OK ||
        sqlite3_step(tables.s) != SQLITE_ROW) {
        why = sqlite3_errmsg(db);
    } else if (sqlite3_column_int64(tables.s, 0) != 0) {
        Statement ours;
        // Preparing is enough: it fails when the table or one of the columns is missing, and no
        // row is read.
        if (sqlite3_prepare_v2(db, kOurColumns, -1, &ours.s, nullptr) != SQLITE_OK) why = sqlite3_errmsg(db);
    }
    // Finalized by hand because sqlite3_close refuses while a statement is open. The null keeps
    // the destructor from finalizing it a second time.
    sqlite3_finalize(tables.s);
    tables.s = nullptr;
    sqlite3_close(db);
    if (!why.empty()) throw HistoryError(path + ": not a history database, left untouched: " + why);
}

// False also for a missing file, so the constructor skips the check and lets SQLite create the
// database.
bool non_empty_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

namespace {

// Reads columns by position, so each query passed here must select row, data_id, kind, stored_at,
// stored_unix, record in that order.
HistoryRow row_of(sqlite3_stmt* s) {
    HistoryRow r;
    r.row = sqlite3_column_int64(s, 0);
    r.dataId = static_cast<unsigned>(sqlite3_column_int64(s, 1));
    r.kind = sqlite3_column_int(s, 2);
    const auto* t = sqlite3_column_text(s, 3);
    r.storedAt = t ? reinterpret_cast<const char*>(t) : "";
    r.storedUnix = sqlite3_column_int64(s, 4);
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 5));
    // SQLite returns a null pointer for a blob of zero length; the empty literal stands in and the
    // record becomes empty. The bytes are copied, as the pointer lasts only until the next step.
    r.record.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 5)));
    return r;
}

}  // namespace

// The message is that of the latest call on the connection, so call this right after the failure,
// before any other use of db_.
void History::fail(const std::string& what) {
    throw HistoryError(path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

History::History(const std::string& path, Access access) : path_(path) {
    const bool readOnly = access == Access::ReadOnly;
    if (!readOnly && non_empty_file(path)) check_existing(path);
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A constructor that throws does not get its destructor run, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(path + ": cannot open: " + why);
    }
    // When another connection holds the lock, a call retries for up to two seconds before it fails
    // as busy.
    sqlite3_busy_timeout(db_, 2000);
    if (readOnly) {
        // Fails here, not later, on a file that is not a history database.
        Statement st;
        if (sqlite3_prepare_v2(db_, kOurColumns, -1, &st.s, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            db_ = nullptr;
            throw HistoryError(path + ": not a history database: " + why);
        }
        return;
    }
    char* err = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied before the buffer, which SQLite allocated, is freed.
        const std::string why = err ? err : "unknown error";
        sqlite3_free(err);
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(path + ": cannot use as history: " + why);
    }
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO history(data_id, kind, stored_at, stored_unix, record) VALUES(?1, ?2, ?3, ?4, ?5)",
                           -1, &insert_, nullptr) != SQLITE_OK)
        fail("cannot prepare");
    // The oldest rows by key, then only those old enough: the index makes it one short walk.
    if (sqlite3_prepare_v2(db_,
                           "DELETE FROM history WHERE row IN (SELECT row FROM history ORDER BY row LIMIT ?2) "
                           "AND stored_unix < ?1",
                           -1, &prune_, nullptr) != SQLITE_OK)
        fail("cannot prepare");
}

// Statements go before the connection, which would otherwise refuse to close. After a read-only
// open both are null and finalizing them does nothing.
History::~History() {
    sqlite3_finalize(prune_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

void History::store(unsigned dataId, int kind, const unsigned char* data, unsigned size, std::time_t when,
                    const std::string& localTime) {
    if (insert_ == nullptr) throw HistoryError(path_ + ": opened read only");
    // The statement still stands where the last call left it, finished or failed, and SQLite
    // refuses new bindings until it is reset.
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, dataId);
    sqlite3_bind_int(insert_, 2, kind);
    sqlite3_bind_text(insert_, 3, localTime.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, static_cast<sqlite3_int64>(when));
    sqlite3_bind_blob(insert_, 5, data, static_cast<int>(size), SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("cannot store a record");
}

// With batch 100, the 100 lowest row numbers are looked at; if 40 of them were stored before the
// given time, those 40 go and 40 is returned. A row stored exactly at that time stays, and old
// rows beyond the batch wait for a later call.
unsigned History::prune(std::time_t before, unsigned batch) {
    if (prune_ == nullptr) throw HistoryError(path_ + ": opened read only");
    sqlite3_reset(prune_);
    sqlite3_bind_int64(prune_, 1, static_cast<sqlite3_int64>(before));
    sqlite3_bind_int64(prune_, 2, batch);
    if (sqlite3_step(prune_) != SQLITE_DONE) fail("cannot delete old rows");
    return static_cast<unsigned>(sqlite3_changes(db_));
}

// With rows 3, 7 and 9 for a data id, skip 0 gives the record of row 9 and skip 1 that of row 7.
// Skip 3 gives no value, which differs from an empty string: that is a row whose record is empty.
std::optional<std::string> History::newest(unsigned dataId, unsigned skip) {
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT record FROM history WHERE data_id = ?1 ORDER BY row DESC LIMIT 1 OFFSET ?2", -1,
                           &st.s, nullptr) != SQLITE_OK)
        fail("cannot read");
    sqlite3_bind_int64(st.s, 1, dataId);
    sqlite3_bind_int64(st.s, 2, skip);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot read");
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.s, 0));
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0)));
}

// Oldest and newest go by row number, not by comparing times, so after a clock change the oldest
// time may be the later one.
HistorySpan History::span(std::optional<unsigned> dataId) {
    Statement st;
    const char* sql =
        dataId ? "SELECT count(*), (SELECT stored_at FROM history WHERE data_id = ?1 ORDER BY row LIMIT 1), "
                 "(SELECT stored_at FROM history WHERE data_id = ?1 ORDER BY row DESC LIMIT 1) FROM history WHERE data_id = ?1"
               : "SELECT count(*), (SELECT stored_at FROM history ORDER BY row LIMIT 1), "
                 "(SELECT stored_at FROM history ORDER BY row DESC LIMIT 1) FROM history";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) fail("cannot read");
    if (dataId) sqlite3_bind_int64(st.s, 1, *dataId);
    // An aggregate query yields one row even for an empty table, so anything else is an error.
    // With nothing stored the count is 0 and both times are NULL, which text turns into empty
    // strings.
    if (sqlite3_step(st.s) != SQLITE_ROW) fail("cannot read");
    HistorySpan span;
    span.rows = sqlite3_column_int64(st.s, 0);
    auto text = [&](int column) {
        const auto* t = sqlite3_column_text(st.s, column);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    span.oldest = text(1);
    span.newest = text(2);
    return span;
}

// The query stays open while visit runs, and the row passed is a temporary: visit must copy what
// it wants to keep. An exception from visit ends the walk and the statement is still finalized.
void History::each(std::optional<unsigned> dataId, const std::function<void(const HistoryRow&)>& visit) {
    Statement st;
    const char* sql = dataId ? "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history WHERE data_id = ?1 ORDER BY row"
                             : "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history ORDER BY row";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) fail("cannot read");
    if (dataId) sqlite3_bind_int64(st.s, 1, *dataId);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) visit(row_of(st.s));
    if (rc != SQLITE_DONE) fail("cannot read");
}

// For reading in pages, pass the last row number received as the next after. With rows 5, 8 and
// 12, after 5 and limit 1 give row 8. The comparison is by number, so it holds even when row 5 has
// since been deleted.
std::vector<HistoryRow> History::rows_after(unsigned dataId, long long after, unsigned limit) {
    Statement st;
    if (sqlite3_prepare_v2(db_,
                           "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history "
                           "WHERE data_id = ?1 AND row > ?2 ORDER BY row LIMIT ?3",
                           -1, &st.s, nullptr) != SQLITE_OK)
        fail("cannot read");
    sqlite3_bind_int64(st.s, 1, dataId);
    sqlite3_bind_int64(st.s, 2, after);
    sqlite3_bind_int64(st.s, 3, limit);
    std::vector<HistoryRow> rows;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) rows.push_back(row_of(st.s));
    if (rc != SQLITE_DONE) fail("cannot read");
    return rows;
}

std::optional<long long> History::find(unsigned dataId, long long after, const std::string& record) {
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT row FROM history WHERE data_id = ?1 AND row > ?2 AND record = ?3 ORDER BY row LIMIT 1",
                           -1, &st.s, nullptr) != SQLITE_OK)
        fail("cannot read");
    sqlite3_bind_int64(st.s, 1, dataId);
    sqlite3_bind_int64(st.s, 2, after);
    // Bound as a blob because SQLite never counts a text equal to a blob, whatever the bytes.
    sqlite3_bind_blob(st.s, 3, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot read");
    return sqlite3_column_int64(st.s, 0);
}

// The maximum over no rows is NULL, which coalesce turns into 0. Automatic row numbers start at 1,
// so 0 can serve as an after value that lies before every stored row. Deleted rows do not count.
long long History::last_row(unsigned dataId) {
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT coalesce(max(row), 0) FROM history WHERE data_id = ?1", -1, &st.s, nullptr) !=
        SQLITE_OK)
        fail("cannot read");
    sqlite3_bind_int64(st.s, 1, dataId);
    if (sqlite3_step(st.s) != SQLITE_ROW) fail("cannot read");
    return sqlite3_column_int64(st.s, 0);
}

// No value means no mark was ever kept for this data id, which is not the same as a mark of 0.
std::optional<long long> History::delivered(unsigned dataId) {
    Statement st;
    if (sqlite3_prepare_v2(db_, "SELECT row FROM delivered WHERE data_id = ?1", -1, &st.s, nullptr) != SQLITE_OK)
        fail("cannot read the delivered rounds");
    sqlite3_bind_int64(st.s, 1, dataId);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot read the delivered rounds");
    return sqlite3_column_int64(st.s, 0);
}

// One mark per data id: the first call inserts it, later ones overwrite it. The new row is taken
// as given, even when lower than the old one.
void History::set_delivered(unsigned dataId, long long row) {
    if (insert_ == nullptr) throw HistoryError(path_ + ": opened read only");
    Statement st;
    if (sqlite3_prepare_v2(db_, "INSERT INTO delivered(data_id, row) VALUES(?1, ?2) "
                                "ON CONFLICT(data_id) DO UPDATE SET row = excluded.row",
                           -1, &st.s, nullptr) != SQLITE_OK)
        fail("cannot keep the delivered rounds");
    sqlite3_bind_int64(st.s, 1, dataId);
    sqlite3_bind_int64(st.s, 2, row);
    if (sqlite3_step(st.s) != SQLITE_DONE) fail("cannot keep the delivered rounds");
}

// The whole result is held in memory; for a large history, History::each handles one row at a
// time.
std::vector<HistoryRow> read_history(const std::string& path, std::optional<unsigned> dataId) {
    History h(path, History::Access::ReadOnly);
    std::vector<HistoryRow> rows;
    h.each(dataId, [&rows](const HistoryRow& r) { rows.push_back(r); });
    return rows;
}

}  // namespace qtools
