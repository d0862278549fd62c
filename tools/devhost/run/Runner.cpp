// Puts a run together from its start-up stages, in order: the site, the outputs, the devices
// started, the lines opened, the caches restored; then polls every line on a thread of its own
// until the run ends, and judges how it ended. The stages do the work; this file only sequences.
#include "devhost/run/Runner.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "devhost/run/CacheRestore.h"
#include "devhost/run/DeviceStart.h"
#include "devhost/run/LineOpening.h"
#include "devhost/run/Outputs.h"
#include "devhost/run/RunParts.h"
#include "devhost/run/SiteFromFlags.h"
#include "devhost/run/StartError.h"

namespace devhost {

namespace asio = boost::asio;

namespace {

class Run {
public:
    explicit Run(const RunOptions& options) : options_(options) {}
    int run();

private:
    void start_up();
    void poll();
    int judge();
    void line_stopped() {
        if (--running_ == 0) main_.stop();
    }

    const RunOptions& options_;
    // Before the parts: a poller stopped as they are torn down still tells the main loop.
    asio::io_context main_{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::atomic<std::size_t> running_{0};  // lines still polling
    RunParts parts_;
    std::optional<std::chrono::system_clock::time_point> lastLoad_;  // of a cached record
};

void Run::start_up() {
    RunParts& p = parts_;
    p.site = site_of(options_);
    p.commands = commands_of(p.site, options_.commands);
    const mqtt::Settings mqtt = mqtt_settings(p.site, options_.mqttFlags);
    p.display = open_display(options_.trace);
    p.events = open_events(options_.events, *p.display, p.writer);
    // Relative paths given on the command line are taken from where devhost started.
    const std::string plugin = options_.plugin.empty() ? qtools::plugin_beside_program() : absolute(options_.plugin);
    const std::string history = history_path(options_.history);
    enter_run_workdir(options_.workdir);
    p.history = open_history(history);
    p.load_plugin(plugin);
    p.watch(options_.historyKeepDays);
    p.make_lines(options_.rounds, options_.maxFailedRounds, [this] { asio::post(main_, [this] { line_stopped(); }); });
    if (mqtt.enabled) p.publish(mqtt);
    start_devices(p.site, p.devices, p.several());
    // The lines are opened before any cache is restored: a run refused for its port leaves the
    // history as it was.
    for (auto& line : p.lines) {
        OpenedLine opened = open_line(line->line, p.named(), *p.display);
        line->sim = std::move(opened.sim);
        line->net = std::move(opened.net);
        line->poller->attach(opened.fd, line_settings(line->line), std::move(opened.opener));
    }
    if (p.history) lastLoad_ = restore_cached(*p.history, p.devices, p.recorder.get(), *p.display);
    // Here every line is open and every device started.
}

void Run::poll() {
    auto work = asio::make_work_guard(main_);
    // Ctrl-C and SIGTERM: every line ends its round and stops. The service's other signals are
    // handled here too, on the main thread.
    asio::signal_set signals(main_, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        parts_.display->show("stopping");
        for (auto& line : parts_.lines) asio::post(line->io, [p = line->poller.get()] { p->request_stop(); });
    });
    running_ = parts_.lines.size();
    const auto delay = lastLoad_ ? first_round_delay(*lastLoad_, std::chrono::system_clock::now())
                                 : std::chrono::nanoseconds(0);
    for (auto& line : parts_.lines) {
        line->poller->start(std::chrono::duration_cast<RtuLink::Clock::duration>(delay));
        line->thread = std::thread([io = &line->io] { io->run(); });
    }
    main_.run();
    for (auto& line : parts_.lines) line->thread.join();
}

int Run::judge() {
    std::cout.flush();
    RunTally tally = parts_.end_run();
    tally.maxFailedRounds = options_.maxFailedRounds;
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
        std::istringstream lines(e.message);
        for (std::string l; std::getline(lines, l);) std::cerr << "devhost: " << l << "\n";
        std::cerr.flush();
        return exit_code(e.ending);
    }
    poll();
    return judge();
}

}  // namespace

int run(const RunOptions& options) {
    Run r(options);
    return r.run();
}

}  // namespace devhost
