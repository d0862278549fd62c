// `devhost lint`: reads a device's configuration the way the driver will, through the driver's
// own reading functions, and reports what would make it misbehave without an error: a signal
// that is never checked, a rule that is skipped or flaps, a mode that is not what it looks like.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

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
    std::string settingsFile;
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
