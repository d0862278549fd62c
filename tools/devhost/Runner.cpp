// Puts a run together: the site (a site file, or the single-device flags as a site of one line
// with one device), files and the plug-in checked before the first call into it, then the
// devices started one after another, each restored from its newest stored record, the lines
// opened and each polled on a thread of its own until the run ends.
#include "devhost/Runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/history.h"
#include "common/plugin_session.h"
#include "common/record.h"
#include "common/settings_file.h"
#include "devhost/engine/BusWatch.h"
#include "devhost/engine/CommandAddress.h"
#include "devhost/engine/Device.h"
#include "devhost/Display.h"
#include "devhost/EventLog.h"
#include "devhost/FirstRound.h"
#include "devhost/ExitCodes.h"
#include "devhost/HistoryRecorder.h"
#include "devhost/engine/Line.h"
#include "devhost/NetLine.h"
#include "devhost/MqttObserver.h"
#include "devhost/ObserverList.h"
#include "devhost/engine/Poller.h"
#include "devhost/engine/WriteTally.h"
#include "mqtt/settings_yaml.h"
#include "site/SiteReader.h"

namespace devhost {

namespace asio = boost::asio;

namespace {

struct ExitError {
    int code;
    std::string message;  // one line or several, each shown after "devhost: "
};

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// The MQTT settings of a run: a site's mqtt: block, then every --mqtt-* flag given written over
// it. Files the block names relatively are taken from the site file's folder, as the site's other
// paths are; the flags' from where devhost started. Throws mqtt::SettingsError naming file:line.
mqtt::Settings mqtt_settings(const site::Site& site, const mqtt::Flags& flags) {
    mqtt::Settings settings;
    if (site.mqtt.IsDefined()) {
        mqtt::read_yaml(site.mqtt, site.file, settings);
        const std::string file = absolute(site.file);
        const std::string folder = file.substr(0, file.rfind('/') + 1);
        for (std::string* path : {&settings.caFile, &settings.certFile, &settings.keyFile, &settings.passwordFile})
            if (!path->empty() && (*path)[0] != '/') *path = folder + *path;
    }
    flags.apply(settings);
    return settings;
}

// One line of the site while it runs: its own io_context on its own thread, so that a slow line
// never delays another.
struct LineRun {
    explicit LineRun(const site::Line& l) : line(l) {}
    const site::Line& line;
    // One thread runs it: what that thread posts to itself needs no wake-up of the reactor.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::unique_ptr<Poller> poller;
    std::unique_ptr<SimulatedLine> sim;
    std::unique_ptr<qnet::ClientBridge> net;  // a line over the network
    std::thread thread;
};

class Run {
public:
    explicit Run(const RunOptions& o) : o_(o) {}
    ~Run();
    int go();

private:
    void read_site();
    void setup();
    void start_devices();
    void restore();
    void open_lines();
    int result();

