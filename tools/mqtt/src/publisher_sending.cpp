#include "mqtt/publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <memory>

#include "publisher_internal.h"

namespace mqtt {

PaceClock& steady_pace_clock() {
    struct Steady final : PaceClock {
        time_point now() override { return std::chrono::steady_clock::now(); }
        void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point t) override {
            cv.wait_until(lock, t);
        }
    };
    static Steady clock;
    return clock;
}

void Publisher::on_publish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    auto* p = static_cast<Publisher*>(self);
    // An MQTT 5 broker answers a message it will not take (not authorised, too large, over its
    // quota) with a reason code from 128 up; the message is acknowledged, not delivered.
    const bool refused = reason >= 128;
    bool senderHasWork;
    {
        // Under libraryMutex_ (inside the library's read, or a QoS 0 publish's write): the
        // handlers are told later, by run_deferred().
        std::lock_guard<std::mutex> lock(p->mutex_);
        // A history message stays tagged even when a QoS 0 connection forgot the in-flight ids.
        const bool known = p->inflight_.erase(mid) != 0 || p->tagged_.count(mid) != 0;
        if (!known) p->earlyAcks_[mid] = reason;
        if (!refused) {
            ++p->delivered_;
        } else if (known) {
            auto it = p->tagged_.find(mid);
            const std::string line = p->count_refusal(it == p->tagged_.end() ? std::string() : it->second.topic,
                                                      mosquitto_reason_string(reason));
            if (!line.empty()) p->defer([p, line] { p->notice(line); });
        }
        if (known) p->take_tagged(mid, refused ? mosquitto_reason_string(reason) : "");
        // A window that opens lets the live messages waiting go, and the history's next turn
        // may have come; with neither waiting, no thread is woken for an acknowledgement.
        senderHasWork = !p->queue_.empty() || !p->history_.empty();
    }
    if (senderHasWork) p->senderWake_.notify_one();
    p->wake_.notify_all();
}

std::string Publisher::count_refusal(const std::string& topic, const std::string& why) {
    ++refusedMessages_;
    // One line per kind of topic and reason: a broker that refuses one history message refuses them all.
    const std::string kind = topic.empty() ? std::string() : topic.substr(topic.rfind('/') + 1);
    if (!shownRefusals_.insert(kind + "\n" + why).second) return {};
    return "mqtt: a message" + (topic.empty() ? std::string() : " on " + topic) + " was refused: " + why +
           " (not delivered; counted, and shown once for this reason)";
}

void Publisher::defer(std::function<void()> work) {
    deferred_.push_back(std::move(work));
    ++telling_;  // not idle until it is done
}

void Publisher::take_tagged(int mid, const std::string& refused) {
    auto it = tagged_.find(mid);
    if (it == tagged_.end()) return;
    const bool history = historyMids_.erase(mid) != 0;
    if (history) --historyInflight_;
    auto m = std::make_shared<Message>(std::move(it->second));
    tagged_.erase(it);
    defer([this, m, history, refused] { tell(*m, history, refused); });
}

void Publisher::run_deferred() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread already at it does what is added meanwhile too, so the handlers hear in order.
    if (deferring_ || deferred_.empty()) return;
    deferring_ = true;
    while (!deferred_.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(deferred_);
        lock.unlock();
        for (auto& w : work) w();
        lock.lock();
        telling_ -= work.size();
    }
    deferring_ = false;
    lock.unlock();
    wake_.notify_all();
}

void Publisher::tell(const Message& m, bool history, const std::string& refused) {
    DeliveredHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = deliveredHandler_;
    }
    if (!handler) return;
    try {
        handler(Delivery{m.dataId, history, m.tag, refused});
    } catch (...) {
        // The handler's failure is its own; the network loop goes on.
    }
}

bool Publisher::live_ready() const {
    return connected_ && shared_ && !handing_ && !queue_.empty() && inflight_.size() < kWindow;
}

bool Publisher::take(std::unique_lock<std::mutex>& lock, Message& m, bool& isHistory) {
    // A missed round goes only when no live message waits, a few at a time, at a bounded rate:
    // the live state never waits behind the history.
    auto historyDue = [this] {
        return connected_ && shared_ && !stopping_ && queue_.empty() && !history_.empty() &&
               inflight_.size() < kWindow / 2 && historyInflight_ < kWindow / 4;
    };
    for (;;) {
        if (stopped_) return false;
        if (live_ready()) break;
        if (historyDue()) {
            if (clock_.now() >= nextHistory_) break;
            clock_.wait_until(senderWake_, lock, nextHistory_);
            continue;
        }
        senderWake_.wait(lock);
    }
    isHistory = !live_ready();
    if (isHistory) {
        m = std::move(history_.front());
        history_.pop_front();
        nextHistory_ = clock_.now() + std::chrono::microseconds(1000000 / std::max(1u, settings_.historyRate));
        ++historyInflight_;
    } else {
        handing_ = true;
        m = *queue_.pop();
    }
    return true;
}

