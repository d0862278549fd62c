// The host's own keys, read at the end of the driver's InitSetting from the same settings object.
#include <gtest/gtest.h>

#include "fixtures/init_fixture.h"

using namespace init_testing;
using testing_support::hex;
using testing_support::with_crc;

namespace {

using Setting = SMDVDevice::BAOSetting;

// Sets all eight fields by position, so one call reads as one whole expected entry. The two
// defaults stand for an entry without a report reference, as one newly made from the settings has.
Setting setting(bool absOn, float abs, bool pctOn, float pct, bool periodOn, float minutes, std::uint32_t lastTime = 0,
                float lastValue = 0.0f) {
    Setting s;
    s.absEnable = absOn;
    s.absDelta = abs;
    s.pctEnable = pctOn;
    s.pctDelta = pct;
    s.periodEnable = periodOn;
    s.periodMinutes = minutes;
    s.lastReportTime = lastTime;
    s.lastValue = lastValue;
    return s;
}

// Field by field, so a failure names the field.
void expect_settings(const std::map<std::string, Setting>& actual, const std::map<std::string, Setting>& expected) {
    // Equal sizes and a hit for each expected key together rule out extra entries. The ASSERT
    // lines return only from this helper, so the calling test carries on after it.
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        const auto it = actual.find(e.first);
        ASSERT_NE(it, actual.end());
        const Setting& a = it->second;
        const Setting& x = e.second;
        EXPECT_EQ(a.absEnable, x.absEnable);
        EXPECT_EQ(a.absDelta, x.absDelta);
        EXPECT_EQ(a.pctEnable, x.pctEnable);
        EXPECT_EQ(a.pctDelta, x.pctDelta);
        EXPECT_EQ(a.periodEnable, x.periodEnable);
        EXPECT_EQ(a.periodMinutes, x.periodMinutes);
        EXPECT_EQ(a.lastReportTime, x.lastReportTime);
        EXPECT_EQ(a.lastValue, x.lastValue);
    }
}

}  // namespace

class HostSettings : public InitSettingTest {};

TEST_F(HostSettings, AoSettingFillsTheReportSettingsBySignalId) {
    // A setting already held keeps its report reference and the fields the settings leave out.
    f.dev.aoSettings_["HUM6SIG01"] = setting(true, 1.5f, false, 0, false, 0, 1000, 21.0f);
    // HUM6SIG01 shows three ways a field can arrive: the number 1 reads as true, null overwrites
    // the held 1.5 with 0, and a key left out, such as absEnable, leaves the held true alone.
    // NOT6SIG01 is not an object and gives neither an entry nor an error.
    Outcome o = init(R"({"appSetting":{"b_mode":2},"aoSetting":{
        "TEM6SIG01": {"absEnable": true, "absDelta": 0.5, "pctEnable": false, "pctDelta": 10,
                      "periodEnable": true, "periodMinutes": 5},
        "HUM6SIG01": {"pctEnable": 1, "pctDelta": 2.5, "absDelta": null},
        "NOT6SIG01": 3}})");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.result, 1);
    expect_settings(f.dev.aoSettings_, {
                                           {"TEM6SIG01", setting(true, 0.5f, false, 10.0f, true, 5.0f)},
                                           {"HUM6SIG01", setting(true, 0.0f, true, 2.5f, false, 0, 1000, 21.0f)},
                                       });
}

// Slave and table are checked in the bytes sent: the first is the slave, the second the function
// code, 03 for holding and 04 for input registers.
TEST_F(HostSettings, ModbusKeysReachTheMastersRequests) {
    struct Row {
        const char* settings;
        const char* request;  // the first request of a round, without its CRC
    };
    // The third row names only the table, so its 07 is the slave kept from the second. 247, the
    // highest slave accepted, goes out as F7.
    const Row rows[] = {
        {R"({})", "01 03 00 00 00 01"},
        {R"({"modbus":{"slave":7}})", "07 03 00 00 00 01"},
        {R"({"modbus":{"table":"input"}})", "07 04 00 00 00 01"},
        {R"({"modbus":{"slave":247,"table":"holding"}})", "F7 03 00 00 00 01"},
    };
    // Each row starts from what the rows before it left.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.settings);
        Json::Value settings = parse_json(r.settings);
        settings["appSetting"]["b_mode"] = 2;
        ASSERT_EQ(init(settings).error, "");
        // Drops what was recorded up to here, so the count below covers RefreshStatus alone.
        f.rec.frames.clear();
        f.dev.RefreshStatus();
        ASSERT_EQ(f.rec.frames.size(), 1u);
        EXPECT_EQ(hex(f.rec.frames[0]), hex(with_crc(hex(r.request))));
    }
}

TEST_F(HostSettings, RefusedSettingsChangeNoneOfTheHostsState) {
    struct Row {
        const char* settings;
        const char* error;
    };
    // 0 and 248 lie just outside the range. The last three rows put a valid slave 7 ahead of the
    // bad value: were values applied as they are read, slave() would return 7 below.
    const Row rows[] = {
        {R"({"modbus":{"slave":0}})", "modbus.slave must be 1 to 247"},
        {R"({"modbus":{"slave":248}})", "modbus.slave must be 1 to 247"},
        {R"({"modbus":{"slave":"7"}})", "not convertible"},
        {R"({"modbus":{"slave":7,"table":"coils"}})", "modbus.table must be"},
        {R"({"modbus":{"slave":7},"aoSetting":{"A":{"absEnable":true},"B":{"absDelta":"big"}}})", "not convertible"},
        {R"({"modbus":{"slave":7},"aoSetting":{"A":{"absEnable":"yes"}}})", "not convertible"},
    };
    // The fifth row has a valid A before the bad B, so storing entry by entry would show as A's
    // absEnable turned true.
    const std::map<std::string, Setting> held = {{"A", setting(false, 1.0f, false, 0, false, 0, 1000, 21.0f)}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.settings);
        f.dev.aoSettings_ = held;
        // Must differ from the 2 in the settings, or the last check could not see that the driver
        // stored it.
        f.dev.b_mode_ = 1;
        Json::Value settings = parse_json(r.settings);
        settings["appSetting"]["b_mode"] = 2;
        Outcome o = init(settings);
        EXPECT_NE(o.error.find(r.error), std::string::npos) << o.error;
        EXPECT_EQ(f.dev.slave(), 1);
        EXPECT_EQ(f.dev.table(), SPModbus::HOLDING_REGISTERS);
        expect_settings(f.dev.aoSettings_, held);
        // The driver's part ran before the host's.
        EXPECT_EQ(f.dev.b_mode_, 2);
    }
}
