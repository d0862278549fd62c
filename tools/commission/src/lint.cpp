#include "commission/lint.h"

#include "commission/advice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

#include "quelvar/live_values.h"
#include "common/bounded_file.h"
#include "common/settings_file.h"
#include "smd/SPModbus.h"
#include "unidata/settings.h"
#include "unidata/signal_alias.h"
#include "unidata/signal_files.h"

namespace commission {

namespace {

// Present as the driver means it: present and not null.
bool present(const Json::Value& object, const char* key) { return !object[key].isNull(); }

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

template <typename T>
std::string number(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// What atof or atoi make of a text, next to what the text looks like. The C functions stop at the
// first character they cannot use and give 0 when they can use none, silently.
struct Reading {
    bool nothing = false;  // no number at the start: read as 0
    std::string rest;      // what follows the number and is ignored
};

Reading reading(const std::string& text, bool integer) {
    const char* begin = text.c_str();
    char* end = nullptr;
    if (integer)
        (void)std::strtol(begin, &end, 10);
    else
        (void)std::strtod(begin, &end);
    Reading r;
    r.nothing = end == begin;
    std::string rest(end);
    const auto last = rest.find_last_not_of(" \t\r\n");
    r.rest = last == std::string::npos ? std::string() : rest;
    return r;
}

// A warning for a number text the driver reads differently from its look, or an empty text.
std::string misread(const std::string& text, bool integer) {
    const Reading r = reading(text, integer);
    const char* fn = integer ? "atoi" : "atof";
    if (r.nothing) return in_quotes(text) + " holds no number: " + fn + " reads it as 0";
    if (!r.rest.empty()) {
        const std::string value = integer ? number(std::atoi(text.c_str())) : number(std::atof(text.c_str()));
        return in_quotes(text) + " is read as " + value + " by " + fn + ": " + in_quotes(r.rest) + " is ignored";
    }
    return {};
}

const quelvar_live::Row* live_value(const std::string& label) {
    for (const auto& row : quelvar_live::kLiveValues)
        if (label == row.label) return &row;
    return nullptr;
}

// Why a label will never be checked, or empty when it names a numeric live value.
std::string label_problem(const std::string& label) {
    const quelvar_live::Row* row = live_value(label);
    if (row == nullptr) return in_quotes(label) + " is not one of the sensor's twenty live values: never checked";
    if (row->conversion == quelvar_live::Conversion::Baud || row->conversion == quelvar_live::Conversion::Alarm ||
        row->conversion == quelvar_live::Conversion::Time)
        return in_quotes(label) + " is a text value, not a number: never checked";
    return {};
}

bool has_outer_blank(const std::string& text) {
    return !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                             std::isspace(static_cast<unsigned char>(text.back())));
}

// Runs the driver's file search in the device's working directory and comes back after.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (saved_ < 0 || chdir(dir.c_str()) != 0) error_ = std::strerror(errno);
    }
    ~WorkingDirectory() {
        if (saved_ >= 0) {
            if (error_.empty() && fchdir(saved_) != 0) std::perror("lint: back to the working directory");
            close(saved_);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    const std::string& error() const { return error_; }

private:
    int saved_;
    std::string error_;
};

const char* const kKindNames[] = {"up", "up2", "low", "low2"};

// The host's own reading of its keys (modbus, aoSetting) on a device of its own: the same code
// that refuses a settings file at InitSetting.
class HostKeyReader final : public SPModbus {
public:
    int process_payload(tab_type, unsigned) override { return 0; }
};

// Why the host's reading refuses these settings, empty if it takes them.
std::string host_refusal(const Json::Value& settings) {
    try {
        HostKeyReader().InitSetting(settings);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

const char* const kAoFields[] = {"absEnable", "absDelta", "pctEnable", "pctDelta", "periodEnable", "periodMinutes"};

class Linter {
public:
    explicit Linter(const LintOptions& options) : options_(options) {}

    LintReport run() {
        Json::Value settings;
        if (!load_settings(settings)) return std::move(report_);
        lint_host_keys(settings);
        try {
            const int mode = lint_mode(settings);
            if (mode != 1 && settings.isObject() && settings["aoSetting"].isObject() && !settings["aoSetting"].empty())
                note(settingsFile(), "aoSetting", "analogue change reports are made in mode 1 only");
            if (mode == 1)
                lint_mode1(settings);
            else if (mode == 3)
                lint_mode3(settings);
            else if (mode == 5)
                lint_mode5(settings);
            else
                warn(settingsFile(), "appSetting.b_mode",
                     "mode " + number(mode) + " loads and evaluates nothing: no threshold is checked");
        } catch (const std::exception& e) {
            // What jsoncpp throws here InitSetting would throw to the host.
            error(settingsFile(), "", std::string("InitSetting would fail: ") + e.what());
        }
        return std::move(report_);
    }

private:
    const std::string& settingsFile() const { return options_.settingsFile; }

    void add(Severity s, const std::string& file, const std::string& key, const std::string& message) {
        report_.findings.push_back({s, file, key, message});
    }
    void note(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kNote, f, k, m); }
    void warn(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kWarning, f, k, m); }
    void error(const std::string& f, const std::string& k, const std::string& m) { add(Severity::kError, f, k, m); }

    bool load_settings(Json::Value& settings) {
        if (options_.settings) {
            settings = *options_.settings;
            return true;
        }
        try {
            settings = qtools::read_settings_file(settingsFile());
        } catch (const qtools::SettingsFileError& e) {
            error(settingsFile(), "", e.reason());
            return false;
        }
        return true;
    }

    // ---- the host's keys, read by the host's code; each refused value named by its key
    void lint_host_keys(const Json::Value& settings) {
        const std::string why = host_refusal(settings);
        if (why.empty()) return;
        std::string key;
        const Json::Value& modbus = settings["modbus"];
        for (const char* k : {"slave", "table"}) {
            if (!key.empty() || !modbus.isObject() || !modbus.isMember(k)) continue;
            Json::Value part;
            part["modbus"][k] = modbus[k];
            if (!host_refusal(part).empty()) key = std::string("modbus.") + k;
        }
        const Json::Value& ao = settings["aoSetting"];
        if (ao.isObject()) {
            for (const std::string& id : ao.getMemberNames()) {
                for (const char* field : kAoFields) {
                    if (!key.empty() || !ao[id].isObject() || !ao[id].isMember(field)) continue;
                    Json::Value part;
                    part["aoSetting"][id][field] = ao[id][field];
                    if (!host_refusal(part).empty()) key = "aoSetting." + id + "." + field;
                }
            }
        }
        // The host names the key itself ("KEY: VALUE is not convertible to TYPE"), as a run shows it.
        const std::string named = key + ": ";
        const bool saysKey = !key.empty() && why.compare(0, named.size(), named) == 0;
        error(settingsFile(), key, "InitSetting would fail: " + (saysKey ? why.substr(named.size()) : why));
    }

    // In mode 1 the report settings are looked up by the chosen signal file's ids and aliases.
    void lint_ao_ids(const Json::Value& settings, const unidata::AiSignalMap& ai, const std::string& chosen) {
        const Json::Value& ao = settings["aoSetting"];
        if (!ao.isObject()) return;
        for (const std::string& id : ao.getMemberNames()) {
            if (!ao[id].isObject()) {
                warn(settingsFile(), "aoSetting." + id, "not an object: skipped");
                continue;
            }
            bool matched = false;
            for (const auto& entry : ai) {
                const std::string& signal = entry.second.first;
                const auto alias = unidata::signal_alias(signal);
                if (alias && (id == signal || id == *alias)) matched = true;
            }
            if (!matched)
                warn(settingsFile(), "aoSetting." + id,
                     in_quotes(id) + " is no signal id or alias in " + chosen + ": never used");
        }
    }

    int lint_mode(const Json::Value& settings) {
        int mode = 1;
        std::ostringstream trace;
        const Json::Value& app = settings["appSetting"];
        if (!app.isNull() && !app.isObject())
            warn(settingsFile(), "appSetting", "not an object: ignored, the mode stays 1");
        if (!unidata::read_mode(settings, options_.dataId, mode, trace)) return mode;

        const Json::Value& b = app["b_mode"];
        const bool integral = b.isIntegral() || (b.isDouble() && b.asDouble() == static_cast<double>(mode));
        if (!integral) {
            const std::string text = b.asString();
            std::string why;
            if (text.empty())
                why = "an empty text: atoi reads it as mode 0";
            else
                why = misread(text, true);
            if (!why.empty()) warn(settingsFile(), "appSetting.b_mode", why);
        }
        return mode;
    }

    // ---- mode 1: the signal definition file
    void lint_mode1(const Json::Value& settings) {
        if (settings.isMember("thresholdSetting"))
            note(settingsFile(), "thresholdSetting", "not read in mode 1");

        WorkingDirectory wd(options_.workdir);
        if (!wd.error().empty()) {
            error(options_.workdir, "", "cannot enter the working directory: " + wd.error());
            return;
        }
        std::ostringstream trace;
        const std::string found = unidata::find_signal_file(options_.dataId, options_.deviceType, trace);
        const auto candidates = unidata::signal_file_candidates(options_.dataId, options_.deviceType);
        if (found.empty()) {
            std::string list;
            for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
            warn(options_.workdir, "", no_signal_file_advice(list));
            return;
        }
        // Findings name the files as seen from where lint was started.
        auto shown = [this](const std::string& path) {
            return options_.workdir == "." ? path : options_.workdir + "/" + path.substr(2);
        };
        const std::string chosen = shown(found);
        note(chosen, "", "mode 1 reads this signal file");
        for (const auto& c : candidates) {
            if (c != found && access(c.c_str(), F_OK) == 0)
                warn(shown(c), "", "shadowed by " + chosen + ": never read");
        }

        struct stat st {};
        if (stat(found.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > qtools::kMaxFileBytes)
            warn(chosen, "",
                 "larger than " + std::to_string(qtools::kMaxFileBytes) +
                     " bytes: the driver reads it whole at every InitSetting, slowly and with much memory");
        unidata::AiSignalMap ai;
        unidata::AlarmSignalMap alarms;
        try {
            unidata::read_signal_file(found, options_.dataId, ai, alarms, trace);
        } catch (const std::exception& e) {
            error(chosen, "", std::string("InitSetting would fail: ") + e.what());
            return;
        }
        lint_ao_ids(settings, ai, chosen);
        const bool yaml = unidata::signal_file_form(found) == unidata::SignalFileForm::kYaml;
        if (ai.empty()) warn(chosen, yaml ? "AI" : "[AI]", "no analogue signal: mode 1 checks nothing");
        for (const auto& entry : ai) {
            const std::string key = (yaml ? "AI." : "[AI] ") + entry.first;
            const std::string& id = entry.second.first;
            const std::string& name = entry.second.second;
            const std::string problem = label_problem(entry.first);
            if (!problem.empty()) warn(chosen, key, problem);
            if (yaml && id == "null")
                warn(chosen, key, "empty value: read as the text \"null\"");
            else if (id.size() < 9)
                warn(chosen, key, "signal id " + in_quotes(id) + " is shorter than nine characters: the signal is skipped");
            if (has_outer_blank(id) || has_outer_blank(name))
                warn(chosen, key,
                     "blank next to the comma: signal id " + in_quotes(id) + ", name " + in_quotes(name) +
                         " (nothing is trimmed around it)");
        }
    }

    // ---- mode 3: identifiers only
    void lint_mode3(const Json::Value& settings) {
        note(settingsFile(), "appSetting.b_mode", "mode 3 stores identifiers and evaluates no threshold");
        const Json::Value& all = settings["thresholdSetting"];
        if (all.isNull()) {
            warn(settingsFile(), "thresholdSetting", "missing: mode 3 has no identifiers");
            return;
        }
        if (!all.isObject()) {
            error(settingsFile(), "thresholdSetting", "not an object: InitSetting would fail");
            return;
        }
        for (const std::string& name : all.getMemberNames()) {
            const std::string key = "thresholdSetting." + name;
            const Json::Value& member = all[name];
            if (!member.isObject()) {
                warn(settingsFile(), key, "not an object: skipped");
                continue;
            }
            for (const char* part : {"NMAlarmID", "ID", "SignalNumber"})
                if (!present(member, part))
                    warn(settingsFile(), key + "." + part, "missing: its field of the identifier text is empty");
        }
    }

    // ---- mode 5: the driver's own rules
    void lint_mode5(const Json::Value& settings) {
        const Json::Value& all = settings["thresholdSetting"];
        if (!all.isObject()) {
            warn(settingsFile(), "thresholdSetting",
                 std::string(all.isNull() ? "missing" : "not an object") + ": mode 5 evaluates no rule");
            return;
        }
        // The rules exactly as the driver keeps them, read by its own code.
        unidata::RuleMap maps[4];
        unidata::read_threshold_rules(settings, {{&maps[0], &maps[1], &maps[2], &maps[3]}});

        // Which member each kept rule came from, found in the driver's reading order.
        std::map<std::string, std::string> owner[4];
        for (const std::string& name : all.getMemberNames()) {
            const std::string key = "thresholdSetting." + name;
            const Json::Value& member = all[name];
            if (!unidata::rule_member_usable(member)) {
                warn(settingsFile(), key, unusable_reason(member) + ": the member is skipped, none of its rules is read");
                continue;
            }
            const std::string signal = member["SignalName"].asString();
            const std::string problem = label_problem(signal);
            if (!problem.empty()) warn(settingsFile(), key + ".SignalName", problem);

            for (std::size_t k = 0; k < unidata::kRuleKinds.size(); ++k) {
                const unidata::RuleKind& kind = unidata::kRuleKinds[k];
                const char* keys[3] = {kind.valueKey, kind.recoverKey, kind.levelKey};
                std::string missing;
                int given = 0;
                for (const char* rk : keys) {
                    if (present(member, rk) && !member[rk].asString().empty())
                        ++given;
                    else
                        missing += (missing.empty() ? "" : ", ") + in_quotes(rk);
                }
                if (given == 0) continue;  // this kind is simply not configured
                if (given < 3) {
                    warn(settingsFile(), key,
                         std::string("the ") + kKindNames[k] + " rule is skipped: " + missing + " missing or empty");
                    continue;
                }
                for (int i = 0; i < 3; ++i) {
                    const std::string why = misread(member[keys[i]].asString(), i == 2);
                    if (!why.empty()) warn(settingsFile(), key + "." + keys[i], why);
                }
                auto& who = owner[k][signal];
                if (!who.empty())
                    warn(settingsFile(), key,
                         std::string("replaces the ") + kKindNames[k] + " rule on " + in_quotes(signal) +
                             " of member " + in_quotes(who));
                who = name;
            }
        }

        for (std::size_t k = 0; k < 4; ++k) {
            const bool up = k < 2;
            for (const auto& entry : maps[k]) {
                const float threshold = std::get<unidata::kThreshold>(entry.second);
                const float recover = std::get<unidata::kRecover>(entry.second);
                const std::string key = "thresholdSetting." + owner[k][entry.first] + "." + unidata::kRuleKinds[k].recoverKey;
                const bool wrongSide = up ? recover > threshold : recover < threshold;
                if (wrongSide)
                    warn(settingsFile(), key,
                         "recover value " + number(recover) + " is " + (up ? "above" : "below") + " the threshold " +
                             number(threshold) + " of this " + kKindNames[k] +
                             " rule: between the two the alarm rises and clears on alternate rounds");
                else if (recover == threshold)
                    note(settingsFile(), key, "recover value equals the threshold: no hysteresis");
            }
        }
        second_limit(maps, owner, 1, 0, true);
        second_limit(maps, owner, 3, 2, false);
    }

    // Up2 below Up, or Low2 above Low, on the same signal: the second limit comes first.
    void second_limit(const unidata::RuleMap* maps, std::map<std::string, std::string>* owner, std::size_t second,
                      std::size_t first, bool up) {
        for (const auto& entry : maps[second]) {
            const auto base = maps[first].find(entry.first);
            if (base == maps[first].end()) continue;
            const float t2 = std::get<unidata::kThreshold>(entry.second);
            const float t1 = std::get<unidata::kThreshold>(base->second);
            if (up ? t2 < t1 : t2 > t1)
                warn(settingsFile(),
                     "thresholdSetting." + owner[second][entry.first] + "." + unidata::kRuleKinds[second].valueKey,
                     std::string(unidata::kRuleKinds[second].valueKey) + " " + number(t2) + " is " +
                         (up ? "below " : "above ") + unidata::kRuleKinds[first].valueKey + " " + number(t1) + " on " +
                         in_quotes(entry.first));
        }
    }

    // The first of the driver's tests that a member fails, in the driver's order.
    static std::string unusable_reason(const Json::Value& member) {
        if (!member.isObject()) return "not an object";
        for (const char* k : {"ID", "SignalName"}) {
            if (!present(member, k)) return in_quotes(k) + " missing";
            if (member[k].asString().empty()) return in_quotes(k) + " empty";
        }
        return "unusable";
    }

    LintOptions options_;
    LintReport report_;
};

const char* severity_name(Severity s) {
    switch (s) {
    case Severity::kNote:
        return "note";
    case Severity::kWarning:
        return "warning";
    case Severity::kError:
        return "error";
    }
    return "";
}

}  // namespace

int LintReport::exit_code() const {
    int code = 0;
    for (const Finding& f : findings) {
        if (f.severity == Severity::kError) return 2;
        if (f.severity == Severity::kWarning) code = 1;
    }
    return code;
}

std::vector<Finding> LintReport::of(Severity severity) const {
    std::vector<Finding> out;
    for (const Finding& f : findings)
        if (f.severity == severity) out.push_back(f);
    return out;
}

LintReport lint_configuration(const LintOptions& options) { return Linter(options).run(); }

void print_lint_report(const LintReport& report, std::ostream& out) {
    for (const Finding& f : report.findings) {
        out << severity_name(f.severity) << ": ";
        if (f.file.empty()) {  // a site file's problem names its file:line itself
            out << f.message << '\n';
            continue;
        }
        out << f.file;
        if (!f.key.empty()) out << ": " << f.key;
        out << ": " << f.message << '\n';
    }
    const auto errors = report.of(Severity::kError).size();
    const auto warnings = report.of(Severity::kWarning).size();
    if (errors)
        out << errors << " error(s), " << warnings << " warning(s): the configuration cannot be read\n";
    else if (warnings)
        out << warnings << " warning(s)\n";
    else
        out << "clean\n";
    out.flush();
}


}  // namespace commission
