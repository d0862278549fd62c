// Threshold rules of mode 5: number text, the transition table, and runs of values through a map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <json/value.h>

#include "support/comma_locale.h"
#include "support/driver.h"
#include "unidata/threshold_rule.h"

using namespace testing_support;
using unidata::ThresholdRule;

TEST(NumberText, NineSignificantDigitsOfTheWidenedFloat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float value;
        const char* text;
    };
    const Row rows[] = {
        {25.5f, "25.5"},
        {30.0f, "30"},
        {25.3f, "25.2999992"},
        {0.0001f, "9.99999975e-05"},
        {0.001f, "0.00100000005"},
        {-0.0f, "-0"},
        {0.0f, "0"},
        {-12.5f, "-12.5"},
        {123456789.0f, "123456792"},
        {1e9f, "1e+09"},
        {nan, "nan"},
        {std::copysign(nan, -1.0f), "-nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Comparing text rather than floats lets the NaN rows match and tells -0 from 0.
        EXPECT_EQ(unidata::number_text(row.value), row.text);
    }
}

// lexical_cast is the reference the text is defined by: the same bytes for edge values and for
// floats spread over every exponent and sign.
TEST(NumberText, SameBytesAsLexicalCast) {
    // 1e9f - 64 is the float just below 1e9f, 999999936: the last one written in plain digits
    // before the exponent form takes over.
    std::vector<float> values = {std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::epsilon(), 1e-5f, 1e8f, 99999999.0f, 1e9f - 64};
    // Steps through bit patterns, not values, so each exponent gets about 112 samples. The bound
    // is the pattern of minus infinity; adding the step to anything below it cannot wrap past 32
    // bits, so the loop ends.
    for (std::uint32_t bits = 0; bits < 0xFF800000u; bits += 0x00012345u) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
        // The negated copy also brings in NaNs with the sign bit set, which the loop's bound
        // leaves out.
        values.push_back(-f);
    }
    for (int tenths = -500; tenths <= 1500; ++tenths) values.push_back(static_cast<float>(tenths) / 10.0f);
    for (const float v : values) {
        SCOPED_TRACE(v);
        // ASSERT stops at the first mismatch; with over a hundred thousand values, EXPECT could
        // flood the log.
        ASSERT_EQ(unidata::number_text(v), boost::lexical_cast<std::string>(v));
    }
}

