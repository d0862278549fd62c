/*
 * Turns the command line into one result: the mode to go on with and its options, or an exit code
 * when parsing has already settled the matter. Most flags are bound straight to fields of that
 * result, so CLI11 fills them during the parse; texts that need converting wait in a side struct.
 * A second step then converts them and refuses flags that contradict each other. Some subcommands
 * do their work inside the parse itself, so control may come back with nothing left to run.
 */
#include "devhost/cli/Options.h"

#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "common/pty.h"
#include "devhost/ExitStatus.h"
#include "devhost/cli/Subcommands.h"

namespace devhost {

namespace {

// What the single-device flags need after parsing: the parity as a word, the registers as text.
struct DeviceText {
    // Starts as a word the --parity check accepts, so the conversion after parsing gets one of the
    // three known words whether or not the flag was given.
    std::string parity = "none";
    std::vector<std::string> regs;
    // Kept because the value alone cannot tell an address typed by the user from the default; the
    // option's count can.
    CLI::Option* slave = nullptr;
    CLI::Option_group* sim = nullptr;
};

// The flags that say what a site file says per line and device, bound into the one device.
void add_device_options(CLI::App& app, site::SingleDevice& d, DeviceText& text) {
    // The options keep references to d and text, which therefore have to stay alive and in place
    // until parsing is over.
    app.add_option("--settings", d.settingsFile, "Device settings, a JSON file (default: {})");
    app.add_option("--data-id", d.dataId, "Data id of the device")->capture_default_str();
    app.add_option("--port", d.line.port, "Serial device, or tcp://HOST:PORT (RTU over TCP) or modbus-tcp://HOST:PORT (default: the built-in simulated sensor on a pseudo-terminal)");
    app.add_option("--baud", d.line.baud, "Line speed")
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}))
        ->capture_default_str();
    app.add_option("--parity", text.parity, "none, even or odd")
        ->check(CLI::IsMember({"none", "even", "odd"}))
        ->capture_default_str();
    app.add_option("--stop-bits", d.line.stopBits, "1 or 2")->check(CLI::IsMember({1, 2}))->capture_default_str();
    app.add_flag("--rs485", d.line.rs485, "Use the port's RS-485 mode (RTS on while sending)");
    app.add_option("--min-gap-ms", d.line.minGapMs, "Extra silence before each request, on top of 3.5 characters")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    // The default follows from another setting, so the help words it instead of capturing the
    // field's value. Leaving the flag out and giving 0 are different things: the first means the
    // response timeout, the second no quiet time.
    app.add_option("--late-guard-ms", d.line.lateGuardMs,
                   "Quiet time after a timeout or a refused reply before the next request (default: the response "
                   "timeout; 0: none)")
        ->check(CLI::Range(0, 600000));
    add_connect_timeout_option(app, d.line.connectTimeoutMs);
    text.slave = app.add_option("--slave", d.slave, "Slave address of the sensor")->check(CLI::Range(1, 247))->capture_default_str();
    app.add_option("--timeout-ms", d.line.timeoutMs, "Response timeout (default: from the baud rate)")->check(CLI::Range(1, 600000));
    app.add_option("--interval-ms", d.intervalMs, "Time from one round's start to the next; 0: back to back")->capture_default_str();

    // The group's flags are typed like the others; grouping them lets one count over the group
    // answer whether a simulator flag was given.
    auto* sim = app.add_option_group("Simulated sensor", "Options of the built-in simulated sensor");
    // One value per flag, so a vector option does not swallow the words after it, and TakeAll
    // keeps each repeat: --sim-reg 1=5 --sim-reg 2=7 leaves two entries, in that order.
    sim->add_option("--sim-reg", text.regs, "ADDR=VALUE, a register at start (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sim->add_flag("--sim-drift", d.simulated.drift, "Temperature and humidity wander, one step per round");
    sim->add_option("--sim-drop-every", d.simulated.dropEvery, "Leave every K-th request unanswered");
    sim->add_option("--sim-corrupt-every", d.simulated.corruptEvery, "Answer every K-th request with a bad CRC");
    sim->add_option("--sim-exception-every", d.simulated.exceptionEvery, "Answer every K-th request with an exception");
    sim->add_option("--sim-delay-ms", d.simulated.delayMs, "Delay before every reply");
    text.sim = sim;
}

// Flags of the run as a whole. Of those added here, finish_device refuses only --workdir beside a
// site file.
void add_run_options(CLI::App& app, RunOptions& o) {
    app.add_option("--plugin", o.plugin, "Driver plug-in (default: quelvar.so beside devhost, or in the installed plug-in folder)");
    app.add_option("--workdir", o.workdir, "Working directory, where ./ini/ is searched (default: the current one)");
    // 0 is refused, since a run without a limit is asked for by leaving the flag out. The bounds
    // are unsigned because 4000000000 does not fit a 32-bit int.
    app.add_option("--rounds", o.rounds, "Stop after N completed rounds (default: until Ctrl-C)")->check(CLI::Range(1u, 4000000000u));
    app.add_option("--max-failed-rounds", o.maxFailedRounds, "Give up after N failed rounds in a row (default: never)");
    app.add_option("--command", o.commands,
                   "DATA_ID:CODE[:ARGS] (or CODE[:ARGS] for the only device), a control command after one of the device's completed rounds (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--events", o.events, "JSON Lines of every host operation and every call into the plug-in; - for standard error");
    app.add_option("--history", o.history, "History database (SQLite); none to keep nothing (default: devhost-history.sqlite)");
    app.add_option("--history-keep", o.historyKeepDays, "Days of history kept; older rows are pruned, 0 keeps everything")
        ->capture_default_str();
    app.add_option("--trace", o.trace, "File for the plug-in's trace lines, - for standard output (default: none)");
    app.add_option("--log-level", o.logLevel,
                   "error, warning, info (one line per round at most, faults, changes) or debug; to the journal, "
                   "round lines are debug lines and a summary comes once a minute per line")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
        ->capture_default_str();
    app.footer("As a service, devhost@NAME runs /etc/quelvar/NAME.yaml as a site when it exists, else "
               "/etc/quelvar/NAME.json as one sensor, with NAME.env's DEVHOST_OPTIONS (see man devhost).");
}

