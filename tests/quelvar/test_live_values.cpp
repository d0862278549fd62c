// Live values: labels, conversions, the once-per-round rebuild, and the value-request messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "quelvar/live_values.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// Tests here put register words straight into the driver's record, move the round stamp and let
// GenJsonData rebuild values_, which they compare with expected JSON. No reply frames are needed
// for that, and the stamp has to move because an unchanged one leaves values_ alone. The Get_Value
// tests instead complete a round and shift the fixture's clock, since the message thrown depends
// on whether a round has finished and how old it is. The last ones ask from inside a threshold
// callback and from a second thread while that callback is still running.
struct LiveFixture : DriverFixture {
    void set_word(std::size_t offset, std::uint16_t word) {
        // The offset counts bytes from the start of the record, as offsetof gives it, not
        // registers. Copying the bytes works at any alignment and stores the word in the machine's
        // own order.
        std::memcpy(reinterpret_cast<unsigned char*>(&dev.data_) + offset, &word, sizeof word);
    }
    // A round completed now, from the cache: the record is stamped and published.
    void complete_round() {
        // The cache text must be as long as the record itself. All sensor words become zero, which
        // is enough for tests that only look at the stamp and its age.
        const std::string zeros(sizeof(quelvar_Data_t), '\0');
        testing::internal::CaptureStdout();
        dev.LoadFromCache(zeros);
        testing::internal::GetCapturedStdout();
    }
    // Stands for a round completed one second later: the stamp moves, the record stays.
    void regenerate() {
        // GenJsonData compares lastUpdate_ with the stamp of its last build, so without this
        // second a repeated call would change nothing. The update_ fields inside data_ are not
        // touched here.
        clock.advance(1);
        dev.lastUpdate_ = clock.local_now();
        dev.GenJsonData();
    }
};

// Taking a double fixes the type as real even for whole numbers. That matters because jsoncpp
// treats 1.0 and the integer 1 as unequal.
Json::Value real(double v) { return Json::Value(v); }
Json::Value text(const char* v) { return Json::Value(v); }

}  // namespace

TEST(LiveValues, TheTwentyLabelsInTheirOrder) {
    const std::vector<std::string> labels = {
        "温度",       "湿度",       "设备地址",   "波特率",     "温度过低告警", "温度过高告警", "湿度过高告警",
        "湿度过低告警", "温度过低值", "温度过高值", "湿度过低值", "湿度过高值",   "温度偏移值",   "湿度偏移值",
        "露点温度",   "ID高字",     "ID低字",     "程序版本号高字", "程序版本号低字", "更新时间",
    };
    // The order is read from the table because it cannot be seen in values_: a JSON object sorts
    // its members by name.
    std::vector<std::string> table;
    for (const auto& row : quelvar_live::kLiveValues) table.push_back(row.label);
    EXPECT_EQ(table, labels);
}

