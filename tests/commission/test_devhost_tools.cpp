// The commissioning tools as devhost's subcommands and features, run as the built program: a
// history recorded by devhost from the drifting simulated sensor is replayed and plotted, and the
// bus health of a run with faults agrees with the run's own events.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/bounded_file.h"
#include "support.h"  // tests/e2e

namespace {

using e2e::contains;
using e2e::TempDir;

// devhost with a subcommand: its own options first, so that the test helper adds none after it.
e2e::Result tool(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--events", dir.file("events.jsonl"), "--history", "none"});
    return e2e::devhost(dir, args);
}

TEST(DevhostScan, FindsTheSimulatedSensorAndPrintsTheSettingsToUse) {
    TempDir dir;
    const e2e::Result r = tool(dir, {"scan", "--sim-slave", "9", "--sim-baud", "2400", "--bauds", "9600,2400", "--parities",
                                     "none,odd", "--slaves", "8-10", "--timeout-ms", "40"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "tried 8 of 12 combinations\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "sensor at slave 9, 2400 baud, parity none\n  devhost --baud 2400 --parity none --slave 9\n"))
        << r.out;
    EXPECT_TRUE(contains(r.err, "found at 2400 none slave 9: register 0 read 253")) << r.err;

    const e2e::Result none = tool(dir, {"scan", "--sim-slave", "9", "--bauds", "9600", "--slaves", "1-3", "--timeout-ms", "40"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(contains(none.out, "no sensor found")) << none.out;

    const e2e::Result bad = tool(dir, {"scan", "--slaves", "9-3"});
    EXPECT_EQ(bad.exitCode, 2);
}

// scan takes the connect timeout a run's line takes, refused out of bounds in the same words.
TEST(DevhostScan, TheConnectTimeoutHasTheBoundsOfARunsLine) {
    TempDir dir;
    for (const char* ms : {"0", "60001"}) {
        SCOPED_TRACE(ms);
        const e2e::Result run = tool(dir, {"--port", "tcp://127.0.0.1:1", "--connect-timeout-ms", ms});
        const e2e::Result scan = tool(dir, {"scan", "--port", "tcp://127.0.0.1:1", "--connect-timeout-ms", ms});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(scan.exitCode, 2);
        EXPECT_TRUE(contains(run.err, "--connect-timeout-ms")) << run.err;
        EXPECT_EQ(scan.err, run.err);
    }
}

TEST(DevhostLint, ExitCodesComeThroughDevhost) {
    TempDir dir;
    dir.write("clean.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{}})");
    dir.write("flapping.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"t":{"ID":"K","SignalName":"温度",
        "UpValue":"30","UpReconverValue":"31","UpAlarmLevel":"2"}}})");
    dir.write("deep.json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    dir.write("m1.json", R"({"appSetting":{"b_mode":1}})");
    // The example signal file with a comment that takes it past the limit.
    dir.write("ini/quelvar.ini", e2e::read_file(EXAMPLES_DIR "/mode1-ini/ini/quelvar.ini") + "\n; " +
                                     std::string(qtools::kMaxFileBytes, 'x') + "\n");
    const struct {
        const char* file;
        int code;
        const char* part;
    } cases[] = {{"clean.json", 0, "clean\n"},
                 {"flapping.json", 1, "1 warning(s)\n"},
                 {"missing.json", 2, "cannot be read"},
                 {"deep.json", 2, "deep.json: not valid JSON"},
                 {"m1.json", 1, "quelvar.ini: larger than 4194304 bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const e2e::Result r = tool(dir, {"lint", "--settings", dir.file(c.file), "--workdir", dir.path()});
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_TRUE(contains(r.out, c.part)) << r.out;
        EXPECT_TRUE(r.events.empty());  // no run
    }
}

class RecordedHistory : public ::testing::Test {
protected:
    TempDir dir;
    std::string history = dir.file("history.sqlite");

    // Eighteen rounds of the drifting sensor: temperature 25.3 up to 32.3 and back to 27.4,
    // humidity 45.6 down to 37.6 and back to 43.2, recorded with no rule of their own (mode 0).
    void SetUp() override {
        dir.write("record.json", R"({"appSetting":{"b_mode":0}})");
        const e2e::Result r = e2e::devhost(dir, {"--rounds", "18", "--interval-ms", "0", "--sim-drift", "--settings",
                                                 dir.file("record.json"), "--history", history});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

// The example rules on data they did not see live: each rises and clears once.
TEST_F(RecordedHistory, ReplayShowsWhatTheExampleRulesWouldHaveDone) {
    const e2e::Result r = tool(dir, {"replay", "--history", history, "--settings", std::string(EXAMPLES_DIR) + "/settings/mode5.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(e2e::count(r.out, "\n#"), 17u) << r.out;  // one line per record
    EXPECT_TRUE(contains(r.out, "  温度 30.2  湿度 40.0  TEMPALM001 温度 raised: 当前值30.2000008高于阈值:30  HUMIALM003 湿度 raised"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "18 records replayed in mode 5\n"));
    EXPECT_TRUE(contains(r.out, "rule TEMPALM001 on 温度 (level 2): raised 1, cleared 1, active in 10 of 18 rounds\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "rule TEMPALM002 on 温度 (level 3): raised 1, cleared 1, active in 2 of 18 rounds\n"));
    EXPECT_TRUE(contains(r.out, "rule HUMIALM003 on 湿度 (level 1): raised 1, cleared 1, active in 9 of 18 rounds\n"));
    EXPECT_FALSE(contains(r.out, "rvSize")) << "the plug-in's trace goes nowhere by default";
}

TEST_F(RecordedHistory, PlotDrawsTheRoundsWithTheExampleRules) {
    const std::string svg = dir.file("rounds.svg");
    const e2e::Result r = e2e::devhost(dir, {"history", "--history", history, "--plot", svg, "--settings",
                                             std::string(EXAMPLES_DIR) + "/settings/mode5.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "plot written to " + svg));
    const std::string picture = e2e::read_file(svg);
    EXPECT_TRUE(contains(picture, "<svg"));
    EXPECT_TRUE(contains(picture, "18 rounds from"));
    EXPECT_TRUE(contains(picture, "round (stored within the same seconds)"));  // a run without pauses
    EXPECT_TRUE(contains(picture, "TEMPALM002 温度 up2 32"));
    EXPECT_TRUE(contains(picture, "HUMIALM003 recover 42"));

    const e2e::Result bad = e2e::devhost(dir, {"history", "--history", history, "--plot", dir.file("rounds.gif")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(contains(bad.err, "must end in .svg or .png")) << bad.err;
}

// The last bus health event of a run agrees with the run's own requests and errors.
TEST(DevhostBusHealth, CountsAgreeWithTheEventsOfTheRun) {
    TempDir dir;
    // The sensor answers every request, so a timeout would be a fault of the master, but only
    // with a response timeout no wait for a processor comes near: at 9600 baud the default is
    // 114 ms, which a thread of a loaded run under a sanitizer can wait. The guard after a
    // refused reply stays as short as with the default.
    const e2e::Result r = e2e::devhost(dir, {"--rounds", "4", "--interval-ms", "0", "--sim-exception-every", "13",
                                             "--sim-corrupt-every", "17", "--max-failed-rounds", "20", "--timeout-ms",
                                             "5000", "--late-guard-ms", "114"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto health = r.of("bus_health");
    ASSERT_FALSE(health.empty());
    std::map<std::string, unsigned> sum;
    for (const auto& b : health.back()["blocks"])
        for (const char* k : {"requests", "replies", "timeouts", "crc", "exceptions", "other"}) sum[k] += b[k].asUInt();
    std::map<std::string, unsigned> errors;
    for (const auto& e : r.of("on_error")) ++errors[e["reason"].asString()];

    EXPECT_EQ(sum["requests"], r.of("request").size());
    EXPECT_EQ(sum["exceptions"], errors["exception"]);
    EXPECT_EQ(sum["crc"], errors["crc"]);
    EXPECT_GE(errors["exception"], 1u);
    EXPECT_GE(errors["crc"], 1u);
    EXPECT_EQ(sum["timeouts"], 0u);
    EXPECT_EQ(sum["replies"] + sum["exceptions"] + sum["crc"], sum["requests"]);
    EXPECT_EQ(health.back()["blocks"].size(), 10u);

    EXPECT_TRUE(contains(r.out, "bus: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "bus health per request (round trip in ms)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "read 15+4")) << r.out;
}

}  // namespace
