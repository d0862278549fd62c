/*
 * Turns the text of a site file into a Site, or throws one SiteError. read_site loads the file and
 * hands it to parse_site, whose Reader parses and measures the YAML, then goes down from site to
 * line to device. A text that does not parse, exceeds the budget or is no mapping throws at once;
 * later problems are gathered in one shared list and thrown together at the end. Half-filled lines
 * and devices therefore exist during reading but are not returned.
 */
#include "site/SiteReader.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "common/pty.h"
#include "net/PortAddress.h"
#include "common/bounded_file.h"
#include "site/Fields.h"
#include "site/SharedPorts.h"
#include "common/settings_file.h"
#include "common/utf8.h"
#include "site/YamlBounds.h"
#include "site/YamlJson.h"

namespace site {

namespace {

namespace fs = std::filesystem;

// Reads one text and is then spent: problems_, lineNames_, dataIds_ and portLines_ are not cleared
// by read(), so a second call would take the first text's names and ids for duplicates.
class Reader {
public:
    Reader(const std::string& name, const std::string& baseDir) : problems_(name), name_(name) {
        std::error_code ec;
        // An empty directory becomes ".", as read_site passes one for a bare file name such as
        // site.yaml. Made absolute once here, base_ no longer depends on a later change of the
        // working directory.
        base_ = fs::absolute(baseDir.empty() ? fs::path(".") : fs::path(baseDir), ec).lexically_normal();
    }

    Site read(const std::string& text) {
        Site site;
        site.file = name_;
        YAML::Node root;
        try {
            root = YAML::Load(text);
        } catch (const YAML::ParserException& e) {
            throw SiteError({name_ + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg});
        } catch (const YAML::Exception& e) {
            throw SiteError({name_ + ": not YAML: " + e.msg});
        }
        if (const auto excess = exceeds(root)) throw SiteError({where(excess->line) + ": " + excess->what});
        if (!root.IsMap()) throw SiteError({name_ + ":" + std::to_string(line_of(root, 1)) + ": lines: missing; a site is a mapping with lines"});
        const Fields top(root, {"lines", "mqtt"}, "a site", "", problems_, 1);
        if (top.has("mqtt")) site.mqtt = top.get("mqtt");
        if (!top.has("lines")) {
            top.missing("lines");
        } else if (!top.get("lines").IsSequence() || top.get("lines").size() == 0) {
            top.bad("lines", top.get("lines").IsSequence() ? "a site needs at least one line" : describe(top.get("lines")) + " is not a list of lines");
        } else {
            for (const auto& node : top.get("lines")) read_line(node, site, top.line("lines"));
        }
        // Needs the whole site, so it runs after the last line is read, and also when problems are
        // already noted, so that its findings join the same report. portLines_[i] is the entry for
        // site.lines[i].
        check_shared_files(site, portLines_, problems_);
        if (!problems_.empty()) throw SiteError(problems_.list());
        return site;
    }

private:
    std::string where(int line) const { return name_ + ":" + std::to_string(line); }

    std::string resolve(const std::string& path) const {
        // An absolute path replaces base_, a relative one is appended: with base_ /srv/site,
        // ../m/a.json gives /srv/m/a.json and /tmp/x stays as it is. The .. is resolved in the
        // text alone, without following links on disk.
        return (base_ / fs::path(path)).lexically_normal().string();
    }

    void read_line(const YAML::Node& node, Site& site, int fallback) {
        const int at = line_of(node, fallback);
        // Such an entry is left out of both site.lines and portLines_, which keeps their indexes
        // in step.
        if (!node.IsMap()) {
            problems_.add(at, "lines", describe(node) + " is not a line (a mapping with name, port or simulated, devices)");
            return;
        }
        const Fields f(node, {"name", "port", "simulated", "baud", "parity", "stop_bits", "rs485", "timeout_ms", "interval_ms",
                              "min_gap_ms", "late_guard_ms", "connect_timeout_ms", "devices"},
                       "a line", "", problems_, at);
        Line line;
        line.where = where(f.mapLine());
        // The order matters: read_port sets network_, which read_line_timing asks about, and the
        // name must be known before read_devices, which puts it into the message on a repeated
        // slave.
        read_line_name(f, line);
        const int portLine = read_port(f, line);
        read_line_timing(f, line);
        read_devices(f, line);
        // Stored even when problems were found, so that the check across lines still sees it;
        // read() throws before such a line could be returned.
        site.lines.push_back(std::move(line));
        portLines_.push_back(portLine);
    }

