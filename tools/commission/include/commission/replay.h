// `devhost replay`: the stored records of a device fed through the real plug-in, one record per
// round through LoadFromCache, with settings of one's choice: which threshold states and
// analogue reports those settings would have produced on data that really came in.
// Owns the replayed device; calls the plug-in session, the history and the replay clock.
#pragma once

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/history.h"

namespace commission {

struct ReplayOptions {
    std::string historyFile;
    std::string settingsFile;  // empty: {}
    std::string workdir = ".";  // where the driver searches ./ini/
    std::string pluginPath;     // empty: quelvar.so beside the running program
    std::string traceFile = "/dev/null";  // the plug-in's own trace lines; empty: left on stdout
    // Unset: the history's only data id; a history of several devices is refused, naming them.
    std::optional<unsigned> dataId;
};

// A failure before any record could be replayed, with the exit code the command gives.
struct ReplayError : std::runtime_error {
    ReplayError(const std::string& what, int code) : std::runtime_error(what), exitCode(code) {}
    int exitCode;
};

struct ReplayRound {
    qtools::HistoryRow stored;
    int loaded = 0;                   // what LoadFromCache answered
    std::vector<Json::Value> events;  // every host call the round made, in order
};

struct ReplayResult {
    int mode = 1;  // the interface mode the settings give
    std::vector<ReplayRound> rounds;
};

ReplayResult replay_history(const ReplayOptions& options);

// One line per record with its threshold state changes and analogue reports, then a summary
// per rule and per reported signal.
void print_replay(const ReplayResult& result, std::ostream& out);

// Whether the replay clock library, which replays need, is in the process.
bool replay_clock_loaded();

}  // namespace commission