TEST(LiveValues, EachWordConvertsByItsRow) {
    struct Row {
        const char* label;
        std::size_t offset;
        std::uint16_t word;
        Json::Value expected;
    };
    // Scaled words are divided by 10 as floats, so 253 gives 25.299999237060547 and not 25.3,
    // while 350 gives exactly 35.0. Offsets are unsigned too: 65526 becomes 6552.6 and not -1.0.
    // The alarm word 256 has a zero low byte, so a conversion that looked at that byte alone would
    // wrongly report it as normal.
    const Row rows[] = {
        // scaled: divided in single precision, widened afterwards
        {"温度", offsetof(quelvar_Data_t, temperature), 253, real(25.299999237060547)},
        {"温度", offsetof(quelvar_Data_t, temperature), 350, real(35.0)},
        {"温度", offsetof(quelvar_Data_t, temperature), 65535, real(6553.5)},  // never signed
        {"湿度", offsetof(quelvar_Data_t, humidity), 456, real(45.599998474121094)},
        {"温度过低值", offsetof(quelvar_Data_t, temp_low_limit), 50, real(5.0)},
        {"温度过高值", offsetof(quelvar_Data_t, temp_high_limit), 351, real(35.099998474121094)},
        {"湿度过低值", offsetof(quelvar_Data_t, humi_low_limit), 200, real(20.0)},
        {"湿度过高值", offsetof(quelvar_Data_t, humi_high_limit), 805, real(80.5)},
        {"温度偏移值", offsetof(quelvar_Data_t, temp_offset), 65526, real(6552.60009765625)},
        {"湿度偏移值", offsetof(quelvar_Data_t, humi_offset), 3, real(0.30000001192092896)},
        {"露点温度", offsetof(quelvar_Data_t, dew_point), 128, real(12.800000190734863)},
        // plain: a real, not an integer
        {"设备地址", offsetof(quelvar_Data_t, address), 1, real(1.0)},
        {"ID高字", offsetof(quelvar_Data_t, id_high), 0x1234, real(4660.0)},
        {"ID低字", offsetof(quelvar_Data_t, id_low), 65535, real(65535.0)},
        {"程序版本号高字", offsetof(quelvar_Data_t, version_high), 7, real(7.0)},
        {"程序版本号低字", offsetof(quelvar_Data_t, version_low), 2, real(2.0)},
        // baud text
        {"波特率", offsetof(quelvar_Data_t, baud_code), 0, text("无效值")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 1, text("1200")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 2, text("2400")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 3, text("4800")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 4, text("9600")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 5, text("19200")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 6, text("无效值")},
        {"波特率", offsetof(quelvar_Data_t, baud_code), 65535, text("无效值")},
        // alarm text, the same for all four words
        {"温度过低告警", offsetof(quelvar_Data_t, temp_low_alarm), 1, text("告警")},
        {"温度过低告警", offsetof(quelvar_Data_t, temp_low_alarm), 2, text("无效值")},
        {"温度过高告警", offsetof(quelvar_Data_t, temp_high_alarm), 1, text("告警")},
        {"温度过高告警", offsetof(quelvar_Data_t, temp_high_alarm), 65535, text("无效值")},
        {"湿度过高告警", offsetof(quelvar_Data_t, humi_high_alarm), 1, text("告警")},
        {"湿度过高告警", offsetof(quelvar_Data_t, humi_high_alarm), 2, text("无效值")},
        {"湿度过低告警", offsetof(quelvar_Data_t, humi_low_alarm), 1, text("告警")},
        {"湿度过低告警", offsetof(quelvar_Data_t, humi_low_alarm), 256, text("无效值")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.label << " word " << row.word);
        // A new fixture for each row leaves every other word at zero and the values not yet built,
        // so rows cannot affect each other.
        LiveFixture f;
        f.set_word(row.offset, row.word);
        f.regenerate();
        // A missing label would be created here as null by operator[], and the comparison would
        // then fail instead of crashing.
        EXPECT_EQ(f.dev.values_[row.label], row.expected);
        EXPECT_EQ(f.dev.values_[row.label].type(), row.expected.type());
    }
}

TEST(LiveValues, TimeTextIsTheRecordsStampInPlainNumbers) {
    struct Row {
        std::uint16_t year;
        std::uint8_t month, day, hour, minute, second;
        const char* text;
    };
    // Fields are neither padded nor range-checked, so month 0 and second 255 are written as they
    // stand. In the last row 65, 10 and 48 are the codes of A, a line feed and the digit 0, which
    // would show if a byte were streamed as a character.
    const Row rows[] = {
        {2024, 3, 5, 7, 4, 9, "2024-3-5 7:4:9"},
        {2024, 12, 31, 23, 59, 59, "2024-12-31 23:59:59"},
        {0, 0, 0, 0, 0, 0, "0-0-0 0:0:0"},
        {65535, 255, 65, 10, 48, 255, "65535-255-65 10:48:255"},  // bytes as numbers, never as characters
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        LiveFixture f;
        // The stamp fields are set by hand, and regenerate moves only lastUpdate_. The expected
        // text can therefore come only from the record, not from the clock.
        f.dev.data_.update_year = row.year;
        f.dev.data_.update_month = row.month;
        f.dev.data_.update_day = row.day;
        f.dev.data_.update_hour = row.hour;
        f.dev.data_.update_minute = row.minute;
        f.dev.data_.update_second = row.second;
        f.regenerate();
        EXPECT_EQ(f.dev.values_["更新时间"], text(row.text));
    }
}

