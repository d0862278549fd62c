// A history database of arbitrary bytes, read as devhost history, replay and the plot read it:
// opened read only, every row visited (all, then one data id's), each record decoded field by
// field and described. Seeds are small real histories, so mutations reach rows and records.
//
// What may come back is HistoryError for a file that is not a history or cannot be read; anything
// else escaping, a sanitizer report or an input running past the timeout is a fault. On a
// damaged file SQLite may answer a query by data id from an index that no longer matches the
// table, so a row of another id there is a fault only in a file that passes its integrity check.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "common/history.h"
#include "common/record.h"
#include "fuzz_support.h"

namespace {

fuzz_support::ScratchFile& file() {
    static fuzz_support::ScratchFile f(fuzz_support::scratch_folder("history") + "/history.db");
    return f;
}

bool sound(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* first = sqlite3_column_text(st, 0);
            ok = first != nullptr && std::string(reinterpret_cast<const char*>(first)) == "ok";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

void visit(const qtools::HistoryRow& r) {
    const std::vector<unsigned long> values = qtools::decode(r.record);
    const bool whole = r.record.size() == qtools::record_size();
    FUZZ_CHECK(values.size() == (whole ? qtools::record_fields().size() : 0));
    qtools::describe(r.record);
    double temperature = 0, humidity = 0;
    FUZZ_CHECK(qtools::record_climate(r.record, temperature, humidity) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    file().set(data, size);
    try {
        qtools::History h(file().path(), qtools::History::Access::ReadOnly);
        std::optional<unsigned> first;
        h.each(std::nullopt, [&](const qtools::HistoryRow& r) {
            if (!first) first = r.dataId;
            visit(r);
        });
        if (first) {
            h.each(first, [&](const qtools::HistoryRow& r) {
                FUZZ_CHECK(r.dataId == *first || !sound(file().path()));
                visit(r);
            });
            h.newest(*first);
        }
    } catch (const qtools::HistoryError&) {
    }
    return 0;
}
