// Mode 1 of InitSetting: which signal definition file a device takes, and what its INI or YAML form
// puts into the signal maps.
#include <gtest/gtest.h>

#include "fixtures/init_fixture.h"
#include "unidata/signal_files.h"

using namespace init_testing;

namespace {

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmMap = std::map<std::string, std::string>;

// Mode 1 by default; the host's part shows itself by taking slave 7.
const char* const kSettings = R"({"modbus":{"slave":7}})";

// The labels and ids here come back in kWorkedAi and kWorkedAlarms, so the texts and the maps have
// to be changed together.
const char* const kWorkedIni =
    "[AI]\n"
    "温度=TEMPSIG01,温度\n"
    "湿度=HUMISIG01,湿度\n"
    "[ALARM]\n"
    "温度过高告警=TEMPALM01,温度过高告警\n";

const char* const kWorkedYaml =
    "AI:\n"
    "  温度: TEMPSIG01,温度\n"
    "  湿度: HUMISIG01,湿度\n"
    "ALARM:\n"
    "  温度过高告警: TEMPALM01,温度过高告警\n";

// The text before the comma is the signal id, the text after it the name, and the label is the
// key. An alarm keeps only the id, which is why AlarmMap has a plain string as its value.
const AiMap kWorkedAi = {{"温度", {"TEMPSIG01", "温度"}}, {"湿度", {"HUMISIG01", "湿度"}}};
const AlarmMap kWorkedAlarms = {{"温度过高告警", "TEMPALM01"}};

// A file of either form whose one AI entry names the file it came from.
std::string tagged_file(const std::string& path, const std::string& tag) {
    // The reader is picked by the file name, so the content has to follow the same choice. The INI
    // text needs an entry under [ALARM] as well, because a section without entries ends the read
    // with an error.
    if (unidata::signal_file_form(path) == unidata::SignalFileForm::kYaml)
        return "AI:\n  温度: " + tag + ",温度\nALARM:\n  告警: ALM\n";
    return "[AI]\n温度=" + tag + ",温度\n[ALARM]\n告警=ALM\n";
}

}  // namespace

class SignalFileSearch : public InitSettingTest {};

TEST_F(SignalFileSearch, TheFirstExistingCandidateIsTakenAndShadowsTheLaterOnes) {
    // The order nests three choices: the plain directory before orvane, then the data id 12 before
    // the device type quelvar, then .yaml before .ini.
    static const char* const kOrder[] = {
        "./ini/12.yaml",        "./ini/12.ini",        "./ini/quelvar.yaml",        "./ini/quelvar.ini",
        "./ini/orvane/12.yaml", "./ini/orvane/12.ini", "./ini/orvane/quelvar.yaml", "./ini/orvane/quelvar.ini",
    };
    // Each round moves the first existing file one place down the list. With chosen at 3, files 3
    // to 7 exist, ./ini/quelvar.ini has to win, and the map has to hold TAG3.
    for (std::size_t chosen = 0; chosen < 8; ++chosen) {
        SCOPED_TRACE(kOrder[chosen]);
        // Files from the round before include an earlier candidate, which would shadow the chosen
        // one.
        fs::remove_all("ini");
        // The chosen candidate and every one after it exist; none before it.
        for (std::size_t i = chosen; i < 8; ++i) write(kOrder[i], tagged_file(kOrder[i], "TAG" + std::to_string(i)));
        f.dev.aiSignalIdMap_.clear();

        Outcome o = init(kSettings);
        ASSERT_EQ(o.error, "");
        ASSERT_FALSE(o.out.empty());
        // The printed name and the tag in the map are separate evidence: one shows which path was
        // picked, the other which file was read.
        EXPECT_EQ(o.out[0], std::string("parse ini/yaml filename:") + kOrder[chosen]);
        EXPECT_EQ(f.dev.aiSignalIdMap_, (AiMap{{"温度", {"TAG" + std::to_string(chosen), "温度"}}}));
    }
}

TEST_F(SignalFileSearch, ExistenceAloneDecidesAndTheFormFollowsTheName) {
    // The data id comes before the device type, and .yaml before .ini only for the same stem.
    write("./ini/12.ini", kWorkedIni);
    // The path passed to tagged_file only selects the YAML form. Were .yaml preferred across
    // stems, the map would hold OTHER instead of the worked entries.
    write("./ini/quelvar.yaml", tagged_file("x.yaml", "OTHER"));
    Outcome o = init(kSettings);
    EXPECT_EQ(o.error, "");
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out[0], "parse ini/yaml filename:./ini/12.ini");
    EXPECT_EQ(f.dev.aiSignalIdMap_, kWorkedAi);
}

