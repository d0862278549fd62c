// Analogue change reports: choice of the setting, the three tests, renewal of the reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/driver.h"

using namespace testing_support;
using Setting = SMDVDevice::BAOSetting;

namespace {

// The alias keeps the first three characters of the signal id and goes on with 6SIG01.
// CheckAOReport gets both ids, looks under the signal id first and turns to the alias only when
// that has no entry.
const char* const kAlias = "TEM6SIG01";
const char* const kSignal = "TEMPSIG01";

// The stamp is the fixture clock's starting time, so the setting counts as reported just now. The
// comparison is strict: with 20.0 and 0.5, a value of 20.5 stays quiet and 20.6 reports.
Setting absolute(float lastValue, float delta) {
    Setting s;
    s.absEnable = true;
    s.absDelta = delta;
    s.lastValue = lastValue;
    s.lastReportTime = static_cast<std::uint32_t>(kTestStartEpoch);
    return s;
}
// The delta is a percentage of the last reported value, not an amount: 20.0 with 10 gives a band
// from 18 to 22, and only values outside it report.
Setting percentage(float lastValue, float delta) {
    Setting s;
    s.pctEnable = true;
    s.pctDelta = delta;
    s.lastValue = lastValue;
    s.lastReportTime = static_cast<std::uint32_t>(kTestStartEpoch);
    return s;
}
// Minutes may be fractional: 0.5 is 30 seconds. A lastReportTime of 0 means never reported, which
// makes the setting due on the first call even with the clock standing still.
Setting periodic(float minutes, std::uint32_t lastReportTime) {
    Setting s;
    s.periodEnable = true;
    s.periodMinutes = minutes;
    s.lastValue = 20.0f;
    s.lastReportTime = lastReportTime;
    return s;
}

std::string report_event(const std::string& id, float value) {
    Json::Value e(Json::objectValue);
    e["op"] = "CheckAOReport";
    e["id"] = id;
    e["value"] = value;
    return canonical(e);
}

// Steps of one case share a device and a clock, so a step is judged against the reference that the
// last reported step left behind.
struct Step {
    float value;
    long advance;  // seconds the clock moves before the call
    bool reported;
};

struct Case {
    const char* name;
    Setting setting;
    std::vector<Step> steps;
};

}  // namespace

