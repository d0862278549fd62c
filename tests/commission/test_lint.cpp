// lint on a table of configurations: each row a settings text and the files of its working
// directory, with the exact warnings expected (key and a piece of the message).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "devhost/cli/Subcommands.h"

#include "commission/lint.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using commission::Severity;

// Gives a test a directory of its own and removes the whole tree when the object goes out of
// scope, so files written for one table row cannot be found by the next. Here path is a data
// member; e2e::TempDir, which two tests of this file use because the devhost helper takes it, has
// path() as a function.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
        // that outlives the call. The pointer it returns is that same buffer, and path copies the
        // text before tmpl goes away.
        std::string tmpl = (fs::temp_directory_path() / "lint-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& text) const {
        // A name may carry directories: "ini/orvane/1.ini" first creates ini and ini/orvane. For a
        // plain "settings.json" the parent is the temporary directory itself, which exists
        // already, and nothing is created.
        fs::create_directories((path / name).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the linter opens the file. Binary mode keeps the bytes as the row spells them.
        std::ofstream(path / name, std::ios::binary) << text;
    }
};

// One finding a row expects. The three members are matched differently: file as an ending, key as
// a whole, fragment anywhere in the message. An empty file therefore accepts any path, while an
// empty key demands a finding without a key.
struct Expected {
    std::string file;  // ending of the finding's file
    // Compared for equality, in the spelling the finding uses: "[AI] 温度" for an INI entry, "AI.温度"
    // for a YAML one, a dotted path such as "thresholdSetting.t.UpValue" for settings.
    std::string key;
    std::string fragment;
};

// One configuration and its verdict. To add a case, add a row to kRows; the test body needs no
// change.
struct Row {
    const char* name;
    std::string settings;
    // Path below the working directory, then content. Rows in mode 5 can leave this empty, since
    // that mode expects no signal file and the lack of one is no finding there.
    std::vector<std::pair<std::string, std::string>> files;
    // Stated apart from the warnings because Expected carries no severity: a finding that changes
    // between warning and error shows up only here, as 1 against 2.
    int exitCode;
    std::vector<Expected> warnings;  // warnings and errors, in the order found
};

// A signal file without findings, the base of the rows that test something else. Its ids have nine
// characters, as a shorter one such as HUM01 draws a warning, and [ALARM] has an entry, as an
// empty section makes the file fail to load.
const char* const kGoodIni = "[AI]\n温度=TEMPSIG01,温度\n湿度=HUMISIG01,湿度\n[ALARM]\n温度过高告警=TEMPALM01,温度过高告警\n";

// Wraps threshold members in settings for mode 5. The argument is the inside of the object,
// without its outer braces: passing "c":5 gives "thresholdSetting":{"c":5}, and several members
// are separated by commas.
std::string mode5(const std::string& members) {
    return R"({"appSetting":{"b_mode":"5"},"thresholdSetting":{)" + members + "}}";
}

