// replay against a small stored history: the real plug-in, loaded with dlopen, fed one stored
// record per round.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commission/replay.h"
#include "common/history.h"
#include "history_fixture.h"

namespace {

namespace fs = std::filesystem;
using commission_testing::record;
using commission_testing::StoredHistory;

// Fixture that gives a test its own directory with a history of eight records. The settings file
// is only named in the options: a test writes it, and a signal file where needed, before calling
// replay_history.
class ReplayTest : public ::testing::Test {
protected:
    fs::path dir;
    commission::ReplayOptions options;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "replay-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        options.historyFile = (dir / "history.sqlite").string();
        options.settingsFile = (dir / "settings.json").string();
        options.workdir = dir.string();
        options.pluginPath = QUELVAR_PLUGIN_PATH;
        options.traceFile = (dir / "trace.txt").string();
        options.dataId = 1;
        // The up rule of the threshold examples: 30 raises, 28 clears, fed 29 30 29 28.5 28 31,
        // with a record of another device and a cut-short block in between.
        StoredHistory h(options.historyFile);
        // One counter runs through all the loops, so the records lie a minute apart: device 2's at
        // 07:03:09, the cut-short one at 07:04:09 and the last, 31 degrees, at 07:07:09.
        int minute = 0;
        for (std::uint16_t t : {290, 300, 290}) h.store(1, record(1, t), minute++);
        h.store(2, record(2, 400), minute++);
        h.store(1, record(1, 285).substr(0, 48), minute++);
        for (std::uint16_t t : {285, 280, 310}) h.store(1, record(1, t), minute++);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Creates the parent directory first, because ini/1.ini lies in a subdirectory that SetUp
    // doesn't make. The temporary stream closes the file before the function returns.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name) << text;
    }
    // Collects one field of the events with the given op, in their order. Values are compared as
    // text, so a flag reads "true" or "false", and the size of the result also serves as a count.
    static std::vector<std::string> ops(const commission::ReplayRound& r, const std::string& op, const char* field) {
        std::vector<std::string> out;
        for (const auto& e : r.events)
            if (e["op"].asString() == op) out.push_back(e[field].asString());
        return out;
    }
};

