#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/utf8.h"

namespace mqtt {

namespace {

// Messages handed to the library and not yet acknowledged, at most.
constexpr std::size_t kWindow = 20;

void library_init() {
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

std::string library_error(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void require(int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: " + what + ": " + library_error(rc));
}

const char* null_if_empty(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A topic from the broker as a console line may show it.
std::string topic_text(const char* topic) { return topic ? qtools::printable(topic) : std::string("(no topic)"); }

}  // namespace

Publisher::Publisher(const Settings& settings)
    : settings_(settings), site_(discovery_site(settings)), queue_(settings.queueSize) {
    library_init();
    client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (!client_) throw std::runtime_error("mqtt: cannot make a client: " + library_error(MOSQ_ERR_ERRNO));
    try {
        require(mosquitto_threaded_set(client_, true), "threads");
        require(mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                                     settings_.protocol == Protocol::V5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
                "protocol");
        if (!settings_.user.empty())
            require(mosquitto_username_pw_set(client_, settings_.user.c_str(),
                                              settings_.password.empty() ? nullptr : settings_.password.c_str()),
                    "user name");
        if (settings_.tls) {
            require(mosquitto_tls_set(client_, settings_.caFile.c_str(), nullptr, null_if_empty(settings_.certFile),
                                      null_if_empty(settings_.keyFile), nullptr),
                    "TLS files " + settings_.caFile + (settings_.certFile.empty() ? "" : ", " + settings_.certFile));
            require(mosquitto_tls_insecure_set(client_, !settings_.verifyHostname), "TLS name check");
        }
        const Message will = status_message(settings_.prefix, false);
        require(mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                   will.payload.data(), settings_.qos, true),
                "will");
        require(mosquitto_max_inflight_messages_set(client_, kWindow), "window");
    } catch (...) {
        mosquitto_destroy(client_);
        throw;
    }
    mosquitto_connect_callback_set(client_, &Publisher::on_connect);
    mosquitto_disconnect_callback_set(client_, &Publisher::on_disconnect);
    mosquitto_publish_callback_set(client_, &Publisher::on_publish);
    mosquitto_message_callback_set(client_, &Publisher::on_message);
    mosquitto_log_callback_set(client_, &Publisher::on_log);
    mosquitto_subscribe_callback_set(client_, &Publisher::on_subscribe);
    network_ = std::thread([this] { network_loop(); });
    sender_ = std::thread([this] { send_loop(); });
}

Publisher::~Publisher() {
    stop();
    mosquitto_destroy(client_);
}

bool Publisher::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopped_; });
}

void Publisher::network_loop() {
    using std::chrono::milliseconds;
    const milliseconds first(settings_.reconnectMinSeconds * 1000), longest(settings_.reconnectMaxSeconds * 1000);
    milliseconds delay(0);  // the first try, and the first after a lost connection, at once
    bool socket = false;
    std::size_t connectsBefore = 0;  // connects_ when this socket was opened
    for (;;) {
        {
            // Once stopping, a lost connection is not made again: "offline" is then the will's.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_ || (stopping_ && !socket)) break;
        }
        if (!socket) {
            if (delay.count() && !pause(delay)) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                refused_ = false;
                libraryLog_.clear();
                connectsBefore = connects_;
            }
            int rc = mosquitto_connect(client_, settings_.host.c_str(), settings_.port, settings_.keepAliveSeconds);
            delay = delay.count() ? std::min(delay * 2, longest) : first;
            if (rc != MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex_);
                lastError_ = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                             library_error(rc) + (libraryLog_.empty() ? "" : " (" + libraryLog_ + ")");
                wake_.notify_all();
                continue;
            }
            socket = true;
        }
        int rc = mosquitto_loop(client_, 100, 1);
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc != MOSQ_ERR_SUCCESS) {
            socket = false;
            connected_ = false;
            listening_ = false;
            // Our own DISCONNECT while stopping: connecting again would subscribe again and be
            // handed the retained messages once more.
            if (stopping_) break;
            if (connects_ > connectsBefore) {
                if (!stopping_) lastError_ = "connection lost: " + library_error(rc);
            } else if (!refused_) {
                // A TLS handshake that failed, a broker that closed before accepting.
                lastError_ = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                             library_error(rc) + (libraryLog_.empty() ? "" : " (" + libraryLog_ + ")");
            }
            wake_.notify_all();
        } else if (connected_) {
            delay = milliseconds(0);  // while connected, the next try after a loss is at once
        }
    }
    // Let the loop write the DISCONNECT that stop() queued.
    if (socket)
        for (int i = 0; i < 20 && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
}

