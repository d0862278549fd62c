// InitSetting: the interface mode, the identifiers of mode 3, the rules of mode 5, and errors of
// the JSON library on the way.
#include <gtest/gtest.h>

#include "fixtures/init_fixture.h"

using namespace init_testing;
using unidata::ThresholdRule;

namespace {

using RuleMap = std::map<std::string, ThresholdRule>;
using TextMap = std::map<std::string, std::string>;

// Mode 1 prints these when no ini file exists for device 12. They come whether the settings gave
// b_mode 1 or the device already stood at 1.
const std::vector<std::string> kNoFileLines = {"data_id:12 model:quelvar b ini not found", "parse ini/yaml filename:"};

// The settings of a row with the host's own key added, by which the host's part shows it ran.
Json::Value with_host_key(const std::string& json) {
    Json::Value v = parse_json(json);
    // operator[] creates the modbus object when the settings lack it, and leaves the members under
    // test as they are.
    v["modbus"]["slave"] = 7;
    return v;
}

}  // namespace

class SettingsMode : public InitSettingTest {};

TEST_F(SettingsMode, IsTheNumberAtTheStartOfTheTextOfBMode) {
    // The rows run on one shared device, so before sets the mode afresh and no row depends on the
    // one above it.
    struct Row {
        const char* settings;
        int before;
        int after;
        std::vector<std::string> out;
    };
    // The value is taken as text and then read up to the first character that is no part of a
    // whole number: 3x gives 3, 5.9 gives 5, a leading blank is skipped, and true has no digits
    // and gives 0. The mode line appears only when b_mode was read; an empty settings object
    // prints just the two file lines, because mode 1 stays in force. A b_mode outside appSetting
    // is ignored.
    const Row rows[] = {
        {R"({})", 1, 1, kNoFileLines},
        {R"({"appSetting":{"b_mode":"5"}})", 1, 5, {"InitSetting 12 b_mode_:5"}},
        {R"({"appSetting":{"b_mode":5}})", 1, 5, {"InitSetting 12 b_mode_:5"}},
        {R"({"appSetting":{"b_mode":"3x"}})", 1, 3, {"InitSetting 12 b_mode_:3", "here 1"}},
        {R"({"appSetting":{"b_mode":" 2"}})", 1, 2, {"InitSetting 12 b_mode_:2"}},
        {R"({"appSetting":{"b_mode":5.9}})", 1, 5, {"InitSetting 12 b_mode_:5"}},
        {R"({"appSetting":{"b_mode":-1}})", 1, -1, {"InitSetting 12 b_mode_:-1"}},
        {R"({"appSetting":{"b_mode":1}})", 5, 1, {"InitSetting 12 b_mode_:1", kNoFileLines[0], kNoFileLines[1]}},
        // No leading number: mode 0, which loads nothing.
        {R"({"appSetting":{"b_mode":""}})", 1, 0, {"InitSetting 12 b_mode_:0"}},
        {R"({"appSetting":{"b_mode":"x5"}})", 1, 0, {"InitSetting 12 b_mode_:0"}},
        {R"({"appSetting":{"b_mode":true}})", 1, 0, {"InitSetting 12 b_mode_:0"}},
        // No usable key: the mode stays, and nothing is printed for it.
        {R"({"appSetting":"5"})", 2, 2, {}},
        {R"({"appSetting":[5]})", 2, 2, {}},
        {R"({"appSetting":{}})", 2, 2, {}},
        {R"({"appSetting":{"b_mode":null}})", 2, 2, {}},
        {R"({"appSetting":null,"b_mode":5})", 2, 2, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.settings);
        // Rows without a usable key start at mode 2, not 1, since mode 1 would go on to look for
        // its file and print.
        f.dev.b_mode_ = r.before;
        // Cleared so that the 12 found afterwards must have been written by this call, whatever
        // the row says about the mode.
        f.dev.data_.data_id = 0;
        Outcome o = init(with_host_key(r.settings));
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(f.dev.b_mode_, r.after);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(f.dev.data_.data_id, 12u);
        EXPECT_EQ(o.result, 1);
        EXPECT_TRUE(host_called());
    }
}

