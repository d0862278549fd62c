#include "mqtt/publisher.h"

#include <mosquitto.h>

#include <exception>

#include "publisher_internal.h"

namespace mqtt {

void Publisher::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* p = static_cast<Publisher*>(self);
    // Inside the library's read, under libraryMutex_: kept for receive_waiting(), since handling
    // it calls handlers and publishes. The library's C code calls this: nothing may leave it.
    try {
        Received r;
        r.topic = m->topic ? m->topic : "";
        r.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        r.retain = m->retain;
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->received_.push_back(std::move(r));
    } catch (...) {
        // Out of memory: the message is lost, as one the broker never sent.
    }
}

void Publisher::receive_waiting() {
    std::vector<Received> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting.swap(received_);
    }
    for (const auto& m : waiting) {
        try {
            receive(m);
        } catch (const std::exception& e) {
            notice("mqtt: a message on " + topic_text(m.topic.c_str()) + " was dropped: " + e.what());
        } catch (...) {
            notice("mqtt: a message on " + topic_text(m.topic.c_str()) + " was dropped");
        }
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

void Publisher::receive(const Received& m) {
    const char* topic = m.topic.c_str();
    if (settings_.discovery && is_discovery_config_of(site_, m.topic)) {
        // Only retained messages are the broker's memory; live ones are our own configs coming back.
        if (!m.retain) return;
        std::vector<Message> removal;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (m.payload.empty()) {
                brokerConfigs_.erase(m.topic);
                return;
            }
            brokerConfigs_.insert(m.topic);
            removal = sweep_stale();
        }
        for (auto& r : removal) enqueue(std::move(r));
        return;
    }
    if (m.retain && set_topic_data_id(settings_.prefix, m.topic)) {
        // A write is a command at a moment: one the broker kept would run again at every start.
        notice(std::string("mqtt: ignored a retained message on ") + topic_text(topic) +
               ": a write is a command at a moment, never state; clear it with an empty retained message");
        return;
    }
    handle_set(m.topic, m.payload);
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

void Publisher::on_refused(RefusedHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedHandler_ = std::move(handler);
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

}  // namespace mqtt
