// Puts a run together from its start-up stages, in order: the site, the outputs, the devices
// started, the lines opened, the caches restored; then polls every line on a thread of its own
// until the run ends, and judges how it ended. The stages do the work; this file only sequences.
#include "devhost/run/Runner.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "devhost/Backoff.h"
#include "devhost/run/CacheRestore.h"
#include "devhost/run/DeviceStart.h"
#include "devhost/run/Outputs.h"
#include "devhost/run/Run.h"
#include "devhost/run/Signals.h"
#include "devhost/run/SiteFromFlags.h"
#include "devhost/run/StartError.h"
#include "service/journal.h"

namespace devhost {

void Run::start_up() {
    RunParts& p = parts_;
    p.site = site_of(options_);
    p.commands = commands_of(p.site, options_.commands);
    const mqtt::Settings mqtt = mqtt_settings(p.site, options_.mqttFlags);
    // Before the trace takes standard output: is it the journal's stream?
    const bool journal = service::is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    p.display = open_display(options_.trace);
    // To the journal, priorities on every line, and the rounds summed up once a minute.
    const service::Level level = service::parse_level(options_.logLevel).value_or(service::Level::Info);
    const bool quiet = journal && level != service::Level::Debug;
    p.display->configure(level, journal, quiet);
    advice_ = std::make_unique<FieldAdvice>(*p.display, Backoff::kDownAfter);
    summary_ = std::make_unique<RoundSummary>(quiet ? p.display.get() : nullptr, [] { return std::chrono::steady_clock::now(); });
    p.events = open_events(options_.events, *p.display, p.writer);
    // Relative paths given on the command line are taken from where devhost started.
    const std::string plugin = options_.plugin.empty() ? qtools::plugin_beside_program() : absolute(options_.plugin);
    const std::string history = history_path(options_.history);
    enter_run_workdir(options_.workdir);
    p.history = open_history(history);
    p.load_plugin(plugin);
    p.watch(options_.historyKeepDays);
    p.observers.add(*advice_);
    p.observers.add(*summary_);
    p.make_lines(options_.rounds, options_.maxFailedRounds, on_stop());
    if (mqtt.enabled) p.publish(mqtt);
    for (auto& line : p.lines) start_devices_of(*line);
    // The lines are opened before any cache is restored: a run refused for its port leaves the
    // history as it was.
    for (auto& line : p.lines) open(*line);
    if (p.history) lastLoad_ = restore_cached(*p.history, p.devices, p.recorder.get(), *p.display);
    // Here every line is open and every device started.
}

// Ctrl-C and SIGTERM: every line ends its round and stops. SIGHUP: the site read again.
bool Run::on_signal(int sig) {
    if (sig == SIGHUP) {
        reread_site();
        if (!reload_) return true;
    } else {
        service_.notifier.stopping();
        stopped_ = true;
        parts_.display->show("stopping");
    }
    for (auto& line : parts_.lines) boost::asio::post(line->io, [p = line->poller.get()] { p->request_stop(); });
    return false;
}

void Run::poll() {
    auto work = boost::asio::make_work_guard(main_);
    // A stop asked for while the run was being set up is read at once.
    RunSignals signals(main_, [this](int sig) { return on_signal(sig); });
    const auto delay = lastLoad_ ? first_round_delay(*lastLoad_, std::chrono::system_clock::now())
                                 : std::chrono::nanoseconds(0);
    for (auto& line : parts_.lines) run_line(*line, delay);
    // Every line open, every device started: ready, before the first round, which a dead line
    // may never complete.
    service_.notifier.send("READY=1\nSTATUS=" + status());
    ticker_.start();
    main_.run();
    // Until the next run after a reload reads them, a stop or reload waits in the kernel.
    for (auto& line : parts_.lines) line->thread.join();
}

int Run::judge() {
    std::cout.flush();
    RunTally tally = parts_.end_run();
    tally.maxFailedRounds = options_.maxFailedRounds;
    tally.stopped = stopped_;
    std::string why;
    const Ending ending = ending_of(tally, why);
    if (!why.empty()) std::cerr << "devhost: " << why << std::endl;
    return exit_code(ending);
}

int Run::run() {
    try {
        start_up();
    } catch (const StartError& e) {
        std::cout.flush();
        const bool journal = service::is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
        std::istringstream lines(e.message);
        for (std::string l; std::getline(lines, l);)
            std::cerr << service::journal_text(service::Level::Error, "devhost: " + l, journal);
        std::cerr.flush();
        return exit_code(e.ending);
    }
    poll();
    return judge();
}

int run(const RunOptions& options) {
    ServiceState service;
    // SIGTERM, SIGINT and SIGHUP are blocked in every thread from here on (threads inherit it)
    // and read by the run's main loop, so that a stop at any moment, during the set-up too, ends
    // with the summary and exit 0.
    service::hold_stop_signals(true);
    // A run points standard output at the plug-in's trace; the next run after a reload starts
    // from the output devhost was given.
    const int given = ::dup(STDOUT_FILENO);
    for (;;) {
        int code = 0;
        bool again = false;
        {
            Run r(options, service);
            code = r.run();
            again = r.reload();
        }
        std::fflush(stdout);
        if (given >= 0) ::dup2(given, STDOUT_FILENO);
        if (!again) {
            if (given >= 0) ::close(given);
            return code;
        }
    }
}

}  // namespace devhost