TEST_F(SettingsMode, OtherModesLoadNothing) {
    // An ini file and a full threshold member are both there, so empty maps come from the mode and
    // not from missing input.
    write("./ini/12.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\nA=ALM01\n");
    // These modes do not drop old rules either: they stay, active flag included.
    const RuleMap stale = {{"温度", ThresholdRule("OLD001", 1.0f, 2.0f, true, 1)}};
    for (const char* mode : {"0", "2", "4", "6", "-3"}) {
        SCOPED_TRACE(mode);
        f.dev.upRules_ = stale;
        Outcome o = init(with_host_key(std::string(R"({"appSetting":{"b_mode":")") + mode + R"("},
            "thresholdSetting":{"m":{"ID":"K","SignalName":"温度","SignalNumber":"1","NMAlarmID":"N",
                                     "UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}}})"));
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.out, (std::vector<std::string>{std::string("InitSetting 12 b_mode_:") + mode}));
        EXPECT_TRUE(f.dev.aiSignalIdMap_.empty());
        EXPECT_TRUE(f.dev.thresholdIdMap_.empty());
        EXPECT_EQ(f.dev.upRules_, stale);
        EXPECT_TRUE(host_called());
    }
}

class SettingsMode3 : public InitSettingTest {};

TEST_F(SettingsMode3, AMemberWithOnlyASignalNameGetsThreeEmptyFields) {
    // The id text is NMAlarmID, ID and SignalNumber in that order, each closed by a semicolon, so
    // three missing fields leave ;;;. Level and value print as 0 because the host's maps have no
    // A.
    Outcome o = init(R"({"appSetting":{"b_mode":3},"thresholdSetting":{"A":{"SignalName":"X"}}})");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "InitSetting 12 b_mode_:3",
                         "here 1",
                         "here 2",
                         "here A",
                         "12 NMAlarmID is missing",
                         "12 ID is missing",
                         "12 SignalNumber is missing",
                         "thresholdSetting:A:;;; level:0 value:0",
                     }));
    EXPECT_EQ(f.dev.thresholdNameMap_, (TextMap{{"A", "X"}}));
    EXPECT_EQ(f.dev.thresholdIdMap_, (TextMap{{"A", ";;;"}}));
}

TEST_F(SettingsMode3, MembersAreReadInKeyOrderAndTheHostsMapsAreOnlyRead) {
    // A signal file is there but mode 3 reads none.
    write("./ini/12.ini", "[AI]\n温度=TEMPSIG01,温度\n[ALARM]\nA=ALM01\n");
    // Keyed by the member's name in thresholdSetting, as the name and id maps are, not by the
    // signal name.
    f.dev.thresholdLevels_ = {{"b", 2}};
    f.dev.thresholdValues_ = {{"b", 30.5f}};
    // z has no member in the settings and must survive; b has one and gets its old id text
    // replaced.
    f.dev.thresholdNameMap_ = {{"z", "old"}};
    f.dev.thresholdIdMap_ = {{"b", "prev;"}, {"z", "old;"}};

    // Written as c, a, b but visited as a, b, c, since Json::Value keeps object members sorted by
    // key. Member a is a number: its name is traced and nothing more happens. For c the null
    // SignalName gives no name entry, yet an id text is still built; its null NMAlarmID counts as
    // missing. The number 17 is taken as text.
    Outcome o = init(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{
        "c": {"ID": "X", "SignalName": null, "NMAlarmID": null},
        "a": 5,
        "b": {"NMAlarmID": "N1", "ID": 17, "SignalNumber": "", "SignalName": "湿度"}},
        "modbus": {"slave": 7}})");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "InitSetting 12 b_mode_:3",
                         "here 1",
                         "here 2",
                         "here a",
                         "here b",
                         "thresholdSetting:b:N1;17;; level:2 value:30.5",
                         "here c",
                         "12 NMAlarmID is missing",
                         "12 SignalNumber is missing",
                         "thresholdSetting:c:;X;; level:0 value:0",
                     }));
    // An empty text counts as present; entries are added and replaced, never removed.
    EXPECT_EQ(f.dev.thresholdNameMap_, (TextMap{{"b", "湿度"}, {"z", "old"}}));
    // b has an empty SignalNumber, which adds nothing before its semicolon and draws no missing
    // line, unlike c, which lacks the key.
    EXPECT_EQ(f.dev.thresholdIdMap_, (TextMap{{"b", "N1;17;;"}, {"c", ";X;;"}, {"z", "old;"}}));
    // A name the host does not hold prints as 0 without being added to its maps.
    EXPECT_EQ(f.dev.thresholdLevels_, (std::map<std::string, int>{{"b", 2}}));
    EXPECT_EQ(f.dev.thresholdValues_, (std::map<std::string, float>{{"b", 30.5f}}));
    EXPECT_TRUE(f.dev.aiSignalIdMap_.empty());
    EXPECT_TRUE(host_called());
}