TEST_F(ReplayTest, ModeFiveRulesRiseAndClearOverTheStoredRounds) {
    // b_mode is a string here and a number in other tests; both forms must give mode 5.
    write("settings.json", R"({"appSetting":{"b_mode":"5"},"thresholdSetting":{"t":{"ID":"K","SignalName":"温度",
        "UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}}})");
    const commission::ReplayResult result = commission::replay_history(options);
    EXPECT_EQ(result.mode, 5);
    // Eight records less the one of device 2. The check must be fatal, since the loop below
    // indexes expected, which has seven entries.
    ASSERT_EQ(result.rounds.size(), 7u);  // the other device's record is not replayed

    // 29 is below 30; 30 raises, as reaching the limit is enough; 29 lies above the clearing value
    // and stays active; the cut block yields no check; 28.5 still holds; 28 clears; 31 raises
    // again.
    const std::vector<std::string> expected[] = {{"false"}, {"true"}, {"true"}, {}, {"true"}, {"false"}, {"true"}};
    for (std::size_t i = 0; i < result.rounds.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = result.rounds[i];
        // Index 3 is the 48-byte block: it keeps its place among the rounds, but it is neither
        // checked nor saved.
        EXPECT_EQ(r.loaded, i == 3 ? 0 : 1);
        EXPECT_EQ(ops(r, "CheckThresholdBool", "active"), expected[i]);
        EXPECT_EQ(ops(r, "SaveDeviceHistory", "size").size(), r.loaded == 1 ? 1u : 0u);
    }

    std::ostringstream out;
    commission::print_replay(result, out);
    const std::string text = out.str();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("#2 2024-03-05 07:01:09  温度 30.0  湿度 45.6  K001 温度 raised: 当前值30高于阈值:30\n"),
              std::string::npos);
    EXPECT_NE(text.find("#5 2024-03-05 07:04:09  refused by LoadFromCache (48 bytes)\n"), std::string::npos);
    // The printed number counts device 2's record too, so it runs ahead of the index in rounds:
    // the 28.0 round is #7 but rounds[5].
    EXPECT_NE(text.find("#7 2024-03-05 07:06:09  温度 28.0  湿度 45.6  K001 温度 cleared at 28\n"), std::string::npos);
    // Active at 30, 29, 28.5 and 31, which makes 4. The refused block isn't counted, which leaves
    // 6 rounds of the 7.
    EXPECT_NE(text.find("rule K001 on 温度 (level 2): raised 2, cleared 1, active in 4 of 6 rounds, active at the end\n"),
              std::string::npos);
    // The plug-in's trace went to the trace file.
    std::ifstream trace(options.traceFile);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string traced((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(traced.find("rvSize is 0"), std::string::npos);
}

TEST_F(ReplayTest, ModeOneShowsTheAnalogueReportsOfTheSettings) {
    // The [ALARM] section needs an entry: with an empty one InitSetting fails, as the test of the
    // failures shows. No b_mode is set, and the replay then runs in mode 1.
    write("ini/1.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\nA=B\n");
    write("settings.json", R"({"aoSetting":{"TEMPSIG01":{"absEnable":true,"absDelta":0.5}}})");
    const commission::ReplayResult result = commission::replay_history(options);
    EXPECT_EQ(result.mode, 1);
    ASSERT_EQ(result.rounds.size(), 7u);
    // Reported when the value moves more than 0.5 from the last report: 29 30 29 - 28.5 is
    // exactly 0.5 below, not reported - 28 31.
    const std::vector<double> reports[] = {{29}, {30}, {29}, {}, {}, {28}, {31}};
    // The unreported 28.5 leaves 29 as the last report, so 28 is measured against 29, a move of
    // 1.0, and is reported.
    for (std::size_t i = 0; i < result.rounds.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<double> reported;
        for (const auto& e : result.rounds[i].events)
            if (e["op"].asString() == "CheckAOReport") reported.push_back(e["value"].asDouble());
        EXPECT_EQ(reported, reports[i]);
        // The threshold check is independent of the reports: it also happens in the 28.5 round,
        // which reports nothing. That makes 6 checks against 5 reports.
        EXPECT_EQ(ops(result.rounds[i], "CheckThreshold", "id").size(), i == 3 ? 0u : 1u);
    }
    std::ostringstream out;
    commission::print_replay(result, out);
    EXPECT_NE(out.str().find("analogue reports of TEMPSIG01: 5\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("host threshold checks of TEM6SIG01 温度: 6\n"), std::string::npos) << out.str();
}

// Each round runs at its stored time, so report periods run out as they did on site: a 2-minute
// period over records a minute apart reports at 07:00 and next at 07:05 (07:02 is exactly at the
// end of the period, not past it; 07:03 and 07:04 hold no record of this device).
TEST_F(ReplayTest, RoundsRunAtTheirStoredTime) {
    write("ini/1.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\nA=B\n");
    // Only the period is enabled, so the move from 29 to 30 at 07:01 causes no report.
    write("settings.json", R"({"aoSetting":{"TEMPSIG01":{"periodEnable":true,"periodMinutes":2}}})");
    const commission::ReplayResult result = commission::replay_history(options);
    std::vector<std::string> reportedAt;
    for (const auto& r : result.rounds)
        for (const auto& e : r.events)
            if (e["op"].asString() == "CheckAOReport") reportedAt.push_back(r.stored.storedAt);
    // 07:07:09 is missing for the same reason as 07:02:09: it is exactly two minutes after the
    // last report.
    EXPECT_EQ(reportedAt, (std::vector<std::string>{"2024-03-05 07:00:09", "2024-03-05 07:05:09"}));
    // Read as UTC, the number is 07:04:09 on the day of the records. An hour more lies past the
    // last record, so a clock left at replay time would fail here.
    EXPECT_GT(std::time(nullptr), 1709622249 + 3600);  // the real time is back
}

TEST_F(ReplayTest, WithoutADataIdAHistoryOfSeveralDevicesIsRefusedNamingThem) {
    write("settings.json", R"({"appSetting":{"b_mode":5}})");
    options.dataId.reset();
    try {
        commission::replay_history(options);
        ADD_FAILURE() << "no error";
    } catch (const commission::ReplayError& e) {
        EXPECT_EQ(std::string(e.what()), options.historyFile + " holds the records of data ids 1, 2: name the one to replay with --data-id");
        EXPECT_EQ(e.exitCode, 2);
    }
    // A history of one device needs no data id, whichever it is.
    const std::string single = (dir / "single.sqlite").string();
    {
        // The block ends the writer's life before the replay opens the file.
        StoredHistory h(single);
        for (int minute = 0; minute < 3; ++minute) h.store(7, record(7, 250), minute);
    }
    // dataId is still empty, so 7 must come from the history itself. Mode 5 runs here without a
    // signal file.
    options.historyFile = single;
    EXPECT_EQ(commission::replay_history(options).rounds.size(), 3u);
}

TEST_F(ReplayTest, FailuresBeforeTheFirstRecordNameTheCause) {
    write("settings.json", "{}");
    // This refused signal file stays in place for the other rows too, so their own messages also
    // show that those causes are found before InitSetting complains.
    write("ini/1.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\n");
    // The brackets balance, so depth is the only thing wrong with this file.
    write("deep.json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    const struct {
        const char* name;
        void (*change)(commission::ReplayOptions&);
        const char* fragment;
    } cases[] = {
        {"a signal file InitSetting refuses", [](commission::ReplayOptions&) {}, "InitSetting failed: No such node"},
        {"no history", [](commission::ReplayOptions& o) { o.historyFile += ".missing"; }, "cannot open"},
        {"no plug-in", [](commission::ReplayOptions& o) { o.pluginPath = "/nonexistent/quelvar.so"; }, "cannot load"},
        {"settings not JSON", [](commission::ReplayOptions& o) { o.settingsFile = o.historyFile; }, "not valid JSON"},
        {"settings nested too deep",
         [](commission::ReplayOptions& o) { o.settingsFile = fs::path(o.settingsFile).replace_filename("deep.json").string(); },
         "deep.json: not valid JSON"},
    };
    const fs::path before = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so one row's change doesn't reach the next.
        commission::ReplayOptions o = options;
        c.change(o);
        try {
            commission::replay_history(o);
            ADD_FAILURE() << "no error";
        } catch (const commission::ReplayError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            EXPECT_EQ(e.exitCode, 2);
        }
        // A failed replay must leave the process in the directory it started from, or relative
        // paths used afterwards would point elsewhere.
        EXPECT_EQ(fs::current_path(), before);
    }
}

}  // namespace
