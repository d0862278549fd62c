// SIGHUP: the site file read again. A file with problems is refused with its messages and this
// run goes on; an unchanged one changes nothing. A changed one restarts only the lines whose
// devices or settings changed (a poller owns its line's rounds, so a line is what restarts),
// starts the lines added and stops those gone, on the same publisher; the other lines' rounds go
// on. What the whole run depends on ends this run so that the new site starts (the history and
// the events are complete first).
#include "devhost/run/CacheRestore.h"
#include "devhost/run/Run.h"
#include "devhost/run/StartError.h"

namespace devhost {

void Run::reread_site() {
    Display& display = *parts_.display;
    if (options_.site.empty()) {
        display.show(service::Level::Warning, "SIGHUP: no site file to read again (a single device runs from its options)");
        return;
    }
    std::optional<ReadSite> next = read_site_again(options_.site, options_.commands, display);
    if (!next) return;
    std::vector<site::Line> running;
    for (const auto& r : parts_.lines) running.push_back(r->line);
    const SiteChange change = compare_sites(parts_.site, running, next->site);
    if (change.unchanged()) {
        display.show("SIGHUP: " + options_.site + " unchanged");
        return;
    }
    service_.notifier.send("RELOADING=1\nSTATUS=reloading " + options_.site);
    display.show(change.message());
    if (change.whole) {
        reload_ = true;
        return;
    }
    swap_lines(change, std::move(*next));
    service_.notifier.send("READY=1\nSTATUS=" + status());
    if (polling_.empty()) main_.stop();
}

void Run::swap_lines(const SiteChange& change, ReadSite next) {
    // The lines that go let their ports go before any new line takes one.
    for (std::size_t i = parts_.lines.size(); i-- > 0;) {
        LineRun& r = *parts_.lines[i];
        if (change.kept.count(r.line.name)) continue;
        polling_.erase(r.serial);
        ticker_.engines().unwatch(r.io);
        parts_.retire(r);
    }
    parts_.site = std::move(next.site);
    parts_.commands = std::move(next.commands);
    if (parts_.mqtt) parts_.mqtt->set_devices(parts_.device_infos());
    for (const auto& l : parts_.site.lines)
        if (!change.kept.count(l.name)) start_new_line(l);
}

void Run::start_new_line(const site::Line& l) {
    try {
        LineRun& made = parts_.make_line(l, options_.rounds, options_.maxFailedRounds, on_stop());
        start_devices_of(made);
        open(made);
        std::optional<std::chrono::system_clock::time_point> loaded;
        if (parts_.history) loaded = restore_cached(*parts_.history, made.devices, parts_.recorder.get(), *parts_.display);
        run_line(made, loaded ? first_round_delay(*loaded, std::chrono::system_clock::now()) : std::chrono::nanoseconds(0));
    } catch (const StartError& e) {
        parts_.display->show(service::Level::Error, "line " + l.name + " not started: " + e.message);
        for (auto& r : parts_.lines)
            if (r->line.name == l.name) {
                parts_.retire(*r);
                break;
            }
    }
}

}  // namespace devhost
