// Interface modes end to end: mode 1 with the INI and the YAML signal file, mode 5 rules rising
// and clearing as the sensor's registers change.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <algorithm>
#include <sstream>

#include "support.h"

using namespace e2e;

namespace {

const std::string kExamples = EXAMPLES_DIR;

// The host calls of a run, without what differs by time alone (the record's time bytes and the
// live values' update time) or by which file was read. The update time is written without
// leading zeros, so the length of the values text changes with the clock too ("18:22:9" and
// "18:22:10"): the text is compared without that member, and its length not at all.
std::vector<std::string> host_calls(const Result& r) {
    std::vector<std::string> calls;
    for (Json::Value e : r.calls()) {
        const std::string op = e["op"].asString();
        if (op == "SendSP" || op == "SaveDeviceHistory") e["data"] = e["data"].asString().substr(0, 84);
        if (op == "DeviceIoControl" && e.isMember("out")) {
            Json::Value values;
            std::istringstream in(e["out"].asString());
            std::string errors;
            if (Json::parseFromStream(Json::CharReaderBuilder(), in, &values, &errors) && values.isObject()) {
                values.removeMember("更新时间");
                e["out"] = values;
            }
            e.removeMember("outUsed");
        }
        calls.push_back(e.toStyledString());
    }
    return calls;
}

}  // namespace

TEST(DevhostModes, Mode1IniAndYamlSignalFilesGiveTheSameHostCalls) {
    TempDir ini, yaml;
    const std::vector<std::string> common = {"--rounds", "3", "--interval-ms", "0", "--trace", "-", "--settings",
                                             kExamples + "/settings/mode1.json"};
    std::vector<std::string> a = common, b = common;
    a.insert(a.end(), {"--workdir", kExamples + "/mode1-ini"});
    b.insert(b.end(), {"--workdir", kExamples + "/mode1-yaml"});
    const Result fromIni = devhost(ini, a);
    const Result fromYaml = devhost(yaml, b);
    ASSERT_EQ(fromIni.exitCode, 0) << fromIni.err;
    ASSERT_EQ(fromYaml.exitCode, 0) << fromYaml.err;
    EXPECT_TRUE(contains(fromIni.out, "parse ini/yaml filename:./ini/quelvar.ini"));
    EXPECT_TRUE(contains(fromYaml.out, "parse ini/yaml filename:./ini/quelvar.yaml"));

    // Call by call: a failure names the first call that differs, which a print of two long
    // lists cut short would not show.
    const auto iniCalls = host_calls(fromIni), yamlCalls = host_calls(fromYaml);
    for (std::size_t i = 0; i < std::min(iniCalls.size(), yamlCalls.size()); ++i)
        ASSERT_EQ(iniCalls[i], yamlCalls[i]) << "host call #" << i;
    EXPECT_EQ(iniCalls.size(), yamlCalls.size());

    // Every analogue signal of the file is checked every round under its alias, and reported
    // when its setting says so: at once on the first round (period, never reported), then not
    // while the value stands still.
    const auto checks = fromIni.of("CheckThreshold");
    ASSERT_EQ(checks.size(), 9u);
    EXPECT_EQ(checks[0]["id"].asString(), "TEM6SIG01");
    EXPECT_EQ(checks[0]["name"].asString(), "温度");
    EXPECT_FLOAT_EQ(checks[0]["value"].asFloat(), 25.3f);
    EXPECT_EQ(checks[1]["id"].asString(), "HUM6SIG01");
    EXPECT_EQ(checks[2]["id"].asString(), "DEW6SIG01");
    const auto reports = fromIni.of("CheckAOReport");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["id"].asString(), "TEMPSIG01");
    EXPECT_EQ(reports[1]["id"].asString(), "HUMISIG01");
}

// The live values are rebuilt once per round stamp, which has a resolution of one second, so the
// rounds here are more than a second apart; each command changes the temperature register
// between two rounds.
TEST(DevhostModes, Mode5RuleRisesAndClearsAsTheRegisterChanges) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "3", "--interval-ms", "1100", "--settings", kExamples + "/settings/mode5.json",
                                "--command", "206:0,350", "--command", "206:0,253"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct Row {
        const char* alarmId;
        std::vector<bool> states;
        std::vector<std::string> descs;
    };
    const std::vector<Row> rows = {
        {"TEMPALM001", {false, true, false}, {"", "当前值35高于阈值:30", ""}},
        {"TEMPALM002", {false, true, false}, {"", "当前值35高于阈值:32", ""}},
        {"HUMIALM003", {false, false, false}, {"", "", ""}},
    };
    const auto reports = r.of("CheckThresholdBool");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alarmId);
        std::vector<bool> states;
        std::vector<std::string> descs;
        for (const auto& e : reports) {
            if (e["alarmId"].asString() != row.alarmId) continue;
            states.push_back(e["active"].asBool());
            descs.push_back(e["desc"].asString());
        }
        EXPECT_EQ(states, row.states);
        EXPECT_EQ(descs, row.descs);
    }
    EXPECT_TRUE(contains(r.out, "alarm raised: 温度 TEMPALM001 level 2: 当前值35高于阈值:30")) << r.out;
    EXPECT_TRUE(contains(r.out, "alarm cleared: 温度 TEMPALM001 at 25.2999992")) << r.out;
    EXPECT_EQ(r.lines("alarm raised:").size(), 2u);
    EXPECT_EQ(r.lines("alarm cleared:").size(), 2u);
}

TEST(DevhostModes, Mode3ReadsIdentifiersAndEvaluatesNothing) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--trace", "-", "--settings", kExamples + "/settings/mode3.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "InitSetting 1 b_mode_:3\nhere 1\nhere 2\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "here temperatureHigh\n"));
    EXPECT_TRUE(contains(r.out, ":temperatureHigh:NM-TEMP-HIGH;TEMPALM;1; level:0 value:0\n")) << r.out;
    EXPECT_EQ(r.of("SendSP").size(), 2u);
    EXPECT_TRUE(r.of("CheckThreshold").empty());
    EXPECT_TRUE(r.of("CheckThresholdBool").empty());
    EXPECT_TRUE(r.of("CheckAOReport").empty());
    EXPECT_EQ(r.of("DoBatchCheckThreshold").size(), 2u);
}