void Publisher::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    std::unique_lock<std::mutex> lock(p->mutex_);
    if (rc != 0) {
        p->refused_ = true;
        // CONNACK codes of 3.1.1 are below 6, reason codes of 5 from 128 up.
        p->lastError_ = std::string("connection refused by ") + p->settings_.host + ": " +
                        (rc < 6 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc));
        lock.unlock();
        p->wake_.notify_all();
        return;
    }
    p->connected_ = true;
    ++p->connects_;
    p->lastError_.clear();
    if (p->settings_.qos == 0) p->inflight_.clear();  // a QoS 0 message lost with the connection is not acknowledged
    // Pushed to the front in reverse: status, discovery, availability, then the alarms. The
    // first connection sends the alarms already queued; a later one sends them again.
    if (p->connects_ > 1)
        for (const auto& [topic, last] : p->alarms_) p->queue_.push_front(last.second);
    for (auto it = p->availability_.rbegin(); it != p->availability_.rend(); ++it)
        p->queue_.push_front(availability_message(p->settings_.prefix, it->first, it->second));
    for (auto d = p->discoveryOf_.rbegin(); d != p->discoveryOf_.rend(); ++d)
        for (auto it = d->second.rbegin(); it != d->second.rend(); ++it) p->queue_.push_front(*it);
    p->queue_.push_front(status_message(p->settings_.prefix, true));
    const std::string pattern = p->settings_.prefix + "/+/set";
    lock.unlock();
    p->wake_.notify_all();
    // Callbacks run on this thread, so the acknowledgement cannot come before the id is kept.
    {
        int mid = -1;
        mosquitto_subscribe(p->client_, &mid, pattern.c_str(), p->settings_.qos);
        std::lock_guard<std::mutex> relock(p->mutex_);
        p->setSubscription_ = mid;
    }
    // The broker answers with the retained configs it holds: what an earlier run may have left.
    if (p->settings_.discovery)
        for (const auto& config : discovery_config_patterns(p->settings_.discoveryPrefix))
            mosquitto_subscribe(p->client_, nullptr, config.c_str(), p->settings_.qos);
}

void Publisher::on_disconnect(mosquitto*, void* self, int) {
    auto* p = static_cast<Publisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        if (p->connected_ && !p->stopping_) p->lastError_ = "connection lost: the broker closed it";
        p->connected_ = false;
        p->listening_ = false;
    }
    p->wake_.notify_all();
}

void Publisher::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* p = static_cast<Publisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        if (mid != p->setSubscription_) return;  // a discovery subscription: refused, only the sweep is lost
        const bool granted0 = count == 1 && granted && granted[0] <= 2;  // 128: refused by the broker
        p->listening_ = granted0 && p->settings_.writes;
        if (!granted0) p->lastError_ = "the broker refused the subscription to " + p->settings_.prefix + "/+/set";
    }
    p->wake_.notify_all();
}

void Publisher::on_log(mosquitto*, void* self, int level, const char* text) {
    // The library's own account of a failure (an OpenSSL error, say); it never holds the password.
    if (level != MOSQ_LOG_ERR || !text) return;
    auto* p = static_cast<Publisher*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->libraryLog_ = text;
}