// The rows run from signal files over b_mode and threshold rules to the host's own keys. Settings
// of "{}" mean mode 1. The data id is left at its default, for which ini/1.ini is a candidate and
// ini/2.ini is not, so the row holding only the latter expects "no signal file". A row has to list
// each warning and error its text causes, side effects included: an empty b_mode gives one finding
// for the empty text and a second for the mode it ends up as.
const Row kRows[] = {
    {"clean mode 1", "{}", {{"ini/1.ini", kGoodIni}}, 0, {}},
    {"clean mode 5",
     mode5(R"("t":{"ID":"K","SignalName":"温度","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2",
                  "LowValue":10,"LowReconverValue":12,"LowAlarmLevel":1})"),
     {},
     0,
     {}},
    {"a signal file shadowed by an earlier candidate",
     "{}",
     {{"ini/1.ini", kGoodIni}, {"ini/quelvar.yaml", "AI:\n  温度: TEMPSIG01,温度\n"}, {"ini/orvane/1.ini", kGoodIni}},
     1,
     {{"/ini/quelvar.yaml", "", "/ini/1.ini: never read"}, {"/ini/orvane/1.ini", "", "/ini/1.ini: never read"}}},
    {"no signal file", "{}", {{"ini/2.ini", kGoodIni}}, 1, {{"", "", "no signal file"}}},
    {"AI labels that are never checked and a short id",
     "{}",
     {{"ini/1.ini", "[AI]\n温渡=TEMPSIG01,温度\n波特率=BAUDSIG01,波特率\n湿度=HUM01,湿度\n[ALARM]\nA=B\n"}},
     1,
     {{"ini/1.ini", "[AI] 波特率", "is a text value"},
      {"ini/1.ini", "[AI] 温渡", "not one of the sensor's twenty live values"},
      {"ini/1.ini", "[AI] 湿度", "shorter than nine characters"}}},
    {"blanks around the comma stay in the id",
     "{}",
     {{"ini/1.ini", "[AI]\n温度 = TEMPSIG01 , 温度\n[ALARM]\nA=B\n"}},
     1,
     {{"ini/1.ini", "[AI] 温度", "blank next to the comma"}}},
    {"an ALARM section without entries",
     "{}",
     {{"ini/1.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\n"}},
     2,
     {{"ini/1.ini", "", "No such node"}}},
    {"a malformed INI line", "{}", {{"ini/1.ini", "[AI\n"}}, 2, {{"ini/1.ini", "", "unmatched '['"}}},
    {"a YAML entry without a value",
     "{}",
     {{"ini/1.yaml", "AI:\n  温度:\n  湿度: HUMISIG01,湿度\n"}},
     1,
     {{"ini/1.yaml", "AI.温度", "read as the text \"null\""}}},
    {"a YAML file without AI", "{}", {{"ini/1.yaml", "ALARM:\n  A: B\n"}}, 1, {{"ini/1.yaml", "AI", "no analogue signal"}}},
    {"b_mode 3x", R"({"appSetting":{"b_mode":"3x"},"thresholdSetting":{}})", {}, 1, {{"settings.json", "appSetting.b_mode", "is read as 3"}}},
    {"b_mode empty",
     R"({"appSetting":{"b_mode":""}})",
     {},
     1,
     {{"settings.json", "appSetting.b_mode", "empty text"}, {"settings.json", "appSetting.b_mode", "mode 0 loads"}}},
    {"b_mode of no mode", R"({"appSetting":{"b_mode":7}})", {}, 1, {{"settings.json", "appSetting.b_mode", "mode 7 loads"}}},
    {"appSetting not an object",
     R"({"appSetting":"5"})",
     {{"ini/1.ini", kGoodIni}},
     1,
     {{"settings.json", "appSetting", "the mode stays 1"}}},
    {"mode 5 without rules", R"({"appSetting":{"b_mode":5}})", {}, 1, {{"settings.json", "thresholdSetting", "missing"}}},
    {"a rule kind with a key missing",
     mode5(R"("t":{"ID":"K","SignalName":"温度","UpValue":"30","UpReconverValue":"28"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.t", "up rule is skipped: \"UpAlarmLevel\""}}},
    {"members that cannot carry rules",
     mode5(R"("a":{"SignalName":"温度","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
              "b":{"ID":"K","SignalName":"","UpValue":"30"},"c":5)"),
     {},
     1,
     {{"settings.json", "thresholdSetting.a", "\"ID\" missing"},
      {"settings.json", "thresholdSetting.b", "\"SignalName\" empty"},
      {"settings.json", "thresholdSetting.c", "not an object"}}},
    {"rule labels never checked",
     mode5(R"("a":{"ID":"K","SignalName":"温度过高告警","UpValue":"1","UpReconverValue":"0","UpAlarmLevel":"2"},
              "b":{"ID":"L","SignalName":"temperature","UpValue":"1","UpReconverValue":"0","UpAlarmLevel":"2"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.a.SignalName", "is a text value"},
      {"settings.json", "thresholdSetting.b.SignalName", "not one of the sensor's twenty"}}},
    {"number texts atof and atoi misread",
     mode5(R"("t":{"ID":"K","SignalName":"温度","UpValue":"thirty","UpReconverValue":"28C","UpAlarmLevel":"2.5"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.t.UpValue", "atof reads it as 0"},
      {"settings.json", "thresholdSetting.t.UpReconverValue", "is read as 28 by atof: \"C\" is ignored"},
      {"settings.json", "thresholdSetting.t.UpAlarmLevel", "is read as 2 by atoi"},
      // "thirty" is 0, so 28 lies above it.
      {"settings.json", "thresholdSetting.t.UpReconverValue", "recover value 28 is above the threshold 0"}}},
    {"recover values on the alarm side",
     mode5(R"("t":{"ID":"K","SignalName":"温度","UpValue":"30","UpReconverValue":"31","UpAlarmLevel":"2",
                  "LowValue":"10","LowReconverValue":"9","LowAlarmLevel":"2"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.t.UpReconverValue", "recover value 31 is above the threshold 30"},
      {"settings.json", "thresholdSetting.t.LowReconverValue", "recover value 9 is below the threshold 10"}}},
    {"second limits inside the first",
     mode5(R"("t":{"ID":"K","SignalName":"湿度","UpValue":"80","UpReconverValue":"75","UpAlarmLevel":"2",
                  "Up2Value":"70","Up2ReconverValue":"65","Up2AlarmLevel":"3",
                  "LowValue":"20","LowReconverValue":"25","LowAlarmLevel":"2",
                  "Low2Value":"30","Low2ReconverValue":"35","Low2AlarmLevel":"3"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.t.Up2Value", "Up2Value 70 is below UpValue 80"},
      {"settings.json", "thresholdSetting.t.Low2Value", "Low2Value 30 is above LowValue 20"}}},
    {"a later member replaces a rule",
     mode5(R"("a":{"ID":"K","SignalName":"温度","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
              "b":{"ID":"L","SignalName":"温度","UpValue":"35","UpReconverValue":"33","UpAlarmLevel":"2"})"),
     {},
     1,
     {{"settings.json", "thresholdSetting.b", "replaces the up rule on \"温度\" of member \"a\""}}},
    {"a value jsoncpp cannot give as text",
     mode5(R"("t":{"ID":"K","SignalName":"温度","UpValue":{"x":1},"UpReconverValue":"28","UpAlarmLevel":"2"})"),
     {},
     2,
     {{"settings.json", "", "InitSetting would fail"}}},
    {"settings that are not JSON", "{\"appSetting\":", {}, 2, {{"settings.json", "", "not valid JSON"}}},
    // The host's keys, read by the host's own code.
    {"host keys the host takes",
     R"({"modbus":{"slave":247,"table":"input"},"aoSetting":{"TEMPSIG01":{"absEnable":true,"absDelta":0.5,
        "pctEnable":1,"pctDelta":2,"periodEnable":false,"periodMinutes":15},"HUM6SIG01":{"periodEnable":true}}})",
     {{"ini/1.ini", kGoodIni}},
     0,
     {}},
    {"slave out of range", R"({"modbus":{"slave":0}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.slave", "modbus.slave must be 1 to 247"}}},
    {"slave 248", R"({"modbus":{"slave":248}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.slave", "modbus.slave must be 1 to 247"}}},
    {"slave as a text", R"({"modbus":{"slave":"seven"}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.slave", "InitSetting would fail"}}},
    {"slave null", R"({"modbus":{"slave":null}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.slave", "must be 1 to 247"}}},
    {"table of no kind", R"({"modbus":{"table":"coils"}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.table", "modbus.table must be \"holding\" or \"input\""}}},
    {"table as a number", R"({"modbus":{"table":3}})", {{"ini/1.ini", kGoodIni}}, 2,
     {{"settings.json", "modbus.table", "modbus.table must be"}}},
    {"a report field of the wrong type",
     R"({"aoSetting":{"TEMPSIG01":{"absEnable":true,"absDelta":"half"}}})",
     {{"ini/1.ini", kGoodIni}},
     2,
     {{"settings.json", "aoSetting.TEMPSIG01.absDelta", "InitSetting would fail"}}},
    {"a report switch of the wrong type",
     R"({"aoSetting":{"HUMISIG01":{"periodEnable":"yes"}}})",
     {{"ini/1.ini", kGoodIni}},
     2,
     {{"settings.json", "aoSetting.HUMISIG01.periodEnable", "InitSetting would fail"}}},
    {"report settings of no signal",
     R"({"aoSetting":{"TEMPSIG02":{"absEnable":true},"TEM6SIG01":{"absEnable":true},"x":5}})",
     {{"ini/1.ini", kGoodIni}},
     1,
     {{"settings.json", "aoSetting.TEMPSIG02", "\"TEMPSIG02\" is no signal id or alias in"},
      {"settings.json", "aoSetting.x", "not an object: skipped"}}},
};

