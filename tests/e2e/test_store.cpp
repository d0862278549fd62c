// Nothing lost, nothing fake: what devhost keeps on the disk when starts fail, when the disk is
// full, when the history path is someone else's database, and when the newest row is refused.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>

#include "common/history.h"
#include "support.h"

using namespace e2e;

namespace {

long long rows_of(const std::string& db) { return qtools::History(db, qtools::History::Access::ReadOnly).span({}).rows; }

// Every line of the file parses as one JSON object (jsoncpp refuses invalid UTF-8 in strict mode).
void expect_json_lines(const std::string& path) {
    std::istringstream in(read_file(path));
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    for (std::string line; std::getline(in, line);) {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors) && v.isObject())
            << errors << ": " << line;
    }
}

}  // namespace

// Starts refused for their port (missing, a directory, not a serial line) leave the history as it
// was: the cached record is never restored, so never published and stored again.
TEST(DevhostStore, FailedStartsAddNoRows) {
    TempDir dir;
    const std::string db = dir.file("history.sqlite");
    ASSERT_EQ(devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--history", db}).exitCode, 0);
    ASSERT_EQ(rows_of(db), 2);
    dir.write("plain.txt", "not a tty\n");
    std::filesystem::create_directory(dir.file("adir"));
    const std::vector<std::string> ports = {dir.file("ttyNone"), dir.file("adir"), dir.file("plain.txt")};
    for (int i = 0; i < 20; ++i) {
        const std::string& port = ports[static_cast<std::size_t>(i) % ports.size()];
        SCOPED_TRACE(port);
        const Result r = devhost(dir, {"--port", port, "--rounds", "1", "--history", db});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(r.of("LoadFromCache").empty());
    }
    EXPECT_EQ(rows_of(db), 2);
}

// A history path that is some other SQLite database is refused and left byte for byte as it was.
TEST(DevhostStore, ForeignDatabaseIsLeftUntouched) {
    TempDir dir;
    const std::string db = dir.file("other.sqlite");
    {
        // A plain database (rollback journal) with a table of another name.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE accounts(id INTEGER, name TEXT); INSERT INTO accounts VALUES(1, 'x');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    const std::string before = read_file(db);
    const Result r = devhost(dir, {"--rounds", "1", "--history", db});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "not a history database")) << r.err;
    EXPECT_EQ(read_file(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    const Result listing = devhost(dir, {"history", "--history", db});
    EXPECT_EQ(listing.exitCode, 2);
    EXPECT_EQ(read_file(db), before);
}

// The newest row cut short is refused by the driver: devhost says so and restores the newest
// complete one instead.
TEST(DevhostStore, RefusedNewestRowFallsBackToTheNewestComplete) {
    TempDir dir;
    const std::string db = dir.file("history.sqlite");
    ASSERT_EQ(devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--history", db, "--sim-reg", "0=111"}).exitCode, 0);
    {
        qtools::History h(db, qtools::History::Access::ReadWrite);
        const unsigned char cut[10] = {1, 0, 0, 0, 0xfd, 0};
        h.store(1, 5156, cut, sizeof cut, std::time(nullptr), "2026-12-21 09:00:00");
    }
    const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--history", db});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "cached record refused by the driver (10 bytes")) << r.out;
    EXPECT_FALSE(contains(r.out, "cached record loaded (10 bytes"));
    EXPECT_TRUE(contains(r.out, "cached record loaded (49 bytes): data_id=1 temperature=11.1")) << r.out;
    const auto loads = r.of("LoadFromCache");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["result"].asInt(), 0);
    EXPECT_EQ(loads[1]["result"].asInt(), 1);
}

// Rows older than --history-keep days are pruned as rounds are stored; 0 keeps them; the listing
// names the oldest and newest kept.
TEST(DevhostStore, RetentionPrunesOldRows) {
    for (const char* keep : {"30", "0"}) {
        SCOPED_TRACE(keep);
        TempDir dir;
        const std::string db = dir.file("history.sqlite");
        {
            qtools::History h(db, qtools::History::Access::ReadWrite);
            const unsigned char old[49] = {1};
            const std::time_t longAgo = std::time(nullptr) - 40 * 86400;
            for (int i = 0; i < 150; ++i) h.store(1, 5156, old, sizeof old, longAgo + i, "2026-11-11 08:00:00");
        }
        const Result r =
            devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--history", db, "--history-keep", keep});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const bool pruned = std::string(keep) != "0";
        EXPECT_EQ(rows_of(db), pruned ? 2 : 152);
        const Result listing = devhost(dir, {"history", "--history", db});
        EXPECT_EQ(contains(listing.out, "oldest 2026-11-11 08:00:00"), !pruned) << listing.out;
        EXPECT_TRUE(contains(listing.out, pruned ? "2 rows kept" : "152 rows kept")) << listing.out;
    }
}

// A real full file system: a tmpfs filled up while devhost runs, then freed.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        mount_ = dir_.file("fs");
        std::filesystem::create_directory(mount_);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=16m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): the full-disk logic is covered by the recorder and event log tests";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    // Writes a filler file until the file system is full.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    std::string filler() const { return mount_ + "/filler"; }
    std::vector<std::string> run_args(const char* rounds) const {
        return {"--rounds", rounds, "--interval-ms", "20", "--history", mount_ + "/h.sqlite",
                "--events", mount_ + "/events.jsonl", "--trace", dir_.file("trace.txt")};
    }

    TempDir dir_;
    std::string mount_;
    bool mounted_ = false;
};

TEST_F(FullDisk, RecordsWaitAndAreStoredWhenSpaceComesBack) {
    Background run(DEVHOST_PATH, run_args("150"), "simulated sensor on");
    fill();
    run.wait_for_line("history not stored");
    std::filesystem::remove(filler());
    const int code = run.wait();
    EXPECT_EQ(code, 0) << run.out();
    EXPECT_TRUE(contains(run.out(), "history stored again: ")) << run.out();
    EXPECT_EQ(rows_of(mount_ + "/h.sqlite"), 150);
    EXPECT_TRUE(contains(run.out(), "history: 150 records stored, ")) << run.out();
    EXPECT_TRUE(contains(run.out(), " lost\n")) << run.out();
    EXPECT_FALSE(contains(run.out(), "events: ")) << run.out();
    expect_json_lines(mount_ + "/events.jsonl");
}

TEST_F(FullDisk, WhatIsNeverStoredIsCountedAndExits5) {
    Background run(DEVHOST_PATH, run_args("40"), "simulated sensor on");
    fill();
    const int code = run.wait();
    EXPECT_EQ(code, 5) << run.out();
    EXPECT_TRUE(contains(run.out(), "history not stored")) << run.out();
    EXPECT_FALSE(contains(run.out(), ", 0 lost\n")) << run.out();
}