// Texts kept from earlier calls are the texts of the same bits: values asked again and again in
// cycles shorter and longer than what is kept, signed zeros and NaNs of either sign among them.
TEST(NumberText, ValuesAskedAgainGiveTheirOwnText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero and -0.0f compare equal but have different texts, and a NaN equals nothing, itself
    // included, so reuse decided by == would go wrong here. 25.300001f is the next float above
    // 25.3f and must give 25.3000011, not its neighbour's text.
    const std::vector<std::vector<float>> cycles = {
        {25.3f},
        {25.3f, 45.6f},
        {0.0f, -0.0f},
        {nan, -nan, 1.0f},
        {25.3f, 25.299999f, 25.300001f, 45.6f},
        {1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
        {-1e-5f, 1e9f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 30.0f, 28.0f},
    };
    for (const auto& cycle : cycles) {
        // The first pass meets the values of a cycle; the later ones ask for them again, when a
        // kept text may be given back.
        for (int pass = 0; pass < 3; ++pass) {
            for (const float v : cycle) {
                SCOPED_TRACE(testing::Message() << "pass " << pass << " value " << v);
                ASSERT_EQ(unidata::number_text(v), boost::lexical_cast<std::string>(v));
            }
        }
    }
}

// A host that sets the C library's numeric locale gets its decimal point in the texts, as
// lexical_cast (which formats through printf) gives it.
TEST(NumberText, FollowsTheNumericLocaleAsLexicalCast) {
    CommaLocale comma;
    if (!comma.reason().empty()) GTEST_SKIP() << comma.reason();
    EXPECT_EQ(unidata::number_text(25.5f), "25,5");
    EXPECT_EQ(unidata::number_text(30.0f), "30");
    EXPECT_EQ(unidata::number_text(0.0001f), "9,99999975e-05");
    // The locale reaches both numbers of the description, the current value and the threshold;
    // 25.25f is exact in binary, so its text is short.
    EXPECT_EQ(unidata::rule_description(true, true, 25.5f, 25.25f), "当前值25,5高于阈值:25,25");
    // A step of 7 shares no factor with 10, so every final digit of a tenth still comes up while
    // far fewer values are tried.
    for (int tenths = -500; tenths <= 1500; tenths += 7) {
        const float v = static_cast<float>(tenths) / 10.0f;
        SCOPED_TRACE(v);
        ASSERT_EQ(unidata::number_text(v), boost::lexical_cast<std::string>(v));
    }
    for (const float v : {1e-5f, 1e9f, -0.0f, std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(unidata::number_text(v), boost::lexical_cast<std::string>(v));
    }
}

// An upward rule raises at or above the threshold and clears at or below the recover value; a
// downward rule mirrors this. Between the two the state stays as it was: 29.9 does not raise an
// idle upward rule, and 28.1 does not clear a standing one.
TEST(RuleState, TransitionTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // threshold 30 / recover 28 upward, threshold 10 / recover 12 downward.
    struct Row {
        bool up;
        bool active;
        float value;
        bool after;
    };
    const Row rows[] = {
        {true, false, 30.0f, true},   {true, false, 31.0f, true},   {true, false, 29.9f, false},
        {true, true, 28.0f, false},   {true, true, 27.0f, false},   {true, true, 28.1f, true},
        {true, true, 35.0f, true},    {false, false, 10.0f, true},  {false, false, 9.0f, true},
        {false, false, 10.1f, false}, {false, true, 12.0f, false},  {false, true, 13.0f, false},
        {false, true, 11.9f, true},   {false, true, 5.0f, true},
        // A value that compares with nothing neither raises nor clears.
        {true, false, nan, false},    {true, true, nan, true},      {false, false, nan, false},
        {false, true, nan, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.up ? "up" : "low") << " active " << row.active << " value " << row.value);
        // Must agree with the values chosen in the rows: changing a limit here shifts which rows
        // sit exactly on a boundary.
        const float threshold = row.up ? 30.0f : 10.0f;
        const float recover = row.up ? 28.0f : 12.0f;
        EXPECT_EQ(unidata::next_rule_state(row.up, row.active, row.value, threshold, recover), row.after);
    }
}

// The active flag alone decides whether there is a text: 31 against 30 gives an empty one when the
// flag is false, though the value is past the threshold.
TEST(RuleState, DescriptionQuotesTheThresholdWhileTheAlarmStands) {
    EXPECT_EQ(unidata::rule_description(true, true, 31.0f, 30.0f), "当前值31高于阈值:30");
    EXPECT_EQ(unidata::rule_description(false, true, 11.0f, 10.0f), "当前值11低于阈值:10");
    EXPECT_EQ(unidata::rule_description(true, false, 31.0f, 30.0f), "");
    EXPECT_EQ(unidata::rule_description(false, false, 11.0f, 10.0f), "");
}

namespace {

// The driver with one rule map evaluated against live values the test sets.
struct RuleFixture : DriverFixture {
    // Runs one evaluation and hands back the events it recorded. It takes valuesMutex_ itself, so
    // a caller must not hold that mutex already.
    std::vector<std::string> evaluate(unidata::RuleMap& rules, bool up) {
        std::lock_guard<std::mutex> lock(dev.valuesMutex_);
        dev.CheckSignalThresholdMap(rules, up);
        return rec.take();
    }
};

// Builds the expected event in the same canonical text that evaluate returns, so one string
// comparison covers every field.
std::string bool_event(int level, const std::string& label, const std::string& alarmId, const std::string& value,
                       const std::string& desc, bool active) {
    Json::Value e(Json::objectValue);
    e["op"] = "CheckThresholdBool";
    e["level"] = level;
    e["label"] = label;
    e["alarmId"] = alarmId;
    e["value"] = value;
    e["desc"] = desc;
    e["active"] = active;
    e["arg"] = 1;
    return canonical(e);
}

// One evaluation: the live value put in, then the state, value text and description expected from
// it. The value is a double, so its rounding to float is left to the driver.
struct Step {
    double value;
    bool active;
    const char* text;
    const char* desc;
};

// Feeds the steps in turn to a map that must hold exactly one rule: the first entry supplies the
// label, and a second rule would add events that no step expects. The state carries over from step
// to step, so their order matters.
void run(RuleFixture& f, unidata::RuleMap& rules, bool up, const std::vector<Step>& steps) {
    // A reference, not a copy, so that the state the driver writes into the map can be read after
    // each step.
    const ThresholdRule& rule = rules.begin()->second;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " value " << s.value);
        f.dev.values_[rules.begin()->first] = s.value;
        // One event is expected per evaluation even when the state did not change.
        EXPECT_EQ(f.evaluate(rules, up), (std::vector<std::string>{bool_event(std::get<unidata::kLevel>(rule),
                                                                                rules.begin()->first,
                                                                                std::get<unidata::kAlarmId>(rule),
                                                                                s.text, s.desc, s.active)}));
        EXPECT_EQ(std::get<unidata::kActive>(rule), s.active);
    }
}

}  // namespace

// 29 leaves the idle rule alone and 30 raises it; 29 and 28.5 lie above the recover value 28 and
// keep it standing; 28 clears it. The closing 31 shows that a cleared rule can rise again.
TEST(ThresholdMap, UpRuleRisesAtTheThresholdAndClearsAtTheRecoverValue) {
    RuleFixture f;
    f.dev.upRules_["温度"] = ThresholdRule{"T1001", 30.0f, 28.0f, false, 2};
    run(f, f.dev.upRules_, true,
        {
            {29, false, "29", ""},
            {30, true, "30", "当前值30高于阈值:30"},
            {29, true, "29", "当前值29高于阈值:30"},
            {28.5, true, "28.5", "当前值28.5高于阈值:30"},
            {28, false, "28", ""},
            {31, true, "31", "当前值31高于阈值:30"},
        });
}

