// Puts a run together: files and the plug-in are checked before the first call into it, then
// the device is started, its newest stored record restored, the line opened and polled until the
// run ends.
#include "devhost/Runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/history.h"
#include "common/plugin_session.h"
#include "common/record.h"
#include "common/settings_file.h"
#include "devhost/BusWatch.h"
#include "devhost/Device.h"
#include "devhost/Display.h"
#include "devhost/EventLog.h"
#include "devhost/ExitCodes.h"
#include "devhost/HistoryRecorder.h"
#include "devhost/Line.h"
#include "devhost/MqttObserver.h"
#include "devhost/ObserverList.h"
#include "devhost/Poller.h"
#include "devhost/WriteTally.h"

namespace devhost {

namespace asio = boost::asio;

namespace {

struct ExitError {
    int code;
    std::string message;
};

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

class Run {
public:
    explicit Run(const RunOptions& o) : o_(o) {}
    ~Run();
    int go();

private:
    void setup();
    void start_device();
    void restore();
    void open_line();
    int result();

    const RunOptions& o_;
    Json::Value settings_;
    int slave_ = 1;
    std::unique_ptr<Display> display_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<qtools::History> history_;
    std::unique_ptr<HistoryRecorder> recorder_;
    BusWatch bus_;
    WriteTally writes_;
    ObserverList observers_;
    std::unique_ptr<qtools::PluginSession> plugin_;
    // One thread runs it: what that thread posts to itself needs no wake-up of the reactor.
    asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::unique_ptr<Poller> poller_;
    std::unique_ptr<Device> device_;
    std::unique_ptr<SimulatedLine> sim_;
    mqtt::Settings mqttSettings_;
    std::unique_ptr<MqttObserver> mqtt_;
};

Run::~Run() {
    // No write by topic reaches the poller once it is going.
    if (mqtt_) mqtt_->finish();
    if (poller_) poller_->shut_down();
    device_.reset();
    sim_.reset();
    poller_.reset();  // the line
    plugin_.reset();
    if (log_) log_->flush();
}

// Everything that can be refused before the first call into the plug-in: files, directories, the
// plug-in itself. Relative paths given on the command line are taken from where devhost started.
void Run::setup() {
    try {
        settings_ = qtools::read_settings_file(o_.settingsFile);
    } catch (const qtools::SettingsFileError& e) {
        throw ExitError{2, e.what()};
    }
    mqttSettings_ = o_.mqtt;
    if (mqttSettings_.enabled) {
        try {
            mqtt::finish(mqttSettings_, mqtt::machine_hostname());
        } catch (const mqtt::SettingsError& e) {
            throw ExitError{2, e.what()};
        }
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
    if (o_.history.empty()) historyPath = absolute("devhost-history.sqlite");
    try {
        if (!historyPath.empty()) history_ = std::make_unique<qtools::History>(historyPath, qtools::History::Access::ReadWrite);
        plugin_ = std::make_unique<qtools::PluginSession>(pluginPath);
    } catch (const std::runtime_error& e) {
        throw ExitError{2, e.what()};
    }

    // --slave names the sensor for the master and for the simulated sensor alike.
    slave_ = o_.slave;
    if (o_.slaveGiven) {
        settings_["modbus"]["slave"] = o_.slave;
    } else {
        // Const lookups: indexing the settings would add the keys, and the host reads a key that
        // is present but null as a bad value.
        const Json::Value& settings = settings_;
        const Json::Value& modbus = settings["modbus"];
        if (modbus.isObject() && modbus["slave"].isIntegral()) slave_ = modbus["slave"].asInt();
    }

    if (log_) observers_.add(*log_);
    observers_.add(*display_);
    observers_.add(bus_);
    observers_.add(writes_);
    if (history_) {
        Retention retention;
        retention.keepDays = o_.historyKeepDays;
        recorder_ = std::make_unique<HistoryRecorder>(*history_, *display_, retention);
        observers_.add(*recorder_);
    }
    PollPlan plan{o_.intervalMs, o_.rounds, o_.maxFailedRounds, o_.commands, o_.responseTimeoutMs()};
    poller_ = std::make_unique<Poller>(io_, plan, observers_, bus_.health(), *display_);
    observers_.add(*poller_);
    if (mqttSettings_.enabled) {
        try {
            mqtt_ = std::make_unique<MqttObserver>(
                mqttSettings_, std::vector<MqttObserver::DeviceInfo>{{o_.dataId, slave_}}, *display_,
                [this](unsigned, const Command& c) { poller_->queue_command(c); });
        } catch (const std::runtime_error& e) {
            throw ExitError{2, std::string("mqtt: ") + e.what()};
        }
        observers_.add(*mqtt_);
    }
    try {
        device_ = std::make_unique<Device>(*plugin_, o_.dataId, observers_);
    } catch (const DeviceError& e) {
        throw ExitError{2, e.what()};
    }
}

void Run::start_device() {
    try {
        device_->start(settings_);
    } catch (const DeviceError& e) {
        throw ExitError{2, e.what()};
    }
}

// The newest stored record goes back to the driver as its cache; a row the driver refuses (cut
// short, say) is reported and the next older one tried, a few at most.
void Run::restore() {
    if (!history_) return;
    constexpr unsigned kTries = 8;
    for (unsigned skip = 0; skip < kTries; ++skip) {
        std::optional<std::string> cached;
        try {
            cached = history_->newest(o_.dataId, skip);
        } catch (const qtools::HistoryError& e) {
            throw ExitError{exit_code::kBadInput, e.what()};
        }
        if (!cached) return;
        if (recorder_) recorder_->restoring(o_.dataId);
        const int taken = device_->restore(*cached);
        if (taken == 1) {
            display_->show("cached record loaded (" + std::to_string(cached->size()) + " bytes): " + qtools::describe(*cached));
            return;
        }
        display_->show("cached record refused by the driver (" + std::to_string(cached->size()) +
                       " bytes, result " + std::to_string(taken) + "): trying an older one");
    }
    display_->show("no cached record loaded: the newest " + std::to_string(kTries) + " were refused");
}

void Run::open_line() {
    int fd = -1;
    const LineSettings line = o_.line();
    try {
        if (o_.port.empty()) {
            qsim::Options so = o_.sim;
            so.slave = slave_;
            so.baud = o_.baud;
            so.parity = o_.parityLetter();
            sim_ = std::make_unique<SimulatedLine>(so);
            fd = sim_->master();
            display_->show("simulated sensor on " + sim_->slave_path() + ", slave " + std::to_string(slave_));
            if (line.rs485) display_->show("rs485 ignored: the simulated sensor's line is not an RS-485 serial port");
        } else {
            fd = open_serial(line, [this](const std::string& warning) { display_->show(warning); });
            display_->show("serial line " + o_.port + " at " + std::to_string(o_.baud) + " baud, 8" +
                           std::string(1, o_.parityLetter()) + std::to_string(line.stopBits) + ", slave " +
                           std::to_string(slave_) + ", response timeout " + std::to_string(line.timeoutMs) +
                           " ms, late guard " + std::to_string(line.late_guard_ms()) + " ms");
        }
    } catch (const PortInUse& e) {
        throw ExitError{exit_code::kBadInput, e.what()};
    } catch (const LineError& e) {
        throw ExitError{1, e.what()};
    }
    poller_->attach(fd, line, *device_);
}

int Run::result() {
    std::cout.flush();
    display_->summary(poller_->completed(), poller_->failed(), bus_.health());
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
    if (poller_->line_failed()) return exit_code::kLineUnusable;
    if (poller_->completed() == 0) {
        std::cerr << "devhost: no round completed" << std::endl;
        return exit_code::kLineUnusable;
    }
    if (poller_->gave_up()) {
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
        start_device();
        // The line is opened before the cache is restored: a run refused for its port leaves the
        // history as it was.
        open_line();
        restore();
    } catch (const ExitError& e) {
        std::cout.flush();
        std::cerr << "devhost: " << e.message << std::endl;
        return e.code;
    }
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) poller_->request_stop();
    });
    poller_->start();
    io_.run();
    return result();
}

}  // namespace

int run(const RunOptions& options) {
    Run r(options);
    return r.go();
}

}  // namespace devhost