TEST(LiveValues, AZeroRecordGivesZerosNormalAlarmsAndAnInvalidBaudRate) {
    LiveFixture f;
    f.regenerate();
    Json::Value expected(Json::objectValue);
    for (const char* label : {"温度", "湿度", "设备地址", "温度过低值", "温度过高值", "湿度过低值", "湿度过高值", "温度偏移值",
                              "湿度偏移值", "露点温度", "ID高字", "ID低字", "程序版本号高字", "程序版本号低字"})
        expected[label] = 0.0;
    for (const char* label : {"温度过低告警", "温度过高告警", "湿度过高告警", "湿度过低告警"}) expected[label] = "正常";
    expected["波特率"] = "无效值";
    expected["更新时间"] = "0-0-0 0:0:0";
    // Comparing whole objects also catches a missing or extra member: 14 numbers, 4 alarms, the
    // baud rate and the time make the twenty. The numbers are expected as 0.0 because an integer 0
    // would not be equal.
    EXPECT_EQ(f.dev.values_, expected);
}

TEST(LiveValues, RebuiltOnlyWhenTheRoundStampMoves) {
    LiveFixture f;
    // Both stamps not-a-date-time: nothing to build from yet.
    f.dev.GenJsonData();
    EXPECT_TRUE(f.dev.values_.isNull());

    f.set_word(offsetof(quelvar_Data_t, temperature), 235);
    f.regenerate();
    EXPECT_EQ(f.dev.values_["温度"], real(23.5));
    // The build records the stamp it used, and this is what makes the next call with the same
    // stamp do nothing.
    EXPECT_EQ(f.dev.valuesTime_, f.dev.lastUpdate_);

    // Same stamp: a changed record and a member written by someone else stay as they are.
    f.set_word(offsetof(quelvar_Data_t, temperature), 240);
    f.dev.values_["湿度"] = "written elsewhere";
    f.dev.values_["额外"] = 1;
    f.dev.GenJsonData();
    EXPECT_EQ(f.dev.values_["温度"], real(23.5));
    EXPECT_EQ(f.dev.values_["湿度"], text("written elsewhere"));

    // A new stamp rebuilds the twenty members and removes nothing.
    f.regenerate();
    EXPECT_EQ(f.dev.values_["温度"], real(24.0));
    // The humidity word was never set, so the rebuild replaces the foreign text with 0.0, while
    // the extra member, which has no row in the table, survives.
    EXPECT_EQ(f.dev.values_["湿度"], real(0.0));
    EXPECT_EQ(f.dev.values_["额外"], Json::Value(1));
    EXPECT_EQ(f.dev.values_.size(), 21u);
}