    void read_line_name(const Fields& f, Line& line) {
        if (!f.has("name")) {
            f.missing("name");
        } else if (auto name = text(f, "name")) {
            line.name = *name;
            if (lineNames_.count(*name) != 0)
                f.bad("name", qtools::printable(*name) + " is also the name of the line at line " + std::to_string(lineNames_[*name]));
            else
                lineNames_[*name] = f.line("name");
        }
    }

    // The port or the simulated block; the line a problem with the port is told at.
    int read_port(const Fields& f, Line& line) {
        int portLine = f.mapLine();
        // Reset for each line, or a serial line after a network line would be allowed
        // connect_timeout_ms.
        network_ = false;
        if (f.has("port") && f.has("simulated")) {
            f.bad("simulated", "a line has either port or simulated, not both");
        } else if (f.has("port")) {
            portLine = f.line("port");
            if (auto port = text(f, "port")) {
                line.settings.port = *port;
                // A malformed address is refused here, before the site goes live, not when the
                // line opens.
                try {
                    network_ = qnet::parse_port(*port).has_value();
                } catch (const qnet::PortAddressError& e) {
                    f.bad("port", e.what());
                    // Set although the address is bad, so that a connect_timeout_ms beside it does
                    // not draw a second, misleading problem.
                    network_ = true;  // a scheme was written
                }
            }
        } else if (f.has("simulated")) {
            const YAML::Node sim = f.get("simulated");
            if (sim.IsMap()) {
                const Fields s(sim, {"frame_log"}, "a simulated line", "simulated.", problems_, f.line("simulated"));
                if (s.has("frame_log")) {
                    if (auto log = text(s, "frame_log")) line.frameLog = resolve(*log);
                    portLine = s.line("frame_log");
                }
            } else if (!sim.IsNull()) {
                f.bad("simulated", describe(sim) + " is not a mapping");
            }
        } else {
            f.missing("port");
        }
        return portLine;
    }

    // The line's character settings and its timing.
    void read_line_timing(const Fields& f, Line& line) {
        LineSettings& s = line.settings;
        if (f.has("baud")) {
            static const std::string speeds = "a line speed (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)";
            // The range bounds the number for the cast to int, then speed_of picks out the real
            // speeds: 9601 lies within 1 to 115200 but is refused because speed_of gives B0 for
            // it.
            if (auto b = whole(f, "baud", 1, 115200, speeds)) {
                if (qtools::speed_of(static_cast<int>(*b)) == B0)
                    f.bad("baud", std::to_string(*b) + " is not " + speeds);
                else
                    s.baud = static_cast<int>(*b);
            }
        }
        if (f.has("parity"))
            if (auto p = one_of(f, "parity", {"none", "even", "odd"})) s.parity = *p == "none" ? 'N' : *p == "even" ? 'E' : 'O';
        if (f.has("stop_bits"))
            if (auto b = whole(f, "stop_bits", 1, 2, "1 or 2")) s.stopBits = static_cast<int>(*b);
        if (f.has("rs485"))
            if (auto r = boolean(f, "rs485")) s.rs485 = *r;
        // Computed from the character settings, so baud, parity and stop_bits must have been read
        // by now; a timeout_ms in the file then replaces it.
        s.timeoutMs = default_timeout_ms(s.baud, s.parity, s.stopBits);
        if (f.has("timeout_ms"))
            if (auto t = whole(f, "timeout_ms", 1, 600000)) s.timeoutMs = static_cast<int>(*t);
        // Follows the timeout finally in force: timeout_ms 500 without late_guard_ms gives a guard
        // of 500, while an explicit late_guard_ms of 0 is kept as 0.
        s.lateGuardMs = s.timeoutMs;
        if (f.has("late_guard_ms"))
            if (auto g = whole(f, "late_guard_ms", 0, 600000)) s.lateGuardMs = static_cast<int>(*g);
        if (f.has("interval_ms"))
            if (auto i = whole(f, "interval_ms", 0, 86400000)) line.intervalMs = static_cast<unsigned>(*i);
        if (f.has("min_gap_ms"))
            if (auto g = whole(f, "min_gap_ms", 0, 60000)) s.minGapMs = static_cast<int>(*g);
        if (f.has("connect_timeout_ms")) {
            if (!network_)
                f.bad("connect_timeout_ms", "only a line over the network (tcp://, modbus-tcp://) connects");
            else if (auto c = whole(f, "connect_timeout_ms", kMinConnectTimeoutMs, kMaxConnectTimeoutMs))
                s.connectTimeoutMs = static_cast<int>(*c);
        }
    }

