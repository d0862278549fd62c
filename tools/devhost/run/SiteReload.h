// What a site file read again on SIGHUP changes against the running site: which devices were
// added, changed or removed, which lines restart, start, stop or run on untouched, and whether the
// whole run must start again. Owns the comparison and its message; calls the site reader only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devhost/Command.h"
#include "devhost/observers/Display.h"
#include "site/Site.h"

namespace devhost {

struct SiteChange {
    std::vector<std::string> devices;  // "device 3 on east changed", by data id: added, changed, then removed
    bool mqtt = false;                 // the mqtt block reads differently
    bool lines = false;                // a line's settings, its devices or their order, or the lines themselves
    // What the whole run depends on changed (the mqtt block, whether messages name devices and
    // lines): this run ends and the new site starts.
    bool whole = false;
    std::set<std::string> kept;  // the running lines that go on, by name
    std::vector<std::string> restarted, started, stopped, untouched;  // line names

    bool unchanged() const { return devices.empty() && !mqtt && !lines; }
    // What the display says of a change ("site reloaded: ...").
    std::string message() const;
};

// The change from the site running (`before`, with the lines that run now: a line that failed to
// start is in the site but not running) to `after`.
SiteChange compare_sites(const site::Site& before, const std::vector<site::Line>& running, const site::Site& after);

// The site file read again with the --command texts addressed to its devices; a file with
// problems is shown with its messages and gives nothing.
struct ReadSite {
    site::Site site;
    std::map<unsigned, std::vector<Command>> commands;  // by data id
};
std::optional<ReadSite> read_site_again(const std::string& path, const std::vector<std::string>& commandTexts,
                                        Display& display);

}  // namespace devhost