    const RunOptions& o_;
    site::Site site_;
    bool several_ = false;
    std::unique_ptr<Display> display_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<qtools::History> history_;
    std::unique_ptr<HistoryRecorder> recorder_;
    BusWatch bus_;
    WriteTally writes_;
    ObserverList observers_;
    std::unique_ptr<qtools::PluginSession> plugin_;
    std::vector<std::unique_ptr<Device>> devices_;  // site order: line by line
    std::vector<std::unique_ptr<LineRun>> lines_;
    asio::io_context main_{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::atomic<std::size_t> running_{0};
    mqtt::Settings mqttSettings_;
    std::map<unsigned, Poller*> pollerOf_;  // by data id, fixed before the first round
    std::unique_ptr<MqttObserver> mqtt_;
    std::optional<std::chrono::system_clock::time_point> lastLoad_;  // of a cached record
};

Run::~Run() {
    // No write by topic reaches a poller once they are going.
    if (mqtt_) mqtt_->finish();
    for (auto& l : lines_) {
        if (l->poller) l->poller->request_stop();
        if (l->thread.joinable()) l->thread.join();
        if (l->poller) l->poller->shut_down();
    }
    devices_.clear();
    for (auto& l : lines_) {
        l->sim.reset();
        l->poller.reset();  // the line
    }
    plugin_.reset();
    if (log_) log_->flush();
}

void Run::read_site() {
    if (!o_.site.empty()) {
        try {
            site_ = site::read_site(o_.site);
        } catch (const site::SiteError& e) {
            throw ExitError{exit_code::kBadInput, e.what()};
        }
        return;
    }
    site::SingleDevice flags;
    try {
        flags.settings = qtools::read_settings_file(o_.settingsFile);
    } catch (const qtools::SettingsFileError& e) {
        throw ExitError{exit_code::kBadInput, e.what()};
    }
    flags.dataId = o_.dataId;
    flags.settingsFile = o_.settingsFile;
    flags.slaveGiven = o_.slaveGiven;
    flags.slave = o_.slave;
    flags.port = o_.port;
    flags.baud = o_.baud;
    flags.parity = o_.parityLetter();
    flags.stopBits = o_.stopBits;
    flags.rs485 = o_.rs485;
    flags.timeoutMs = o_.responseTimeoutMs();
    flags.intervalMs = o_.intervalMs;
    flags.minGapMs = o_.minGapMs;
    flags.lateGuardMs = o_.lateGuardMs;
    flags.simulated.regs = o_.sim.regs;
    flags.simulated.drift = o_.sim.drift;
    flags.simulated.dropEvery = o_.sim.dropEvery;
    flags.simulated.corruptEvery = o_.sim.corruptEvery;
    flags.simulated.exceptionEvery = o_.sim.exceptionEvery;
    flags.simulated.delayMs = o_.sim.delayMs;
    // One device: the working directory is the run's, as it always was; the default history
    // file lives there too.
    // A "modbus" setting that is no object is the host stand-in's to judge in InitSetting, as on
    // the unit; the site is made without it and the device gets the settings as they are.
    const Json::Value given = flags.settings;
    const bool oddModbus = !given["modbus"].isNull() && !given["modbus"].isObject() && !o_.slaveGiven;
    if (oddModbus) flags.settings.removeMember("modbus");
    try {
        site_ = site::single_device_site(flags);
    } catch (const std::invalid_argument& e) {
        throw ExitError{exit_code::kBadInput, e.what()};
    }
    if (oddModbus) site_.lines.front().devices.front().settings = given;
}

// Everything that can be refused before the first call into the plug-in: the site, files,
// directories, the plug-in itself, the commands. Relative paths given on the command line are
// taken from where devhost started.
void Run::setup() {
    read_site();
    std::vector<unsigned> ids;
    for (const auto& line : site_.lines)
        for (const auto& d : line.devices) ids.push_back(d.dataId);
    several_ = ids.size() > 1;
    std::map<unsigned, std::vector<Command>> commands;
    try {
        commands = address_commands(o_.commands, ids);
    } catch (const std::invalid_argument& e) {
        throw ExitError{exit_code::kBadInput, e.what()};
    }

    try {
        mqttSettings_ = mqtt_settings(site_, o_.mqttFlags);
        if (mqttSettings_.enabled) mqtt::finish(mqttSettings_, mqtt::machine_hostname());
    } catch (const mqtt::SettingsError& e) {
        throw ExitError{exit_code::kBadInput, e.what()};
    }
    std::FILE* shown = stdout;
    bool ownShown = false;
    if (!o_.trace.empty()) {
        const int fd = ::open(o_.trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw ExitError{2, "cannot write trace " + o_.trace + ": " + std::strerror(errno)};
        // The plug-in writes its trace lines to standard output; the display keeps the terminal.
        std::cout.flush();
        std::fflush(stdout);
        const int displayFd = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        ::close(fd);
        shown = fdopen(displayFd, "w");
        ownShown = true;
    }
    display_ = std::make_unique<Display>(shown, ownShown);
    auto notice = [this](const std::string& line) { display_->show(line); };
    if (o_.events == "-") {
        log_ = std::make_unique<EventLog>(stderr, false, notice);
    } else if (!o_.events.empty()) {
        std::FILE* events = std::fopen(o_.events.c_str(), "w");
        if (events == nullptr) throw ExitError{2, "cannot write events " + o_.events + ": " + std::strerror(errno)};
        log_ = std::make_unique<EventLog>(events, true, notice);
    }

    const std::string pluginPath = o_.plugin.empty() ? qtools::plugin_beside_program() : absolute(o_.plugin);
    std::string historyPath;
    if (o_.history != "none" && !o_.history.empty()) historyPath = absolute(o_.history);
    if (!o_.workdir.empty() && chdir(o_.workdir.c_str()) != 0)
        throw ExitError{2, "cannot use working directory " + o_.workdir + ": " + std::strerror(errno)};
    if (o_.site.empty()) site_.lines.front().devices.front().workdir.clear();  // the run's, set just now
    if (o_.history.empty()) historyPath = absolute("devhost-history.sqlite");
    try {
        if (!historyPath.empty()) history_ = std::make_unique<qtools::History>(historyPath, qtools::History::Access::ReadWrite);
        plugin_ = std::make_unique<qtools::PluginSession>(pluginPath);
    } catch (const std::runtime_error& e) {
        throw ExitError{2, e.what()};
    }

    if (log_) {
        if (several_) log_->tag_devices();
        observers_.add(*log_);
    }
    observers_.add(*display_);
    observers_.add(bus_);
    observers_.add(writes_);
    if (history_) {
        Retention retention;
        retention.keepDays = o_.historyKeepDays;
        recorder_ = std::make_unique<HistoryRecorder>(*history_, *display_, retention);
        observers_.add(*recorder_);
    }
    for (const auto& line : site_.lines) {
        auto run = std::make_unique<LineRun>(line);
        // One device alone says no line name, as devhost always did.
        PollPlan plan{line.intervalMs, o_.rounds, o_.maxFailedRounds, line.timeoutMs,
                      several_ || site_.lines.size() > 1 ? line.name : std::string()};
        run->poller = std::make_unique<Poller>(run->io, plan, observers_, *display_, [this] {
            asio::post(main_, [this] {
                if (--running_ == 0) main_.stop();
            });
        });
        for (const auto& d : line.devices) {
            bus_.watch(d.dataId);
            if (several_) display_->name(d.dataId, line.name + " " + std::to_string(d.dataId));
            try {
                devices_.push_back(std::make_unique<Device>(*plugin_, d.dataId, observers_));
            } catch (const DeviceError& e) {
                throw ExitError{2, e.what()};
            }
            run->poller->add(*devices_.back(), commands[d.dataId], bus_.health(d.dataId));
        }
        for (const auto& d : line.devices) pollerOf_[d.dataId] = run->poller.get();
        lines_.push_back(std::move(run));
    }
    if (mqttSettings_.enabled) {
        std::vector<MqttObserver::DeviceInfo> infos;
        for (const auto& line : site_.lines)
            for (const auto& d : line.devices) infos.push_back({d.dataId, d.slave});
        try {
            mqtt_ = std::make_unique<MqttObserver>(mqttSettings_, infos, *display_, [this](unsigned dataId, const Command& c) {
                const auto it = pollerOf_.find(dataId);
                if (it != pollerOf_.end()) it->second->queue_command(dataId, c);
            });
        } catch (const std::runtime_error& e) {
            throw ExitError{2, std::string("mqtt: ") + e.what()};
        }
        observers_.add(*mqtt_);
    }
}

// The driver reads ./ini/ relative to the process's working directory while InitSetting runs:
// the devices start one after another, each with its own directory set, and the run's
// directory is back once they are done, as the unit's host does it.
void Run::start_devices() {
    const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) throw ExitError{2, std::string("cannot keep the working directory: ") + std::strerror(errno)};
    std::size_t i = 0;
    std::optional<ExitError> failed;
    for (const auto& line : site_.lines) {
        for (const auto& d : line.devices) {
            Device& device = *devices_[i++];
            const std::string who = several_ ? "device " + std::to_string(d.dataId) + ": " : std::string();
            if (!d.workdir.empty() && chdir(d.workdir.c_str()) != 0) {
                failed = ExitError{2, who + "cannot use working directory " + d.workdir + ": " + std::strerror(errno)};
                break;
            }
            try {
                device.start(d.settings);
            } catch (const DeviceError& e) {
                failed = ExitError{2, who + e.what()};
            }
            if (fchdir(home) != 0 && !failed)
                failed = ExitError{2, std::string("cannot return to the working directory: ") + std::strerror(errno)};
            if (failed) break;
        }
        if (failed) break;
    }
    ::close(home);
    if (failed) throw *failed;
}

// The newest stored record goes back to the driver as its cache; a row the driver refuses (cut
// short, say) is reported and the next older one tried, a few at most.
void Run::restore() {
    if (!history_) return;
    constexpr unsigned kTries = 8;
    for (const auto& device : devices_) {
        const unsigned id = device->data_id();
        const std::string p = display_->prefix(id);
        bool loaded = false;
        for (unsigned skip = 0; skip < kTries && !loaded; ++skip) {
            std::optional<std::string> cached;
            try {
                cached = history_->newest(id, skip);
            } catch (const qtools::HistoryError& e) {
                throw ExitError{exit_code::kBadInput, e.what()};
            }
            if (!cached) break;
            if (recorder_) recorder_->restoring(id);
            const int taken = device->restore(*cached);
            if (taken == 1) {
                lastLoad_ = std::chrono::system_clock::now();
                display_->show(p + "cached record loaded (" + std::to_string(cached->size()) +
                               " bytes): " + qtools::describe(*cached));
                loaded = true;
            } else {
                display_->show(p + "cached record refused by the driver (" + std::to_string(cached->size()) +
                               " bytes, result " + std::to_string(taken) + "): trying an older one");
                if (skip + 1 == kTries)
                    display_->show(p + "no cached record loaded: the newest " + std::to_string(kTries) + " were refused");
            }
        }
    }
}

// The engine's view of a site line: the guard and the gaps are the line's, whichever device.
LineSettings line_settings(const site::Line& line) {
    LineSettings l;
    l.port = line.port;
    l.baud = line.baud;
    l.parity = line.parity;
    l.stopBits = line.stopBits;
    l.rs485 = line.rs485;
    l.timeoutMs = line.timeoutMs;
    l.minGapMs = static_cast<int>(line.minGapMs);
    l.lateGuardMs = line.lateGuardMs;
    return l;
}

void Run::open_lines() {
    for (auto& run : lines_) {
        const site::Line& line = run->line;
        const LineSettings settings = line_settings(line);
        const std::string head = several_ || site_.lines.size() > 1 ? "line " + line.name + ": " : std::string();
        std::string slaves;
        for (const auto& d : line.devices) slaves += (slaves.empty() ? "" : ", ") + std::to_string(d.slave);
        const char* noun = line.devices.size() > 1 ? "slaves " : "slave ";
        int fd = -1;
        try {
            if (line.simulated()) {
                run->sim = std::make_unique<SimulatedLine>(site::simulated_line(line), line.frameLog);
                fd = run->sim->master();
                display_->show(head + "simulated sensor on " + run->sim->slave_path() + ", " + noun + slaves);
                if (line.rs485)
                    display_->show(head + "rs485 ignored: the simulated sensor's line is not an RS-485 serial port");
            } else if (network_port(line.port)) {
                run->net = open_network(settings, [this, head](const std::string& notice) { display_->show(head + notice); });
                fd = run->net->take_line_end();
                display_->show(head + network_line_name(line.port) + ", " + noun + slaves + ", response timeout " +
                               std::to_string(settings.timeoutMs) + " ms, late guard " +
                               std::to_string(settings.late_guard_ms()) + " ms");
            } else {
                fd = open_serial(settings, [this, &head](const std::string& warning) { display_->show(head + warning); });
                display_->show(head + "serial line " + line.port + " at " + std::to_string(line.baud) + " baud, 8" +
                               std::string(1, line.parity) + std::to_string(settings.stopBits) + ", " + noun + slaves +
                               ", response timeout " + std::to_string(settings.timeoutMs) + " ms, late guard " +
                               std::to_string(settings.late_guard_ms()) + " ms");
            }
        } catch (const PortInUse& e) {
            throw ExitError{exit_code::kBadInput, head + e.what()};
        } catch (const LineError& e) {
            throw ExitError{1, head + e.what()};
        } catch (const qnet::PortSpecError& e) {
            throw ExitError{exit_code::kBadInput, head + "port " + e.what()};
        }
        // A serial port that fails is opened again (a USB adapter unplugged, a link recreated); a
        // line over the network mends itself in its bridge.
        RtuLink::Opener opener;
        if (!line.simulated() && !run->net) opener = [settings, this, head] {
            return open_serial(settings, [this, head](const std::string& warning) { display_->show(head + warning); });
        };
        run->poller->attach(fd, settings, std::move(opener));
    }
}

int Run::result() {
    std::cout.flush();
    unsigned completed = 0;
    bool lineFailed = false, gaveUp = false;
    for (const auto& run : lines_) {
        const Poller& p = *run->poller;
        completed += p.completed();
        lineFailed = lineFailed || p.line_failed();
        gaveUp = gaveUp || p.gave_up();
        if (several_) {
            for (const DeviceCounts& c : p.counts())
                display_->summary(c.dataId, c.completed, c.failed, c.gaveUp, bus_.health(c.dataId));
        } else {
            display_->summary(p.completed(), p.failed(), bus_.health(run->line.devices.front().dataId));
        }
    }
    if (mqtt_) mqtt_->finish();
    unsigned long long lost = 0;
    if (recorder_) {
        const StoreCounts c = recorder_->finish();
        display_->show("history: " + std::to_string(c.stored) + " records stored, " + std::to_string(c.late) +
                       " of them late, " + std::to_string(c.lost) + " lost");
        lost += c.lost;
    }
    if (log_) {
        const unsigned long long eventsLost = log_->lost();
        if (eventsLost != 0) display_->show("events: " + std::to_string(eventsLost) + " lost");
        lost += eventsLost;
    }
    if (lineFailed) return exit_code::kLineUnusable;
    if (completed == 0) {
        std::cerr << "devhost: no round completed" << std::endl;
        return exit_code::kLineUnusable;
    }
    if (gaveUp) {
        std::cerr << "devhost: gave up after " << o_.maxFailedRounds << " failed rounds in a row" << std::endl;
        return exit_code::kGaveUp;
    }
    if (lost != 0) {
        std::cerr << "devhost: " << lost << " history records or events lost" << std::endl;
        return exit_code::kLost;
    }
    if (writes_.unconfirmed() != 0) {
        std::cerr << "devhost: " << writes_.unconfirmed() << " register write(s) not confirmed" << std::endl;
        return exit_code::kWriteFailed;
    }
    return exit_code::kSuccess;
}

int Run::go() {
    try {
        setup();
        start_devices();
        // The lines are opened before any cache is restored: a run refused for its port leaves
        // the history as it was.
        open_lines();
        restore();
    } catch (const ExitError& e) {
        std::cout.flush();
        std::istringstream lines(e.message);
        for (std::string l; std::getline(lines, l);) std::cerr << "devhost: " << l << "\n";
        std::cerr.flush();
        return e.code;
    }
    auto work = asio::make_work_guard(main_);
    asio::signal_set signals(main_, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        display_->show("stopping");
        for (auto& run : lines_) asio::post(run->io, [p = run->poller.get()] { p->request_stop(); });
    });
    running_ = lines_.size();
    const auto delay = lastLoad_ ? first_round_delay(*lastLoad_, std::chrono::system_clock::now())
                                 : std::chrono::nanoseconds(0);
    for (auto& run : lines_) {
        run->poller->start(std::chrono::duration_cast<RtuLink::Clock::duration>(delay));
        run->thread = std::thread([io = &run->io] { io->run(); });
    }
    main_.run();
    for (auto& run : lines_) run->thread.join();
    return result();
}

}  // namespace

int run(const RunOptions& options) {
    Run r(options);
    return r.go();
}

}  // namespace devhost