// Writes each row to disk, lints it in this process and compares the complete list of faults, so a
// finding too many fails a row just as a missing one does.
TEST(Lint, FindsExactlyTheFaultsOfEachConfiguration) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Constructed inside the loop: a directory shared between rows would let an earlier row's
        // signal file shadow or replace a later row's.
        TempDir dir;
        dir.write("settings.json", row.settings);
        for (const auto& f : row.files) dir.write(f.first, f.second);

        commission::LintOptions options;
        options.settingsFile = (dir.path / "settings.json").string();
        options.workdir = dir.path.string();
        const commission::LintReport report = commission::lint_configuration(options);

        // The printed report becomes a second trace, so a failed check below shows the row's name
        // and all that lint found, without a rerun.
        std::ostringstream printed;
        commission::print_lint_report(report, printed);
        SCOPED_TRACE(printed.str());
        EXPECT_EQ(report.exit_code(), row.exitCode);

        // Notes are left out because they report no fault. A clean configuration can carry one,
        // such as the note naming the signal file that mode 1 reads.
        std::vector<commission::Finding> faults;
        for (const auto& f : report.findings)
            if (f.severity != Severity::kNote) faults.push_back(f);
        // An assertion and not an expectation, since the loop below indexes row.warnings by the
        // position in faults and would read past its end if lint found more. It ends the whole
        // test, so rows after the failing one are not tried.
        ASSERT_EQ(faults.size(), row.warnings.size());
        for (std::size_t i = 0; i < faults.size(); ++i) {
            // Findings are paired by position, which makes the order in which lint reports them
            // part of what is tested.
            const Expected& e = row.warnings[i];
            const std::string& file = faults[i].file;
            // The length check has to come first: the sizes are unsigned, so with a file shorter
            // than the expected ending the subtraction would wrap to a huge position and compare
            // would throw. With an empty ending the position equals the file's length, which
            // compare allows, and the check passes.
            EXPECT_TRUE(file.size() >= e.file.size() && file.compare(file.size() - e.file.size(), e.file.size(), e.file) == 0)
                << file << " does not end in " << e.file;
            EXPECT_EQ(faults[i].key, e.key);
            EXPECT_NE(faults[i].message.find(e.fragment), std::string::npos) << faults[i].message;
        }
    }
}