void Publisher::on_publish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<Publisher*>(self);
    bool known;
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        // A history message stays tagged even when a QoS 0 connection forgot the in-flight ids.
        known = p->inflight_.erase(mid) != 0 || p->tagged_.count(mid) != 0;
        if (!known) p->earlyAcks_.insert(mid);
        ++p->delivered_;
    }
    if (known) p->acknowledged(mid);
    p->wake_.notify_all();
}

void Publisher::acknowledged(int mid) {
    Message m;
    DeliveredHandler handler;
    bool history;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tagged_.find(mid);
        if (it == tagged_.end()) return;
        m = std::move(it->second);
        tagged_.erase(it);
        history = historyMids_.erase(mid) != 0;
        if (history) --historyInflight_;
        handler = deliveredHandler_;
    }
    if (!handler) return;
    try {
        handler(m.dataId, history, m.tag);
    } catch (...) {
        // The handler's failure is its own; the network loop goes on.
    }
}

void Publisher::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* p = static_cast<Publisher*>(self);
    // The library's C code calls this: nothing may leave it, whatever a message brings.
    try {
        p->receive(m);
    } catch (const std::exception& e) {
        p->notice(std::string("mqtt: a message on ") + topic_text(m->topic) + " was dropped: " + e.what());
    } catch (...) {
        p->notice(std::string("mqtt: a message on ") + topic_text(m->topic) + " was dropped");
    }
}

void Publisher::notice(const std::string& line) {
    NoticeHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = noticeHandler_;
        // The first connection may bring a retained message before the handler is given.
        if (!handler) {
            if (earlyNotices_.size() < kMaxEarlyNotices) earlyNotices_.push_back(line);
            return;
        }
    }
    try {
        handler(line);
    } catch (...) {
        // A line that cannot be shown is lost; the message loop goes on.
    }
}

void Publisher::receive(const mosquitto_message* m) {
    Publisher* p = this;
    std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    if (p->settings_.discovery &&
        is_discovery_config_of(p->site_, m->topic)) {
        // Only retained messages are the broker's memory; live ones are our own configs coming back.
        if (!m->retain) return;
        std::vector<Message> removal;
        {
            std::lock_guard<std::mutex> lock(p->mutex_);
            if (payload.empty()) {
                p->brokerConfigs_.erase(m->topic);
                return;
            }
            p->brokerConfigs_.insert(m->topic);
            removal = p->sweep_stale();
        }
        for (auto& r : removal) p->enqueue(std::move(r));
        return;
    }
    if (m->retain && set_topic_data_id(p->settings_.prefix, m->topic)) {
        // A write is a command at a moment: one the broker kept would run again at every start.
        p->notice(std::string("mqtt: ignored a retained message on ") + topic_text(m->topic) +
                  ": a write is a command at a moment, never state; clear it with an empty retained message");
        return;
    }
    p->handle_set(m->topic, payload);
}

std::vector<Message> Publisher::sweep_stale() {
    std::vector<Message> out;
    if (!discoveryGiven_) return out;
    std::set<std::string> current;
    for (const auto& [id, messages] : discoveryOf_)
        for (const auto& m : messages) current.insert(m.topic);
    for (auto it = brokerConfigs_.begin(); it != brokerConfigs_.end();) {
        // Not current: stale when its device has answered this run (a rule no longer configured)
        // or is no longer in the site; a configured device that has not answered yet keeps it,
        // since its rules are known only from its first round.
        const auto id = discovery_config_data_id(site_, *it);
        const auto given = id ? devices_.find(*id) : devices_.end();
        const bool judged = id && ((given != devices_.end() && given->second.answered) ||
                                   (configuredGiven_ && !configured_.count(*id)));
        if (current.count(*it) || !judged) {
            ++it;
            continue;
        }
        out.push_back({*it, "", true, Message::Kind::Event});
        ++staleRemoved_;
        it = brokerConfigs_.erase(it);
    }
    return out;
}

