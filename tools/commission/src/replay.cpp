#include "commission/replay.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <json/reader.h>

#include "smd/JsonEventController.h"
#include "smd/Provider.h"
#include "smd/SMDSPDevice.h"
#include "unidata/settings.h"
#include "replay_time.h"

namespace commission {

namespace {

// The plug-in, loaded as a host loads it; closed only after every object from it is gone.
class Plugin {
public:
    explicit Plugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw ReplayError(path + ": cannot load: " + dlerror(), 2);
        auto get = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
        if (get == nullptr) {
            dlclose(handle_);
            throw ReplayError(path + ": no get_providers", 2);
        }
        for (const auto& p : get()) {
            provider_ = std::dynamic_pointer_cast<SMDSPDeviceProvider>(p);
            if (provider_) break;
        }
        if (!provider_) {
            dlclose(handle_);
            throw ReplayError(path + ": no device provider", 2);
        }
    }
    ~Plugin() {
        provider_.reset();
        dlclose(handle_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    SMDSPDevice* create() const { return provider_->create(); }

private:
    void* handle_;
    std::shared_ptr<SMDSPDeviceProvider> provider_;
};

// The plug-in writes its trace lines to standard output; they go to the trace file meanwhile.
class StdoutTo {
public:
    explicit StdoutTo(const std::string& path) {
        if (path.empty()) return;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw ReplayError(path + ": cannot open for the trace: " + std::strerror(errno), 2);
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutTo() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_ = -1;
};

// Back to the caller's working directory when done.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (saved_ < 0 || chdir(dir.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            if (saved_ >= 0) close(saved_);
            throw ReplayError(dir + ": cannot enter: " + why, 2);
        }
    }
    ~InDirectory() {
        if (fchdir(saved_) != 0) std::perror("replay: back to the working directory");
        close(saved_);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    int saved_;
};

Json::Value load_settings(const std::string& path) {
    Json::Value settings(Json::objectValue);
    if (path.empty()) return settings;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReplayError(path + ": cannot be read: " + std::strerror(errno), 2);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &settings, &errors))
        throw ReplayError(path + ": not valid JSON: " + errors, 2);
    return settings;
}

std::string op_of(const Json::Value& e) { return e.get("op", "").asString(); }

std::string fixed1(double v) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << v;
    return out.str();
}

}  // namespace

std::string default_plugin_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "quelvar.so";
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1) + "quelvar.so";
}

ReplayResult replay_history(const ReplayOptions& options) {
    const Json::Value settings = load_settings(options.settingsFile);
    std::vector<StoredRecord> stored;
    try {
        stored = read_stored_history(options.historyFile, options.dataId);
    } catch (const HistoryReadError& e) {
        throw ReplayError(e.what(), 2);
    }

    ReplayResult result;
    std::ostringstream ignored;
    if (settings.isObject()) unidata::read_mode(settings, options.dataId, result.mode, ignored);

    Plugin plugin(options.pluginPath.empty() ? default_plugin_path() : options.pluginPath);
    std::vector<Json::Value> events;
    auto controller = std::make_shared<JsonEventController>([&events](const Json::Value& e) { events.push_back(e); });

    StdoutTo trace(options.traceFile);
    std::unique_ptr<SMDSPDevice> device(plugin.create());
    {
        InDirectory wd(options.workdir);
        device->Init(controller, options.dataId, settings);
        device->InitV(nullptr, options.dataId, settings);
        try {
            device->InitSetting(settings);
        } catch (const std::exception& e) {
            throw ReplayError(std::string("InitSetting failed: ") + e.what(), 2);
        }
    }
    // Each round at its stored time, and at least a second after the one before: the driver
    // rebuilds its live values only when the second of its last round has changed.
    ReplayTime clock;
    long long at = -1;
    for (StoredRecord& s : stored) {
        at = std::max(at + 1, s.storedUnix);
        clock.set(at);
        events.clear();
        ReplayRound round;
        round.loaded = device->LoadFromCache(s.record);
        round.stored = std::move(s);
        round.events = events;
        result.rounds.push_back(std::move(round));
    }
    device.reset();
    return result;
}

