// A small devhost history for the tests of the tools that read one.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/history.h"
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

// A history as devhost writes it, through devhost's own writer.
class StoredHistory {
public:
    explicit StoredHistory(const std::filesystem::path& path) : history_(path.string(), qtools::History::Access::ReadWrite) {}
    void store(unsigned dataId, const std::string& bytes, int minute) {
        const std::string at = "2024-03-05 07:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":09";
        history_.store(dataId, 5156, reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<unsigned>(bytes.size()), 1709622249 + 60 * minute, at);
    }

private:
    qtools::History history_;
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