void Publisher::handle_set(const std::string& topic, const std::string& payload) {
    auto dataId = set_topic_data_id(settings_.prefix, topic);
    if (!dataId) return;
    SetParse parsed = parse_set(*dataId, payload);
    if (!parsed.request) {
        set_result(*dataId, {SetOutcome::Malformed, parsed.correlation, std::nullopt, parsed.error});
        return;
    }
    std::string why = refusal(*parsed.request, settings_.writes, settings_.allowedRegisters);
    SetHandler handler;
    RefusedHandler told;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = setHandler_;
        told = refusedHandler_;
    }
    if (why.empty() && !handler) why = "nothing on this unit takes writes";
    if (!why.empty()) {
        set_result(*dataId, {SetOutcome::Refused, parsed.correlation, parsed.request, why});
        if (told) told(*dataId, why);
        return;
    }
    handler(*parsed.request);
}

void Publisher::send_loop() {
    using Steady = std::chrono::steady_clock;
    const auto historyGap = std::chrono::microseconds(1000000 / std::max(1u, settings_.historyRate));
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A missed round goes only when no live message waits, a few at a time, at a bounded rate:
        // the live state never waits behind the history.
        auto live = [this] { return connected_ && !queue_.empty() && inflight_.size() < kWindow; };
        auto historyDue = [this] {
            return connected_ && !stopping_ && queue_.empty() && !history_.empty() && inflight_.size() < kWindow / 2 &&
                   historyInflight_ < kWindow / 4;
        };
        for (;;) {
            if (stopped_ || live()) break;
            if (historyDue()) {
                if (Steady::now() >= nextHistory_) break;
                wake_.wait_until(lock, nextHistory_);
                continue;
            }
            wake_.wait(lock);
        }
        if (stopped_) return;
        const bool isHistory = !live();
        Message m;
        if (isHistory) {
            m = std::move(history_.front());
            history_.pop_front();
            nextHistory_ = Steady::now() + historyGap;
            ++historyInflight_;
        } else {
            m = *queue_.pop();
        }
        ++sending_;
        lock.unlock();
        const int qos = isHistory ? std::max(1, settings_.qos) : settings_.qos;
        int mid = 0;
        int rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                   m.payload.data(), qos, m.retain);
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && qos > 0)) {
            // QoS 1 and 2 are kept by the library and resent once connected again.
            const bool early = earlyAcks_.erase(mid) != 0;
            if (!early) inflight_.insert(mid);
            if (!m.tag.empty() || isHistory) {
                if (isHistory) historyMids_.insert(mid);
                tagged_[mid] = std::move(m);
            }
            if (early) {
                --sending_;
                lock.unlock();
                acknowledged(mid);
                wake_.notify_all();
                continue;
            }
        } else if (rc == MOSQ_ERR_NO_CONN) {
            if (isHistory) {
                --historyInflight_;
                history_.push_front(std::move(m));
            } else {
                queue_.push_front(std::move(m));
            }
        } else {
            if (isHistory) --historyInflight_;
            ++droppedAfterStop_;
            lastError_ = "message to " + m.topic + " refused by the library: " + library_error(rc);
        }
        --sending_;
        lock.unlock();
        wake_.notify_all();
    }
}

void Publisher::enqueue(Message m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ++droppedAfterStop_;
            return;
        }
        queue_.push(std::move(m));
    }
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

