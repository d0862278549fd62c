/*
 * Decides what a reloaded site file means for the run by turning lines and devices into text and
 * comparing the texts. compare_sites() first lists device differences by data id, then checks the
 * mqtt block and the lines, and only then chooses between a restart of the whole run and a sorting
 * of the lines one by one. message() words that result for the display. read_site_again() supplies
 * the new site, or nothing when reading it fails, so a bad file never reaches the comparison.
 */
#include "devhost/run/SiteReload.h"

#include <json/writer.h>
#include <yaml-cpp/yaml.h>

#include "devhost/run/RunParts.h"
#include "devhost/run/StartError.h"
#include "site/SiteReader.h"

namespace devhost {

namespace {

// A device as a run sets it up, for telling what a new site file changed.
std::string device_setup(const site::Line& l, const site::Device& d) {
    // Empty indentation gives the settings as compact JSON, with object members in key order, so
    // reordering keys in the file is no change.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const site::LineSettings& s = l.settings;
    // Only what is in this text can make a device count as changed, so a new setting that needs a
    // restart has to be added here. Speed, parity and stop bits run together, as in "9600N1".
    return l.name + "|" + s.port + "|" + l.frameLog + "|" + std::to_string(s.baud) + s.parity + std::to_string(s.stopBits) + "|" +
           std::to_string(s.rs485) + "|" + std::to_string(s.timeoutMs) + "|" + std::to_string(l.intervalMs) + "|" +
           std::to_string(s.minGapMs) + "|" + std::to_string(s.lateGuardMs) + "|" + std::to_string(d.slave) + "|" + d.table +
           "|" + d.workdir + "|" + d.name + "|" + d.area + "|" + Json::writeString(b, d.settings);
}

// Every device's line name and setup, by data id.
std::map<unsigned, std::pair<std::string, std::string>> setups(const site::Site& s) {
    std::map<unsigned, std::pair<std::string, std::string>> out;
    for (const auto& l : s.lines)
        for (const auto& d : l.devices) out[d.dataId] = {l.name, device_setup(l, d)};
    return out;
}

// A line as a run sets it up: the line's settings and its devices' in order.
std::string line_setup(const site::Line& l) {
    // Devices are joined in file order: swapping two of them alters the line's text although
    // device_changes() finds nothing to tell.
    std::string out = l.name + "|" + std::to_string(l.devices.size());
    for (const auto& d : l.devices) out += "\n" + device_setup(l, d);
    return out;
}

std::vector<std::string> device_changes(const site::Site& before, const site::Site& after) {
    const auto was = setups(before), now = setups(after);
    std::vector<std::string> out;
    auto told = [](unsigned id, const std::string& line, const char* what) {
        return "device " + std::to_string(id) + " on " + line + " " + what;
    };
    // The maps are ordered, so ids come out ascending. A device moved to another line is "changed"
    // and is told with its new line.
    for (const auto& d : now) {
        const auto it = was.find(d.first);
        if (it == was.end()) out.push_back(told(d.first, d.second.first, "added"));
        else if (it->second != d.second) out.push_back(told(d.first, d.second.first, "changed"));
    }
    // A removed device is told with the line it was on.
    for (const auto& d : was)
        if (now.count(d.first) == 0) out.push_back(told(d.first, d.second.first, "removed"));
    return out;
}

bool lines_differ(const site::Site& before, const site::Site& after) {
    if (before.lines.size() != after.lines.size()) return true;
    // Lines are compared by position, so two lines that swap places count as a difference here,
    // while sort_lines(), which goes by name, keeps both.
    for (std::size_t i = 0; i < after.lines.size(); ++i)
        if (line_setup(after.lines[i]) != line_setup(before.lines[i])) return true;
    return false;
}

// More than one device: every line about a device names it; several lines name the line too.
bool several(const site::Site& s) {
    std::size_t n = 0;
    for (const auto& l : s.lines) n += l.devices.size();
    return n > 1;
}
bool named(const site::Site& s) { return several(s) || s.lines.size() > 1; }

// The running lines kept, by name; every other running line goes, every other new line comes.
void sort_lines(const std::vector<site::Line>& running, const site::Site& after, SiteChange& c) {
    // The comparison is with the running lines, not the former site: a line that failed to start
    // has no entry in oldNames and so is listed as started. A renamed line is stopped under its
    // old name and started under the new one.
    std::set<std::string> oldNames, nextNames;
    for (const auto& r : running) oldNames.insert(r.name);
    for (const auto& l : after.lines) {
        nextNames.insert(l.name);
        for (const auto& r : running)
            if (r.name == l.name && line_setup(r) == line_setup(l)) c.kept.insert(l.name);
    }
    for (const auto& l : after.lines) {
        if (c.kept.count(l.name)) c.untouched.push_back(l.name);
        else (oldNames.count(l.name) ? c.restarted : c.started).push_back(l.name);
    }
    for (const auto& name : oldNames)
        if (!nextNames.count(name)) c.stopped.push_back(name);
}

std::string joined(const std::vector<std::string>& names) {
    std::string t;
    for (const auto& n : names) t += (t.empty() ? "" : ", ") + n;
    return t;
}

}  // namespace

SiteChange compare_sites(const site::Site& before, const std::vector<site::Line>& running, const site::Site& after) {
    SiteChange c;
    c.devices = device_changes(before, after);
    // An absent block gives empty text, so adding or removing the mqtt block counts as a change
    // too.
    auto dump = [](const YAML::Node& n) { return n.IsDefined() ? YAML::Dump(n) : std::string(); };
    c.mqtt = dump(after.mqtt) != dump(before.mqtt);
    c.lines = lines_differ(before, after);
    if (c.unchanged()) return c;
    // Going from one device to two flips several(), so the whole run restarts; going from two to
    // three on the same line does not. With whole set, the line lists and kept stay empty.
    c.whole = c.mqtt || several(after) != several(before) || named(after) != named(before);
    if (!c.whole) sort_lines(running, after, c);
    return c;
}

std::string SiteChange::message() const {
    const std::string text = joined(devices);
    if (whole)
        return "site reloaded: " + (text.empty() ? std::string("the mqtt block read again") : text) +
               "; the lines restart with the new site";
    // An empty list adds nothing; two restarted lines give "; restarting lines east, west".
    auto list = [](const char* what, const std::vector<std::string>& names) {
        return names.empty() ? std::string() : std::string("; ") + what + (names.size() > 1 ? "s " : " ") + joined(names);
    };
    return "site reloaded: " + (text.empty() ? std::string("line settings changed") : text) +
           list("restarting line", restarted) + list("starting line", started) + list("stopping line", stopped) +
           list("untouched line", untouched);
}

std::optional<ReadSite> read_site_again(const std::string& path, const std::vector<std::string>& commandTexts,
                                        Display& display) {
    // Site and commands succeed or fail together: when a command text does not fit the new site,
    // the site just read is dropped as well.
    try {
        ReadSite next;
        next.site = site::read_site(path);
        next.commands = commands_of(next.site, commandTexts);
        return next;
    } catch (const site::SiteError& e) {
        display.show(service::Level::Error, "site not reloaded: " + path + " has problems; the running site is kept");
        for (const std::string& p : e.problems()) display.show(service::Level::Error, p);
    } catch (const StartError& e) {
        display.show(service::Level::Error, "site not reloaded: " + e.message + "; the running site is kept");
    }
    return std::nullopt;
}

}  // namespace devhost
