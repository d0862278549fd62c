/*
 * Registers devhost's commissioning subcommands and the plot flags with CLI11, and runs the
 * commissioning tools from the subcommands' callbacks. Registration only binds flags to fields;
 * CLI11 fills those fields while parsing and then calls the callback, which hands them to the tool
 * and prints the result on standard output. A callback that returns means success, while a failure
 * leaves as a CLI11 exception.
 */
#include "devhost/cli/Subcommands.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commission/lint.h"
#include "commission/plot.h"
#include "commission/replay.h"
#include "commission/scan.h"
#include "common/pty.h"
#include "devhost/ExitStatus.h"
#include "site/LineSettings.h"

namespace devhost {

namespace {

// Takes one address or a range: "17" gives 17 to 17, "10-20" gives 10 to 20. The split is at the
// first dash, so "1-2-3" fails on its second half "2-3", and "-5" fails on an empty first half.
// first and last may already be overwritten when it throws.
void parse_slaves(const std::string& text, int& first, int& last) {
    const auto dash = text.find('-');
    try {
        std::size_t used = 0;
        first = std::stoi(text.substr(0, dash), &used);
        // stoi stops at the first character it cannot use and reports how many it took; comparing
        // that with the length of the piece refuses "1x-5", where it takes 1 of 2.
        if (used != (dash == std::string::npos ? text.size() : dash)) throw std::invalid_argument(text);
        if (dash == std::string::npos) {
            last = first;
        } else {
            const std::string b = text.substr(dash + 1);
            last = std::stoi(b, &used);
            if (used != b.size()) throw std::invalid_argument(text);
        }
    } catch (const std::exception&) {
        throw CLI::ValidationError("--slaves", "\"" + text + "\" is not A-B");
    }
    // Outside the try, since the catch above would replace this message with the one about the
    // form. A's lower and B's upper bound are enough, because A not above B bounds the other two.
    if (first < 1 || last > 247 || first > last) throw CLI::ValidationError("--slaves", "addresses run from 1 to 247, A not above B");
}

}  // namespace

// ms has to outlive the parsing, which writes into it. Its value at this call is the default the
// help shows, so the caller sets it beforehand.
CLI::Option* add_connect_timeout_option(CLI::App& app, int& ms) {
    return app
        .add_option("--connect-timeout-ms", ms,
                    "A port over the network: how long a connection may take, for each address of the host")
        ->check(CLI::Range(site::kMinConnectTimeoutMs, site::kMaxConnectTimeoutMs))
        ->capture_default_str();
}

CLI::App* add_scan_command(CLI::App& app) {
    struct Args {
        commission::ScanOptions o;
        std::vector<int> bauds;
        std::vector<std::string> parities;
        std::string slaves;
        std::string simParity = "none";
    };
    // The flags below are bound to these fields by reference and parsing happens after this
    // function has returned, so the callback's copy of the pointer keeps them alive.
    auto a = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("scan", "Find the sensor: sweep speeds, parities and slave addresses");
    cmd->add_option("--port", a->o.port, "Serial device, or a server: tcp://HOST:PORT or modbus-tcp://HOST:PORT (default: the built-in simulated sensor)");
    cmd->add_option("--bauds", a->bauds, "Speeds to try, in this order (default 1200,2400,4800,9600,19200)")
        ->delimiter(',')
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200}));
    cmd->add_option("--parities", a->parities, "Parities to try, in this order (default none,even,odd)")
        ->delimiter(',')
        ->check(CLI::IsMember({"none", "even", "odd"}));
    cmd->add_option("--slaves", a->slaves, "Slave addresses A-B (default 1-247)");
    cmd->add_option("--timeout-ms", a->o.timeoutMs, "Response timeout per try (default: from the speed)")->check(CLI::Range(1, 10000));
    add_connect_timeout_option(*cmd, a->o.connectTimeoutMs);
    cmd->add_flag("--all", a->o.all, "Go on after the first confirmed hit");
    auto* sim = cmd->add_option_group("Simulated sensor", "The built-in simulated sensor, used without --port");
    sim->add_option("--sim-slave", a->o.simSlave, "Its slave address")->check(CLI::Range(1, 247));
    sim->add_option("--sim-baud", a->o.simBaud, "Its speed")->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200}));
    sim->add_option("--sim-parity", a->simParity, "Its parity")->check(CLI::IsMember({"none", "even", "odd"}));
    cmd->callback([a] {
        commission::ScanOptions o = a->o;
        if (!a->bauds.empty()) o.bauds = a->bauds;
        if (!a->parities.empty()) {
            // Whatever the options hold by default goes first, since push_back would only add to
            // it.
            o.parities.clear();
            for (const auto& p : a->parities) o.parities.push_back(qtools::parity_letter(p));
        }
        // Outside the try below, so a bad range reaches CLI11 as a validation error and not as a
        // failed scan.
        if (!a->slaves.empty()) parse_slaves(a->slaves, o.firstSlave, o.lastSlave);
        o.simParity = qtools::parity_letter(a->simParity);
        commission::ScanResult r;
        try {
            r = commission::scan_bus(o, std::cerr, isatty(STDERR_FILENO) != 0);
        } catch (const std::exception& e) {
            std::cerr << "devhost scan: " << e.what() << std::endl;
            throw CLI::RuntimeError(exit_code(Ending::BadInput));
        }
        std::cout << "tried " << r.tried << " of " << r.total << " combinations\n";
        for (const commission::ScanHit& h : r.hits) {
            if (!h.confirmed) continue;
            // Prints a command line ready to use: slave 5 at 9600 baud without parity, found on
            // the simulated sensor, gives "devhost --baud 9600 --parity none --slave 5". An empty
            // port means the simulated sensor and is left out.
            std::cout << "sensor at slave " << h.slave << ", " << h.baud << " baud, parity " << qtools::parity_name(h.parity)
                      << "\n  devhost" << (o.port.empty() ? "" : " --port " + o.port) << " --baud " << h.baud
                      << " --parity " << qtools::parity_name(h.parity) << " --slave " << h.slave
                      << "\n  settings: {\"modbus\": {\"slave\": " << h.slave << "}}\n";
        }
        std::cout.flush();
        if (!r.confirmed()) {
            std::cout << "no sensor found" << std::endl;
            // As a run in which no round completed.
            throw CLI::RuntimeError(exit_code(Ending::LineUnusable));
        }
    });
    return cmd;
}