bool connection_trouble(int rc) {
    // A write that failed (a broken pipe, a reset) comes back as the errno's code.
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

bool Publisher::handed(Message m, bool isHistory, int qos, int rc, int mid) {
    if (rc == MOSQ_ERR_SUCCESS || (rc != kBusy && connection_trouble(rc) && qos > 0)) {
        // QoS 1 and 2 are kept by the library and resent once connected again.
        auto early = earlyAcks_.find(mid);
        const bool wasEarly = early != earlyAcks_.end();
        const int reason = wasEarly ? early->second : 0;
        if (wasEarly) earlyAcks_.erase(early);
        else inflight_.insert(mid);
        if (wasEarly && reason >= 128) {
            const std::string line = count_refusal(m.topic, mosquitto_reason_string(reason));
            if (!line.empty()) defer([this, line] { notice(line); });
        }
        if (!m.tag.empty() || isHistory) {
            if (isHistory) historyMids_.insert(mid);
            tagged_[mid] = std::move(m);
        }
        if (wasEarly) take_tagged(mid, reason >= 128 ? mosquitto_reason_string(reason) : "");
        return false;
    }
    if (rc == kBusy || connection_trouble(rc)) {
        if (isHistory) {
            --historyInflight_;
            history_.push_front(std::move(m));
        } else {
            queue_.push_front(std::move(m));
        }
        return true;
    }
    // Too large for the broker's limit, a QoS it does not offer: sending again would fail the same way.
    if (isHistory) --historyInflight_;
    const std::string why = "not sent: " + library_error(rc);
    const std::string line = count_refusal(m.topic, why);
    if (!line.empty()) defer([this, line] { notice(line); });
    if (!m.tag.empty() || isHistory) {
        auto kept = std::make_shared<Message>(std::move(m));
        defer([this, kept, isHistory, why] { tell(*kept, isHistory, why); });
    }
    return false;
}

int Publisher::publish(const Message& m, int qos, int& mid) {
    int rc;
    bool wake;
    {
        std::lock_guard<std::mutex> lib(libraryMutex_);
        if (alone_) return kBusy;
        // Unthreaded, the library writes the packet here, on this thread.
        rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                               qos, m.retain);
        // What the socket did not take waits for the network thread's poll; a failed write means
        // a connection that thread is to find gone and close.
        wake = rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(client_);
    }
    if (wake) wake_network();
    return rc;
}

void Publisher::send_loop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        Message m;
        bool isHistory = false;
        if (!take(lock, m, isHistory)) return;
        ++sending_;
        lock.unlock();
        const int qos = isHistory ? std::max(1, settings_.qos) : settings_.qos;
        int mid = 0;
        const int rc = publish(m, qos, mid);
        lock.lock();
        handed(std::move(m), isHistory, qos, rc, mid);
        --sending_;
        if (!isHistory) handing_ = false;
        lock.unlock();
        run_deferred();
        wake_.notify_all();
    }
}

void Publisher::hand_live(std::unique_lock<std::mutex>& lock) {
    // The library writes the packet to the socket and returns: nothing here waits for the
    // network. One thread hands live messages at a time, so that they go in their order.
    for (std::size_t n = 0; n < kWindow; ++n) {
        if (!live_ready()) return;
        handing_ = true;
        Message m = *queue_.pop();
        ++sending_;
        lock.unlock();
        int mid = 0;
        const int rc = publish(m, settings_.qos, mid);
        lock.lock();
        const bool back = handed(std::move(m), false, settings_.qos, rc, mid);
        --sending_;
        handing_ = false;
        // A message given back waits for the next connection.
        if (back) return;
    }
    if (live_ready()) senderWake_.notify_one();
}

void Publisher::enqueue(Message m) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            ++droppedAfterStop_;
            return;
        }
        queue_.push(std::move(m));
        hand_live(lock);
    }
    run_deferred();
    wake_.notify_all();
}

void Publisher::enqueue_for_sender(Message m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ++droppedAfterStop_;
            return;
        }
        queue_.push(std::move(m));
    }
    senderWake_.notify_one();
    wake_.notify_all();
}

void Publisher::state(unsigned dataId, const Json::Value& live, Time t, std::string tag) {
    Message m = state_message(settings_.prefix, dataId, live, t, settings_.labels);
    m.dataId = dataId;
    m.tag = std::move(tag);
    enqueue(std::move(m));
}

void Publisher::history(unsigned dataId, const Json::Value& live, Time t, std::string tag) {
    Message m = history_message(settings_.prefix, dataId, live, t, settings_.labels);
    m.dataId = dataId;
    m.tag = std::move(tag);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ++droppedAfterStop_;
            return;
        }
        history_.push_back(std::move(m));
    }
    senderWake_.notify_one();
    wake_.notify_all();
}

std::size_t Publisher::history_waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.size() + historyInflight_;
}

void Publisher::on_delivered(DeliveredHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveredHandler_ = std::move(handler);
}

void Publisher::alarm(unsigned dataId, const Alarm& a, Time t) {
    const std::string topic = alarm_topic(settings_.prefix, dataId, a.alarmId);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto last = alarms_.find(topic);
        if (last != alarms_.end() && last->second.first == a.active) return;
    }
    Message m = alarm_message(settings_.prefix, dataId, a, t);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        alarms_[topic] = {a.active, m};
    }
    enqueue(std::move(m));
}

void Publisher::report(unsigned dataId, const std::string& signalId, float value, Time t) {
    enqueue(report_message(settings_.prefix, dataId, signalId, value, t));
}

void Publisher::bus(unsigned dataId, const Json::Value& health, Time t) {
    enqueue(bus_message(settings_.prefix, dataId, health, t));
}

}  // namespace mqtt