void print_replay(const ReplayResult& result, std::ostream& out) {
    struct RuleSummary {
        std::string label;
        int level = 0;
        unsigned rounds = 0, activeRounds = 0, raised = 0, cleared = 0;
        bool active = false;
    };
    std::map<std::string, RuleSummary> rules;  // by alarm id
    std::map<std::string, unsigned> reports;    // analogue reports by signal id
    std::map<std::string, unsigned> checks;     // host threshold checks by id

    for (const ReplayRound& r : result.rounds) {
        out << '#' << r.stored.row << ' ' << r.stored.storedAt;
        double t = 0, h = 0;
        if (record_climate(r.stored.record, t, h)) out << "  温度 " << fixed1(t) << "  湿度 " << fixed1(h);
        if (r.loaded != 1) {
            out << "  refused by LoadFromCache (" << r.stored.record.size() << " bytes)\n";
            continue;
        }
        for (const Json::Value& e : r.events) {
            const std::string op = op_of(e);
            if (op == "CheckThresholdBool") {
                const std::string id = e["alarmId"].asString();
                RuleSummary& s = rules[id];
                s.label = e["label"].asString();
                s.level = e["level"].asInt();
                const bool active = e["active"].asBool();
                ++s.rounds;
                if (active) ++s.activeRounds;
                if (active != s.active) {
                    if (active) {
                        ++s.raised;
                        out << "  " << id << ' ' << s.label << " raised: " << e["desc"].asString();
                    } else {
                        ++s.cleared;
                        out << "  " << id << ' ' << s.label << " cleared at " << e["value"].asString();
                    }
                }
                s.active = active;
            } else if (op == "CheckAOReport") {
                ++reports[e["id"].asString()];
                out << "  report " << e["id"].asString() << '=' << e["value"].asDouble();
            } else if (op == "CheckThreshold") {
                ++checks[e["id"].asString() + " " + e["name"].asString()];
            }
        }
        out << '\n';
    }

    out << result.rounds.size() << " records replayed in mode " << result.mode << '\n';
    for (const auto& entry : rules) {
        const RuleSummary& s = entry.second;
        out << "rule " << entry.first << " on " << s.label << " (level " << s.level << "): raised " << s.raised
            << ", cleared " << s.cleared << ", active in " << s.activeRounds << " of " << s.rounds << " rounds"
            << (s.active ? ", active at the end" : "") << '\n';
    }
    for (const auto& entry : reports) out << "analogue reports of " << entry.first << ": " << entry.second << '\n';
    for (const auto& entry : checks)
        out << "host threshold checks of " << entry.first << ": " << entry.second << '\n';
    if (rules.empty() && reports.empty() && checks.empty()) out << "no threshold state and no analogue report\n";
    out.flush();
}

CLI::App* add_replay_command(CLI::App& app) {
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* cmd = app.add_subcommand("replay", "Feed a device's stored records through the driver with given settings");
    cmd->add_option("--history", options->historyFile, "devhost history (SQLite)")->required();
    cmd->add_option("--settings", options->settingsFile, "JSON settings to replay with")->required();
    cmd->add_option("--data-id", options->dataId, "Data id of the device");
    cmd->add_option("--workdir", options->workdir, "Directory where ./ini/ is searched");
    cmd->add_option("--plugin", options->pluginPath, "The plug-in (default: quelvar.so beside devhost)");
    cmd->add_option("--trace", options->traceFile, "Where the plug-in's trace lines go (default: nowhere)");
    cmd->callback([options] {
        try {
            const ReplayResult result = replay_history(*options);
            print_replay(result, std::cout);
        } catch (const ReplayError& e) {
            std::cerr << "devhost replay: " << e.what() << std::endl;
            throw CLI::RuntimeError(e.exitCode);
        }
    });
    return cmd;
}

}  // namespace commission
