#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/utf8.h"
#include "publisher_internal.h"

namespace mqtt {

std::string library_error(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

std::string topic_text(const char* topic) { return topic ? qtools::printable(topic) : std::string("(no topic)"); }

namespace {

void library_init() {
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

void require(int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: " + what + ": " + library_error(rc));
}

const char* null_if_empty(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

Publisher::Publisher(const Settings& settings, PaceClock& clock)
    : settings_(settings), site_(discovery_site(settings)), clock_(clock), queue_(settings.queueSize) {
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
    mosquitto_publish_v5_callback_set(client_, &Publisher::on_publish);
    mosquitto_message_callback_set(client_, &Publisher::on_message);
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
            // Why an attempt failed; not heard once connected (it formats a line per packet).
            mosquitto_log_callback_set(client_, &Publisher::on_log);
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
    if (rc == 0) mosquitto_log_callback_set(p->client_, nullptr);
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
    p->senderWake_.notify_one();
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
    senderWake_.notify_one();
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
    senderWake_.notify_one();
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (network_.joinable()) network_.join();
    return drained;
}

}  // namespace mqtt