// --history and --data-id also exist on the main command, with separate targets: "devhost history
// --data-id 3" filters the listing, while "devhost --data-id 3 history" sets the single device's
// id and leaves the listing unfiltered. The returned pointer lets the caller ask whether the
// subcommand was used.
CLI::App* add_history_command(CLI::App& app, HistoryOptions& h) {
    auto* hist = app.add_subcommand("history", "List the stored rounds with the record decoded");
    hist->add_option("--history", h.file, "History database")->capture_default_str();
    hist->add_option("--data-id", h.dataId, "Only this data id");
    hist->add_flag("--csv", h.csv, "Comma-separated values with a header line");
    add_plot_options(*hist, h.plot);
    return hist;
}

// After parsing: the parity's letter, the registers, and what may not be given together.
void finish_device(const CLI::App& app, const std::string& siteFile, const DeviceText& text, site::SingleDevice& d) {
    d.line.parity = qtools::parity_letter(text.parity);
    d.slaveGiven = text.slave->count() > 0;
    for (const auto& r : text.regs) d.simulated.regs.push_back(qsim::parse_reg(r));
    const bool simGiven = text.sim->count_all() > 0;
    // What counts is that a flag was typed, not its value, so --parity none beside --site is
    // refused although it equals the default. CLI11's get_option throws for a name that was not
    // registered, so a flag renamed above must be renamed in this list too.
    if (!siteFile.empty()) {
        // The site file says all of this per line and device.
        for (const char* single : {"--settings", "--data-id", "--workdir", "--port", "--baud", "--parity", "--slave",
                                   "--timeout-ms", "--interval-ms", "--stop-bits", "--rs485", "--min-gap-ms",
                                   "--late-guard-ms", "--connect-timeout-ms"})
            if (app.get_option(single)->count() > 0)
                throw std::invalid_argument(std::string(single) + " is for a single device, not with --site: the site file says it per line and device");
        if (simGiven) throw std::invalid_argument("the --sim-... options are for a single device, not with --site: use the devices' simulated: blocks");
    }
    // An empty port is what selects the simulated sensor, so with a port set the simulator flags
    // would have nothing to act on.
    if (simGiven && !d.line.port.empty())
        throw std::invalid_argument("the --sim-... options are for the built-in simulated sensor, not with --port");
}

}  // namespace

// Registers everything first, then parses, then finishes the device. On each failure path exitCode
// is set and the result returned at once; when parsing and finishing succeed, exitCode is left as
// it was and only the mode is chosen.
Parsed parse_options(int argc, char** argv) {
    Parsed p;
    RunOptions& o = p.run;
    CLI::App app{"devhost: runs a driver plug-in against a Modbus-RTU line, as the host framework would"};
    app.set_version_flag("--version", "devhost 1.0");
    app.add_option("--site", o.site, "Site file (YAML): the lines and the devices on each, instead of the single-device options");
    DeviceText text;
    add_device_options(app, o.device, text);
    add_run_options(app, o);
    o.mqttFlags.add_to(app);
    CLI::App* hist = add_history_command(app, p.history);
    // Commissioning tools; each runs in its subcommand's callback.
    add_scan_command(app);
    add_lint_command(app);
    add_replay_command(app);

    try {
        app.parse(argc, argv);
        // Runs after a successful parse of the history subcommand too, so the rules on conflicting
        // flags hold there as well. It sits inside the try so that its invalid_argument ends as a
        // message and an exit code.
        finish_device(app, o.site, text, o.device);
    } catch (const CLI::Success& e) {
        // Help and version requests arrive here; exit prints their text and returns 0. Success and
        // RuntimeError both derive from ParseError, so their handlers must stay ahead of that one,
        // or --help would be reported as bad input.
        p.exitCode = app.exit(e);
        return p;
    } catch (const CLI::RuntimeError& e) {
        // A subcommand that ran in its callback and has said why itself.
        p.exitCode = e.get_exit_code();
        return p;
    } catch (const CLI::ParseError& e) {
        // Printed here rather than through app.exit, which would return CLI11's own number for the
        // kind of error instead of the bad-input code.
        std::cerr << "devhost: " << e.what() << "\n";
        p.exitCode = exit_code(Ending::BadInput);
        return p;
    } catch (const std::invalid_argument& e) {
        std::cerr << "devhost: " << e.what() << "\n";
        p.exitCode = exit_code(Ending::BadInput);
        return p;
    }
    // Other subcommands run in their own callbacks during parsing; they are done by now.
    if (hist->parsed())
        p.mode = Parsed::History;
    else if (app.get_subcommands().empty())
        p.mode = Parsed::Run;
    // get_subcommands lists the subcommands that were parsed, so an empty list means a plain run.
    // After another subcommand that returned normally neither branch applies, and mode keeps its
    // initial value.
    return p;
}

}  // namespace devhost
