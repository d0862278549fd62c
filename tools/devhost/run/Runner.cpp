// Puts a run together from its start-up stages, in order: the site, the outputs, the devices
// started, the lines opened, the caches restored; then polls every line on a thread of its own
// until the run ends, and judges how it ended. The stages do the work; this file only sequences.
#include "devhost/run/Runner.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <json/writer.h>
#include <yaml-cpp/yaml.h>

#include "devhost/run/CacheRestore.h"
#include "devhost/run/DeviceStart.h"
#include "devhost/run/LineOpening.h"
#include "devhost/run/Outputs.h"
#include "devhost/run/RunParts.h"
#include "devhost/run/SiteFromFlags.h"
#include "devhost/run/StartError.h"
#include "devhost/engine/Backoff.h"
#include "devhost/service/EngineWatch.h"
#include "devhost/service/FieldAdvice.h"
#include "devhost/service/RoundSummary.h"
#include "service/journal.h"
#include "service/notify.h"
#include "site/SiteReader.h"

namespace devhost {

namespace asio = boost::asio;

namespace {

// What the service manager is told: ready, how it goes, alive, stopping. Lives across reloads.
struct ServiceState {
    service::Notifier notifier = service::Notifier::from_environment();
    std::chrono::microseconds watchdog = service::watchdog_interval();
};

class Run {
public:
    Run(const RunOptions& options, ServiceState& service) : options_(options), service_(service) {}
    int run();
    // SIGHUP brought a new site that reads cleanly: run it once this run has ended.
    bool reload() const { return reload_; }

private:
    void start_up();
    void poll();
    int judge();
    void tick(asio::steady_timer& timer);
    void reread_site();
    void start_devices_of(LineRun& line);
    void open(LineRun& line);
    void run_line(LineRun& line, std::chrono::nanoseconds delay);
    std::string status() const;
    void line_stopped(unsigned serial) {
        if (polling_.erase(serial) != 0 && polling_.empty()) main_.stop();
    }
    RunParts::Stopped on_stop() {
        return [this](unsigned serial) { asio::post(main_, [this, serial] { line_stopped(serial); }); };
    }