TEST_F(SignalFileSearch, WithoutAnyCandidateTwoLinesAreAllAndTheHostStillReadsItsKeys) {
    fs::create_directories("ini/orvane");
    write("./ini/12.YAML", kWorkedYaml);  // the comparison is exact: this name is no candidate
    write("./ini/orvane/12.txt", kWorkedIni);
    // An entry from before the call shows that a search without a hit leaves the map as it was.
    f.dev.aiSignalIdMap_["温度"] = {"OLDSIG001", "温度"};

    Outcome o = init(kSettings);
    EXPECT_EQ(o.error, "");
    // The file name line is printed even with nothing found, then with nothing after the colon.
    // The closing lines starting with AI 12 are missing, since no file was read.
    EXPECT_EQ(o.out, (std::vector<std::string>{"data_id:12 model:quelvar b ini not found", "parse ini/yaml filename:"}));
    EXPECT_EQ(f.dev.aiSignalIdMap_, (AiMap{{"温度", {"OLDSIG001", "温度"}}}));
    EXPECT_TRUE(f.dev.alarmSignalIdMap_.empty());
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(host_called());
}

// No fixture is needed: the form depends on the name alone, and none of these files has to exist.
TEST(SignalFileForm, IsChosenByTheExactEndOfTheName) {
    struct Row {
        const char* name;
        unidata::SignalFileForm form;
    };
    // Only the last ending counts, so x.yaml.ini is INI. A bare .ini is enough, while ini without
    // the dot is not, and names shorter than an ending, down to the empty one, must give kNone.
    const Row rows[] = {
        {"./ini/12.yaml", unidata::SignalFileForm::kYaml},  {"./ini/12.ini", unidata::SignalFileForm::kIni},
        {"x.yaml.ini", unidata::SignalFileForm::kIni},      {"x.ini.yaml", unidata::SignalFileForm::kYaml},
        {".ini", unidata::SignalFileForm::kIni},            {"./ini/12.YAML", unidata::SignalFileForm::kNone},
        {"./ini/12.yml", unidata::SignalFileForm::kNone},   {"ini", unidata::SignalFileForm::kNone},
        {"", unidata::SignalFileForm::kNone},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(unidata::signal_file_form(r.name), r.form);
    }
}

class SignalFileReading : public InitSettingTest {};

TEST_F(SignalFileReading, TheWorkedIniExampleFillsBothMapsAndPrintsItsLines) {
    write("./ini/12.ini", kWorkedIni);
    Outcome o = init(kSettings);
    EXPECT_EQ(o.error, "");
    // The alarm line is printed ahead of the AI heading, and the AI entries follow it. The
    // comparison covers the whole output, so one more or one changed line in the reader fails
    // here.
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "parse ini/yaml filename:./ini/12.ini",
                         "alarmSignalIdMap_ 温度过高告警 : TEMPALM01",
                         "AI 12",
                         "first:温度 second:TEMPSIG01 name:温度",
                         "first:湿度 second:HUMISIG01 name:湿度",
                     }));
    EXPECT_EQ(f.dev.aiSignalIdMap_, kWorkedAi);
    EXPECT_EQ(f.dev.alarmSignalIdMap_, kWorkedAlarms);
    EXPECT_TRUE(host_called());
}

TEST_F(SignalFileReading, TheWorkedYamlExampleGivesTheSameMapsWithoutAlarmLines) {
    write("./ini/12.yaml", kWorkedYaml);
    Outcome o = init(kSettings);
    EXPECT_EQ(o.error, "");
    // Compared with the INI run only the alarmSignalIdMap_ line is missing. The alarm itself is
    // stored, as the last map check shows.
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "parse ini/yaml filename:./ini/12.yaml",
                         "AI 12",
                         "first:温度 second:TEMPSIG01 name:温度",
                         "first:湿度 second:HUMISIG01 name:湿度",
                     }));
    EXPECT_EQ(f.dev.aiSignalIdMap_, kWorkedAi);
    EXPECT_EQ(f.dev.alarmSignalIdMap_, kWorkedAlarms);
    EXPECT_TRUE(host_called());
}

