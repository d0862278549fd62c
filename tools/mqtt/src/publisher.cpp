#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
        // Unthreaded: a publish writes its packet at once on the caller's thread. Every call is
        // made under libraryMutex_, or by the network thread alone, so the library never runs on
        // two threads at a time.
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
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        mosquitto_destroy(client_);
        throw std::runtime_error(std::string("mqtt: cannot make a wake-up: ") + std::strerror(errno));
    }
    network_ = std::thread([this] { network_loop(); });
    sender_ = std::thread([this] { send_loop(); });
}

Publisher::~Publisher() {
    stop();
    mosquitto_destroy(client_);
    ::close(wakeFd_);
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
    // The network thread is alone with the library until the connection is shared, so the
    // acknowledgement cannot come before the id is kept.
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

}  // namespace mqtt
