// One run of a site, from its start-up to how it ended; a reload's next run is another. Owns the
// run's parts, the main loop and the lines' threads; calls the start-up stages (Runner.cpp), a
// line's start (RunLines.cpp) and the reload (RunReload.cpp). Private to run/.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "devhost/cli/Options.h"
#include "devhost/run/RunParts.h"
#include "devhost/run/ServiceTicker.h"
#include "devhost/run/SiteReload.h"
#include "devhost/service/FieldAdvice.h"
#include "devhost/service/RoundSummary.h"

namespace devhost {

class Run {
public:
    Run(const RunOptions& options, ServiceState& service)
        : options_(options), service_(service), ticker_(main_, service, [this] { return status(); }) {}
    int run();
    // SIGHUP brought a new site that reads cleanly: run it once this run has ended.
    bool reload() const { return reload_; }

private:
    void start_up();
    void poll();
    bool on_signal(int sig);
    int judge();
    std::string status() const;

    // A line's devices placed for the advice and the summary, and started; its line opened; its
    // rounds begun after delay.
    void start_devices_of(LineRun& line);
    void open(LineRun& line);
    void run_line(LineRun& line, std::chrono::nanoseconds delay);
    void line_stopped(unsigned serial);
    RunParts::Stopped on_stop();

    // SIGHUP: the site file read again, the lines it changed restarted.
    void reread_site();
    void swap_lines(const SiteChange& change, ReadSite next);
    void start_new_line(const site::Line& line);

    const RunOptions& options_;
    ServiceState& service_;
    bool stopped_ = false;
    bool reload_ = false;
    // Before the parts, which hold them among their observers.
    std::unique_ptr<FieldAdvice> advice_;
    std::unique_ptr<RoundSummary> summary_;
    // Before the parts: a poller stopped as they are torn down still tells the main loop.
    boost::asio::io_context main_{BOOST_ASIO_CONCURRENCY_HINT_1};
    ServiceTicker ticker_;
    std::set<unsigned> polling_;  // the lines still polling, by serial; on the main thread
    RunParts parts_;
    std::optional<std::chrono::system_clock::time_point> lastLoad_;  // of a cached record
};

}  // namespace devhost
