/*
 * Reads the publisher's counters under its lock and lets a caller wait for them to change.
 * status(), wait_for() and drain() take mutex_ first, because snapshot() and idle() read the
 * shared fields without locking.
 */
#include "mqtt/publisher.h"

namespace mqtt {

PublisherStatus Publisher::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot();
}

bool Publisher::wait_for(const std::function<bool(const PublisherStatus&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held, so it must not call status(), which would lock the same mutex
    // again.
    return wake_.wait_for(lock, timeout, [&] { return pred(snapshot()); });
}

PublisherStatus Publisher::snapshot() const {
    PublisherStatus s;
    s.connected = connected_;
    s.listening = listening_;
    s.connects = connects_;
    s.queued = queue_.size();
    s.inflight = inflight_.size();
    s.delivered = delivered_;
    s.dropped = queue_.dropped() + droppedAfterStop_;
    s.refused = refusedMessages_;
    s.historyQueued = history_.size();
    s.staleRemoved = staleRemoved_;
    s.lastError = lastError_;
    return s;
}

bool Publisher::idle() const { return queue_.empty() && sending_ == 0 && inflight_.empty() && telling_ == 0; }

bool Publisher::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop also ends the wait, so idle() is asked once more: stopped with messages left gives
    // false.
    return wake_.wait_for(lock, timeout, [this] { return stopped_ || idle(); }) && idle();
}

}  // namespace mqtt
