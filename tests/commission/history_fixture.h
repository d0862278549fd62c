// A small devhost history for the tests of the tools that read one.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quelvar/quelvar_Data.h"

namespace commission_testing {

inline std::string record(unsigned dataId, std::uint16_t temperatureTenths) {
    quelvar_Data_t d{};
    d.data_id = dataId;
    d.temperature = temperatureTenths;
    d.humidity = 456;
    d.address = 1;
    d.baud_code = 4;
    std::string bytes(sizeof d, '\0');
    std::memcpy(&bytes[0], &d, sizeof d);
    return bytes;
}

// A history as devhost writes it.
class StoredHistory {
public:
    explicit StoredHistory(const std::filesystem::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        exec("CREATE TABLE IF NOT EXISTS history(row INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
             " kind INTEGER NOT NULL, stored_at TEXT NOT NULL, stored_unix INTEGER NOT NULL, record BLOB NOT NULL);");
    }
    ~StoredHistory() { sqlite3_close(db_); }
    void store(unsigned dataId, const std::string& bytes, int minute) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO history(data_id, kind, stored_at, stored_unix, record) VALUES(?1, 5156, ?2, ?3, ?4)",
                           -1, &st, nullptr);
        const std::string at = "2024-03-05 07:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":09";
        sqlite3_bind_int64(st, 1, dataId);
        sqlite3_bind_text(st, 2, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, 1709622249 + 60 * minute);
        sqlite3_bind_blob(st, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }

private:
    void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
    sqlite3* db_ = nullptr;
};

// A fresh directory, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* stem) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace commission_testing
