/*
 * Checks one settings document by feeding it to the host's and the driver's own reading code, and
 * turns each refusal, skipped part or misread value into a finding. Linter::run loads the
 * settings, tries the host's keys, then picks the checks by the mode it reads. Modes 1 and 5 are
 * handled by functions in the lint namespace that write through the same Findings object, so the
 * report keeps the order in which things were found. The free functions at the end turn a finished
 * report into an exit code or printed text.
 */
#include "commission/lint.h"

#include "lint_text.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/value.h>

#include "common/settings_file.h"
#include "smd/SPModbus.h"
#include "unidata/settings.h"

namespace commission {

namespace {

using lint::in_quotes;
using lint::number;
using lint::present;
using lint::misread;

// The host's own reading of its keys (modbus, aoSetting) on a device of its own: the same code
// that refuses a settings file at InitSetting.
class HostKeyReader final : public SPModbus {
public:
    int process_payload(tab_type, unsigned) override { return 0; }
};

// Why the host's reading refuses these settings, empty if it takes them.
std::string host_refusal(const Json::Value& settings) {
    try {
        // Each call builds a fresh reader, so a value accepted in one trial cannot affect the
        // next. lint_host_keys depends on that when it tries the keys one by one.
        HostKeyReader().InitSetting(settings);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The fields of one aoSetting entry that lint_host_keys tries singly. Their order decides which
// one is named when several would be refused.
const char* const kAoFields[] = {"absEnable", "absDelta", "pctEnable", "pctDelta", "periodEnable", "periodMinutes"};

class Linter {
public:
    explicit Linter(const LintOptions& options) : options_(options) {}

    // Meant to be called once per Linter: report_ is moved out on return. The explicit std::move
    // is needed because a member, unlike a local variable, is not moved implicitly.
    LintReport run() {
        Json::Value settings;
        // Without settings there is nothing further to check; the report then holds just the error
        // that load_settings wrote.
        if (!load_settings(settings)) return std::move(report_);
        // A refusal here does not end the run, so one report can show a bad host key and the
        // findings of the mode as well.
        lint_host_keys(settings);
        try {
            const int mode = lint_mode(settings);
            // The isObject() test comes first because jsoncpp's operator[] with a text key works
            // on an object or null, not on an array or a plain value.
            if (mode != 1 && settings.isObject() && settings["aoSetting"].isObject() && !settings["aoSetting"].empty())
                note(settingsFile(), "aoSetting", "analogue change reports are made in mode 1 only");
            if (mode == 1)
                lint::lint_mode1(options_, settings, out_);
            else if (mode == 3)
                lint_mode3(settings);
            else if (mode == 5)
                lint::lint_mode5(settingsFile(), settings, out_);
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

    void note(const std::string& f, const std::string& k, const std::string& m) { out_.note(f, k, m); }
    void warn(const std::string& f, const std::string& k, const std::string& m) { out_.warn(f, k, m); }
    void error(const std::string& f, const std::string& k, const std::string& m) { out_.error(f, k, m); }

    bool load_settings(Json::Value& settings) {
        // Settings handed in by the caller win over the file, which is then not opened; its name
        // serves only to label the findings.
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
        // The whole document is tried first, because an exception tells of one refusal and does
        // not reliably say which key caused it. Only after a refusal are the keys tried singly to
        // find it. If none is refused alone, key stays empty and the host's text is reported
        // without one.
        const std::string why = host_refusal(settings);
        if (why.empty()) return;
        std::string key;
        const Json::Value& modbus = settings["modbus"];
        for (const char* k : {"slave", "table"}) {
            // The first key refused alone is kept: once key is set, the remaining turns of this
            // loop and of the aoSetting loops do nothing.
            if (!key.empty() || !modbus.isObject() || !modbus.isMember(k)) continue;
            Json::Value part;
            // A document with this one member and nothing else, so a refusal must come from it. If
            // slave passes alone and table does not, key becomes "modbus.table".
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
        // With key "modbus.slave" and the text "modbus.slave: x is not convertible to Int", the
        // first 14 characters are cut off, so the printed finding does not show the key twice.
        const bool saysKey = !key.empty() && why.compare(0, named.size(), named) == 0;
        error(settingsFile(), key, "InitSetting would fail: " + (saysKey ? why.substr(named.size()) : why));
    }

    int lint_mode(const Json::Value& settings) {
        // Mode 1 is the default that stands when read_mode sets nothing. What it writes to trace
        // is dropped.
        int mode = 1;
        std::ostringstream trace;
        const Json::Value& app = settings["appSetting"];
        if (!app.isNull() && !app.isObject())
            warn(settingsFile(), "appSetting", "not an object: ignored, the mode stays 1");
        if (!unidata::read_mode(settings, options_.dataId, mode, trace)) return mode;

        const Json::Value& b = app["b_mode"];
        // A whole number needs no finding, nor does a double equal to the mode that came out, such
        // as 5.0 for mode 5. A value like 5.7 equals no int, so its text goes on to misread.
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

    // ---- mode 3: identifiers only
    void lint_mode3(const Json::Value& settings) {
        note(settingsFile(), "appSetting.b_mode", "mode 3 stores identifiers and evaluates no threshold");
        // The settings are const here, so a missing member reads as null instead of being added.
        // Missing is a warning (exit code 1), while another type is an error (exit code 2).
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

    // A copy, so the options passed to the constructor need not outlive it.
    LintOptions options_;
    // Must stay above out_: members are initialised in the order of declaration, and out_ is built
    // on this report.
    LintReport report_;
    lint::Findings out_{report_};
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

// The worst severity decides: an error returns 2 at once, a warning is remembered as 1 while the
// search for an error goes on, and notes leave 0.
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

// One line per finding, such as "warning: a.json: aoSetting.x: text", then a closing line. Notes
// are printed but not counted, so a report with notes alone still ends in "clean".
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