    void read_devices(const Fields& f, Line& line) {
        if (!f.has("devices")) {
            f.missing("devices");
        } else if (!f.get("devices").IsSequence() || f.get("devices").size() == 0) {
            f.bad("devices", f.get("devices").IsSequence() ? "a line needs at least one device"
                                                          : describe(f.get("devices")) + " is not a list of devices");
        } else {
            // A new map for each line lets two lines use the same slave, whereas dataIds_ lives as
            // long as the Reader and covers the site.
            std::map<int, std::pair<std::uint32_t, int>> slaves;  // slave: data id, line
            for (const auto& d : f.get("devices")) read_device(d, line, slaves, f.line("devices"));
        }
    }

    void read_device(const YAML::Node& node, Line& line, std::map<int, std::pair<std::uint32_t, int>>& slaves, int fallback) {
        const int at = line_of(node, fallback);
        if (!node.IsMap()) {
            problems_.add(at, "devices", describe(node) + " is not a device (a mapping with data_id, slave, settings)");
            return;
        }
        const Fields f(node, {"data_id", "slave", "name", "area", "settings", "workdir", "table", "simulated"}, "a device", "",
                       problems_, at);
        Device d;
        d.where = where(f.mapLine());
        // read_settings writes the slave and the table into the settings, so the ids and the texts
        // have to be read first.
        read_device_ids(f, d, line, slaves);
        read_device_texts(f, d);
        read_settings(f, d);
        read_workdir(f, d);
        if (f.has("simulated")) {
            if (!line.simulated())
                f.bad("simulated", "only a device on a simulated line has a simulated block");
            else if (is_map(f, "simulated"))
                read_simulated(Fields(f.get("simulated"),
                                      {"registers", "drift", "drop_every", "corrupt_every", "exception_every", "delay_ms"},
                                      "a simulated sensor", "simulated.", problems_, f.line("simulated")),
                               d.simulated);
        }
        // Set outside the block above, so a device without a simulated block gets its address too.
        d.simulated.slave = d.slave;
        line.devices.push_back(std::move(d));
    }

    void read_device_texts(const Fields& f, Device& d) {
        if (f.has("table"))
            if (auto t = one_of(f, "table", {"holding", "input"})) d.table = *t;
        for (auto [key, into] : {std::pair<const char*, std::string*>{"name", &d.name}, {"area", &d.area}})
            if (f.has(key))
                if (auto t = text(f, key)) {
                    if (t->empty() || t->size() > 100) f.bad(key, "1 to 100 characters");
                    else *into = *t;
                }
    }

    void read_workdir(const Fields& f, Device& d) {
        d.workdir = base_.string();
        if (f.has("workdir"))
            if (auto w = text(f, "workdir")) {
                d.workdir = resolve(*w);
                std::error_code ec;
                // With ec, a failure to look at the path counts as not a directory instead of
                // throwing. The message shows the path as written, not as resolved.
                if (!fs::is_directory(d.workdir, ec)) f.bad("workdir", *w + " is not a directory");
            }
    }

    // The data id and the slave address, each once: the data id in the site, the slave on its line.
    void read_device_ids(const Fields& f, Device& d, const Line& line,
                         std::map<int, std::pair<std::uint32_t, int>>& slaves) {
        // Tells a data id that was read from one that was missing or refused; the latter is put
        // down as 0 in slaves.
        bool idKnown = false;
        if (!f.has("data_id")) {
            f.missing("data_id");
        } else if (auto id = whole(f, "data_id", 0, 4294967295LL)) {
            d.dataId = static_cast<std::uint32_t>(*id);
            idKnown = true;
            const auto seen = dataIds_.find(d.dataId);
            if (seen != dataIds_.end())
                f.bad("data_id", std::to_string(*id) + " is also the data id of the device at line " + std::to_string(seen->second));
            else
                dataIds_[d.dataId] = f.line("data_id");
        }
        if (!f.has("slave")) {
            f.missing("slave");
        } else if (auto s = whole(f, "slave", 1, 247)) {
            d.slave = static_cast<int>(*s);
            const auto seen = slaves.find(d.slave);
            if (seen != slaves.end())
                f.bad("slave", std::to_string(*s) + " is also the slave of data id " + std::to_string(seen->second.first) +
                                   " (line " + std::to_string(seen->second.second) + ") on " +
                                   (line.name.empty() ? std::string("this line") : "line " + line.name));
            else
                slaves[d.slave] = {idKnown ? d.dataId : 0, f.mapLine()};
        }
    }