TEST_F(SignalFileReading, ValuesAreSplitAtTheFirstCommaWithNothingTrimmed) {
    struct Row {
        const char* file;
        const char* text;
        AiMap ai;
        AlarmMap alarms;
    };
    // Without a comma the whole value serves as both id and name, so TEMPSIG01 appears twice. With
    // A,B,C the id is A and the name keeps the second comma as B,C. A lone comma gives two empty
    // strings, and the entry is still stored.
    const Row rows[] = {
        {"./ini/12.ini", "[AI]\nT=TEMPSIG01\n[ALARM]\nA=ALM01\n", {{"T", {"TEMPSIG01", "TEMPSIG01"}}}, {{"A", "ALM01"}}},
        {"./ini/12.ini", "[AI]\nT=A,B,C\n[ALARM]\nA=ALM01,x,y\n", {{"T", {"A", "B,C"}}}, {{"A", "ALM01"}}},
        // The INI reader trims around "=", the split trims nothing around ",".
        {"./ini/12.ini", "[AI]\n  温度 = TEMPSIG01 , 温度  \n[ALARM]\nA = ALM01 , x\n",
         {{"温度", {"TEMPSIG01 ", " 温度"}}}, {{"A", "ALM01 "}}},
        {"./ini/12.ini", "[AI]\nT=,\n[ALARM]\nA=,x\n", {{"T", {"", ""}}}, {{"A", ""}}},
        // The same label in both groups is one entry in each map; other sections are ignored.
        {"./ini/12.ini", "top=1\n[X]\nT=no\n[AI]\nT=S1,N\n; a comment\n\n[ALARM]\nT=S2,N\n", {{"T", {"S1", "N"}}}, {{"T", "S2"}}},
        {"./ini/12.yaml", "AI:\n  T: A,B,C\nALARM:\n  A: ALM01,x\n", {{"T", {"A", "B,C"}}}, {{"A", "ALM01"}}},
        // yaml-cpp gives an empty value as the text "null", and numbers as their text.
        {"./ini/12.yaml", "AI:\n  T:\nALARM:\n  A:\n", {{"T", {"null", "null"}}}, {{"A", "null"}}},
        {"./ini/12.yaml", "AI:\n  12: 345\nOTHER:\n  - 1\n", {{"12", {"345", "345"}}}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Rows use both forms, and a 12.yaml left behind would shadow the 12.ini of a row placed
        // after it.
        fs::remove_all("ini");
        write(r.file, r.text);
        // Reading never removes entries, so without clearing both maps a row would also see the
        // labels of the rows before it.
        f.dev.aiSignalIdMap_.clear();
        f.dev.alarmSignalIdMap_.clear();
        Outcome o = init(kSettings);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(f.dev.aiSignalIdMap_, r.ai);
        EXPECT_EQ(f.dev.alarmSignalIdMap_, r.alarms);
    }
}

TEST_F(SignalFileReading, ALaterReadAddsAndReplacesButNeverRemoves) {
    write("./ini/12.ini", kWorkedIni);
    ASSERT_EQ(init(kSettings).error, "");

    // The second file drops 湿度 and the alarm, changes 温度 and adds 露点.
    write("./ini/12.ini", "[AI]\n温度=TEMPSIG02,温度\n露点=DEWPSIG01,露点\n[ALARM]\n湿度过高告警=HUMIALM01\n");
    // The alarm line covers only what this read brought in, while the AI lines cover the whole
    // map. So the old alarm stays in its map without being printed, but 湿度 is printed although the
    // second file lacks it.
    Outcome o = init(kSettings);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(f.dev.aiSignalIdMap_,
              (AiMap{{"温度", {"TEMPSIG02", "温度"}}, {"湿度", {"HUMISIG01", "湿度"}}, {"露点", {"DEWPSIG01", "露点"}}}));
    EXPECT_EQ(f.dev.alarmSignalIdMap_, (AlarmMap{{"温度过高告警", "TEMPALM01"}, {"湿度过高告警", "HUMIALM01"}}));
    // The closing lines list the whole map in byte order, the entry left from the first read too.
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "parse ini/yaml filename:./ini/12.ini",
                         "alarmSignalIdMap_ 湿度过高告警 : HUMIALM01",
                         "AI 12",
                         "first:温度 second:TEMPSIG02 name:温度",
                         "first:湿度 second:HUMISIG01 name:湿度",
                         "first:露点 second:DEWPSIG01 name:露点",
                     }));
}