CLI::App* add_lint_command(CLI::App& app) {
    auto options = std::make_shared<commission::LintOptions>();
    auto siteFile = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("lint", "Check a device's configuration as the driver will read it, or a whole site as it would start");
    auto* site = cmd->add_option("--site", *siteFile, "Site file: every line's port, every device's settings and signal files, the MQTT files (exit 0 or 2, as a run)");
    auto* settings = cmd->add_option("--settings", options->settingsFile, "JSON settings of the device");
    // CLI11 records an exclusion on both options, so one call refuses the pair in either order.
    site->excludes(settings);
    cmd->add_option("--workdir", options->workdir, "Directory where ./ini/ is searched")->excludes(site);
    cmd->add_option("--data-id", options->dataId, "Data id of the device")->excludes(site);
    cmd->callback([options, siteFile] {
        if (!siteFile->empty()) {
            const commission::LintReport report = commission::lint_site(*siteFile);
            commission::print_lint_report(report, std::cout);
            if (const int code = commission::site_exit_code(report)) throw CLI::RuntimeError(code);
            return;
        }
        // Neither flag can be marked required, as either one will do; so the absence of both is
        // only noticed here.
        if (options->settingsFile.empty()) throw CLI::RequiredError("--settings or --site");
        const commission::LintReport report = commission::lint_configuration(*options);
        commission::print_lint_report(report, std::cout);
        if (const int code = report.exit_code()) throw CLI::RuntimeError(code);
    });
    return cmd;
}

CLI::App* add_replay_command(CLI::App& app) {
    auto options = std::make_shared<commission::ReplayOptions>();
    CLI::App* cmd = app.add_subcommand("replay", "Feed a device's stored records through the driver with given settings");
    cmd->add_option("--history", options->historyFile, "devhost history (SQLite)")->required();
    cmd->add_option("--settings", options->settingsFile, "JSON settings to replay with")->required();
    cmd->add_option("--data-id", options->dataId, "Data id of the device (default: the history's only one)");
    cmd->add_option("--workdir", options->workdir, "Directory where ./ini/ is searched");
    cmd->add_option("--plugin", options->pluginPath, "The plug-in (default: quelvar.so beside devhost)");
    cmd->add_option("--trace", options->traceFile, "Where the plug-in's trace lines go (default: nowhere)");
    cmd->callback([options] {
        try {
            // ReplayError brings its own exit code; exceptions of other types are not caught here
            // and pass on through the parser.
            const commission::ReplayResult result = commission::replay_history(*options);
            commission::print_replay(result, std::cout);
        } catch (const commission::ReplayError& e) {
            std::cerr << "devhost replay: " << e.what() << std::endl;
            throw CLI::RuntimeError(e.exitCode);
        }
    });
    return cmd;
}

// Writes into the caller's options, which must outlive the parsing. Call it after the subcommand
// has added its own flags: CLI11 refuses a second option of the same name, so a --settings added
// later would throw.
void add_plot_options(CLI::App& history, commission::PlotOptions& options) {
    history.add_option("--plot", options.plotFile, "Draw temperature and humidity into FILE (.svg or .png) instead of listing");
    // The subcommand may read settings of its own already; the plot then uses those.
    if (history.get_option_no_throw("--settings") == nullptr)
        history.add_option("--settings", options.settingsFile,
                           "Settings whose mode-5 rules on 温度 and 湿度 are drawn as lines with the plot");
}

}  // namespace devhost
