// `devhost lint`: reads a device's configuration the way the driver will, through the driver's
// own reading functions, and reports what would make it misbehave without an error: a signal
// that is never checked, a rule that is skipped or flaps, a mode that is not what it looks like.
// Owns the findings; calls the driver's reading functions and common/.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace commission {

enum class Severity {
    kNote,     // what the driver will do; no fault
    kWarning,  // the driver runs, but not as the configuration seems to say
    kError,    // the configuration cannot be read: InitSetting would throw
};

struct Finding {
    Severity severity;
    std::string file;  // the settings file or the signal file
    std::string key;   // where in it, e.g. thresholdSetting.t1.UpValue or [AI] 温度
    std::string message;
};

struct LintOptions {
    std::string settingsFile;  // read, or only named in messages when settings is given
    std::optional<Json::Value> settings;  // already read (a site's inline or file settings)
    std::string workdir = ".";  // where ./ini/ is searched, as the driver's working directory
    unsigned dataId = 1;
    std::string deviceType = "quelvar";
};

struct LintReport {
    std::vector<Finding> findings;
    // 0 clean, 1 warnings, 2 unreadable.
    int exit_code() const;
    // The findings of one severity, in the order found.
    std::vector<Finding> of(Severity severity) const;
};

LintReport lint_configuration(const LintOptions& options);

// One line per finding ("warning: FILE: KEY: message"), then a count line.
void print_lint_report(const LintReport& report, std::ostream& out);

}  // namespace commission

namespace commission {

// `devhost lint --site FILE`: the whole site checked as a run would start it, without starting
// it: the file itself (every problem as file:line), every device's settings and signal files as
// lint_configuration checks them, each real line's port (it exists, this user may open it, no
// other process holds it) and the files of the mqtt: block (readable, the password read).
LintReport lint_site(const std::string& siteFile);

// A site's exit status, as a run's: 2 when it would not start, else 0 (warnings shown).
int site_exit_code(const LintReport& report);

}  // namespace commission