// Whether a settings file is accepted, lint and a run say the same: lint's error verdict (exit 2)
// exactly when devhost refuses the file at InitSetting (exit 2).
TEST(Lint, AcceptsASettingsFileExactlyWhenARunDoes) {
    // No verdict is written beside the texts, because only the agreement of lint and run is
    // tested. A new text can be added without knowing which way it should go.
    const char* const settings[] = {
        "{}",
        R"({"modbus":{"slave":3,"table":"holding"}})",
        R"({"modbus":{"slave":0}})",
        R"({"modbus":{"slave":"3"}})",
        R"({"modbus":{"slave":2.5}})",
        R"({"modbus":{"slave":null}})",
        R"({"modbus":{"table":"input"}})",
        R"({"modbus":{"table":"coils"}})",
        R"({"modbus":{"table":null}})",
        R"({"modbus":7})",
        R"({"aoSetting":{"TEMPSIG01":{"absEnable":"true"}}})",
        R"({"aoSetting":{"TEMPSIG01":{"absDelta":"0.5"}}})",
        R"({"aoSetting":{"TEMPSIG01":{"periodMinutes":[1]}}})",
        R"({"aoSetting":{"TEMPSIG01":{"absEnable":1,"absDelta":true}}})",
        R"({"aoSetting":{"NOSUCHSIGNAL":{"absEnable":true}}})",
        R"({"aoSetting":[1,2]})",
        R"({"appSetting":{"b_mode":5},"thresholdSetting":{"t":{"ID":"K","SignalName":"温度","UpValue":{"x":1},
            "UpReconverValue":"28","UpAlarmLevel":"2"}}})",
        R"({"appSetting":{"b_mode":3},"thresholdSetting":[]})",
        R"({"appSetting":{"b_mode":5},"modbus":{"slave":300}})",
        "[1]",
        "{\"modbus\":",
    };
    for (const char* text : settings) {
        SCOPED_TRACE(text);
        e2e::TempDir dir;
        dir.write("settings.json", text);
        fs::create_directories(fs::path(dir.path()) / "ini");
        // A sound signal file, so that for the texts that stay in mode 1 the verdict depends on
        // the settings alone.
        dir.write("ini/1.ini", kGoodIni);

        commission::LintOptions options;
        options.settingsFile = dir.file("settings.json");
        options.workdir = dir.path();
        const commission::LintReport report = commission::lint_configuration(options);
        std::ostringstream printed;
        commission::print_lint_report(report, printed);

        // A slave the simulated sensor is not (2.5 is read as 2) completes no round: exit 1.
        const e2e::Result run =
            e2e::devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--timeout-ms", "200", "--max-failed-rounds", "1",
                               "--settings", dir.file("settings.json"), "--workdir", dir.path()});
        // Compares two yes-or-no answers, not the codes. Exits 0 and 1 both count as accepted, so
        // lint's 1 for a warning agrees with a run's 0, and a run's 1 for a round that failed
        // agrees with lint's 0. Lint 2 against run 1 fails.
        EXPECT_EQ(report.exit_code() == 2, run.exitCode == 2) << printed.str() << run.err;
    }
}