TEST_F(SettingsMode3, WithoutThresholdSettingOnlyTheFirstLineIsPrinted) {
    for (const char* settings : {R"({"appSetting":{"b_mode":3}})", R"({"appSetting":{"b_mode":3},"thresholdSetting":null})"}) {
        SCOPED_TRACE(settings);
        // Old ids stay: mode 3 does not clear its map first, unlike mode 5 with the rule maps.
        f.dev.thresholdIdMap_ = {{"z", "old;"}};
        Outcome o = init(with_host_key(settings));
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.out, (std::vector<std::string>{"InitSetting 12 b_mode_:3", "here 1"}));
        EXPECT_EQ(f.dev.thresholdIdMap_, (TextMap{{"z", "old;"}}));
        EXPECT_TRUE(host_called());
    }
}

class SettingsMode5 : public InitSettingTest {};

TEST_F(SettingsMode5, RulesAreReadFromUsableMembersOnly) {
    struct Row {
        const char* name;
        // A null pointer leaves the member out altogether; the text null puts a JSON null there.
        // Both must load nothing.
        const char* thresholds;  // the "thresholdSetting" member, or nothing
        RuleMap up, up2, low, low2;
    };
    // A rule's alarm id is the member's ID with 001 for up, 002 for up2, 003 for low and 004 for
    // low2; the map key is SignalName. A kind is stored only if its value, recover value and level
    // are all present, not null and not empty, and one incomplete kind does not stop the others.
    // Numbers in text are read as far as they go: 10abc is 10, x is 0, and 2.9 as a level is 2.
    // New rules start inactive.
    const Row rows[] = {
        {"texts", R"({"m":{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}})",
         {{"T", ThresholdRule("K001", 30.0f, 28.0f, false, 2)}}, {}, {}, {}},
        {"numbers", R"({"m":{"ID":7,"SignalName":"T","UpValue":30.5,"UpReconverValue":28,"UpAlarmLevel":2}})",
         {{"T", ThresholdRule("7001", 30.5f, 28.0f, false, 2)}}, {}, {}, {}},
        {"all four kinds",
         R"({"m":{"ID":"K","SignalName":"温度",
                  "UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"1",
                  "Up2Value":"35","Up2ReconverValue":"33","Up2AlarmLevel":"2",
                  "LowValue":"10","LowReconverValue":"12","LowAlarmLevel":"3",
                  "Low2Value":"5","Low2ReconverValue":"7","Low2AlarmLevel":"4"}})",
         {{"温度", ThresholdRule("K001", 30.0f, 28.0f, false, 1)}},
         {{"温度", ThresholdRule("K002", 35.0f, 33.0f, false, 2)}},
         {{"温度", ThresholdRule("K003", 10.0f, 12.0f, false, 3)}},
         {{"温度", ThresholdRule("K004", 5.0f, 7.0f, false, 4)}}},
        {"texts that atof and atoi read in part",
         R"({"m":{"ID":"K","SignalName":"T","LowValue":"10abc","LowReconverValue":"x","LowAlarmLevel":"2.9"}})",
         {}, {}, {{"T", ThresholdRule("K003", 10.0f, 0.0f, false, 2)}}, {}},
        {"a kind without its level", R"({"m":{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28"}})",
         {}, {}, {}, {}},
        {"a kind with an empty level",
         R"({"m":{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":""}})", {}, {}, {}, {}},
        {"a kind with a null value",
         R"({"m":{"ID":"K","SignalName":"T","UpValue":null,"UpReconverValue":"28","UpAlarmLevel":"2"}})", {}, {}, {}, {}},
        // Null tests come before any text is taken, so the object value is never converted.
        {"a null beside an object value",
         R"({"m":{"ID":"K","SignalName":"T","UpValue":{},"UpReconverValue":null,"UpAlarmLevel":"2"}})", {}, {}, {}, {}},
        // Empty texts are tested in key order, and a value is taken as text only after those
        // before it passed: the object behind an empty value is never converted, so the member's
        // other kinds and the later members still load.
        {"an empty value beside an object recover value",
         R"({"m":{"ID":"K","SignalName":"T","UpValue":"","UpReconverValue":{},"UpAlarmLevel":"2",
                  "LowValue":"10","LowReconverValue":"12","LowAlarmLevel":"3"},
             "n":{"ID":"N","SignalName":"U","UpValue":"40","UpReconverValue":"38","UpAlarmLevel":"1"}})",
         {{"U", ThresholdRule("N001", 40.0f, 38.0f, false, 1)}}, {}, {{"T", ThresholdRule("K003", 10.0f, 12.0f, false, 3)}}, {}},
        {"an empty recover value beside an object level",
         R"({"m":{"ID":"K","SignalName":"T","Up2Value":"35","Up2ReconverValue":"","Up2AlarmLevel":[2],
                  "Low2Value":"5","Low2ReconverValue":"7","Low2AlarmLevel":"4"}})",
         {}, {}, {}, {{"T", ThresholdRule("K004", 5.0f, 7.0f, false, 4)}}},
        {"the recover key spelled otherwise",
         R"({"m":{"ID":"K","SignalName":"T","UpValue":"30","UpRecoverValue":"28","UpAlarmLevel":"2"}})", {}, {}, {}, {}},
        {"members that cannot carry rules",
         R"({"a": 5, "b": "x", "c": [1],
             "d": {"SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
             "e": {"ID":null,"SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
             "f": {"ID":"","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
             "g": {"ID":"K","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
             "h": {"ID":"K","SignalName":"","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
             "i": {"ID":"","SignalName":{},"UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}})",
         {}, {}, {}, {}},
        // Members are visited in key order: b replaces a's up rule, a's low rule stays.
        {"two members with one signal name",
         R"({"b":{"ID":"B","SignalName":"T","UpValue":"40","UpReconverValue":"38","UpAlarmLevel":"2"},
             "a":{"ID":"A","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"1",
                  "LowValue":"10","LowReconverValue":"12","LowAlarmLevel":"3"}})",
         {{"T", ThresholdRule("B001", 40.0f, 38.0f, false, 2)}}, {}, {{"T", ThresholdRule("A003", 10.0f, 12.0f, false, 3)}}, {}},
        {"no thresholdSetting", nullptr, {}, {}, {}, {}},
        {"thresholdSetting null", "null", {}, {}, {}, {}},
        {"thresholdSetting not an object",
         R"([{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}])", {}, {}, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rules from an earlier call, one of them standing: all are dropped before the read.
        const RuleMap stale = {{"T", ThresholdRule("OLD001", 1.0f, 2.0f, true, 9)}, {"U", ThresholdRule("U001", 1.0f, 2.0f, false, 1)}};
        // T stands active with level 9, so a load that kept the old flag or merged into the old
        // entry would not compare equal. The old U must vanish or be replaced.
        f.dev.upRules_ = f.dev.up2Rules_ = f.dev.lowRules_ = f.dev.low2Rules_ = stale;
        Json::Value settings = with_host_key(R"({"appSetting":{"b_mode":5}})");
        // Parsed apart from the base settings, so a row can put any JSON type here.
        if (r.thresholds) settings["thresholdSetting"] = parse_json(r.thresholds);

        Outcome o = init(settings);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(f.dev.upRules_, r.up);
        EXPECT_EQ(f.dev.up2Rules_, r.up2);
        EXPECT_EQ(f.dev.lowRules_, r.low);
        EXPECT_EQ(f.dev.low2Rules_, r.low2);
        // Skipped members and kinds leave no trace line: mode 5 prints only its mode.
        EXPECT_EQ(o.out, (std::vector<std::string>{"InitSetting 12 b_mode_:5"}));
        EXPECT_TRUE(host_called());
    }
}

// Errors of the JSON library leave InitSetting at once: the record's data id, the new mode and
// what was stored before the error stay, and the host's part does not run.
class SettingsJsonErrors : public InitSettingTest {};

TEST_F(SettingsJsonErrors, LeaveAtOnceKeepingWhatWasStored) {
    struct Row {
        const char* name;
        const char* settings;
        // Tells how far the call got: the mode stays 2 if b_mode itself could not be converted,
        // and is the new one if the error came later.
        int mode;
        std::vector<std::string> out;
        TextMap names;
        RuleMap up;
    };
    // A row is stopped by an object or array where a text is wanted, or by asking a plain text for
    // its members. In mode 3 member a is stored before b fails. In mode 5 the old rules are gone
    // before the first member is read, so the object id leaves only T and the array level leaves
    // the map empty; in the other rows the old S rule stays, since the mode 5 read was not
    // reached.
    const Row rows[] = {
        {"b_mode an object", R"({"appSetting":{"b_mode":{"x":5}}})", 2, {}, {}, {{"S", ThresholdRule("OLD001", 1, 2, true, 9)}}},
        {"mode 3, a signal name that is an array",
         R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":"X","ID":"1","NMAlarmID":"2","SignalNumber":"3"},
                                                           "b":{"SignalName":["Y"]}}})",
         3, {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here a", "thresholdSetting:a:2;1;3; level:0 value:0", "here b"},
         {{"a", "X"}}, {{"S", ThresholdRule("OLD001", 1, 2, true, 9)}}},
        {"mode 3, thresholdSetting a text", R"({"appSetting":{"b_mode":3},"thresholdSetting":"a"})", 3,
         {"InitSetting 12 b_mode_:3", "here 1", "here 2"}, {}, {{"S", ThresholdRule("OLD001", 1, 2, true, 9)}}},
        {"mode 5, an id that is an object after a good member",
         R"({"appSetting":{"b_mode":5},"thresholdSetting":{
              "a":{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
              "b":{"ID":{},"SignalName":"U","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}}})",
         5, {"InitSetting 12 b_mode_:5"}, {}, {{"T", ThresholdRule("K001", 30, 28, false, 2)}}},
        {"mode 5, a level that is an array",
         R"({"appSetting":{"b_mode":5},"thresholdSetting":{
              "a":{"ID":"K","SignalName":"T","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":[2]}}})",
         5, {"InitSetting 12 b_mode_:5"}, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Neither 3 nor 5, so a mode kept and a mode changed can be told apart.
        f.dev.b_mode_ = 2;
        f.dev.data_.data_id = 0;
        // The device is shared by the rows, so what an earlier row stored has to go first.
        f.dev.thresholdNameMap_.clear();
        f.dev.upRules_ = {{"S", ThresholdRule("OLD001", 1, 2, true, 9)}};

        Outcome o = init(with_host_key(r.settings));
        // The wording belongs to the JSON library, so the test asks only that there was an error.
        EXPECT_NE(o.error, "");
        // The id is written before b_mode is converted, so even a b_mode that is an object leaves
        // 12 behind.
        EXPECT_EQ(f.dev.data_.data_id, 12u);
        EXPECT_EQ(f.dev.b_mode_, r.mode);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(f.dev.thresholdNameMap_, r.names);
        EXPECT_EQ(f.dev.upRules_, r.up);
        // The exception leaves InitSetting before the host's part is reached.
        EXPECT_FALSE(host_called());
    }
}
