// The history plot: gnuplot draws the stored rounds, with the rules of the settings as lines.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>

#include "devhost/cli/Subcommands.h"

#include "commission/plot.h"
#include "history_fixture.h"

namespace {

using commission_testing::record;
using commission_testing::StoredHistory;
using commission_testing::TempDir;

// Fixture with a stored history and a settings file in a temporary directory. Tests either read
// the gnuplot script as text through plot_script, or let plot_history run gnuplot and read the
// picture back.
class PlotTest : public ::testing::Test {
protected:
    TempDir dir{"plot"};
    std::string history = (dir.path / "history.sqlite").string();
    std::string settings = (dir.path / "settings.json").string();

    // The last argument of store is the minute after 07:00:09, and record takes tenths of a
    // degree: record(1, 305) at minute 1 becomes 30.5 at 07:01:09. Device 2 holds minute 2, so
    // device 1's curve has a gap there.
    void SetUp() override {
        StoredHistory h(history);
        h.store(1, record(1, 253), 0);
        h.store(1, record(1, 305), 1);
        h.store(2, record(2, 999), 2);
        h.store(1, record(1, 270), 3);
        // The stream is a temporary, closed at the end of the statement, so the settings are on
        // disk before a test reads them.
        std::ofstream(settings) << R"({"appSetting":{"b_mode":5},"thresholdSetting":{
            "t":{"ID":"K","SignalName":"温度","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"},
            "h":{"ID":"H","SignalName":"湿度","LowValue":"40","LowReconverValue":"42","LowAlarmLevel":"1"},
            "d":{"ID":"D","SignalName":"露点温度","UpValue":"20","UpReconverValue":"18","UpAlarmLevel":"1"}}})";
    }
    // A file that can't be opened gives an empty string, so a picture never drawn fails the
    // caller's find instead of stopping here.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(PlotTest, ScriptHoldsTheRoundsOfTheDeviceAndTheRulesOnTemperatureAndHumidity) {
    commission::PlotOptions o;
    o.plotFile = (dir.path / "p.svg").string();
    o.settingsFile = settings;
    const std::string script = commission::plot_script(history, 1u, o);
    // 07:02:09 is absent because that round is device 2's. 270 tenths is written as 27, without a
    // trailing zero.
    EXPECT_NE(script.find("$rounds << EOD\n2024-03-05T07:00:09 25.3 45.6\n2024-03-05T07:01:09 30.5 45.6\n"
                          "2024-03-05T07:03:09 27 45.6\nEOD\n"),
              std::string::npos)
        << script;
    // Temperature rules lie on axis x1y1 and humidity rules on x1y2. The threshold line has dash
    // type 1 and its recovery value dash type 2 in the same colour.
    EXPECT_NE(script.find("30 axes x1y1 with lines lw 1 dt 1 lc rgb \"#ec7063\" title \"K001 温度 up 30\""), std::string::npos);
    EXPECT_NE(script.find("28 axes x1y1 with lines lw 1 dt 2 lc rgb \"#ec7063\" title \"K001 recover 28\""), std::string::npos);
    EXPECT_NE(script.find("40 axes x1y2 with lines lw 1 dt 1 lc rgb \"#5dade2\" title \"H003 湿度 low 40\""), std::string::npos);
    EXPECT_NE(script.find("42 axes x1y2 with lines lw 1 dt 2"), std::string::npos);
    EXPECT_EQ(script.find("D001"), std::string::npos);  // a rule on another value has no axis here
}

TEST_F(PlotTest, RoundsStoredWithinOneSecondAreDrawnByTheirNumber) {
    // Minute 3 already holds the 27.0 round, so two rounds of device 1 now share 07:03:09 and time
    // alone can't tell them apart.
    StoredHistory(history).store(1, record(1, 280), 3);  // the same second as the round before
    commission::PlotOptions o;
    o.plotFile = (dir.path / "p.png").string();
    const std::string script = commission::plot_script(history, 1u, o);
    // The numbers count the rounds of the chosen device, not the stored records: 27 is the fourth
    // record stored but gets number 3, because device 2's record is left out.
    EXPECT_NE(script.find("$rounds << EOD\n1 25.3 45.6\n2 30.5 45.6\n3 27 45.6\n4 28 45.6\nEOD\n"), std::string::npos) << script;
    // One shared second is enough to drop the time axis for the whole plot.
    EXPECT_EQ(script.find("set xdata time"), std::string::npos);
    EXPECT_NE(script.find("set terminal pngcairo"), std::string::npos);
}

