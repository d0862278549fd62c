/*
 * Checks a whole site: it reads the site file, tries the port of each line that is not simulated,
 * runs lint_configuration on each device's settings, and looks at the mqtt block last. The
 * findings gather in one report in that order. If the site file cannot be read, the report holds
 * the reader's problems and nothing else is tried.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commission/advice.h"
#include "commission/lint.h"
#include "mqtt/settings.h"
#include "net/PortAddress.h"
#include "mqtt/settings_yaml.h"
#include "site/SiteReader.h"

namespace commission {

namespace {

void add(LintReport& r, Severity s, const std::string& file, const std::string& key, const std::string& message) {
    r.findings.push_back({s, file, key, message});
}

// The port opened as a run opens it, and closed at once: missing, refused, or held by another.
// A line over the network is not dialled here: its server may serve one client at a time. A
// malformed address never gets here: reading the site refused it.
void lint_port(LintReport& r, const site::Line& line) {
    if (qnet::parse_port(line.settings.port)) return;
    struct stat st {};
    // Tried before open() so that a missing device gets the hint about listing adapters. stat
    // follows symbolic links, so a link whose adapter is unplugged counts as missing too.
    if (::stat(line.settings.port.c_str(), &st) != 0) {
        add(r, Severity::kError, line.where, "port", line.settings.port + ": " + std::strerror(errno) +
                                                         (errno == ENOENT ? " (ls -l /dev/serial/by-id/ lists the adapters)" : ""));
        return;
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open()
    // from waiting for a carrier signal.
    const int fd = ::open(line.settings.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because later library calls may change errno before the message is built.
        const int e = errno;
        if (e == EACCES || e == EPERM)
            add(r, Severity::kError, line.where, "port", permission_advice(line.settings.port));
        else if (e == EBUSY)
            add(r, Severity::kError, line.where, "port", in_use_advice(line.settings.port));
        else
            add(r, Severity::kError, line.where, "port", line.settings.port + ": cannot be opened: " + std::strerror(e));
        return;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock is advisory, so it
    // reveals only programs that also take it with flock; closing fd gives it up again.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        add(r, Severity::kError, line.where, "port", in_use_advice(line.settings.port));
    ::close(fd);
}

// The result keeps its last slash so a file name can be appended: "site.yaml" in /srv/a gives
// "/srv/a/". If getcwd fails and the name has no slash, rfind gives npos, npos + 1 wraps to 0, and
// the folder is empty, which leaves names relative.
std::string folder_of(const std::string& file) {
    std::string path = file;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    return path.substr(0, path.rfind('/') + 1);
}

// The mqtt: block as a run reads it (relative files from the site's folder), every file it names
// readable by this user, and the password read.
void lint_mqtt(LintReport& r, const site::Site& s) {
    if (!s.mqtt.IsDefined()) return;
    mqtt::Settings settings;
    try {
        mqtt::read_yaml(s.mqtt, s.file, settings);
    } catch (const mqtt::SettingsError& e) {
        // File and key stay empty, so print_lint_report prints the message alone.
        add(r, Severity::kError, "", "", e.what());
        return;
    }
    const std::string folder = folder_of(s.file);
    struct File {
        const char* key;
        // Points into settings, so a path made absolute in the loop is also the one that finish()
        // gets.
        std::string* path;
    };
    bool unreadable = false;
    for (const File& f : {File{"ca_file", &settings.caFile}, File{"cert_file", &settings.certFile},
                          File{"key_file", &settings.keyFile}, File{"password_file", &settings.passwordFile}}) {
        if (f.path->empty()) continue;
        if ((*f.path)[0] != '/') *f.path = folder + *f.path;
        if (::access(f.path->c_str(), R_OK) != 0) {
            // The finding points to where the key was set if origins knows it, otherwise to the
            // site file.
            const auto at = settings.origins.find(f.key);
            add(r, Severity::kError, at != settings.origins.end() ? at->second : s.file, std::string("mqtt.") + f.key,
                *f.path + ": cannot be read: " + std::strerror(errno) +
                    (std::string(f.key) == "password_file"
                         ? " (under the service, put the password in /etc/credstore/quelvar-NAME.mqtt-password instead)"
                         : ""));
            unreadable = true;
        }
    }
    // The four files are tested even when mqtt is disabled, and one unreadable file does not hide
    // the next. finish() is left for an enabled block whose named files can all be read.
    if (unreadable || !settings.enabled) return;
    try {
        mqtt::finish(settings, mqtt::machine_hostname());
    } catch (const mqtt::SettingsError& e) {
        add(r, Severity::kError, "", "", e.what());
    }
}

}  // namespace

LintReport lint_site(const std::string& siteFile) {
    LintReport report;
    site::Site s;
    try {
        s = site::read_site(siteFile);
    } catch (const site::SiteError& e) {
        for (const std::string& p : e.problems()) add(report, Severity::kError, "", "", p);
        return report;
    }
    for (const site::Line& line : s.lines) {
        if (!line.simulated()) lint_port(report, line);
        for (const site::Device& d : line.devices) {
            LintOptions o;
            o.settings = d.settings;
            // A device without a settings file is labelled by its place in the site.
            o.settingsFile = d.settingsFile.empty() ? d.where : d.settingsFile;
            o.workdir = d.workdir.empty() ? "." : d.workdir;
            o.dataId = d.dataId;
            const LintReport device = lint_configuration(o);
            report.findings.insert(report.findings.end(), device.findings.begin(), device.findings.end());
        }
    }
    lint_mqtt(report, s);
    return report;
}

// Warnings do not count here, unlike in LintReport::exit_code: a site with warnings alone gives 0.
int site_exit_code(const LintReport& report) { return report.of(Severity::kError).empty() ? 0 : 2; }

}  // namespace commission