namespace {

// Returns the text of the exception, or a marker that matches none of the expected messages if the
// call comes back normally. Another exception type is not caught and fails the test.
std::string get_value_message(const TestQuelvar& dev) {
    try {
        dev.Get_Value(1, "温度");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "returned";
}

}  // namespace

TEST(GetValue, AlwaysThrowsWithWhyNoValueIsServed) {
    struct Row {
        const char* what;
        bool ready;
        long age;  // seconds between the last round and now
        const char* message;
    };
    // Readiness is checked before age, so an hour without a round still reports that the data is
    // not ready. The limit is inclusive: 60 seconds pass and 61 do not. A negative age, after the
    // clock was set back, counts as fresh however large it is.
    const Row rows[] = {
        {"no round yet", false, 0, "数据未就绪"},
        {"no round yet, long after", false, 3600, "数据未就绪"},
        {"fresh", true, 0, "不支持变量"},
        {"60 seconds is still fresh", true, 60, "不支持变量"},
        {"61 seconds is stale", true, 61, "数据已超时"},
        {"an hour", true, 3600, "数据已超时"},
        {"clock set back", true, -1, "不支持变量"},
        {"clock set back far", true, -86400, "不支持变量"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LiveFixture f;
        // The round has to complete before the clock moves, so that the advance becomes the age of
        // the data.
        if (row.ready) f.complete_round();
        f.clock.advance(row.age);
        EXPECT_EQ(get_value_message(f.dev), row.message);
    }
}

TEST(GetValue, AfterARoundTheDataAgesWithTheClock) {
    LiveFixture f;
    EXPECT_EQ(get_value_message(f.dev), "数据未就绪");
    testing::internal::CaptureStdout();
    f.round(DriverFixture::default_registers());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_value_message(f.dev), "不支持变量");
    f.clock.advance(60);
    EXPECT_EQ(get_value_message(f.dev), "不支持变量");
    // The advances add up to 61 seconds since the round. The request made at 60 did not renew the
    // stamp, or this one would still count as fresh.
    f.clock.advance(1);
    EXPECT_EQ(get_value_message(f.dev), "数据已超时");
}

namespace {

// A round in mode 5 whose one rule reports through the host's CheckThresholdBool, from inside
// round completion.
struct CallbackFixture : LiveFixture {
    CallbackFixture() {
        dev.b_mode_ = 5;
        dev.upRules_["温度"] = unidata::ThresholdRule("K001", 30.0f, 28.0f, false, 2);
    }
    void during_threshold_callback(std::function<void()> action) {
        // The action is copied into the handler, but what it captures by reference belongs to the
        // test and must live until the round is over. The handler's arguments are ignored, since
        // these tests care only about when it runs.
        rec.controller->onCheckThresholdBool = [action](int, const std::string&, const std::string&,
                                                        const std::string&, const std::string&, bool,
                                                        unsigned short) {
            action();
            return true;
        };
    }
};

}  // namespace

TEST(GetValue, AnswersFromInsideAThresholdCallback) {
    CallbackFixture f;
    std::vector<std::string> answers;
    f.during_threshold_callback([&] { answers.push_back(get_value_message(f.dev)); });
    f.complete_round();
    // Comparing the whole list also requires exactly one callback. The answer shows that the data
    // already counts as ready and fresh when the callback runs.
    EXPECT_EQ(answers, std::vector<std::string>{"不支持变量"});
}

// The callback holds on until the other thread has its answer, so that answer cannot have waited
// for the callback to end. The bound on the wait only turns a request that does wait into a
// failure instead of a hung test.
TEST(GetValue, AnswersAnotherThreadWhileAThresholdCallbackBlocks) {
    CallbackFixture f;
    std::string answer;
    std::promise<void> answered;
    bool answeredWhileBlocked = false;
    std::thread asker;
    f.during_threshold_callback([&] {
        // The thread is started inside the callback, so its request is made while the round is
        // still completing. The thread object lives in the test body, which lets it outlast the
        // callback and be joined later.
        asker = std::thread([&] {
            answer = get_value_message(f.dev);
            answered.set_value();
        });
        // False here means that the 30 seconds ran out. The callback then returns anyway, so the
        // round can finish and release whatever the other thread is waiting for.
        answeredWhileBlocked = answered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    f.complete_round();
    // Joined only now: a request that waits for the values lock ends once the round has.
    asker.join();
    EXPECT_TRUE(answeredWhileBlocked) << "the value request waited for the threshold callback";
    // Reading the answer is free of a race only after the join, because the other thread writes
    // it.
    EXPECT_EQ(answer, "不支持变量");
}
