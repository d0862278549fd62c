/*
 * Reads a history database into memory, all rows or those of one data id, and turns a stored
 * record into temperature and humidity. The read opens the file read only, prepares one query and
 * copies each row out before stepping to the next. A failed open, prepare or step throws, so the
 * caller gets the full result or none. The decoding needs no database and works on the record
 * bytes alone.
 */
#include "commission/stored_history.h"

#include <cstring>
#include <memory>

#include <sqlite3.h>

#include "quelvar/quelvar_Data.h"

namespace commission {

namespace {

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

std::vector<StoredRecord> read_stored_history(const std::string& path, std::optional<unsigned> dataId) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before rc is tested, because SQLite can hand back a handle even when the open fails.
    // Declared before the statement, so the statement is finalized first and the close can
    // succeed.
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (rc != SQLITE_OK)
        throw HistoryReadError(path + ": cannot open: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    const char* sql = dataId
        ? "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history WHERE data_id = ?1 ORDER BY row"
        : "SELECT row, data_id, kind, stored_at, stored_unix, record FROM history ORDER BY row";
    sqlite3_stmt* rawSt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &rawSt, nullptr) != SQLITE_OK)
        throw HistoryReadError(path + ": not a devhost history: " + sqlite3_errmsg(db.get()));
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(rawSt);
    if (dataId) sqlite3_bind_int64(st.get(), 1, static_cast<sqlite3_int64>(*dataId));

    std::vector<StoredRecord> out;
    int step;
    while ((step = sqlite3_step(st.get())) == SQLITE_ROW) {
        StoredRecord r;
        r.row = sqlite3_column_int64(st.get(), 0);
        r.dataId = static_cast<unsigned>(sqlite3_column_int64(st.get(), 1));
        r.kind = sqlite3_column_int(st.get(), 2);
        r.storedAt = column_text(st.get(), 3);
        r.storedUnix = sqlite3_column_int64(st.get(), 4);
        const void* blob = sqlite3_column_blob(st.get(), 5);
        r.record.assign(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 5)));
        out.push_back(std::move(r));
    }
    // The loop also ends on an error; the rows read up to then are dropped.
    if (step != SQLITE_DONE) throw HistoryReadError(path + ": cannot read: " + sqlite3_errmsg(db.get()));
    return out;
}

bool record_climate(const std::string& record, double& temperature, double& humidity) {
    // A record of another size is refused with both outputs untouched. A stored 235 comes out as
    // 23.5.
    if (record.size() != sizeof(quelvar_Data_t)) return false;
    quelvar_Data_t d;
    std::memcpy(&d, record.data(), sizeof d);
    // Unsigned tenths, as the driver reads them.
    temperature = d.temperature / 10.0;
    humidity = d.humidity / 10.0;
    return true;
}

}  // namespace commission
