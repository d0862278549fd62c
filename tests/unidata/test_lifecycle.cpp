// A new driver's state, the cache entry and the base's empty hooks.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/driver.h"

using namespace testing_support;

namespace {

// A cached record: data id 0x01020304, distinct sensor bytes, a time stamp of its own.
std::string cached_record() {
    // LoadFromCache accepts exactly 49 bytes. The fill runs from 0x30 to 0x60 with no value
    // repeated, so a shifted or shortened copy shows up in a comparison.
    std::string bytes(49, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x30 + i);
    const std::uint32_t id = 0x01020304;
    // memcpy stores the id in the machine's own byte order, so the record's data_id field reads
    // back as 0x01020304 whatever that order is.
    std::memcpy(&bytes[0], &id, 4);
    return bytes;
}

}  // namespace

TEST(Lifecycle, NewDriverHasItsDefaults) {
    TestQuelvar dev;
    EXPECT_EQ(image_of(dev.data_), Image{});
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_TRUE(dev.thresholdIdMap_.empty());
    EXPECT_TRUE(dev.thresholdNameMap_.empty());
    EXPECT_TRUE(dev.alarmSignalIdMap_.empty());
    EXPECT_TRUE(dev.aiSignalIdMap_.empty());
    EXPECT_TRUE(dev.upRules_.empty());
    EXPECT_TRUE(dev.up2Rules_.empty());
    EXPECT_TRUE(dev.lowRules_.empty());
    EXPECT_TRUE(dev.low2Rules_.empty());
    EXPECT_TRUE(dev.values_.isNull());
    EXPECT_TRUE(dev.valuesTime_.is_not_a_date_time());
    EXPECT_EQ(dev.cmdResult_, -1);
    EXPECT_EQ(dev.cmdValue_, -1);
    EXPECT_EQ(dev.DeviceType(), "quelvar");
    EXPECT_EQ(dev.baudRate_, 9600);
    EXPECT_EQ(dev.modbusOption_, 1);
    EXPECT_FALSE(dev.dataReady_);
    EXPECT_EQ(dev.step_, 0);
    EXPECT_EQ(dev.DataId(), 0u);
    EXPECT_FALSE(dev.IsProcessing());
    // The mutex is free.
    EXPECT_TRUE(dev.valuesMutex_.try_lock());
    // Destroying a mutex that is still locked is undefined, so the lock just taken must be given
    // back before dev goes out of scope.
    dev.valuesMutex_.unlock();
}

TEST(Lifecycle, ConstructionAndDestructionTouchNothingOutside) {
    Recorder rec;
    {
        // The inner scope ends the device before the checks, so anything its destructor sent would
        // be in the recorder too.
        TestQuelvar dev;
        dev.Init(rec.controller, 4, Json::Value());
    }
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(rec.frames.empty());
}

