/*
 * Queues each record a device saves, with its kind and time, and stores the queue from the front
 * in drain(), on the writer thread or on the saving one. storeMutex_ is taken before mutex_, and
 * mutex_ is released around each store call, so devices can go on queueing while the store is
 * slow. Old rows are pruned only after a drain that stored something and left no failure. close()
 * comes last and turns what still waits into losses.
 */
#include "devhost/observers/HistoryRecorder.h"

#include <string>
#include <vector>

namespace devhost {

namespace {

std::string local_time_text(std::time_t t) {
    std::tm tm{};
    // localtime_r fills a local struct, so threads saving at the same time do not share a result.
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

HistoryRecorder::HistoryRecorder(qtools::RecordStore& store, Display& display, Retention retention,
                                 std::size_t maxWaiting, Clock clock, WriterThread* writer)
    : store_(store), display_(display), retention_(retention), maxWaiting_(maxWaiting), clock_(std::move(clock)),
      writer_(writer) {
    if (writer_ != nullptr) writer_->add([this] { drain(); });
}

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (data == nullptr || restoring_.count(dataId) != 0) return;
        const std::time_t now = clock_();
        // Kind and time are fixed now, so a record stored much later keeps those of its saving. A
        // device that has published nothing yet gets kind 0.
        waiting_.push_back(Waiting{dataId, kinds_[dataId], std::string(reinterpret_cast<const char*>(data), size), now,
                                   local_time_text(now), false});
        // The writer thread stores later: the bound holds at once. Stored here, the bound is for
        // what still waits after this attempt.
        if (writer_ != nullptr) keep_bound();
    }
    if (writer_ != nullptr) return writer_->wake();
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    keep_bound();
}

void HistoryRecorder::keep_bound() {
    while (waiting_.size() > maxWaiting_) {
        // With a bound of 3 and 5 waiting, the two oldest go. Both counters rise: one for the
        // whole run, one for the next "stored again" notice.
        waiting_.pop_front();
        ++counts_.lost;
        ++lostInStreak_;
    }
}

bool HistoryRecorder::store_one(const Waiting& w, std::string& error) {
    try {
        store_.store(w.dataId, w.kind, reinterpret_cast<const unsigned char*>(w.record.data()),
                     static_cast<unsigned>(w.record.size()), w.when, w.localTime);
        return true;
    } catch (const qtools::HistoryError& e) {
        error = e.what();
        return false;
    }
}

void HistoryRecorder::drain() {
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> storing(storeMutex_);
        if (store_waiting(notices)) prune();
    }
    // Shown after storeMutex_ is released, so a slow display does not keep another thread from
    // storing.
    for (const std::string& n : notices) display_.show(n);
}

bool HistoryRecorder::store_waiting(std::vector<std::string>& notices) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool storedAny = false;
    while (!waiting_.empty()) {
        // Out of the queue while it is stored, so that the bound never drops the one in hand.
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        std::string error;
        const bool stored = store_one(w, error);
        lock.lock();
        if (!stored) {
            waiting_.push_front(std::move(w));
            // Those queued behind the failed record are held up by the same failure, so they count
            // as late too. If three wait when storing fails and a fourth comes before it works
            // again, four are stored and three of them are late.
            for (Waiting& each : waiting_) each.late = true;
            if (!failing_)
                notices.push_back("history not stored: " + error + "; up to " + std::to_string(maxWaiting_) +
                                  " records wait in memory");
            failing_ = true;
            break;
        }
        storedAny = true;
        ++counts_.stored;
        if (w.late) {
            ++counts_.late;
            ++lateInStreak_;
        }
    }
    // Recovery is announced only once the whole backlog is stored; a single success followed by
    // another failure keeps the streak and its counts going.
    if (failing_ && waiting_.empty()) {
        notices.push_back("history stored again: " + std::to_string(lateInStreak_) + " records stored late, " +
                          std::to_string(lostInStreak_) + " lost");
        failing_ = false;
        lateInStreak_ = 0;
        lostInStreak_ = 0;
    }
    return storedAny && !failing_;
}

void HistoryRecorder::prune() {
    if (retention_.keepDays == 0) return;
    try {
        // keepDays is widened to time_t before the multiplication; 30 days give a limit 2,592,000
        // seconds before now.
        store_.prune(clock_() - static_cast<std::time_t>(retention_.keepDays) * 86400, retention_.batch);
    } catch (const qtools::HistoryError&) {
        // Nothing is lost by deleting later: the next stored record tries again.
    }
}

StoreCounts HistoryRecorder::close() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    // What the last drain could not store moves from waiting to lost, so no record is left out of
    // the final counts.
    counts_.lost += waiting_.size();
    waiting_.clear();
    counts_.waiting = 0;
    return counts_;
}

StoreCounts HistoryRecorder::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreCounts c = counts_;
    // The number waiting is read from the queue itself at each call; counts_ does not track it.
    c.waiting = waiting_.size();
    return c;
}

}  // namespace devhost
