#include "mqtt/payloads.h"

#include <ctime>
#include <memory>
#include <sstream>

#include <json/writer.h>

#include "mqtt/live_keys.h"

namespace mqtt {

std::string utc_text(Time t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string json_text(const Json::Value& v) {
    // One writer per thread: making one costs more than writing a round's state.
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = 7;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

std::string topic_level(const std::string& name) {
    std::string level = name;
    for (char& c : level)
        if (c == '/' || c == '+' || c == '#' || c == '\0') c = '_';
    return level;
}

std::string device_topic(const std::string& prefix, unsigned dataId) {
    return prefix + "/" + std::to_string(dataId);
}
std::string status_topic(const std::string& prefix) { return prefix + "/status"; }
std::string state_topic(const std::string& prefix, unsigned dataId) { return device_topic(prefix, dataId) + "/state"; }
std::string alarm_topic(const std::string& prefix, unsigned dataId, const std::string& alarmId) {
    return device_topic(prefix, dataId) + "/alarm/" + topic_level(alarmId);
}

Message status_message(const std::string& prefix, bool online) {
    return {status_topic(prefix), online ? "online" : "offline", true, Message::Kind::Event};
}

Message state_message(const std::string& prefix, unsigned dataId, const Json::Value& live, Time t) {
    Json::Value out(Json::objectValue);
    Json::Value units(Json::objectValue);
    if (live.isObject()) {
        for (auto it = live.begin(); it != live.end(); ++it) {
            const std::string label = it.name();
            out[label] = *it;
            if (const LiveKey* key = live_key(label.c_str())) {
                out[key->key] = *it;
                if (*key->unit) units[key->key] = key->unit;
            }
        }
    }
    out["units"] = units;
    out["time"] = utc_text(t);
    return {state_topic(prefix, dataId), json_text(out), true, Message::Kind::State};
}

Message alarm_message(const std::string& prefix, unsigned dataId, const Alarm& a, Time t) {
    Json::Value out(Json::objectValue);
    out["state"] = a.active ? "raised" : "cleared";
    out["alarm_id"] = a.alarmId;
    out["label"] = a.label;
    out["level"] = a.level;
    out["value"] = a.value;
    out["description"] = a.description;
    out["time"] = utc_text(t);
    return {alarm_topic(prefix, dataId, a.alarmId), json_text(out), true, Message::Kind::Event};
}

Message report_message(const std::string& prefix, unsigned dataId, const std::string& signalId, float value, Time t) {
    Json::Value out(Json::objectValue);
    out["signal_id"] = signalId;
    out["value"] = value;
    out["time"] = utc_text(t);
    return {device_topic(prefix, dataId) + "/report/" + topic_level(signalId), json_text(out), false, Message::Kind::Event};
}

Message bus_message(const std::string& prefix, unsigned dataId, const Json::Value& health, Time t) {
    Json::Value out = health.isObject() ? health : Json::Value(Json::objectValue);
    out["time"] = utc_text(t);
    return {device_topic(prefix, dataId) + "/bus", json_text(out), false, Message::Kind::Event};
}

}  // namespace mqtt
