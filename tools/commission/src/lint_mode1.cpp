// Mode 1's lint: which signal file the driver finds, and what it reads from it.
#include <sys/stat.h>
#include <unistd.h>

#include "commission/advice.h"
#include "common/bounded_file.h"
#include "common/in_directory.h"
#include "lint_text.h"
#include "unidata/signal_alias.h"
#include "unidata/signal_files.h"

namespace commission::lint {

namespace {

// In mode 1 the report settings are looked up by the chosen signal file's ids and aliases.
void lint_ao_ids(const Json::Value& settings, const unidata::AiSignalMap& ai, const std::string& settingsFile,
                 const std::string& chosen, Findings& out) {
    // A missing aoSetting reads as null through the const reference and ends the check without a
    // finding.
    const Json::Value& ao = settings["aoSetting"];
    if (!ao.isObject()) return;
    for (const std::string& id : ao.getMemberNames()) {
        if (!ao[id].isObject()) {
            out.warn(settingsFile, "aoSetting." + id, "not an object: skipped");
            continue;
        }
        // One matching signal is enough, by its id or by its alias. A signal for which
        // signal_alias gives nothing matches no entry, even one that equals its id.
        bool matched = false;
        for (const auto& entry : ai) {
            const std::string& signal = entry.second.first;
            const auto alias = unidata::signal_alias(signal);
            if (alias && (id == signal || id == *alias)) matched = true;
        }
        if (!matched)
            out.warn(settingsFile, "aoSetting." + id,
                     in_quotes(id) + " is no signal id or alias in " + chosen + ": never used");
    }
}

// Each analogue signal's label, id and name as the driver takes them.
void lint_ai_signals(const unidata::AiSignalMap& ai, bool yaml, const std::string& chosen, Findings& out) {
    if (ai.empty()) out.warn(chosen, yaml ? "AI" : "[AI]", "no analogue signal: mode 1 checks nothing");
    for (const auto& entry : ai) {
        // The label "t1" becomes "AI.t1" for a YAML file and "[AI] t1" for the other form, so the
        // finding looks like the file it points to.
        const std::string key = (yaml ? "AI." : "[AI] ") + entry.first;
        const std::string& id = entry.second.first;
        const std::string& name = entry.second.second;
        const std::string problem = label_problem(entry.first);
        if (!problem.empty()) out.warn(chosen, key, problem);
        // The "null" test has to come before the length test: the text has four characters and
        // would otherwise be reported as a short id. Eight characters draw the length warning,
        // nine do not.
        if (yaml && id == "null")
            out.warn(chosen, key, "empty value: read as the text \"null\"");
        else if (id.size() < 9)
            out.warn(chosen, key,
                     "signal id " + in_quotes(id) + " is shorter than nine characters: the signal is skipped");
        // Tested apart from the length, so one signal can get both warnings.
        if (has_outer_blank(id) || has_outer_blank(name))
            out.warn(chosen, key,
                     "blank next to the comma: signal id " + in_quotes(id) + ", name " + in_quotes(name) +
                         " (nothing is trimmed around it)");
    }
}

// The file the driver finds, or empty after saying why there is none. Notes the shadowed ones.
std::string found_signal_file(const LintOptions& options, std::string& chosen, Findings& out) {
    std::ostringstream trace;
    const std::string found = unidata::find_signal_file(options.dataId, options.deviceType, trace);
    // Built from the same id and type as the search, so the advice below can list the names, and
    // the loop at the end can look for files that lose to the found one.
    const auto candidates = unidata::signal_file_candidates(options.dataId, options.deviceType);
    if (found.empty()) {
        std::string list;
        for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
        out.warn(options.workdir, "", no_signal_file_advice(list));
        // An empty result tells lint_mode1 to stop; chosen is left as it was.
        return found;
    }
    // Findings name the files as seen from where lint was started.
    auto shown = [&options](const std::string& path) {
        // The first two characters are dropped, as the paths are expected to begin with "./": with
        // workdir "dev1", "./a.ini" is shown as "dev1/a.ini". With workdir "." the path stays
        // whole.
        return options.workdir == "." ? path : options.workdir + "/" + path.substr(2);
    };
    chosen = shown(found);
    out.note(chosen, "", "mode 1 reads this signal file");
    for (const auto& c : candidates) {
        // access() is given the path as the driver sees it, relative to the device's directory,
        // while the finding gets the shown form. This works only after lint_mode1 has changed
        // directory.
        if (c != found && access(c.c_str(), F_OK) == 0) out.warn(shown(c), "", "shadowed by " + chosen + ": never read");
    }
    return found;
}

}  // namespace

// Each step needs the one before: enter the directory, find the file, read it, then check its
// signals. A failed step leaves its finding and ends the check.
void lint_mode1(const LintOptions& options, const Json::Value& settings, Findings& out) {
    if (settings.isMember("thresholdSetting")) out.note(options.settingsFile, "thresholdSetting", "not read in mode 1");

    // The driver's file search runs in the device's working directory.
    qtools::InDirectory wd(options.workdir, "lint");
    // Going on after a failure would look for the signal file in the wrong directory.
    if (!wd.error().empty()) {
        out.error(options.workdir, "", "cannot enter the working directory: " + wd.error());
        return;
    }
    std::string chosen;
    const std::string found = found_signal_file(options, chosen, out);
    if (found.empty()) return;

    struct stat st {};
    // A failed stat is passed over, since reading the file comes next anyway. Size alone gives a
    // warning and does not stop the reading; a file of exactly kMaxFileBytes gives none.
    if (stat(found.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > qtools::kMaxFileBytes)
        out.warn(chosen, "",
                 "larger than " + std::to_string(qtools::kMaxFileBytes) +
                     " bytes: the driver reads it whole at every InitSetting, slowly and with much memory");
    unidata::AiSignalMap ai;
    unidata::AlarmSignalMap alarms;
    std::ostringstream trace;
    try {
        unidata::read_signal_file(found, options.dataId, ai, alarms, trace);
    } catch (const std::exception& e) {
        // The maps may be partly filled after an exception, so the signal checks are not run on
        // them.
        out.error(chosen, "", std::string("InitSetting would fail: ") + e.what());
        return;
    }
    lint_ao_ids(settings, ai, options.settingsFile, chosen, out);
    // The form is taken from found, the path that was read; chosen is only for display.
    lint_ai_signals(ai, unidata::signal_file_form(found) == unidata::SignalFileForm::kYaml, chosen, out);
}

}  // namespace commission::lint