// Two candidates exist for data id 12, and the note has to name the one that comes first in the
// search order, ini/quelvar.ini, although the other carries the id in its name.
TEST(Lint, NamesTheSignalFileModeOneWillRead) {
    TempDir dir;
    dir.write("settings.json", "{}");
    dir.write("ini/quelvar.ini", kGoodIni);
    dir.write("ini/orvane/12.yaml", "AI:\n  温度: TEMPSIG01,温度\n");
    commission::LintOptions options;
    options.settingsFile = (dir.path / "settings.json").string();
    options.workdir = dir.path.string();
    options.dataId = 12;
    // Only the notes are taken, so a warning about the shadowed ini/orvane/12.yaml does not affect
    // the count below.
    const auto notes = commission::lint_configuration(options).of(Severity::kNote);
    ASSERT_EQ(notes.size(), 1u);
    // The whole path is compared here, not its ending: the finding has to name the file below the
    // given workdir.
    EXPECT_EQ(notes[0].file, (dir.path / "ini/quelvar.ini").string());
    EXPECT_EQ(notes[0].message, "mode 1 reads this signal file");
}

// The working directory belongs to the whole process. If lint left it changed, later tests in this
// binary would resolve relative paths elsewhere, and here even in a directory that TempDir has
// removed.
TEST(Lint, LeavesTheProcessWorkingDirectoryAsItWas) {
    const fs::path before = fs::current_path();
    TempDir dir;
    dir.write("settings.json", "{}");
    commission::LintOptions options;
    options.settingsFile = (dir.path / "settings.json").string();
    options.workdir = dir.path.string();
    (void)commission::lint_configuration(options);
    EXPECT_EQ(fs::current_path(), before);
}

// The subcommand's exit code is what CLI::App::exit returns, for a missing file too.
TEST(Lint, SubcommandExitCodes) {
    TempDir dir;
    // Mode 3 keeps signal files out of the verdict. No --workdir is passed below, and in mode 1
    // the lack of a signal file would be a warning of its own. "3x" is read as 3 too, leaving just
    // the warning about the text.
    dir.write("clean.json", R"({"appSetting":{"b_mode":3},"thresholdSetting":{}})");
    dir.write("warn.json", R"({"appSetting":{"b_mode":"3x"},"thresholdSetting":{}})");
    const struct {
        std::string file;
        int code;
    } cases[] = {{"clean.json", 0}, {"warn.json", 1}, {"missing.json", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new App for each case, so that lint is registered once on each and no parse sees the
        // results of the one before.
        CLI::App app;
        devhost::add_lint_command(app);
        const std::string settings = (dir.path / c.file).string();
        // Stays 0 when parse returns normally, which is how a clean file is expected to end.
        int code = 0;
        try {
            // The false says that the string does not begin with a program name. CLI11 splits the
            // string at blanks, so the path must not contain one.
            app.parse("lint --settings " + settings, false);
        } catch (const CLI::ParseError& e) {
            // The subcommand reports a result other than 0 by throwing out of parse, and exit
            // turns the exception into the code the program would return.
            code = app.exit(e);
        }
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace

namespace {

// A settings file that holds no JSON object is refused by run and lint with the one message of
// the one reader, naming the file.
TEST(SettingsFile, RunAndLintRefuseANonObjectWithTheSameMessage) {
    e2e::TempDir dir;
    dir.write("settings.json", "[1, 2]");
    const std::string file = dir.file("settings.json");
    // Built once and used for both sides, so the two outputs cannot drift apart. Only the prefix
    // differs: "devhost: " for the run, "error: " for lint.
    const std::string message = file + ": must be a JSON object";

    const e2e::Result run = e2e::devhost(dir, {"--rounds", "1", "--settings", file});
    EXPECT_EQ(run.exitCode, 2);
    // The newline in the expected text pins the end of the message: anything appended after "must
    // be a JSON object" fails the check.
    EXPECT_TRUE(e2e::contains(run.err, "devhost: " + message + "\n")) << run.err;

    commission::LintOptions options;
    options.settingsFile = file;
    std::ostringstream printed;
    commission::print_lint_report(commission::lint_configuration(options), printed);
    EXPECT_TRUE(e2e::contains(printed.str(), "error: " + message + "\n")) << printed.str();
}

}  // namespace
