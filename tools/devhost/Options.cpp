/*
 * Turns the command line into a Parsed: the options of a run, those of the history listing, or an
 * exit code when there is nothing left to do. parse_options binds each flag to a field, lets CLI11
 * check single values, and then tests by hand the combinations that exclude each other. Control
 * commands are only collected there as text; parse_command is the separate step that splits one
 * into code and input. RunOptions derives the line settings from the parsed fields on request.
 */
#include "devhost/Options.h"

#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "devhost/Subcommands.h"
#include "mqtt/settings_flags.h"
#include "site/Site.h"
#include "smd/SPModbus.h"

namespace devhost {

namespace {

constexpr int kMaxWriteValues = SPModbus::kMaxWriteRegisters;  // what one FC16 request carries

// Reads the whole of s as a number within min and max, or throws naming it as what. Base 0 lets
// the prefix choose the base: 0x10 is 16, and 010 is octal 8.
long to_number(const std::string& s, long min, long max, const std::string& what) {
    std::size_t used = 0;
    long v = 0;
    try {
        v = std::stol(s, &used, 0);
    } catch (const std::exception&) {
        // Text that is no number, or one too large for long, ends in the same message as a number
        // out of range.
        used = 0;
    }
    // stol stops at the first character it cannot use, so 12x gives 12 with used at 2 of 3 and is
    // refused here.
    if (s.empty() || used != s.size() || v < min || v > max)
        throw std::invalid_argument(what + " \"" + s + "\" must be a number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    return v;
}

// The driver refuses a write whose input does not fit its code, and would answer for it with the
// outcome of an earlier write; such a command is refused before anything starts.
void check_write(const Command& c) {
    const std::size_t n = c.words.size();
    if (c.code == quelvar_commands::kWriteOne && n != 2)
        throw std::invalid_argument("command " + c.text + ": 206 needs an address and a value (206:ADDRESS,VALUE)");
    if (c.code == quelvar_commands::kWriteRun) {
        // n counts the address too, so n - 1 is the number of values. n < 2 comes first because n
        // - 1 would wrap round at n = 0.
        if (n < 2 || n - 1 > static_cast<std::size_t>(kMaxWriteValues))
            throw std::invalid_argument("command " + c.text + ": 210 needs an address and 1 to " +
                                        std::to_string(kMaxWriteValues) + " values (210:ADDRESS,VALUE,...)");
        // The sum is one past the last register written: address 65535 with one value gives 65536
        // and passes, with two values 65537 and is refused.
        if (c.words[0] + (n - 1) > 0x10000)
            throw std::invalid_argument("command " + c.text + ": 210 registers run past address 65535");
    }
}

}  // namespace

// Expects the text without a data id in front: the first colon ends the code, and what follows is
// its input.
Command parse_command(const std::string& text) {
    Command c;
    c.text = text;
    const auto colon = text.find(':');
    c.code = static_cast<int>(to_number(text.substr(0, colon), -2147483647L - 1, 2147483647L, "command code"));
    // With no colon there are no words, so a bare 206 or 210 is refused by check_write, while
    // other codes pass without input.
    if (colon == std::string::npos) {
        check_write(c);
        return c;
    }
    const std::string args = text.substr(colon + 1);
    // JSON has commas and colons of its own, so the input is kept whole and neither split nor
    // checked here.
    if (c.code == quelvar_commands::kJsonRequest || c.code == quelvar_commands::kJsonRequestByMode) {
        c.json = args;
        return c;
    }
    std::size_t pos = 0;
    // The test is <= so that an empty last word is still read: 206:5, and 206: both reach
    // to_number with an empty word and are refused instead of being taken as shorter input.
    while (pos <= args.size()) {
        const auto comma = args.find(',', pos);
        const std::string word = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        c.words.push_back(static_cast<std::uint16_t>(to_number(word, 0, 0xFFFF, "input word of " + text)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    check_write(c);
    return c;
}

int RunOptions::responseTimeoutMs() const {
    // The flag accepts 1 and up, so 0 can only mean that it was not given.
    if (timeoutMs > 0) return timeoutMs;
    return site::default_timeout_ms(baud, parityLetter(), stopBits);
}

LineSettings RunOptions::line() const {
    LineSettings l;
    l.port = port;
    l.baud = baud;
    l.parity = parityLetter();
    l.stopBits = stopBits;
    l.rs485 = rs485;
    l.timeoutMs = responseTimeoutMs();
    // The command line limits the gap to 60000, so the cast cannot overflow.
    l.minGapMs = static_cast<int>(minGapMs);
    // Passed on as it is: a value below 0 still stands for the response timeout.
    l.lateGuardMs = lateGuardMs;
    return l;
}

Parsed parse_options(int argc, char** argv) {
    Parsed p;
    // The options below write straight into p through this reference, so p has to stay in place
    // until parsing is over.
    RunOptions& o = p.run;
    CLI::App app{"devhost: runs a driver plug-in against a Modbus-RTU line, as the host framework would"};
    app.set_version_flag("--version", "devhost 1.0");

    // Held as text during parsing and turned into registers afterwards, where a bad entry can be
    // reported with the other errors.
    std::vector<std::string> simRegs;
    auto* site = app.add_option("--site", o.site, "Site file (YAML): the lines and the devices on each, instead of the single-device options");
    app.add_option("--plugin", o.plugin, "Driver plug-in (default: quelvar.so beside devhost, or in the installed plug-in folder)");
    app.add_option("--settings", o.settingsFile, "Device settings, a JSON file (default: {})");
    app.add_option("--data-id", o.dataId, "Data id of the device")->capture_default_str();
    app.add_option("--workdir", o.workdir, "Working directory, where ./ini/ is searched (default: the current one)");
    app.add_option("--port", o.port, "Serial device, or tcp://HOST:PORT (RTU over TCP) or modbus-tcp://HOST:PORT (default: the built-in simulated sensor on a pseudo-terminal)");
    app.add_option("--baud", o.baud, "Line speed")
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}))
        ->capture_default_str();
    app.add_option("--parity", o.parity, "none, even or odd")
        ->check(CLI::IsMember({"none", "even", "odd"}))
        ->capture_default_str();
    app.add_option("--stop-bits", o.stopBits, "1 or 2")->check(CLI::IsMember({1, 2}))->capture_default_str();
    app.add_flag("--rs485", o.rs485, "Use the port's RS-485 mode (RTS on while sending)");
    app.add_option("--min-gap-ms", o.minGapMs, "Extra silence before each request, on top of 3.5 characters")
        ->check(CLI::Range(0u, 60000u))
        ->capture_default_str();
    app.add_option("--late-guard-ms", o.lateGuardMs,
                   "Quiet time after a timeout or a refused reply before the next request (default: the response "
                   "timeout; 0: none)")
        ->check(CLI::Range(0, 600000));
    auto* slave = app.add_option("--slave", o.slave, "Slave address of the sensor")->check(CLI::Range(1, 247))->capture_default_str();
    app.add_option("--timeout-ms", o.timeoutMs, "Response timeout (default: from the baud rate)")->check(CLI::Range(1, 600000));
    app.add_option("--interval-ms", o.intervalMs, "Time from one round's start to the next; 0: back to back")->capture_default_str();
    app.add_option("--rounds", o.rounds, "Stop after N completed rounds (default: until Ctrl-C)")->check(CLI::Range(1u, 4000000000u));
    app.add_option("--max-failed-rounds", o.maxFailedRounds, "Give up after N failed rounds in a row (default: never)");
    // A vector option would otherwise take several arguments after one flag; expected(1) limits
    // each --command to one, and TakeAll keeps those of every repetition.
    app.add_option("--command", o.commands,
                   "DATA_ID:CODE[:ARGS] (or CODE[:ARGS] for the only device), a control command after one of the device's completed rounds (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--events", o.events, "JSON Lines of every host operation and every call into the plug-in; - for standard error");
    app.add_option("--history", o.history, "History database (SQLite); none to keep nothing (default: devhost-history.sqlite)");
    app.add_option("--history-keep", o.historyKeepDays, "Days of history kept; older rows are pruned, 0 keeps everything")
        ->capture_default_str();
    app.add_option("--trace", o.trace, "File for the plug-in's trace lines (default: standard output)");

    auto* simOpts = app.add_option_group("Simulated sensor", "Options of the built-in simulated sensor");
    simOpts->add_option("--sim-reg", simRegs, "ADDR=VALUE, a register at start (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    simOpts->add_flag("--sim-drift", o.sim.drift, "Temperature and humidity wander, one step per round");
    simOpts->add_option("--sim-drop-every", o.sim.dropEvery, "Leave every K-th request unanswered");
    simOpts->add_option("--sim-corrupt-every", o.sim.corruptEvery, "Answer every K-th request with a bad CRC");
    simOpts->add_option("--sim-exception-every", o.sim.exceptionEvery, "Answer every K-th request with an exception");
    simOpts->add_option("--sim-delay-ms", o.sim.delayMs, "Delay before every reply");

    mqtt::Flags mqttFlags;
    mqttFlags.add_to(app);

    auto* hist = app.add_subcommand("history", "List the stored rounds with the record decoded");
    // Same name as the run's --history but another field: given after the subcommand, it sets the
    // file to list, not the one a run stores to.
    hist->add_option("--history", p.history.file, "History database")->capture_default_str();
    hist->add_option("--data-id", p.history.dataId, "Only this data id");
    hist->add_flag("--csv", p.history.csv, "Comma-separated values with a header line");

    add_plot_options(*hist, p.history.plot);

    // Commissioning tools; each runs in its subcommand's callback.
    add_scan_command(app);
    add_lint_command(app);
    add_replay_command(app);

    try {
        app.parse(argc, argv);
        // The count tells an address that was given from the default, even when both are 1.
        o.slaveGiven = slave->count() > 0;
        for (const auto& r : simRegs) o.sim.regs.push_back(qsim::parse_reg(r));
        o.simGiven = simOpts->count_all() > 0;
        mqttFlags.apply(o.mqtt);
        o.mqttFlags = mqttFlags;
        // Only options that were really given are refused. The count of an untouched option is 0,
        // so defaults such as 9600 baud do not clash with a site file.
        if (site->count() > 0) {
            // The site file says all of this per line and device.
            for (const char* single : {"--settings", "--data-id", "--workdir", "--port", "--baud", "--parity", "--slave",
                                       "--timeout-ms", "--interval-ms", "--stop-bits", "--rs485", "--min-gap-ms",
                                       "--late-guard-ms"})
                if (app.get_option(single)->count() > 0)
                    throw std::invalid_argument(std::string(single) + " is for a single device, not with --site: the site file says it per line and device");
            if (o.simGiven) throw std::invalid_argument("the --sim-... options are for a single device, not with --site: use the devices' simulated: blocks");
        }
        if (o.simGiven && !o.port.empty())
            throw std::invalid_argument("the --sim-... options are for the built-in simulated sensor, not with --port");
    } catch (const CLI::Success& e) {
        // Help and version end here, and app.exit prints their text. Success and RuntimeError both
        // derive from ParseError, so their handlers have to stand before its own.
        p.exitCode = app.exit(e);
        return p;
    } catch (const CLI::RuntimeError& e) {
        // A subcommand that ran in its callback and has said why itself.
        p.exitCode = e.get_exit_code();
        return p;
    } catch (const CLI::ParseError& e) {
        std::cerr << "devhost: " << e.what() << "\n";
        // The same code as Ending::BadInput in the exit code table.
        p.exitCode = 2;
        return p;
    } catch (const std::invalid_argument& e) {
        std::cerr << "devhost: " << e.what() << "\n";
        p.exitCode = 2;
        return p;
    }
    // Other subcommands run in their own callbacks during parsing; they are done by now.
    if (hist->parsed())
        p.mode = Parsed::History;
    else if (app.get_subcommands().empty())
        p.mode = Parsed::Run;
    // After any other subcommand the mode is still Exit and the exit code 0, as Parsed starts out.
    return p;
}

}  // namespace devhost
