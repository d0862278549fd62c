/*
 * Feeds one device's stored records back through a driver made by the plug-in and prints which
 * events each one caused. replay_history starts the driver, then for each record sets the
 * process's time, restores the record and keeps the events that arrived. The controller's callback
 * appends to one list shared by all rounds, so it is emptied before each restore and copied after
 * it. print_replay works on the finished result only, with Summary adding up the rounds as they
 * are printed.
 */
#include "commission/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>


#include "common/in_directory.h"
#include "common/plugin_session.h"
#include "common/record.h"
#include "common/settings_file.h"
#include "smd/JsonEventController.h"
#include "smd/SMDSPDevice.h"
#include "unidata/settings.h"
#include "replay_time.h"

namespace commission {

namespace {

// The plug-in writes its trace lines to standard output; they go to the trace file meanwhile.
class StdoutTo {
public:
    explicit StdoutTo(const std::string& path) {
        if (path.empty()) return;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw ReplayError(path + ": cannot open for the trace: " + std::strerror(errno), 2);
        // Text still buffered belongs to the old output, so both buffers are emptied before
        // descriptor 1 changes its target.
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        // Descriptor 1 now refers to the same open file, so this one is no longer needed.
        close(fd);
    }
    ~StdoutTo() {
        // Still -1 when no trace path was given: nothing was redirected and nothing is to be put
        // back.
        if (saved_ < 0) return;
        // What the plug-in left in the buffers must reach the trace file before descriptor 1 goes
        // back.
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_ = -1;
};

// An event without an op gives an empty text, which matches no branch in Summary::round and is
// passed over.
std::string op_of(const Json::Value& e) { return e.get("op", "").asString(); }

std::string fixed1(double v) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << v;
    return out.str();
}

// One device's records are replayed through one driver: which, when several are stored?
unsigned replayed_id(const ReplayOptions& options, const std::vector<qtools::HistoryRow>& stored) {
    // A given id is taken as it is, even when the history holds no record of it.
    if (options.dataId) return *options.dataId;
    // The set drops duplicates and sorts, so rows of ids 7, 3, 7 are listed as "3, 7".
    std::set<unsigned> ids;
    for (const qtools::HistoryRow& r : stored) ids.insert(r.dataId);
    if (ids.size() > 1) {
        std::string list;
        for (unsigned id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
        throw ReplayError(options.historyFile + " holds the records of data ids " + list +
                              ": name the one to replay with --data-id",
                          2);
    }
    // An empty history still needs an id to start the driver with: 1.
    return ids.size() == 1 ? *ids.begin() : 1;
}

std::unique_ptr<qtools::PluginSession> open_plugin(const ReplayOptions& options) {
    try {
        return std::make_unique<qtools::PluginSession>(options.pluginPath.empty() ? qtools::plugin_beside_program()
                                                                                  : options.pluginPath);
    } catch (const qtools::PluginError& e) {
        throw ReplayError(e.what(), 2);
    }
}

// What the events of the replayed rounds add up to, shown after the rounds.
class Summary {
public:
    // Counts one round's events and shows what changed in it.
    void round(const std::vector<Json::Value>& events, std::ostream& out) {
        for (const Json::Value& e : events) {
            const std::string op = op_of(e);
            if (op == "CheckThresholdBool") {
                rule(e, out);
            } else if (op == "CheckAOReport") {
                ++reports_[e["id"].asString()];
                // Written without a line end: print_replay has begun the round's line and ends it
                // after this call.
                out << "  report " << e["id"].asString() << '=' << e["value"].asDouble();
            } else if (op == "CheckThreshold") {
                // Only counted, not shown in the round; the total per id and name appears in
                // print.
                ++checks_[e["id"].asString() + " " + e["name"].asString()];
            }
        }
    }

    void print(std::ostream& out) const {
        for (const auto& entry : rules_) {
            const RuleSummary& s = entry.second;
            out << "rule " << entry.first << " on " << s.label << " (level " << s.level << "): raised " << s.raised
                << ", cleared " << s.cleared << ", active in " << s.activeRounds << " of " << s.rounds << " rounds"
                << (s.active ? ", active at the end" : "") << '\n';
        }
        for (const auto& entry : reports_) out << "analogue reports of " << entry.first << ": " << entry.second << '\n';
        for (const auto& entry : checks_)
            out << "host threshold checks of " << entry.first << ": " << entry.second << '\n';
        if (rules_.empty() && reports_.empty() && checks_.empty()) out << "no threshold state and no analogue report\n";
    }

private:
    // What is known of one rule so far. active holds the state of its latest event and starts as
    // false, so a rule already active in its first event counts as raised.
    struct RuleSummary {
        std::string label;
        int level = 0;
        unsigned rounds = 0, activeRounds = 0, raised = 0, cleared = 0;
        bool active = false;
    };

    // Counts by comparing each event with the one before. The states off, on, on, off give 4
    // rounds, 2 of them active, raised once and cleared once; only the two changes are printed.
    void rule(const Json::Value& e, std::ostream& out) {
        const std::string id = e["alarmId"].asString();
        RuleSummary& s = rules_[id];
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
    }

    std::map<std::string, RuleSummary> rules_;  // by alarm id
    std::map<std::string, unsigned> reports_;    // analogue reports by signal id
    std::map<std::string, unsigned> checks_;     // host threshold checks by id
};

}  // namespace

ReplayResult replay_history(const ReplayOptions& options) {
    Json::Value settings;
    std::vector<qtools::HistoryRow> stored;
    try {
        settings = qtools::read_settings_file(options.settingsFile);
        stored = qtools::read_history(options.historyFile, options.dataId);
    } catch (const std::runtime_error& e) {
        throw ReplayError(e.what(), 2);
    }
    const unsigned dataId = replayed_id(options, stored);

    ReplayResult result;
    std::ostringstream ignored;
    // Only the mode is wanted here, so what read_mode writes to its stream is dropped.
    unidata::read_mode(settings, dataId, result.mode, ignored);

    const std::unique_ptr<qtools::PluginSession> plugin = open_plugin(options);
    // Declared before the controller, whose callback holds a reference to it, so that the list
    // outlives the callback's owner here.
    std::vector<Json::Value> events;
    auto controller = std::make_shared<JsonEventController>([&events](const Json::Value& e) { events.push_back(e); });

    // Opened before the device is created, and so destroyed after it: the driver's output from
    // creation to destruction goes to the trace.
    StdoutTo trace(options.traceFile);
    std::unique_ptr<SMDSPDevice> device = plugin->create();
    {
        qtools::InDirectory wd(options.workdir, "replay");
        if (!wd.error().empty()) throw ReplayError(options.workdir + ": cannot enter: " + wd.error(), 2);
        // Events sent during start-up land in the shared list too, but the first round clears it,
        // so they belong to no round.
        const qtools::StartUp s = qtools::PluginSession::start(*device, controller, dataId, settings);
        if (s.error) throw ReplayError("InitSetting failed: " + (s.foreign ? std::string("not a std::exception") : *s.error), 2);
    }
    // Each round at its stored time, and at least a second after the one before: the driver
    // rebuilds its live values only when the second of its last round has changed.
    std::optional<ReplayTime> clock;
    try {
        // Start-up above ran before any replay time was set by this function; the stored times
        // begin with the first round.
        clock.emplace();
    } catch (const std::runtime_error& e) {
        throw ReplayError(e.what(), 2);
    }
    long long at = -1;
    for (qtools::HistoryRow& s : stored) {
        // Stored seconds 100, 100, 101, 200 are replayed at 100, 101, 102, 200: a shift carries
        // over until a gap in the records absorbs it. Starting from -1 lets the first round keep
        // its own time.
        at = std::max(at + 1, s.storedUnix);
        clock->set(at);
        events.clear();
        ReplayRound round;
        round.loaded = qtools::PluginSession::restore(*device, s.record);
        // The move empties the row, so it has to follow restore, which reads the record.
        round.stored = std::move(s);
        round.events = events;
        result.rounds.push_back(std::move(round));
    }
    // Destroyed by hand while the replay time still holds; left to the end of the scope, the
    // device would outlive clock and see the real time again.
    device.reset();
    return result;
}

void print_replay(const ReplayResult& result, std::ostream& out) {
    Summary summary;
    for (const ReplayRound& r : result.rounds) {
        out << '#' << r.stored.row << ' ' << r.stored.storedAt;
        double t = 0, h = 0;
        if (qtools::record_climate(r.stored.record, t, h)) out << "  温度 " << fixed1(t) << "  湿度 " << fixed1(h);
        // A refused record keeps its line and its place in the total, but its events are neither
        // shown nor added to the summary.
        if (r.loaded != 1) {
            out << "  refused by LoadFromCache (" << r.stored.record.size() << " bytes)\n";
            continue;
        }
        summary.round(r.events, out);
        out << '\n';
    }
    out << result.rounds.size() << " records replayed in mode " << result.mode << '\n';
    summary.print(out);
    out.flush();
}

}  // namespace commission
