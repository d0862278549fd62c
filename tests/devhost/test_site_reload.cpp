// What a site read again changes against the running one: the lines that restart, start, stop
// or run on, and when the whole run must start again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devhost/run/SiteReload.h"

namespace {

using Names = std::vector<std::string>;

site::Device device(unsigned dataId, int slave) {
    site::Device d;
    d.dataId = dataId;
    d.slave = slave;
    return d;
}

site::Line line(const std::string& name, std::vector<site::Device> devices) {
    site::Line l;
    l.name = name;
    l.settings.port = "/dev/tty" + name;
    l.devices = std::move(devices);
    return l;
}

// Two lines: east with devices 1 and 2, west with device 3.
site::Site two_lines() {
    site::Site s;
    s.lines = {line("east", {device(1, 1), device(2, 2)}), line("west", {device(3, 1)})};
    return s;
}

struct Case {
    const char* what;
    std::function<void(site::Site&)> edit;  // of a copy of two_lines()
    bool unchanged, whole;
    Names restarted, started, stopped, untouched;
    const char* message;  // "" when unchanged
};

TEST(SiteReload, TellsWhichLinesRestartStartOrStop) {
    const std::vector<Case> cases = {
        {"unchanged", [](site::Site&) {}, true, false, {}, {}, {}, {}, ""},
        {"a device's settings changed",
         [](site::Site& s) { s.lines[1].devices[0].settings["appSetting"]["b_mode"] = 5; },
         false, false, {"west"}, {}, {}, {"east"},
         "site reloaded: device 3 on west changed; restarting line west; untouched line east"},
        {"a line's speed changed",
         [](site::Site& s) { s.lines[0].settings.baud = 19200; },
         false, false, {"east"}, {}, {}, {"west"},
         "site reloaded: device 1 on east changed, device 2 on east changed; restarting line east; untouched line west"},
        {"devices polled in another order",
         [](site::Site& s) { std::swap(s.lines[0].devices[0], s.lines[0].devices[1]); },
         false, false, {"east"}, {}, {}, {"west"},
         "site reloaded: line settings changed; restarting line east; untouched line west"},
        {"a line added",
         [](site::Site& s) { s.lines.push_back(line("north", {device(4, 1)})); },
         false, false, {}, {"north"}, {}, {"east", "west"},
         "site reloaded: device 4 on north added; starting line north; untouched lines east, west"},
        {"a line removed",
         [](site::Site& s) { s.lines.pop_back(); },
         false, false, {}, {}, {"west"}, {"east"},
         "site reloaded: device 3 on west removed; stopping line west; untouched line east"},
        {"the mqtt block changed",
         // reset: a YAML node copied shares its value, and assigning to it would change both sites
         [](site::Site& s) { s.mqtt.reset(YAML::Load("host: broker")); },
         false, true, {}, {}, {}, {}, "site reloaded: the mqtt block read again; the lines restart with the new site"},
        {"down to one device: messages no longer name it",
         [](site::Site& s) { s.lines = {line("east", {device(1, 1)})}; },
         false, true, {}, {}, {}, {},
         "site reloaded: device 2 on east removed, device 3 on west removed; the lines restart with the new site"},
    };
    const site::Site before = two_lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        site::Site after = before;
        c.edit(after);
        const devhost::SiteChange change = devhost::compare_sites(before, before.lines, after);
        EXPECT_EQ(change.unchanged(), c.unchanged);
        EXPECT_EQ(change.whole, c.whole);
        EXPECT_EQ(change.restarted, c.restarted);
        EXPECT_EQ(change.started, c.started);
        EXPECT_EQ(change.stopped, c.stopped);
        EXPECT_EQ(change.untouched, c.untouched);
        if (!c.unchanged) {
            EXPECT_EQ(change.message(), c.message);
        }
    }
}

// A line that failed to start on an earlier reload is in the site but not running: the same line
// read again is started, not left out as untouched.
TEST(SiteReload, ALineNotRunningIsStartedAgain) {
    const site::Site before = two_lines();
    site::Site after = before;
    after.lines[0].devices[0].settings["x"] = 1;
    const devhost::SiteChange change = devhost::compare_sites(before, {before.lines[0]}, after);
    EXPECT_EQ(change.restarted, Names{"east"});
    EXPECT_EQ(change.started, Names{"west"});
    EXPECT_TRUE(change.untouched.empty());
    EXPECT_TRUE(change.kept.empty());
}

}  // namespace
