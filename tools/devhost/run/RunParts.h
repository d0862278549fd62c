// The parts of one run, as the start-up stages make them: the site, the outputs, the observers,
// the plug-in, the devices and one poller per line; torn down in the one safe order. Owns them
// all; calls their constructors and, at the end, their counts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/history.h"
#include "common/plugin_session.h"
#include "devhost/Command.h"
#include "devhost/ExitStatus.h"
#include "devhost/NetLine.h"
#include "devhost/engine/Device.h"
#include "devhost/engine/Line.h"
#include "devhost/engine/Poller.h"
#include "devhost/observers/BusWatch.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/EventLog.h"
#include "devhost/observers/HistoryRecorder.h"
#include "devhost/observers/MqttObserver.h"
#include "devhost/observers/ObserverList.h"
#include "devhost/observers/WriteTally.h"
#include "devhost/observers/WriterThread.h"
#include "mqtt/settings.h"
#include "site/Site.h"

namespace devhost {

// The --command texts addressed to the site's devices; throws StartError (BadInput).
std::map<unsigned, std::vector<Command>> commands_of(const site::Site& site, const std::vector<std::string>& texts);

// One line of the site while it runs: its own io_context on its own thread, so that a slow line
// never delays another.
struct LineRun {
    LineRun(const site::Line& l, unsigned n) : line(l), serial(n) {}
    const site::Line line;  // its own copy: a reload replaces the run's site, not a running line
    const unsigned serial;  // which line this is in the run, told by its stop
    std::vector<Device*> devices;  // in the run's devices, line order
    // One thread runs it: what that thread posts to itself needs no wake-up of the reactor.
    boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_1};
    std::unique_ptr<Poller> poller;
    std::unique_ptr<SimulatedLine> sim;
    std::thread thread;
};

struct RunParts {
    RunParts() = default;
    ~RunParts();
    RunParts(const RunParts&) = delete;
    RunParts& operator=(const RunParts&) = delete;

    // More than one device: every line about a device names it.
    bool several() const;
    // Messages about a line name it: several devices, or several lines.
    bool named() const { return several() || site.lines.size() > 1; }

    // Throws StartError (BadInput).
    void load_plugin(const std::string& path);
    // The observers of the run, in the order they hear a notification.
    void watch(unsigned historyKeepDays);
    // One poller per line with its devices created, in site order; stopped(serial) runs on the
    // line's thread once that line has stopped polling. Throws StartError.
    using Stopped = std::function<void(unsigned serial)>;
    void make_lines(unsigned rounds, unsigned maxFailedRounds, Stopped stopped);
    // One more line of the site (a reload's), not yet opened; its devices created, not started.
    // Throws StartError.
    LineRun& make_line(const site::Line& line, unsigned rounds, unsigned maxFailedRounds, Stopped stopped);
    // A line taken out of a running run (a reload's): no write by topic reaches it, its round ends,
    // its counts are shown and kept for the run's end, its devices and its port are let go.
    void retire(LineRun& line);
    // The poller of a device for a write by topic; from any thread.
    void queue_command(unsigned dataId, const Command& c);
    // The site's devices as the publisher names them.
    std::vector<MqttObserver::DeviceInfo> device_infos() const;
    // Publishing, writes by topic going to the poller of their device. Throws StartError.
    void publish(const mqtt::Settings& settings);
    // Once every line has stopped: the end table, the publisher and the stores finished, and the
    // facts of the run.
    RunTally end_run();

    site::Site site;
    std::map<unsigned, std::vector<Command>> commands;  // by data id
    std::unique_ptr<Display> display;
    // History rows and event lines are written here, off the lines' threads; stopped before the
    // stores' counts are taken.
    WriterThread writer;
    std::unique_ptr<EventLog> events;
    std::unique_ptr<qtools::History> history;
    std::unique_ptr<HistoryRecorder> recorder;
    BusWatch bus;
    WriteTally writes;
    ObserverList observers;
    std::unique_ptr<qtools::PluginSession> plugin;
    std::vector<std::unique_ptr<Device>> devices;  // site order: line by line
    std::vector<std::unique_ptr<LineRun>> lines;
    std::mutex pollerMutex;                // pollerOf, read by the publisher's thread
    std::map<unsigned, Poller*> pollerOf;  // by data id; a reload changes it
    RunTally retired;                      // of the lines a reload took out
    unsigned nextSerial = 0;
    std::unique_ptr<MqttObserver> mqtt;

private:
    void summarise(const LineRun& run);
};

}  // namespace devhost
