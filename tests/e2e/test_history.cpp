// The history store: every saved record kept with its data id, kind and time; the newest one
// handed back to the driver's cache after a restart; the listing.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

TEST(DevhostHistory, RestartPublishesTheCachedRecordFirst) {
    TempDir dir;
    const std::string db = dir.file("history.sqlite");
    const Result first = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--history", db, "--sim-reg", "0=111",
                                    "--data-id", "3"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string lastStored = first.of("SaveDeviceHistory").back()["data"].asString();

    const Result second = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--history", db, "--data-id", "3"});
    ASSERT_EQ(second.exitCode, 0) << second.err;

    // Before any request: the cached record goes in and comes out as a fresh round, its data and
    // sensor fields as stored, its time bytes stamped anew.
    std::vector<std::string> ops;
    for (const auto& e : second.events) ops.push_back(e["op"].asString());
    const auto load = std::find(ops.begin(), ops.end(), "LoadFromCache");
    const auto firstRequest = std::find(ops.begin(), ops.end(), "request");
    const auto firstPublish = std::find(ops.begin(), ops.end(), "SendSP");
    ASSERT_NE(load, ops.end());
    EXPECT_LT(firstPublish, load);  // the call is written when it returns
    EXPECT_LT(load, firstRequest);
    const auto cacheEvent = second.of("LoadFromCache").at(0);
    EXPECT_EQ(cacheEvent["size"].asInt(), 49);
    EXPECT_EQ(cacheEvent["result"].asInt(), 1);
    const auto cached = unhex(second.of("SendSP").at(0)["data"].asString());
    const auto stored = unhex(lastStored);
    EXPECT_EQ(std::vector<std::uint8_t>(cached.begin(), cached.begin() + 42),
              std::vector<std::uint8_t>(stored.begin(), stored.begin() + 42));
    EXPECT_EQ(record_register(unhex(second.of("SendSP").at(1)["data"].asString()), 0), 253);
    EXPECT_TRUE(contains(second.out, "cached record loaded (49 bytes): data_id=3 temperature=11.1")) << second.out;

    // The listing: two rounds, then the second run's one round; the cached record it published
    // first is old data and is not stored again.
    TempDir listing;
    const Result csv = devhost(listing, {"history", "--history", db, "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    std::vector<std::string> lines;
    std::istringstream in(csv.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << csv.out;
    EXPECT_EQ(lines[0].rfind("row,stored_at,device_data_id,kind,size,data_id,temperature,humidity,address,", 0), 0u);
    const std::vector<const char*> temperatures = {",111,", ",111,", ",253,"};
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        SCOPED_TRACE(lines[i + 1]);
        EXPECT_TRUE(contains(lines[i + 1], ",3,5156,49,3" + std::string(temperatures[i])));
    }

    const Result readable = devhost(listing, {"history", "--history", db, "--data-id", "3"});
    EXPECT_EQ(count(readable.out, " data id 3 kind 5156: data_id=3 temperature="), 3u) << readable.out;
    const Result other = devhost(listing, {"history", "--history", db, "--data-id", "4"});
    EXPECT_EQ(other.exitCode, 0);
    EXPECT_TRUE(other.out.empty());
    const Result missing = devhost(listing, {"history", "--history", dir.file("none.sqlite")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(contains(missing.err, "none.sqlite"));
}

TEST(DevhostHistory, NoneKeepsNothingAndLoadsNothing) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--history", "none", "--workdir", dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.of("LoadFromCache").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("devhost-history.sqlite")));
}