TEST(AOReport, ChangeAndPeriodTestsWithTheirEdges) {
    const std::uint32_t start = static_cast<std::uint32_t>(kTestStartEpoch);
    // Joins two tests to show that they share one reference: 20.4 reports after 301 seconds by the
    // period alone, then 20.8 is only 0.4 away and stays quiet, though it is 0.8 from the original
    // 20.0. At 21.0 the distance is 0.6 and the change test reports.
    Setting renewal = absolute(20.0f, 0.5f);
    renewal.periodEnable = true;
    renewal.periodMinutes = 5.0f;

    const Case cases[] = {
        {"absolute: the edges are not a change, a report moves the reference",
         absolute(20.0f, 0.5f),
         {{20.5f, 0, false}, {19.5f, 0, false}, {20.6f, 0, true}, {20.2f, 0, false}, {20.0f, 0, true}}},
        {"percentage: bounds 22 and 18 are not a change", percentage(20.0f, 10.0f),
         {{22.0f, 0, false}, {18.0f, 0, false}, {20.0f, 0, false}, {22.1f, 0, true}}},
        {"percentage: below the lower bound", percentage(20.0f, 10.0f), {{17.9f, 0, true}}},
        {"percentage: from zero every other value reports", percentage(0.0f, 10.0f),
         {{0.0f, 0, false}, {-0.5f, 0, true}}},
        {"percentage: from zero, upwards", percentage(0.0f, 10.0f), {{0.001f, 0, true}}},
        // Below zero the band lies around the reference as it does above it.
        {"percentage: negative reference keeps its band", percentage(-20.0f, 10.0f),
         {{-20.0f, 0, false}, {-22.0f, 0, false}, {-18.0f, 0, false}, {-21.9f, 0, false}, {-18.1f, 0, false},
          {-22.1f, 0, true}}},
        {"percentage: negative reference, towards zero", percentage(-20.0f, 10.0f), {{-17.9f, 0, true}}},
        {"periodic: due only past the period", periodic(5.0f, start),
         {{20.0f, 300, false}, {20.0f, 1, true}, {20.0f, 300, false}, {20.0f, 1, true}}},
        {"periodic: never reported before", periodic(5.0f, 0), {{20.0f, 0, true}, {20.0f, 0, false}}},
        // Half a minute against a stamp of today: a float sum would be off by a minute or more.
        {"periodic: to the second on a current stamp", periodic(0.5f, start),
         {{20.0f, 30, false}, {20.0f, 1, true}}},
        {"a periodic report renews the change reference", renewal,
         {{20.4f, 301, true}, {20.8f, 0, false}, {21.0f, 0, true}}},
        {"all tests off", Setting(), {{1000.0f, 0, false}, {-1000.0f, 100000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFixture f;
        f.dev.aoSettings_[kSignal] = c.setting;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << " value " << step.value);
            // Quiet steps leave the stamp alone, so their seconds add up: 300 and then 1 make 301,
            // just past five minutes.
            f.clock.advance(step.advance);
            // A copy, not a reference, because the call may change the entry in place.
            const Setting before = f.dev.aoSettings_[kSignal];

            EXPECT_EQ(f.dev.CheckAOReport(kAlias, kSignal, step.value), step.reported);

            const Setting& after = f.dev.aoSettings_[kSignal];
            if (step.reported) {
                EXPECT_EQ(f.rec.take(), (std::vector<std::string>{report_event(kSignal, step.value)}));
                EXPECT_EQ(after.lastValue, step.value);
                EXPECT_EQ(after.lastReportTime, static_cast<std::uint32_t>(f.clock.now()));
            } else {
                EXPECT_TRUE(f.rec.take().empty());
                EXPECT_EQ(after.lastValue, before.lastValue);
                EXPECT_EQ(after.lastReportTime, before.lastReportTime);
            }
        }
        EXPECT_EQ(f.dev.aoSettings_.size(), 1u);
    }
}

TEST(AOReport, NoSettingUnderEitherIdReportsNothingAndAddsNothing) {
    DriverFixture f;
    // Due at once if it were consulted, so silence shows that the lookup uses only the two given
    // ids.
    f.dev.aoSettings_["OTHERSIG1"] = periodic(5.0f, 0);
    EXPECT_FALSE(f.dev.CheckAOReport(kAlias, kSignal, 23.5f));
    EXPECT_EQ(f.dev.aoSettings_.size(), 1u);
    EXPECT_TRUE(f.rec.take().empty());
}

TEST(AOReport, AnAliasSettingIsCopiedToTheSignalOnce) {
    DriverFixture f;
    Setting alias = periodic(5.0f, 0);
    alias.absEnable = true;
    alias.absDelta = 1.0f;
    f.dev.aoSettings_[kAlias] = alias;

    EXPECT_TRUE(f.dev.CheckAOReport(kAlias, kSignal, 23.5f));
    EXPECT_EQ(f.rec.take(), (std::vector<std::string>{report_event(kSignal, 23.5f)}));
    // Stops here if the copy is absent, because operator[] below would create a default entry and
    // hide that.
    ASSERT_EQ(f.dev.aoSettings_.count(kSignal), 1u);
    const Setting& copy = f.dev.aoSettings_[kSignal];
    EXPECT_TRUE(copy.periodEnable && copy.absEnable);
    EXPECT_EQ(copy.periodMinutes, 5.0f);
    EXPECT_EQ(copy.absDelta, 1.0f);
    EXPECT_EQ(copy.lastValue, 23.5f);
    EXPECT_EQ(copy.lastReportTime, static_cast<std::uint32_t>(kTestStartEpoch));
    // The alias entry keeps its own reference, and is not read again.
    EXPECT_EQ(f.dev.aoSettings_[kAlias].lastReportTime, 0u);
    EXPECT_EQ(f.dev.aoSettings_[kAlias].lastValue, 20.0f);
    // 24.0 is 0.5 from the copy's 23.5, within its delta of 1.0, and no time has passed. Against
    // the alias's own 20.0 and zero stamp it would report.
    EXPECT_FALSE(f.dev.CheckAOReport(kAlias, kSignal, 24.0f));
    EXPECT_TRUE(f.rec.take().empty());
    EXPECT_EQ(f.dev.aoSettings_.size(), 2u);
}

TEST(AOReport, TheSignalsOwnSettingComesFirst) {
    DriverFixture f;
    f.dev.aoSettings_[kAlias] = periodic(5.0f, 0);  // would report at once
    f.dev.aoSettings_[kSignal] = absolute(20.0f, 5.0f);
    // 21.0 is within 5.0 of the reference, so the signal's setting says no, and that answer is
    // final: the alias is not tried as a second chance.
    EXPECT_FALSE(f.dev.CheckAOReport(kAlias, kSignal, 21.0f));
    EXPECT_TRUE(f.rec.take().empty());
    EXPECT_EQ(f.dev.aoSettings_[kAlias].lastReportTime, 0u);
}