// The same value 11 is tried before and after the alarm rises at 10: first it reports no alarm,
// then it keeps the alarm standing, until 12 clears it.
TEST(ThresholdMap, LowRuleRisesAtTheThresholdAndClearsAtTheRecoverValue) {
    RuleFixture f;
    f.dev.lowRules_["湿度"] = ThresholdRule{"H1003", 10.0f, 12.0f, false, 1};
    run(f, f.dev.lowRules_, false,
        {
            {11, false, "11", ""},
            {10, true, "10", "当前值10低于阈值:10"},
            {11, true, "11", "当前值11低于阈值:10"},
            {12, false, "12", ""},
            {9, true, "9", "当前值9低于阈值:10"},
        });
}

// The live value is the double 25.3, yet the event says 25.2999992: it is narrowed to float before
// the text is made.
TEST(ThresholdMap, ValueTextIsTheFloatOfTheLiveValue) {
    RuleFixture f;
    f.dev.upRules_["温度"] = ThresholdRule{"T1001", 25.0f, 24.0f, false, 2};
    run(f, f.dev.upRules_, true, {{25.3, true, "25.2999992", "当前值25.2999992高于阈值:25"}});
}

// An evaluation changes the state at most once: an idle rule is tested only against the threshold,
// a standing one only against the recover value. So 31 raises (at least 30), then clears (at most
// 32), then raises again.
TEST(ThresholdMap, RecoverValueOnTheAlarmSideAlternates) {
    RuleFixture f;
    // Recover above the threshold: a value between the two raises, then clears, then raises.
    f.dev.upRules_["温度"] = ThresholdRule{"T1001", 30.0f, 32.0f, false, 2};
    run(f, f.dev.upRules_, true,
        {
            {31, true, "31", "当前值31高于阈值:30"},
            {31, false, "31", ""},
            {31, true, "31", "当前值31高于阈值:30"},
        });
}

// The rule starts out active, so that an evaluation that wrongly cleared it would show.
TEST(ThresholdMap, ARuleWithoutANumericValueIsNeitherReportedNorChanged) {
    RuleFixture f;
    f.dev.upRules_["温度"] = ThresholdRule{"T1001", 30.0f, 28.0f, true, 2};
    struct Row {
        const char* what;
        Json::Value values;
    };
    Json::Value text(Json::objectValue);
    text["温度"] = "告警";
    Json::Value null(Json::objectValue);
    null["温度"] = Json::Value();
    Json::Value boolean(Json::objectValue);
    boolean["温度"] = true;
    Json::Value other(Json::objectValue);
    other["湿度"] = 20.0;
    const Row rows[] = {
        {"values never built", Json::Value()}, {"label missing", other}, {"text", text}, {"null", null}, {"bool", boolean},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        f.dev.values_ = row.values;
        EXPECT_TRUE(f.evaluate(f.dev.upRules_, true).empty());
        EXPECT_TRUE(std::get<unidata::kActive>(f.dev.upRules_["温度"]));
        // Indexing a non-const Json::Value with a missing label would insert a null member, which
        // this comparison would catch.
        EXPECT_EQ(f.dev.values_, row.values);  // the lookup added nothing
    }
    // Back to a number: the standing alarm is reported again, and an integer counts as one.
    f.dev.values_ = Json::Value(Json::objectValue);
    // 29 lies between recover 28 and threshold 30, so it reports an alarm only if the active state
    // survived all the rows above; an idle rule would stay idle.
    f.dev.values_["温度"] = 29;
    EXPECT_EQ(f.evaluate(f.dev.upRules_, true),
              (std::vector<std::string>{bool_event(2, "温度", "T1001", "29", "当前值29高于阈值:30", true)}));
}

// Rules in one map are judged separately, each by the live value under its own label, and an idle
// rule is reported as well, with an empty description.
TEST(ThresholdMap, EveryRuleIsReportedInLabelOrderAndEmptyMapsReportNothing) {
    RuleFixture f;
    unidata::RuleMap empty;
    EXPECT_TRUE(f.evaluate(empty, true).empty());
    EXPECT_TRUE(f.evaluate(empty, false).empty());

    f.dev.values_["湿度"] = 40.0;
    f.dev.values_["温度"] = 20.0;
    unidata::RuleMap rules;
    // With 20 under its threshold of 30 and 40 over its threshold of 35, the two expected events
    // differ in state as well as label, so a mix-up between rules cannot pass.
    rules["温度"] = ThresholdRule{"T1001", 30.0f, 28.0f, false, 2};
    rules["湿度"] = ThresholdRule{"H1001", 35.0f, 30.0f, false, 3};
    // Byte-wise order: 温 (E6 B8 A9) before 湿 (E6 B9 BF).
    EXPECT_EQ(f.evaluate(rules, true), (std::vector<std::string>{
                                           bool_event(2, "温度", "T1001", "20", "", false),
                                           bool_event(3, "湿度", "H1001", "40", "当前值40高于阈值:35", true),
                                       }));
}
