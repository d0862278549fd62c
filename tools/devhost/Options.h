// devhost's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commission/plot.h"
#include "mqtt/settings.h"
#include "mqtt/settings_flags.h"
#include "common/pty.h"
#include "devhost/engine/LineSettings.h"
#include "quelvar/commands.h"
#include "sim/SimSensor.h"

namespace devhost {

// A control command as given on the command line, CODE[:ARGS].
struct Command {
    std::string text;                  // as given, for the display
    int code = 0;
    std::vector<std::uint16_t> words;  // input words (206, 210 and other numeric codes)
    std::string json;                  // input text (310, 320)
    unsigned requestId = 0;            // nonzero: a write by topic, answered under this id
    bool isWrite() const { return code == quelvar_commands::kWriteOne || code == quelvar_commands::kWriteRun; }
};

// Parses CODE[:ARGS]; throws std::invalid_argument naming what is wrong.
Command parse_command(const std::string& text);

struct RunOptions {
    std::string site;          // a site file; empty: one device from the flags below
    std::string plugin;        // empty: quelvar.so beside devhost, else the installed one
    std::string settingsFile;  // empty: {}
    unsigned dataId = 1;
    std::string workdir;       // empty: the current one
    std::string port;          // empty: the built-in simulated sensor
    int baud = 9600;
    std::string parity = "none";
    int stopBits = 1;
    bool rs485 = false;
    unsigned minGapMs = 0;
    int lateGuardMs = -1;      // below 0: the response timeout
    int slave = 1;
    bool slaveGiven = false;
    int timeoutMs = 0;         // 0: from the baud rate
    unsigned intervalMs = 1000;
    unsigned rounds = 0;       // 0: until Ctrl-C
    unsigned maxFailedRounds = 0;  // 0: no limit
    std::vector<std::string> commands;  // as given, DATA_ID:CODE[:ARGS] or CODE[:ARGS] (CommandAddress.h)
    std::string events;        // empty: none; "-": standard error
    std::string history;       // empty: devhost-history.sqlite in the working directory
    unsigned historyKeepDays = 30;  // 0: keep everything
    std::string trace;         // empty: standard output
    qsim::Options sim;
    bool simGiven = false;
    mqtt::Settings mqtt;       // the --mqtt-* flags alone
    // The same flags as given, for the runner to write over a site's mqtt: block: a flag wins
    // over the file.
    mqtt::Flags mqttFlags;

    char parityLetter() const { return qtools::parity_letter(parity); }
    // The response timeout: given, or enough for a full-size frame each way at the line's speed
    // plus 200 ms for the sensor to answer.
    int responseTimeoutMs() const;
    // The line these options describe.
    LineSettings line() const;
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
