// devhost's commissioning subcommands: owns their command lines (scan, lint, replay, plot);
// calls the commissioning tools in commission/.
//
// The command lines of devhost's commissioning subcommands. Each subcommand runs in its
// callback during parsing; a non-zero exit code leaves it as CLI::RuntimeError(code), which
// CLI::App::exit returns without printing.
#pragma once

#include "commission/plot.h"

namespace CLI {
class App;
class Option;
}

namespace devhost {

// --connect-timeout-ms into ms, with its bounds: one flag for a run's line and for scan.
CLI::Option* add_connect_timeout_option(CLI::App& app, int& ms);

// `scan [--port DEV] [--bauds LIST] [--parities LIST] [--slaves A-B] [--timeout-ms N] [--connect-timeout-ms N] [--all]
// [--sim-slave N --sim-baud N --sim-parity P]`: exit 1 when no sensor is found, 2 on a failure.
CLI::App* add_scan_command(CLI::App& app);

// `lint --settings FILE [--workdir DIR] [--data-id N]`: exit 1 on warnings, 2 when unreadable.
CLI::App* add_lint_command(CLI::App& app);

// `replay --history FILE --settings FILE [--data-id N] [--workdir DIR] [--plugin PATH]
// [--trace FILE]`: exit 2 when nothing could be replayed.
CLI::App* add_replay_command(CLI::App& app);

// Adds --plot FILE and, unless the subcommand has it, --settings FILE to the history
// subcommand; when --plot is given the subcommand plots instead of listing.
void add_plot_options(CLI::App& history, commission::PlotOptions& options);

}  // namespace devhost
