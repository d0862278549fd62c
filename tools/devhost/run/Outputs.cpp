/*
 * Turns a run's output options into open streams, stores and settings. Special values (empty, "-",
 * "none") are settled here, each opener giving them its own meaning, and failures to open or read
 * become StartError. Relative paths resolve against the directory current at the call, so the
 * order of these calls around the change of working directory matters. open_display redirects
 * descriptor 1 for the whole process.
 */
#include "devhost/run/Outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "devhost/run/StartError.h"
#include "mqtt/settings_yaml.h"

namespace devhost {

namespace {

// The default history file, in the run's working directory.
constexpr const char* kDefaultHistory = "devhost-history.sqlite";

StartError cannot(const std::string& what, const std::string& path) {
    return StartError{Ending::BadInput, "cannot write " + what + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

std::string absolute(const std::string& path) {
    // An empty path stays empty, so "not given" is not mistaken for the current directory.
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    // When the current directory cannot be had, the path goes back as given, still relative.
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::unique_ptr<Display> open_display(const std::string& traceFile) {
    // The plug-in's trace goes nowhere unless asked for: a file, or - for standard output.
    if (traceFile == "-") return std::make_unique<Display>(stdout, false);
    const std::string target = traceFile.empty() ? "/dev/null" : traceFile;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw cannot("trace", target);
    // The plug-in writes its trace lines to standard output; the display keeps the terminal.
    std::cout.flush();
    // Both stdout buffers are emptied before the swap; text still waiting in them would otherwise
    // come out in the trace file.
    std::fflush(stdout);
    // The terminal is duplicated first, because dup2 closes the old descriptor 1 as it puts the
    // trace file there.
    const int displayFd = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
    return std::make_unique<Display>(fdopen(displayFd, "w"), true);
}

std::unique_ptr<EventLog> open_events(const std::string& events, Display& display, WriterThread& writer) {
    auto notice = [&display](const std::string& line) { display.show(line); };
    if (events.empty()) return nullptr;
    if (events == "-") return std::make_unique<EventLog>(stderr, false, notice, EventLog::kMaxWaitingBytes, &writer);
    // Mode "w" empties an existing file, so it holds one run's events.
    std::FILE* f = std::fopen(events.c_str(), "w");
    if (f == nullptr) throw cannot("events", events);
    return std::make_unique<EventLog>(f, true, notice, EventLog::kMaxWaitingBytes, &writer);
}

std::string history_path(const std::string& given) {
    if (given == "none") return {};
    return given.empty() ? kDefaultHistory : absolute(given);
}

std::unique_ptr<qtools::History> open_history(const std::string& path) {
    if (path.empty()) return nullptr;
    try {
        return std::make_unique<qtools::History>(absolute(path), qtools::History::Access::ReadWrite);
    } catch (const std::runtime_error& e) {
        throw StartError{Ending::BadInput, e.what()};
    }
}

mqtt::Settings mqtt_settings(const site::Site& site, const mqtt::Flags& flags) {
    mqtt::Settings settings;
    try {
        if (site.mqtt.IsDefined()) {
            mqtt::read_yaml(site.mqtt, site.file, settings);
            const std::string file = absolute(site.file);
            // "/etc/site/run.yaml" gives "/etc/site/"; with no slash at all, rfind's npos plus one
            // is 0 and the folder is empty.
            const std::string folder = file.substr(0, file.rfind('/') + 1);
            for (std::string* path : {&settings.caFile, &settings.certFile, &settings.keyFile, &settings.passwordFile})
                if (!path->empty() && (*path)[0] != '/') *path = folder + *path;
        }
        // Applied after the paths were rewritten, so a relative file given by flag is not moved to
        // the site's folder.
        flags.apply(settings);
        if (settings.enabled) mqtt::finish(settings, mqtt::machine_hostname());
    } catch (const mqtt::SettingsError& e) {
        throw StartError{Ending::BadInput, e.what()};
    }
    return settings;
}

}  // namespace devhost