void Publisher::discovery(const std::vector<DiscoveryDevice>& devices) {
    if (!settings_.discovery) return;
    std::vector<Message> changed, removal;
    std::map<unsigned, DiscoveryDevice> next;
    std::map<unsigned, std::vector<Message>> nextMessages;
    for (const auto& d : devices) {
        next[d.dataId] = d;
        nextMessages[d.dataId] = discovery_messages(site_, d);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, d] : devices_) {
            if (next.count(id)) continue;
            auto m = discovery_removal(site_, d);
            for (const auto& r : m) brokerConfigs_.erase(r.topic);  // removed here, not by the sweep
            removal.insert(removal.end(), m.begin(), m.end());
        }
        // Not connected: the next connection sends them all. Connected: what this connection has
        // sent already stays as it is.
        for (const auto& [id, messages] : nextMessages) {
            const auto before = discoveryOf_.find(id);
            if (connected_ && (before == discoveryOf_.end() || before->second != messages))
                changed.insert(changed.end(), messages.begin(), messages.end());
        }
        devices_ = std::move(next);
        discoveryOf_ = std::move(nextMessages);
        discoveryGiven_ = true;
        auto stale = sweep_stale();
        removal.insert(removal.end(), stale.begin(), stale.end());
    }
    for (auto& m : removal) enqueue(std::move(m));
    for (auto& m : changed) enqueue(std::move(m));
}

void Publisher::availability(unsigned dataId, bool online) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto last = availability_.find(dataId);
        if (last != availability_.end() && last->second == online) return;
        availability_[dataId] = online;
        if (!connected_) return;  // the next connection sends it
    }
    enqueue(availability_message(settings_.prefix, dataId, online));
}

void Publisher::on_refused(RefusedHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedHandler_ = std::move(handler);
}

void Publisher::configured(const std::vector<unsigned>& dataIds) {
    std::vector<Message> removal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        configured_ = std::set<unsigned>(dataIds.begin(), dataIds.end());
        configuredGiven_ = true;
        removal = sweep_stale();
    }
    for (auto& m : removal) enqueue(std::move(m));
}

void Publisher::on_notice(NoticeHandler handler) {
    std::vector<std::string> early;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        noticeHandler_ = handler;
        early.swap(earlyNotices_);
    }
    for (const auto& line : early) notice(line);
}

void Publisher::on_set(SetHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    setHandler_ = std::move(handler);
}

void Publisher::set_result(unsigned dataId, const SetResult& result) {
    enqueue(set_result_message(settings_.prefix, dataId, result));
}

PublisherStatus Publisher::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot();
}

bool Publisher::wait_for(const std::function<bool(const PublisherStatus&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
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
    s.staleRemoved = staleRemoved_;
    s.lastError = lastError_;
    return s;
}

bool Publisher::idle() const { return queue_.empty() && sending_ == 0 && inflight_.empty(); }

bool Publisher::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return stopped_ || idle(); }) && idle();
}

bool Publisher::stop(std::chrono::milliseconds timeout) {
    bool connected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return idle();
        connected = connected_;
    }
    // With no broker there is nothing to wait for.
    const bool drained = connected ? drain(timeout) : drain(std::chrono::milliseconds(0));
    {
        // What did not go is counted as dropped; "offline" is the last message.
        std::lock_guard<std::mutex> lock(mutex_);
        while (queue_.pop()) ++droppedAfterStop_;
        // Missed rounds not sent stay in the history for the next run: not lost.
        history_.clear();
        // Every device goes unavailable with the unit, retained for whoever looks later.
        for (auto& [id, online] : availability_) {
            online = false;
            queue_.push(availability_message(settings_.prefix, id, false));
        }
        queue_.push(status_message(settings_.prefix, false));
        stopping_ = true;
        connected = connected_;
    }
    wake_.notify_all();
    if (connected && drain(timeout)) {
        // stopped_ first: the network thread sees the connection end that the DISCONNECT makes
        // and must not connect again, which would publish "online" after our "offline".
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            connected_ = false;
        }
        mosquitto_disconnect(client_);
    } else {
        // "offline" has not reached the broker: a clean DISCONNECT would leave the retained
        // "online" standing. Closing the connection without one makes the broker publish the will.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;  // first, so that the network thread does not connect again
            connected_ = false;
        }
        if (connected) {
            const int fd = mosquitto_socket(client_);
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (network_.joinable()) network_.join();
    return drained;
}

}  // namespace mqtt
