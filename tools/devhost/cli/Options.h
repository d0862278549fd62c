// devhost's command line: owns the options of a run and of `devhost history`, bound straight into
// the structs the run reads (a single device as a site description). May call CLI11, mqtt::Flags
// and the subcommands' wiring.
#pragma once

#include <string>
#include <vector>

#include "commission/plot.h"
#include "mqtt/settings_flags.h"
#include "site/Site.h"

namespace devhost {

struct RunOptions {
    std::string site;           // a site file; empty: the one device below
    site::SingleDevice device;  // the single-device flags, as the site of one line takes them
    std::string plugin;         // empty: quelvar.so beside devhost, else the installed one
    std::string workdir;        // the run's; empty: the current one
    unsigned rounds = 0;        // 0: until Ctrl-C
    unsigned maxFailedRounds = 0;  // 0: no limit
    std::vector<std::string> commands;  // as given, DATA_ID:CODE[:ARGS] or CODE[:ARGS] (CommandAddress.h)
    std::string events;         // empty: none; "-": standard error
    std::string history;        // empty: devhost-history.sqlite in the working directory
    unsigned historyKeepDays = 30;  // 0: keep everything
    std::string trace;          // empty: nowhere; "-": standard output
    std::string logLevel = "info";  // error, warning, info or debug
    // The --mqtt-* flags as given, for the runner to write over a site's mqtt: block: a flag wins
    // over the file.
    mqtt::Flags mqttFlags;
};

struct HistoryOptions {
    std::string file = "devhost-history.sqlite";
    long long dataId = -1;  // -1: every data id
    bool csv = false;
    commission::PlotOptions plot;  // a picture instead of the listing when plotFile is set
};

struct Parsed {
    enum Mode { Run, History, Exit } mode = Exit;
    int exitCode = 0;
    RunOptions run;
    HistoryOptions history;
};

// Parses the command line; on Exit, messages or help have been printed already.
Parsed parse_options(int argc, char** argv);

}  // namespace devhost