TEST_F(PlotTest, WithoutADataIdEachDeviceIsACurveOfItsOwn) {
    commission::PlotOptions o;
    o.plotFile = (dir.path / "p.svg").string();
    const std::string script = commission::plot_script(history, std::nullopt, o);
    // The rounds of data id 2 stored between those of 1 are no point of 1's curve.
    EXPECT_NE(script.find("$id1 << EOD\n2024-03-05T07:00:09 25.3 45.6\n2024-03-05T07:01:09 30.5 45.6\n"
                          "2024-03-05T07:03:09 27 45.6\nEOD\n$id2 << EOD\n2024-03-05T07:02:09 99.9 45.6\nEOD\n"),
              std::string::npos)
        << script;
    // Colour tells the devices apart and dash type the values: both curves of device 1 have lc 1,
    // with dt 1 for temperature and dt 3 for humidity.
    for (const char* curve : {"$id1 using 1:2 axes x1y1 with linespoints lw 2 dt 1 lc 1 title \"1 温度\"",
                              "$id1 using 1:3 axes x1y2 with linespoints lw 2 dt 3 lc 1 title \"1 湿度\"",
                              "$id2 using 1:2 axes x1y1 with linespoints lw 2 dt 1 lc 2 title \"2 温度\""})
        EXPECT_NE(script.find(curve), std::string::npos) << curve << "\n" << script;
    EXPECT_NE(script.find("4 rounds of 2 devices"), std::string::npos);
    // The script is only text, so drawing it as well shows that gnuplot accepts several data
    // blocks in one plot.
    commission::plot_history(history, std::nullopt, o);
    EXPECT_NE(slurp(o.plotFile).find("2 温度"), std::string::npos);
}

TEST_F(PlotTest, GnuplotDrawsTheSvg) {
    commission::PlotOptions o;
    o.plotFile = (dir.path / "p.svg").string();
    o.settingsFile = settings;
    commission::plot_history(history, 1u, o);
    const std::string svg = slurp(o.plotFile);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    // The SVG keeps titles as text, so a rule's title in it shows that the line reached the
    // picture, not just the script.
    EXPECT_NE(svg.find("K001 温度 up 30"), std::string::npos);
    EXPECT_NE(svg.find("湿度"), std::string::npos);
}

TEST_F(PlotTest, RefusalsNameTheCause) {
    // Rows differ from a working call in one respect, so the message can only come from that
    // cause: the .gif row, for instance, has an existing history and a stored device.
    const struct {
        const char* name;
        std::string plotFile;
        std::string historyFile;
        unsigned dataId;
        std::string gnuplot;
        const char* fragment;
    } cases[] = {
        {"unknown picture type", "p.gif", "history.sqlite", 1, "gnuplot", "must end in .svg or .png"},
        {"no record of the device", "p.svg", "history.sqlite", 7, "gnuplot", "no sensor record"},
        {"no history", "p.svg", "missing.sqlite", 1, "gnuplot", "cannot open"},
        {"no gnuplot", "p.svg", "history.sqlite", 1, "/nonexistent/gnuplot", "could not be run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commission::PlotOptions o;
        o.plotFile = (dir.path / c.plotFile).string();
        o.gnuplot = c.gnuplot;
        try {
            commission::plot_history((dir.path / c.historyFile).string(), c.dataId, o);
            // Reached only when nothing was thrown. It doesn't end the test, so the remaining rows
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const commission::PlotError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(PlotOptions, JoinAHistorySubcommandThatHasSettingsOfItsOwn) {
    CLI::App app;
    CLI::App* history = app.add_subcommand("history");
    std::string own;
    // This has to come before add_plot_options: CLI11 throws when an option name is added twice,
    // so the function must notice the existing --settings and leave it out.
    history->add_option("--settings", own);
    commission::PlotOptions o;
    devhost::add_plot_options(*history, o);
    // false says that the string doesn't begin with a program name, so "history" is read as the
    // subcommand.
    app.parse("history --plot x.svg --settings s.json", false);
    EXPECT_EQ(o.plotFile, "x.svg");
    EXPECT_EQ(own, "s.json");
}

}  // namespace
