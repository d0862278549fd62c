// A line of a run started: its devices, its port, its thread; told when it stops; and what the
// service manager hears of the lines.
#include <boost/asio/post.hpp>

#include "devhost/run/DeviceStart.h"
#include "devhost/run/LineOpening.h"
#include "devhost/run/Run.h"
#include "service/journal.h"

namespace devhost {

void Run::start_devices_of(LineRun& line) {
    RunParts& p = parts_;
    for (const auto& d : line.line.devices) {
        const site::Line& l = line.line;
        advice_->place(d.dataId, commission::LineAt{l.settings, d.slave});
        summary_->place(d.dataId, l.name);
    }
    start_devices(line.line, line.devices, p.several(), [&p](unsigned dataId, const std::string& warning) {
        p.display->show(service::Level::Warning, p.display->prefix(dataId) + warning);
    });
}

void Run::open(LineRun& line) {
    OpenedLine opened = open_line(line.line, parts_.named(), *parts_.display);
    line.sim = std::move(opened.sim);
    if (opened.link) line.poller->attach(opened.link);
    else line.poller->attach(opened.fd, line.line.settings, std::move(opened.opener));
}

// On a thread of its own; the stop signals are blocked in it as in every thread.
void Run::run_line(LineRun& line, std::chrono::nanoseconds delay) {
    ticker_.engines().watch(line.io);
    polling_.insert(line.serial);
    line.poller->start(std::chrono::duration_cast<RtuLink::Clock::duration>(delay));
    line.thread = std::thread([io = &line.io] { io->run(); });
}

void Run::line_stopped(unsigned serial) {
    if (polling_.erase(serial) != 0 && polling_.empty()) main_.stop();
}

RunParts::Stopped Run::on_stop() {
    return [this](unsigned serial) { boost::asio::post(main_, [this, serial] { line_stopped(serial); }); };
}

std::string Run::status() const {
    std::string text = summary_ ? summary_->status() : std::string("starting");
    if (parts_.mqtt) text += parts_.mqtt->status().connected ? ", mqtt connected" : ", mqtt not connected";
    return text;
}

}  // namespace devhost
