#include "devhost/observers/HistoryRecorder.h"

#include <string>

namespace devhost {

namespace {

std::string local_time_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

HistoryRecorder::HistoryRecorder(qtools::RecordStore& store, Display& display, Retention retention,
                                 std::size_t maxWaiting, Clock clock)
    : store_(store), display_(display), retention_(retention), maxWaiting_(maxWaiting), clock_(std::move(clock)) {}

void HistoryRecorder::restoring(unsigned dataId) {
    std::lock_guard<std::mutex> lock(mutex_);
    restoring_.insert(dataId);
}

void HistoryRecorder::restored(unsigned dataId, const std::string&, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    restoring_.erase(dataId);
}

void HistoryRecorder::sent_sp(unsigned dataId, int kind, const unsigned char*, unsigned, bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_[dataId] = kind;
}

void HistoryRecorder::saved_history(unsigned dataId, const unsigned char* data, unsigned size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data == nullptr || restoring_.count(dataId) != 0) return;
    const std::time_t now = clock_();
    waiting_.push_back(Waiting{dataId, kinds_[dataId], std::string(reinterpret_cast<const char*>(data), size), now,
                               local_time_text(now), false});
    drain();
    if (waiting_.size() > maxWaiting_) {
        waiting_.pop_front();
        ++counts_.lost;
        ++lostInStreak_;
    }
    if (!failing_) prune(now);
}

void HistoryRecorder::drain() {
    while (!waiting_.empty()) {
        const Waiting& w = waiting_.front();
        try {
            store_.store(w.dataId, w.kind, reinterpret_cast<const unsigned char*>(w.record.data()),
                         static_cast<unsigned>(w.record.size()), w.when, w.localTime);
        } catch (const qtools::HistoryError& e) {
            for (Waiting& each : waiting_) each.late = true;
            if (!failing_)
                display_.show(std::string("history not stored: ") + e.what() + "; up to " +
                              std::to_string(maxWaiting_) + " records wait in memory");
            failing_ = true;
            return;
        }
        ++counts_.stored;
        if (w.late) {
            ++counts_.late;
            ++lateInStreak_;
        }
        waiting_.pop_front();
    }
    if (failing_) {
        display_.show("history stored again: " + std::to_string(lateInStreak_) + " records stored late, " +
                      std::to_string(lostInStreak_) + " lost");
        failing_ = false;
        lateInStreak_ = 0;
        lostInStreak_ = 0;
    }
}

void HistoryRecorder::prune(std::time_t now) {
    if (retention_.keepDays == 0) return;
    try {
        store_.prune(now - static_cast<std::time_t>(retention_.keepDays) * 86400, retention_.batch);
    } catch (const qtools::HistoryError&) {
        // Nothing is lost by deleting later: the next stored record tries again.
    }
}

StoreCounts HistoryRecorder::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    drain();
    counts_.lost += waiting_.size();
    waiting_.clear();
    counts_.waiting = 0;
    return counts_;
}

StoreCounts HistoryRecorder::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreCounts c = counts_;
    c.waiting = waiting_.size();
    return c;
}

}  // namespace devhost
