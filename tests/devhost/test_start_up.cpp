// The start-up stages one by one: the site the flags make, the exit status table, the working
// directory held across device start-up, the outputs' paths and a line that cannot be had.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/in_directory.h"
#include "devhost/ExitStatus.h"
#include "devhost/run/DeviceStart.h"
#include "devhost/run/LineOpening.h"
#include "devhost/run/Outputs.h"
#include "devhost/run/SiteFromFlags.h"
#include "devhost/run/StartError.h"

namespace {

using devhost::Ending;

// Calls the start-up stages one at a time, without a whole run: making the site from flags,
// turning a tally into an exit code, entering and leaving a directory, and opening outputs and a
// line. Stages that cannot go on throw a StartError, whose ending decides the exit code and whose
// message says why, so the tests check both. Folder gives a test real files to read, and cwd shows
// where the process stands, which all its threads share.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// A folder of the test's own, removed at the end.
struct Folder {
    Folder() {
        // An array and not a literal pointer, since mkdtemp writes the final name into it.
        char name[] = "/tmp/devhost-start-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name, const std::string& text) const {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
    std::string path;
};

TEST(SiteFromFlags, TheSingleDeviceFlagsAreASiteOfOneLineWithOneDevice) {
    Folder folder;
    devhost::RunOptions o;
    o.device.dataId = 7;
    o.device.line.baud = 19200;
    o.device.line.parity = 'E';
    o.device.intervalMs = 250;
    o.device.slaveGiven = true;
    o.device.slave = 3;
    o.device.settingsFile = folder.file("s.json", R"({"appSetting": {"b_mode": 5}})");
    o.device.simulated.regs = {{0, 211}};
    const site::Site s = devhost::site_of(o);
    ASSERT_EQ(s.lines.size(), 1u);
    const site::Line& line = s.lines[0];
    // No port was given, which makes the line a simulated one.
    EXPECT_TRUE(line.simulated());
    EXPECT_EQ(line.settings.baud, 19200);
    EXPECT_EQ(line.settings.parity, 'E');
    EXPECT_EQ(line.intervalMs, 250u);
    EXPECT_EQ(line.settings.lateGuardMs, line.settings.timeoutMs);  // the guard defaults to the timeout
    EXPECT_EQ(line.settings.timeoutMs, site::default_timeout_ms(19200, 'E', 1));  // from the line speed
    ASSERT_EQ(line.devices.size(), 1u);
    const site::Device& d = line.devices[0];
    EXPECT_EQ(d.dataId, 7u);
    EXPECT_EQ(d.slave, 3);
    // The slave flag is written into the settings from the file, next to what they already hold:
    // appSetting below is still there.
    EXPECT_EQ(d.settings["modbus"]["slave"].asInt(), 3);
    EXPECT_EQ(d.settings["appSetting"]["b_mode"].asInt(), 5);
    EXPECT_TRUE(d.workdir.empty());  // the run's own
    EXPECT_EQ(d.simulated.slave, 3);
    // The simulated device answers at the slave address from the flag, with the registers given
    // for it.
    EXPECT_EQ(d.simulated.regs, (std::vector<std::pair<int, int>>{{0, 211}}));
}

TEST(SiteFromFlags, WhatCannotBeASiteIsBadInputAndAModbusNonObjectIsLeftToTheDriver) {
    Folder folder;
    devhost::RunOptions o;
    o.device.settingsFile = folder.file("odd.json", R"({"modbus": 5})");
    const site::Site s = devhost::site_of(o);
    // The 5 passes through unchanged; site_of neither replaces it with an object nor refuses it.
    EXPECT_EQ(s.lines[0].devices[0].settings["modbus"], Json::Value(5));

    // The first two rows fail on the settings file; the last leaves that empty, so its failure
    // comes from the site file.
    const struct {
        const char* name;
        std::string settings;
        std::string site;
    } bad[] = {
        {"settings not JSON", folder.file("bad.json", "{"), ""},
        {"no settings file", folder.path + "/none.json", ""},
        {"no site file", "", folder.path + "/none.yaml"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        devhost::RunOptions b;
        b.device.settingsFile = c.settings;
        b.site = c.site;
        try {
            devhost::site_of(b);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "taken";
        } catch (const devhost::StartError& e) {
            EXPECT_EQ(e.ending, Ending::BadInput);
            EXPECT_FALSE(e.message.empty());
        }
    }
}

// Rows from the second on leave the later conditions set as well, which fixes the order: failed
// line, no round, gave up, lost records, unconfirmed writes. The codes do not follow that order: a
// lost record gives 5 even when a write is unconfirmed, which alone gives 3.
TEST(ExitStatus, TheFirstEndingThatAppliesGivesTheCode) {
    const struct {
        const char* name;
        devhost::RunTally tally;
        int code;
        const char* why;
    } cases[] = {
        {"all well", {false, 3, false, 0, 0, 0}, 0, ""},
        {"line failed", {true, 3, true, 2, 1, 1}, 1, ""},
        {"no round", {false, 0, true, 2, 1, 1}, 1, "no round completed"},
        {"gave up", {false, 3, true, 2, 1, 1}, 4, "gave up after 2 failed rounds in a row"},
        {"lost", {false, 3, false, 0, 2, 1}, 5, "2 history records or events lost"},
        {"write", {false, 3, false, 0, 0, 1}, 3, "1 register write(s) not confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a reason from the row before cannot pass for this one's.
        std::string why;
        EXPECT_EQ(devhost::exit_code(devhost::ending_of(c.tally, why)), c.code);
        EXPECT_EQ(why, c.why);
    }
    EXPECT_EQ(devhost::exit_code(Ending::BadInput), 2);
}

TEST(InDirectory, TheDirectoryComesBackAtTheScopesEndOrWhenLeftAndAFailedEntryChangesNothing) {
    Folder folder;
    const std::string home = cwd();
    {
        qtools::InDirectory in(folder.path, "test");
        EXPECT_EQ(in.error(), "");
        EXPECT_EQ(cwd(), folder.path);
        // Leaving early brings the directory back at once; the second leave and the end of the
        // scope then have nothing to do.
        EXPECT_EQ(in.leave(), "");
        EXPECT_EQ(cwd(), home);
        EXPECT_EQ(in.leave(), "");  // once back, nothing more
    }
    EXPECT_EQ(cwd(), home);
    {
        // This time nothing calls leave, so the destructor has to bring the directory back.
        qtools::InDirectory in(folder.path, "test");
        EXPECT_EQ(cwd(), folder.path);
        // A failed entry must leave the process in the folder that the outer object entered, with
        // the reason kept in error().
        qtools::InDirectory none(folder.path + "/none", "test");
        EXPECT_EQ(none.error(), "No such file or directory");
        EXPECT_EQ(cwd(), folder.path);
    }
    EXPECT_EQ(cwd(), home);
}

TEST(Outputs, HistoryPathsAndFilesThatCannotBeWritten) {
    // "none" turns into an empty path, and open_history answers an empty path with null: together
    // they switch the history off.
    EXPECT_EQ(devhost::history_path("none"), "");
    EXPECT_EQ(devhost::history_path(""), "devhost-history.sqlite");  // in the run's directory
    EXPECT_EQ(devhost::history_path("/var/h.sqlite"), "/var/h.sqlite");
    // A relative name is made absolute at once, so a later change of directory cannot move the
    // file.
    EXPECT_EQ(devhost::history_path("h.sqlite"), cwd() + "/h.sqlite");
    EXPECT_EQ(devhost::open_history(""), nullptr);

    std::FILE* out = std::tmpfile();
    devhost::Display display(out, true);
    devhost::WriterThread writer;
    // An empty path means no event log is wanted, which is not an error; a path that cannot be
    // written is.
    EXPECT_EQ(devhost::open_events("", display, writer), nullptr);
    for (const std::string& path : {std::string("/nonexistent/e.jsonl")}) {
        try {
            devhost::open_events(path, display, writer);
            ADD_FAILURE() << "opened";
        } catch (const devhost::StartError& e) {
            EXPECT_EQ(e.ending, Ending::BadInput);
            EXPECT_EQ(e.message, "cannot write events " + path + ": No such file or directory");
        }
    }
}

TEST(LineOpening, APortThatIsNotThereMakesTheLineUnusable) {
    site::Line line;
    line.name = "b";
    // No such device exists, so opening fails without any hardware taking part.
    line.settings.port = "/dev/devhost-no-such-port";

    std::FILE* out = std::tmpfile();
    devhost::Display display(out, true);
    try {
        devhost::open_line(line, true, display);
        ADD_FAILURE() << "opened";
    } catch (const devhost::StartError& e) {
        EXPECT_EQ(e.ending, Ending::LineUnusable);
        // Only the start of the message is fixed: it must name the line, and the system's reason
        // may follow.
        EXPECT_EQ(e.message.rfind("line b: ", 0), 0u) << e.message;
    }
}

}  // namespace