TEST_F(SignalFileReading, YamlGroupsAreOptional) {
    // Stays in the map through all the rows, as none of the files has an AI group. The closing
    // lines therefore list it each time.
    f.dev.aiSignalIdMap_["湿度"] = {"HUMISIG01", "湿度"};
    struct Row {
        const char* text;
        AiMap ai;
        AlarmMap alarms;
    };
    // The maps are not cleared between rows: ALM01 in the second and third rows is left from the
    // first. The order of the rows therefore matters. Unlike an INI file, a YAML file without a
    // group, or without any content, is no error.
    const Row rows[] = {
        {"ALARM:\n  A: ALM01,x\n", {{"湿度", {"HUMISIG01", "湿度"}}}, {{"A", "ALM01"}}},
        {"", {{"湿度", {"HUMISIG01", "湿度"}}}, {{"A", "ALM01"}}},
        {"# only a comment\n", {{"湿度", {"HUMISIG01", "湿度"}}}, {{"A", "ALM01"}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        write("./ini/12.yaml", r.text);
        Outcome o = init(kSettings);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(f.dev.aiSignalIdMap_, r.ai);
        EXPECT_EQ(f.dev.alarmSignalIdMap_, r.alarms);
        EXPECT_EQ(o.out, (std::vector<std::string>{"parse ini/yaml filename:./ini/12.yaml", "AI 12",
                                                   "first:湿度 second:HUMISIG01 name:湿度"}));
    }
}

// Errors of the readers reach the caller with the library's text. What was stored before them
// stays, the closing lines are not printed and the host's part never runs.
class SignalFileErrors : public InitSettingTest {};

TEST_F(SignalFileErrors, LeaveWithTheLibraryTextAndKeepWhatWasStored) {
    struct Row {
        const char* name;
        const char* file;
        const char* text;  // null: a path that exists but cannot be opened
        const char* error;
        AiMap ai;  // besides the entry stored before the call
        AlarmMap alarms;
    };
    // The INI reader takes AI before ALARM whatever the order in the file, so a missing or empty
    // AI section leaves the alarm unstored. A syntax error or a duplicate refuses the whole file,
    // and not even T=S1,N before it is kept. In YAML, entries are stored one at a time: A is kept
    // although B fails to convert.
    const Row rows[] = {
        {"unopenable INI", "./ini/12.ini", nullptr, "cannot open file", {}, {}},
        {"unopenable YAML", "./ini/12.yaml", nullptr, "bad file", {}, {}},
        {"ALARM section without entries", "./ini/12.ini", "[AI]\nT=S1,N\n[ALARM]\n", "No such node",
         {{"T", {"S1", "N"}}}, {}},
        {"no AI section", "./ini/12.ini", "[ALARM]\nA=ALM01\n", "No such node", {}, {}},
        {"ALARM before an empty AI section", "./ini/12.ini", "[ALARM]\nA=ALM01\n[AI]\n", "No such node", {}, {}},
        {"duplicate key", "./ini/12.ini", "[AI]\nT=S1,N\nT=S2,N\n[ALARM]\nA=ALM01\n", "duplicate key name", {}, {}},
        {"duplicate section", "./ini/12.ini", "[AI]\nT=S1,N\n[AI]\nU=S2,N\n", "duplicate section name", {}, {}},
        {"line without =", "./ini/12.ini", "[AI]\nT S1\n", "'=' character not found in line", {}, {}},
        {"unmatched [", "./ini/12.ini", "[AI\nT=S1\n", "unmatched '['", {}, {}},
        {"scalar root", "./ini/12.yaml", "just text\n", "operator[] call on a scalar", {}, {}},
        {"sequence value after good entries", "./ini/12.yaml", "AI:\n  T: S1,N\nALARM:\n  A: ALM01\n  B: [1, 2]\n",
         "bad conversion", {{"T", {"S1", "N"}}}, {{"A", "ALM01"}}},
        {"mapping as label", "./ini/12.yaml", "AI:\n  T: S1,N\n  {a: 1}: S2,N\n", "bad conversion",
         {{"T", {"S1", "N"}}}, {}},
        {"malformed document", "./ini/12.yaml", "AI:\n  T: [S1\n", "", {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all("ini");
        if (r.text)
            write(r.file, r.text);
        else
            make_unopenable(r.file);
        // OLD shows that a failed read does not clear the map. It is added to each row's expected
        // map below, so the rows list only what the file itself contributed.
        f.dev.aiSignalIdMap_ = {{"OLD", {"OLDSIG001", "OLD"}}};
        f.dev.alarmSignalIdMap_.clear();
        // Neither the default mode nor the one in the settings, so finding 1 afterwards proves
        // that the mode was stored before the file was read.
        f.dev.b_mode_ = 5;

        // Names b_mode outright, unlike kSettings, and this puts the InitSetting line ahead of the
        // file name in the output.
        Outcome o = init(R"({"appSetting":{"b_mode":1},"modbus":{"slave":7}})");
        // Needed for the malformed document, whose expected text is empty: find returns 0 for an
        // empty string, so the next check would pass without any error at all.
        EXPECT_NE(o.error, "");
        EXPECT_NE(o.error.find(r.error), std::string::npos) << o.error;
        AiMap ai = r.ai;
        ai["OLD"] = {"OLDSIG001", "OLD"};
        EXPECT_EQ(f.dev.aiSignalIdMap_, ai);
        EXPECT_EQ(f.dev.alarmSignalIdMap_, r.alarms);
        EXPECT_EQ(f.dev.b_mode_, 1);
        EXPECT_EQ(o.out, (std::vector<std::string>{"InitSetting 12 b_mode_:1",
                                                   std::string("parse ini/yaml filename:") + r.file}));
        // The slave 7 in the settings is valid, so it is the reader's error alone that keeps the
        // host from taking it.
        EXPECT_FALSE(host_called());
    }
}