TEST(Lifecycle, CacheRefusesEveryOtherLength) {
    struct Row {
        const char* what;
        // Wraps the call so that the pointer-and-length form and the host interface's string form
        // run through the same checks.
        std::function<int(TestQuelvar&)> load;
    };
    const std::string record = cached_record();
    const std::vector<unsigned char> bytes(record.begin(), record.end());
    // Has more than 50 real bytes, so the 50-byte row would read only valid memory even if the
    // length were accepted.
    const std::vector<unsigned char> longer(60, 0x77);
    const Row rows[] = {
        {"0 bytes", [&](TestQuelvar& d) { return d.LoadFromCache(bytes.data(), 0); }},
        {"48 bytes", [&](TestQuelvar& d) { return d.LoadFromCache(bytes.data(), 48); }},
        {"50 bytes", [&](TestQuelvar& d) { return d.LoadFromCache(longer.data(), 50); }},
        {"negative length", [&](TestQuelvar& d) { return d.LoadFromCache(bytes.data(), -49); }},
        {"null with 49", [](TestQuelvar& d) { return d.LoadFromCache(nullptr, 49); }},
        {"empty string through the host interface",
         [](TestQuelvar& d) { return static_cast<VDeviceInterface&>(d).LoadFromCache(std::string()); }},
        {"48-byte string through the host interface",
         [&](TestQuelvar& d) { return static_cast<VDeviceInterface&>(d).LoadFromCache(record.substr(0, 48)); }},
        {"50-byte string through the host interface",
         [&](TestQuelvar& d) { return static_cast<VDeviceInterface&>(d).LoadFromCache(record + "x"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DriverFixture f;
        // A non-zero fill makes a clearing or a partial copy visible; a refused call must leave
        // every byte as it was.
        std::memset(&f.dev.data_, 0x5A, sizeof f.dev.data_);
        const Image before = image_of(f.dev.data_);
        EXPECT_EQ(row.load(f.dev), 0);
        EXPECT_EQ(image_of(f.dev.data_), before);
        EXPECT_FALSE(f.dev.dataReady_);
        EXPECT_EQ(f.dev.roundsDone, 0);
        EXPECT_TRUE(f.dev.lastUpdate_.is_not_a_date_time());
        EXPECT_TRUE(f.rec.events.empty());
    }
}

TEST(Lifecycle, CachedRecordCompletesARound) {
    const std::string record = cached_record();
    struct Row {
        const char* what;
        std::function<int(TestQuelvar&)> load;
    };
    const Row rows[] = {
        {"bytes", [&](TestQuelvar& d) {
             return d.LoadFromCache(reinterpret_cast<const unsigned char*>(record.data()), 49);
         }},
        {"string through the host interface",
         [&](TestQuelvar& d) { return static_cast<VDeviceInterface&>(d).LoadFromCache(record); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DriverFixture f;
        testing::internal::CaptureStdout();  // round completion writes its trace
        // Kept for checking after the capture ends, because a failure message printed during it
        // would land in the captured text.
        const int result = row.load(f.dev);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(f.dev.dataReady_);
        EXPECT_EQ(f.dev.roundsDone, 1);
        // Everything before the time stamp is the cached record's, the data id included.
        const Image img = image_of(f.dev.data_);
        // Bytes 0 to 41 are the 4-byte id and nineteen 2-byte registers. The last 7, a 2-byte year
        // and five single bytes, hold the time stamp, which completion rewrites from the clock.
        EXPECT_EQ(std::string(img.begin(), img.begin() + 42), record.substr(0, 42));
        EXPECT_EQ(f.dev.data_.data_id, 0x01020304u);
        // No Modbus exchange is involved.
        EXPECT_TRUE(f.rec.frames.empty());
        EXPECT_TRUE(f.rec.only({"request", "on_error"}).empty());
    }
}

TEST(Lifecycle, CacheWorksBeforeInitialisation) {
    TestQuelvar dev;  // no controller, no settings yet
    const std::string record = cached_record();
    testing::internal::CaptureStdout();
    // Mode 1 is the default and the signal map is empty, so completion runs with no host to call
    // and still returns 1.
    EXPECT_EQ(dev.LoadFromCache(reinterpret_cast<const unsigned char*>(record.data()), 49), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.roundsDone, 1);
    EXPECT_EQ(dev.data_.data_id, 0x01020304u);
}

TEST(Lifecycle, BaseHooksChangeNothing) {
    DriverFixture f;
    // A full round first fills the record, the live values and their time, so an unwanted change
    // by the hooks would have something to alter.
    f.round(DriverFixture::default_registers());
    f.rec.take();
    const Image before = image_of(f.dev.data_);
    const Json::Value values = f.dev.values_;
    const auto valuesTime = f.dev.valuesTime_;

    // The qualified names switch off virtual dispatch; a plain call would run the driver's
    // overrides and leave the base's versions untested.
    f.dev.quelvar::Base::RunCheckThreshold();
    f.dev.quelvar::Base::GenJsonData();

    EXPECT_EQ(image_of(f.dev.data_), before);
    EXPECT_EQ(f.dev.values_, values);
    EXPECT_EQ(f.dev.valuesTime_, valuesTime);
    EXPECT_EQ(f.dev.step_, 20);
    EXPECT_TRUE(f.rec.events.empty());
}