    void read_settings(const Fields& f, Device& d) {
        if (f.has("settings")) {
            const YAML::Node n = f.get("settings");
            // A mapping is the settings themselves, a text that is not empty names a file. The key
            // with nothing after it is a null node and is refused, while leaving the key out is
            // allowed.
            if (n.IsMap()) {
                try {
                    d.settings = to_json(n);
                } catch (const std::invalid_argument& e) {
                    f.bad("settings", e.what());
                    return;
                }
            } else if (n.IsScalar() && !n.Scalar().empty()) {
                if (!read_file(f, n.Scalar(), d)) return;
            } else {
                f.bad("settings", describe(n) + " is neither a settings file nor a mapping");
                return;
            }
        }
        // The site names the sensor; the master and the simulated sensor take the address from
        // here, so it goes into the settings whatever they held.
        Json::Value& modbus = d.settings["modbus"];
        // Looking up an absent modbus adds it as null, and the assignments below turn that into an
        // object. A number, text or list cannot take members in jsoncpp, so it is reported
        // instead.
        if (!modbus.isNull() && !modbus.isObject()) {
            f.bad("settings", "modbus is not an object");
            return;
        }
        // Overwrites: a settings file with slave 9 used by a device with slave 2 ends up with 2.
        // The table is written only when the device names one, so a table in the file otherwise
        // stays.
        modbus["slave"] = d.slave;
        if (!d.table.empty()) modbus["table"] = d.table;
    }

    bool read_file(const Fields& f, const std::string& file, Device& d) {
        d.settingsFile = resolve(file);
        try {
            d.settings = qtools::read_settings_file(d.settingsFile);
        } catch (const qtools::SettingsFileError& e) {
            f.bad("settings", qtools::printable(file) + ": " + e.reason());
            return false;
        }
        return true;
    }

    void read_simulated(const Fields& f, qsim::SlaveOptions& s) {
        if (f.has("registers") && is_map(f, "registers")) {
            for (const auto& kv : f.get("registers")) {
                const int at = line_of(kv.first, f.line("registers"));
                static const std::regex digits("[0-9]{1,6}");
                const std::string a = kv.first.IsScalar() ? qtools::printable(kv.first.Scalar()) : describe(kv.first);
                const std::string v = kv.second.IsScalar() ? qtools::printable(kv.second.Scalar()) : describe(kv.second);
                // At most six digits keep std::stoi from overflowing, and || runs it only on a
                // text that matched. As a value, -1 fails the pattern, 65536 passes it but fails
                // the comparison, and 65535 is accepted.
                if (!std::regex_match(a, digits) || std::stoi(a) >= qsim::kRegisters) {
                    problems_.add(at, "simulated.registers", a + " is not a register (0 to " + std::to_string(qsim::kRegisters - 1) + ")");
                } else if (!std::regex_match(v, digits) || std::stoi(v) > 0xFFFF) {
                    problems_.add(at, "simulated.registers", "register " + a + ": " + v + " is not 0 to 65535");
                } else {
                    s.regs.emplace_back(std::stoi(a), std::stoi(v));
                }
            }
        }
        if (f.has("drift"))
            if (auto d = boolean(f, "drift")) s.drift = *d;
        auto count = [&f](const char* key, unsigned& into) {
            if (f.has(key))
                if (auto v = whole(f, key, 0, 4294967295LL)) into = static_cast<unsigned>(*v);
        };
        count("drop_every", s.dropEvery);
        count("corrupt_every", s.corruptEvery);
        count("exception_every", s.exceptionEvery);
        if (f.has("delay_ms"))
            if (auto v = whole(f, "delay_ms", 0, 600000)) s.delayMs = static_cast<unsigned>(*v);
    }

    Problems problems_;
    std::string name_;
    fs::path base_;
    std::map<std::string, int> lineNames_;
    std::map<std::uint32_t, int> dataIds_;
    std::vector<int> portLines_;  // per line read: the line of its port or frame log
    bool network_ = false;        // the line being read has a port on the network
};

}  // namespace

// The base class is initialised before problems_, so join still reads the full list; only
// afterwards is it moved away.
SiteError::SiteError(std::vector<std::string> problems)
    : std::runtime_error(join(problems, "\n")), problems_(std::move(problems)) {}

Site parse_site(const std::string& text, const std::string& name, const std::string& baseDir) {
    return Reader(name, baseDir).read(text);
}

Site read_site(const std::string& path) {
    std::string text;
    // parse_site stays outside the try: SiteError is itself a std::runtime_error, and catching it
    // here would put the path before its text a second time.
    try {
        text = qtools::read_bounded(path);
    } catch (const std::runtime_error& e) {
        throw SiteError({path + ": " + e.what()});
    }
    return parse_site(text, path, fs::path(path).parent_path().string());
}

}  // namespace site
