/*
 * Counts each line's rounds and, when a round ends after the interval has passed, shows the totals
 * and starts counting afresh. There is no timer: a line on which no round ends shows no summary.
 * One mutex guards all counts, since lines report from their own threads.
 */
#include "devhost/service/RoundSummary.h"

#include "devhost/observers/Display.h"

namespace devhost {

RoundSummary::RoundSummary(Display* display, Clock clock, std::chrono::seconds every)
    : display_(display), clock_(std::move(clock)), every_(every) {}

void RoundSummary::place(unsigned dataId, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);  // a reload places devices while lines run
    // Entries are never removed from lines_, so the indices in lineOf_ stay valid. Placing a
    // device again moves it and clears its failure, while the line's counts go on.
    std::size_t i = 0;
    while (i < lines_.size() && lines_[i].name != line) ++i;
    if (i == lines_.size()) {
        lines_.emplace_back();
        lines_.back().name = line;
    }
    lineOf_[dataId] = i;
    failing_[dataId] = false;
}

void RoundSummary::round_ended(unsigned dataId, const RoundEnd& end) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto at = lineOf_.find(dataId);
        // A device that was never placed enters no count.
        if (at == lineOf_.end()) return;
        LineCounts& l = lines_[at->second];
        const auto now = clock_();
        // The interval starts with the line's first ended round, not at construction.
        if (!l.started) {
            l.started = true;
            l.since = now;
        }
        (end.completed ? l.completed : l.failed) += 1;
        if (end.completed) ++rounds_;
        failing_[dataId] = !end.completed;
        // With a 60 s interval and a round every 7 s, the round at 56 s returns here and the one
        // at 63 s reports "63 s".
        if (now - l.since < every_) return;
        unsigned devices = 0, failing = 0;
        // Failing goes by each device's last round alone, whatever failed earlier in the interval.
        for (const auto& d : lineOf_) {
            if (d.second != at->second) continue;
            ++devices;
            failing += failing_[d.first] ? 1 : 0;
        }
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - l.since).count();
        line = "line " + l.name + ": " + std::to_string(l.completed) + " rounds completed and " + std::to_string(l.failed) +
               " failed in the last " + std::to_string(seconds) + " s; " +
               (failing == 0 ? "all " + std::to_string(devices) + (devices == 1 ? " device answering" : " devices answering")
                             : std::to_string(failing) + " of " + std::to_string(devices) + " devices failing");
        l.completed = l.failed = 0;
        l.since = now;
    }
    // Shown after the lock is released, so a slow display does not hold up other lines' rounds.
    if (display_ != nullptr) display_->show(service::Level::Info, line);
}

std::string RoundSummary::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned failing = 0;
    for (const auto& d : failing_) failing += d.second ? 1 : 0;
    const std::size_t devices = failing_.size();
    return "rounds " + std::to_string(rounds_) + ", " +
           (failing == 0 ? "all " + std::to_string(devices) + " devices answering"
                         : std::to_string(failing) + " of " + std::to_string(devices) + " devices failing");
}

unsigned long long RoundSummary::rounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
}

}  // namespace devhost