    const RunOptions& options_;
    ServiceState& service_;
    bool stopped_ = false;
    bool reload_ = false;
    // Before the parts, which hold them among their observers.
    std::unique_ptr<FieldAdvice> advice_;
    std::unique_ptr<RoundSummary> summary_;
    std::unique_ptr<EngineWatch> engines_;
    // Before the parts: a poller stopped as they are torn down still tells the main loop.
    asio::io_context main_{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::set<unsigned> polling_;  // the lines still polling, by serial; on the main thread
    RunParts parts_;
    std::optional<std::chrono::system_clock::time_point> lastLoad_;  // of a cached record
};

void Run::start_up() {
    RunParts& p = parts_;
    p.site = site_of(options_);
    p.commands = commands_of(p.site, options_.commands);
    const mqtt::Settings mqtt = mqtt_settings(p.site, options_.mqttFlags);
    // Before the trace takes standard output: is it the journal's stream?
    const bool journal = service::is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    p.display = open_display(options_.trace);
    {
        // To the journal, priorities on every line, and the rounds summed up once a minute.
        const service::Level level = service::parse_level(options_.logLevel).value_or(service::Level::Info);
        const bool quiet = journal && level != service::Level::Debug;
        p.display->configure(level, journal, quiet);
        advice_ = std::make_unique<FieldAdvice>(*p.display, Backoff::kDownAfter);
        summary_ = std::make_unique<RoundSummary>(quiet ? p.display.get() : nullptr, [] { return std::chrono::steady_clock::now(); });
    }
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

// A line's devices placed for the advice and the summary, and started.
void Run::start_devices_of(LineRun& line) {
    RunParts& p = parts_;
    for (const auto& d : line.line.devices) {
        const site::Line& l = line.line;
        advice_->place(d.dataId, commission::LineAt{l.port, d.slave, l.baud, l.parity, l.stopBits});
        summary_->place(d.dataId, l.name);
    }
    start_devices(line.line, line.devices, p.several(), [&p](unsigned dataId, const std::string& warning) {
        p.display->show(service::Level::Warning, p.display->prefix(dataId) + warning);
    });
}

void Run::open(LineRun& line) {
    OpenedLine opened = open_line(line.line, parts_.named(), *parts_.display);
    line.sim = std::move(opened.sim);
    line.net = std::move(opened.net);
    line.poller->attach(opened.fd, line_settings(line.line), std::move(opened.opener));
}

// A line's rounds begin, on a thread of its own that the stop signals never reach.
void Run::run_line(LineRun& line, std::chrono::nanoseconds delay) {
    engines_->watch(line.io);
    polling_.insert(line.serial);
    line.poller->start(std::chrono::duration_cast<RtuLink::Clock::duration>(delay));
    service::hold_stop_signals(true);
    line.thread = std::thread([io = &line.io] { io->run(); });
    service::hold_stop_signals(false);
}

void Run::poll() {
    auto work = asio::make_work_guard(main_);
    // Ctrl-C and SIGTERM: every line ends its round and stops. The service's other signals are
    // handled here too, on the main thread.
    asio::signal_set signals(main_, SIGINT, SIGTERM, SIGHUP);
    std::function<void(const boost::system::error_code&, int)> on_signal = [this, &signals, &on_signal](
                                                                                const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
            reread_site();
            if (!reload_) {
                signals.async_wait(on_signal);
                return;
            }
        } else {
            service_.notifier.stopping();
            stopped_ = true;
            parts_.display->show("stopping");
        }
        for (auto& line : parts_.lines) asio::post(line->io, [p = line->poller.get()] { p->request_stop(); });
    };
    signals.async_wait(on_signal);
    // A stop asked for while the run was being set up is taken now.
    service::hold_stop_signals(false);
    engines_ = std::make_unique<EngineWatch>(service_.watchdog.count() > 0
                                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(service_.watchdog)
                                                 : std::chrono::milliseconds(60000));
    const auto delay = lastLoad_ ? first_round_delay(*lastLoad_, std::chrono::system_clock::now())
                                 : std::chrono::nanoseconds(0);
    for (auto& line : parts_.lines) run_line(*line, delay);
    // Every line open, every device started: ready, before the first round, which a dead line
    // may never complete.
    service_.notifier.send("READY=1\nSTATUS=" + status());
    asio::steady_timer timer(main_);
    if (service_.notifier.enabled()) tick(timer);
    main_.run();
    // Until the next run after a reload takes them, a stop or reload waits.
    service::hold_stop_signals(true);
    for (auto& line : parts_.lines) line->thread.join();
}

std::string Run::status() const {
    std::string text = summary_ ? summary_->status() : std::string("starting");
    if (parts_.mqtt) text += parts_.mqtt->status().connected ? ", mqtt connected" : ", mqtt not connected";
    return text;
}

// Every half watchdog interval (or every 10 s without one): the watchdog fed while every line's
// engine runs, and the status.
void Run::tick(asio::steady_timer& timer) {
    const auto now = std::chrono::steady_clock::now();
    engines_->tick(now);
    if (service_.watchdog.count() > 0 && engines_->alive(now)) service_.notifier.watchdog();
    service_.notifier.status(status());
    const auto period = service_.watchdog.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(service_.watchdog) / 2
                                                      : std::chrono::milliseconds(10000);
    timer.expires_after(period);
    timer.async_wait([this, &timer](const boost::system::error_code& ec) {
        if (!ec) tick(timer);
    });
}

// A device as a run sets it up, for telling what a new site file changed.
std::string device_setup(const site::Line& l, const site::Device& d) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return l.name + "|" + l.port + "|" + l.frameLog + "|" + std::to_string(l.baud) + l.parity + std::to_string(l.stopBits) + "|" +
           std::to_string(l.rs485) + "|" + std::to_string(l.timeoutMs) + "|" + std::to_string(l.intervalMs) + "|" +
           std::to_string(l.minGapMs) + "|" + std::to_string(l.lateGuardMs) + "|" + std::to_string(d.slave) + "|" + d.table +
           "|" + d.workdir + "|" + d.name + "|" + d.area + "|" + Json::writeString(b, d.settings);
}

std::map<unsigned, std::pair<std::string, std::string>> setups(const site::Site& s) {
    std::map<unsigned, std::pair<std::string, std::string>> out;
    for (const auto& l : s.lines)
        for (const auto& d : l.devices) out[d.dataId] = {l.name, device_setup(l, d)};
    return out;
}

// A line as a run sets it up: the line's settings and its devices' in order.
std::string line_setup(const site::Line& l) {
    std::string out = l.name + "|" + std::to_string(l.devices.size());
    for (const auto& d : l.devices) out += "\n" + device_setup(l, d);
    return out;
}

std::size_t device_count(const site::Site& s) {
    std::size_t n = 0;
    for (const auto& l : s.lines) n += l.devices.size();
    return n;
}

// SIGHUP: the site file read again. A file with problems is refused with its messages and this
// run goes on; an unchanged one changes nothing. A changed one restarts only the lines whose
// devices or settings changed (a poller owns its line's rounds, so a line is what restarts),
// starts the lines added and stops those gone, on the same publisher; the other lines' rounds go
// on. What the whole run depends on (the mqtt block, whether messages name devices and lines)
// ends this run so that the new site starts (the history and the events are complete first).
void Run::reread_site() {
    Display& display = *parts_.display;
    if (options_.site.empty()) {
        display.show(service::Level::Warning, "SIGHUP: no site file to read again (a single device runs from its options)");
        return;
    }
    site::Site next;
    std::map<unsigned, std::vector<Command>> commands;
    try {
        next = site::read_site(options_.site);
        commands = commands_of(next, options_.commands);
    } catch (const site::SiteError& e) {
        display.show(service::Level::Error, "site not reloaded: " + options_.site + " has problems; the running site is kept");
        for (const std::string& p : e.problems()) display.show(service::Level::Error, p);
        return;
    } catch (const StartError& e) {
        display.show(service::Level::Error, "site not reloaded: " + e.message + "; the running site is kept");
        return;
    }
    const auto before = setups(parts_.site), after = setups(next);
    std::vector<std::string> changes;
    for (const auto& d : after) {
        const auto was = before.find(d.first);
        if (was == before.end())
            changes.push_back("device " + std::to_string(d.first) + " on " + d.second.first + " added");
        else if (was->second != d.second)
            changes.push_back("device " + std::to_string(d.first) + " on " + d.second.first + " changed");
    }
    for (const auto& d : before)
        if (after.count(d.first) == 0) changes.push_back("device " + std::to_string(d.first) + " on " + d.second.first + " removed");
    auto dump = [](const YAML::Node& n) { return n.IsDefined() ? YAML::Dump(n) : std::string(); };
    const bool mqttChanged = dump(next.mqtt) != dump(parts_.site.mqtt);
    bool linesChanged = next.lines.size() != parts_.site.lines.size();
    for (std::size_t i = 0; !linesChanged && i < next.lines.size(); ++i)
        linesChanged = line_setup(next.lines[i]) != line_setup(parts_.site.lines[i]);
    if (changes.empty() && !mqttChanged && !linesChanged) {
        display.show("SIGHUP: " + options_.site + " unchanged");
        return;
    }
    std::string text;
    for (const auto& c : changes) text += (text.empty() ? "" : ", ") + c;
    const bool several = device_count(next) > 1, named = several || next.lines.size() > 1;
    service_.notifier.send("RELOADING=1\nSTATUS=reloading " + options_.site);
    if (mqttChanged || several != parts_.several() || named != parts_.named()) {
        display.show("site reloaded: " + (text.empty() ? std::string("the mqtt block read again") : text) +
                     "; the lines restart with the new site");
        reload_ = true;
        return;
    }
    // The lines kept, by name; every other running line goes, every other new line comes.
    std::set<std::string> kept;
    for (const auto& l : next.lines)
        for (const auto& r : parts_.lines)
            if (r->line.name == l.name && line_setup(r->line) == line_setup(l)) kept.insert(l.name);
    std::vector<std::string> restarted, stopped, started, untouched;
    std::set<std::string> nextNames;
    for (const auto& l : next.lines) nextNames.insert(l.name);
    std::set<std::string> oldNames;
    for (const auto& r : parts_.lines) oldNames.insert(r->line.name);
    for (const auto& l : next.lines) {
        if (kept.count(l.name)) untouched.push_back(l.name);
        else (oldNames.count(l.name) ? restarted : started).push_back(l.name);
    }
    for (const auto& name : oldNames)
        if (!nextNames.count(name)) stopped.push_back(name);
    auto list = [](const char* what, const std::vector<std::string>& names) {
        std::string t;
        for (const auto& n : names) t += (t.empty() ? "" : ", ") + n;
        return names.empty() ? std::string() : std::string("; ") + what + (names.size() > 1 ? "s " : " ") + t;
    };
    display.show("site reloaded: " + (text.empty() ? std::string("line settings changed") : text) +
                 list("restarting line", restarted) + list("starting line", started) + list("stopping line", stopped) +
                 list("untouched line", untouched));
    // The lines that go let their ports go before any new line takes one.
    for (std::size_t i = parts_.lines.size(); i-- > 0;) {
        LineRun& r = *parts_.lines[i];
        if (kept.count(r.line.name)) continue;
        polling_.erase(r.serial);
        engines_->unwatch(r.io);
        parts_.retire(r);
    }
    parts_.site = next;
    parts_.commands = std::move(commands);
    if (parts_.mqtt) parts_.mqtt->set_devices(parts_.device_infos());
    for (const auto& l : parts_.site.lines) {
        if (kept.count(l.name)) continue;
        LineRun* made = nullptr;
        try {
            made = &parts_.make_line(l, options_.rounds, options_.maxFailedRounds, on_stop());
            start_devices_of(*made);
            open(*made);
            std::optional<std::chrono::system_clock::time_point> loaded;
            if (parts_.history) loaded = restore_cached(*parts_.history, made->devices, parts_.recorder.get(), display);
            run_line(*made, loaded ? first_round_delay(*loaded, std::chrono::system_clock::now()) : std::chrono::nanoseconds(0));
        } catch (const StartError& e) {
            display.show(service::Level::Error, "line " + l.name + " not started: " + e.message);
            for (auto& r : parts_.lines)
                if (r->line.name == l.name) {
                    parts_.retire(*r);
                    break;
                }
        }
    }
    service_.notifier.send("READY=1\nSTATUS=" + status());
    if (polling_.empty()) main_.stop();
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

}  // namespace

int run(const RunOptions& options) {
    ServiceState service;
    // SIGTERM, SIGINT and SIGHUP wait while a run is set up, so that a stop at any moment ends
    // with the summary and exit 0 (threads started meanwhile keep them blocked).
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
