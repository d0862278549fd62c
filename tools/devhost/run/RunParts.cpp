/*
 * Builds the lines, devices and observers of a run, routes commands to them and takes them apart
 * again, one line at a time for a reload or all together at the end. The site, commands, display
 * and plug-in must be in place before make_line, which creates a line's devices, adds them to its
 * poller and enters that poller in pollerOf. From then on the publisher's thread finds it through
 * queue_command, so pollerOf is touched only under pollerMutex. A retired line's figures move into
 * retired, from which end_run starts its tally.
 */
#include "devhost/run/RunParts.h"

#include <algorithm>
#include <iostream>

#include <boost/asio/post.hpp>

#include "devhost/engine/CommandAddress.h"
#include "devhost/run/StartError.h"

namespace devhost {

namespace asio = boost::asio;

std::map<unsigned, std::vector<Command>> commands_of(const site::Site& site, const std::vector<std::string>& texts) {
    std::vector<unsigned> ids;
    for (const auto& line : site.lines)
        for (const auto& d : line.devices) ids.push_back(d.dataId);
    try {
        return address_commands(texts, ids);
    } catch (const std::invalid_argument& e) {
        // Run::run turns a StartError into messages and an exit code and catches nothing else, so
        // the exception is converted here.
        throw StartError{Ending::BadInput, e.what()};
    }
}

// Also runs after a refused start-up, when parts may be null and threads never started, hence the
// tests. After a normal end, end_run has already finished the publisher and stopped the writer,
// and both calls come a second time.
RunParts::~RunParts() {
    // No write by topic reaches a poller once they are going.
    if (mqtt) mqtt->finish();
    for (auto& l : lines) {
        if (l->poller) l->poller->request_stop();
        if (l->thread.joinable()) l->thread.join();
        if (l->poller) l->poller->shut_down();
    }
    // What the devices' deletion writes is written by the event log itself.
    writer.stop();
    devices.clear();
    for (auto& l : lines) {
        l->sim.reset();
        l->poller.reset();  // the line
    }
    // The devices were built on the plug-in's session, so it outlives the last of them.
    plugin.reset();
    if (events) events->flush();
}

bool RunParts::several() const {
    std::size_t n = 0;
    for (const auto& line : site.lines) n += line.devices.size();
    return n > 1;
}

void RunParts::load_plugin(const std::string& path) {
    try {
        plugin = std::make_unique<qtools::PluginSession>(path);
    } catch (const std::runtime_error& e) {
        throw StartError{Ending::BadInput, e.what()};
    }
}

void RunParts::watch(unsigned historyKeepDays) {
    if (events) {
        if (several()) events->tag_devices();
        observers.add(*events);
    }
    observers.add(*display);
    observers.add(bus);
    observers.add(writes);
    if (history) {
        Retention retention;
        retention.keepDays = historyKeepDays;
        recorder = std::make_unique<HistoryRecorder>(*history, *display, retention, HistoryRecorder::kMaxWaiting,
                                                     [] { return std::time(nullptr); }, &writer);
        observers.add(*recorder);
    }
}

void RunParts::make_lines(unsigned rounds, unsigned maxFailedRounds, Stopped stopped) {
    for (const auto& line : site.lines) make_line(line, rounds, maxFailedRounds, stopped);
}

LineRun& RunParts::make_line(const site::Line& line, unsigned rounds, unsigned maxFailedRounds, Stopped stopped) {
    auto run = std::make_unique<LineRun>(line, nextSerial++);
    // One device alone says no line name, as devhost always did.
    const PollPlan plan{{line.intervalMs, rounds, maxFailedRounds}, line.settings.timeoutMs, named() ? line.name : std::string()};
    // The callback holds the serial, not the LineRun, which a reload may destroy while a stop is
    // still queued on the main loop. Serials are not reused within a run, so line_stopped finds
    // the retired one gone from polling_ and does nothing.
    run->poller = std::make_unique<Poller>(run->io, plan, observers, *display,
                                           [stopped, serial = run->serial] { stopped(serial); });
    for (const auto& d : line.devices) {
        bus.watch(d.dataId);
        if (several()) display->name(d.dataId, line.name + " " + std::to_string(d.dataId));
        try {
            devices.push_back(std::make_unique<Device>(*plugin, d.dataId, observers));
        } catch (const DeviceError& e) {
            throw StartError{Ending::BadInput, e.what()};
        }
        // The pointer stays good as the vector grows: only the unique_ptrs move, not the devices.
        run->devices.push_back(devices.back().get());
        // operator[] gives a device without commands an empty list.
        run->poller->add(*devices.back(), commands[d.dataId], bus.health(d.dataId));
    }
    {
        std::lock_guard<std::mutex> lock(pollerMutex);
        for (const auto& d : line.devices) pollerOf[d.dataId] = run->poller.get();
    }
    lines.push_back(std::move(run));
    return *lines.back();
}

// The lock is held through the call, so retire cannot destroy the poller between the lookup and
// its use. A command for an id no line has is dropped silently.
void RunParts::queue_command(unsigned dataId, const Command& c) {
    std::lock_guard<std::mutex> lock(pollerMutex);
    const auto it = pollerOf.find(dataId);
    if (it != pollerOf.end()) it->second->queue_command(dataId, c);
}

// Unmapping comes first, so that no command finds the poller afterwards; the join then ends the
// line's thread before its counts are read here. A line whose thread never started, as when its
// port failed to open, skips the join. The last statement destroys run, so the caller must not use
// its reference again.
void RunParts::retire(LineRun& run) {
    {
        std::lock_guard<std::mutex> lock(pollerMutex);
        for (auto it = pollerOf.begin(); it != pollerOf.end();)
            it = it->second == run.poller.get() ? pollerOf.erase(it) : std::next(it);
    }
    asio::post(run.io, [p = run.poller.get()] { p->request_stop(); });
    if (run.thread.joinable()) run.thread.join();
    run.poller->shut_down();
    summarise(run);
    retired.completed += run.poller->completed();
    retired.lineFailed = retired.lineFailed || run.poller->line_failed();
    retired.gaveUp = retired.gaveUp || run.poller->gave_up();
    // The devices go before their poller, as at the run's end.
    for (Device* d : run.devices)
        devices.erase(std::find_if(devices.begin(), devices.end(), [d](const auto& p) { return p.get() == d; }));
    run.sim.reset();
    run.poller.reset();
    lines.erase(std::find_if(lines.begin(), lines.end(), [&run](const auto& l) { return l.get() == &run; }));
}

void RunParts::summarise(const LineRun& run) {
    const Poller& p = *run.poller;
    if (several()) {
        for (const DeviceCounts& c : p.counts()) display->summary(c.dataId, c.completed, c.failed, c.gaveUp, bus.health(c.dataId));
    } else {
        display->summary(p.completed(), p.failed(), bus.health(run.line.devices.front().dataId));
    }
}

std::vector<MqttObserver::DeviceInfo> RunParts::device_infos() const {
    std::vector<MqttObserver::DeviceInfo> infos;
    for (const auto& line : site.lines)
        for (const auto& d : line.devices) infos.push_back({d.dataId, d.slave, d.name, d.area, line.intervalMs});
    return infos;
}

void RunParts::publish(const mqtt::Settings& settings) {
    const std::vector<MqttObserver::DeviceInfo> infos = device_infos();
    try {
        mqtt = std::make_unique<MqttObserver>(settings, infos, *display,
                                              [this](unsigned dataId, const Command& c) { queue_command(dataId, c); });
    } catch (const std::runtime_error& e) {
        throw StartError{Ending::BadInput, std::string("mqtt: ") + e.what()};
    }
    // Rounds the broker missed come from the history, when there is one.
    if (history) {
        // A failure here costs only the catching up; the publisher is still added and live rounds
        // go out.
        try {
            mqtt->replay_from(*history, writer);
        } catch (const qtools::HistoryError& e) {
            display->show(std::string("mqtt: missed rounds will not be republished: ") + e.what());
        }
    }
    observers.add(*mqtt);
}

RunTally RunParts::end_run() {
    // Retired lines count too: 40 rounds from a line taken out and 100 and 60 from two still there
    // give 200.
    RunTally tally = retired;
    for (const auto& run : lines) {
        const Poller& p = *run->poller;
        tally.completed += p.completed();
        tally.lineFailed = tally.lineFailed || p.line_failed();
        tally.gaveUp = tally.gaveUp || p.gave_up();
        summarise(*run);
    }
    // The publisher was handed the writer for its replay, so it finishes before the writer stops.
    if (mqtt) mqtt->finish();
    writer.stop();
    if (recorder) {
        const StoreCounts c = recorder->close();
        display->show("history: " + std::to_string(c.stored) + " records stored, " + std::to_string(c.late) +
                      " of them late, " + std::to_string(c.lost) + " lost");
        tally.lost += c.lost;
    }
    if (events) {
        const unsigned long long eventsLost = events->lost();
        if (eventsLost != 0) display->show("events: " + std::to_string(eventsLost) + " lost");
        tally.lost += eventsLost;
    }
    tally.unconfirmed = writes.unconfirmed();
    return tally;
}

}  // namespace devhost
