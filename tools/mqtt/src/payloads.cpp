/*
 * Builds the messages the publisher sends: a topic under the prefix, a JSON body, a retain flag
 * and a kind. Driver values under known labels go through published_value(), which turns whatever
 * it cannot read into null instead of failing. State and history share a hand-written serializer
 * whose text has to match json_text(); alarm, report and bus messages build a Json::Value and use
 * json_text() itself. Between calls only the per-thread writer and the time zone lock persist, so
 * threads may build messages at once.
 */
#include "mqtt/payloads.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <memory>
#include <mutex>
#include <sstream>

#include <json/writer.h>

#include "mqtt/live_keys.h"

namespace mqtt {

std::string utc_text(Time t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r() fills the caller's tm; plain gmtime() would share one buffer between threads.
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
        // Seven significant digits hide the noise of a float widened to double: 23.4f is
        // 23.3999996 and still prints as 23.4. The "%.7g" in append_value() must change together
        // with this.
        b["precision"] = 7;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

// Keeps a name within one topic level: a slash would split it, the wildcards + and # are not
// allowed in a published topic, and a zero byte would end the C string given to the library.
// "a/b#1" becomes "a_b_1".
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
std::string history_topic(const std::string& prefix, unsigned dataId) { return device_topic(prefix, dataId) + "/history"; }
std::string availability_topic(const std::string& prefix, unsigned dataId) {
    return device_topic(prefix, dataId) + "/availability";
}
std::string alarm_topic(const std::string& prefix, unsigned dataId, const std::string& alarmId) {
    return device_topic(prefix, dataId) + "/alarm/" + topic_level(alarmId);
}

// Also serves as the connection's will, with online false. Retained, so a later subscriber learns
// the last status at once.
Message status_message(const std::string& prefix, bool online) {
    return {status_topic(prefix), online ? "online" : "offline", true, Message::Kind::Event};
}

Message availability_message(const std::string& prefix, unsigned dataId, bool online) {
    return {availability_topic(prefix, dataId), online ? "online" : "offline", true, Message::Kind::Event};
}

// Adds the local zone's offset to the driver's wall-clock text: "2024-03-05 07:08:09" in a zone
// eight hours ahead gives "2024-03-05T07:08:09+08:00". An empty result means the text was no valid
// time.
std::string local_time_iso(const std::string& text) {
    int y, mo, d, h, mi, sec;
    char tail;
    // The final %c catches trailing text: a clean time converts six fields, one followed by "Z" or
    // a space converts seven and is refused.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6) return "";
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || h < 0 ||
        mi < 0 || sec < 0)
        return "";
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 lets mktime() find out from the zone whether summer time applied on that date.
    tm.tm_isdst = -1;
    // mktime() normalises its argument in place, so it gets a copy: 31 April comes back as 1 May,
    // and the differing day shows the date does not exist.
    std::tm checked = tm;
    {
        // A line's thread and the writer's (missed rounds) convert at once; the C library reads the
        // time zone into shared state on the way, behind a lock the thread checker cannot see.
        static std::mutex zone;
        std::lock_guard<std::mutex> lock(zone);
        if (std::mktime(&checked) == -1) return "";
    }
    if (checked.tm_mday != d) return "";  // 31 April, say
    const long offset = checked.tm_gmtoff / 60;
    // The sign is written separately, since hours alone would lose it for offsets under an hour.
    // -12600 seconds is -210 minutes, giving 3 and 30, printed as -03:30.
    const long hours = (offset < 0 ? -offset : offset) / 60, minutes = (offset < 0 ? -offset : offset) % 60;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", y, mo, d, h, mi, sec,
                  offset < 0 ? '-' : '+', hours, minutes);
    return out;
}

namespace {

// A number from the driver: a JSON number, or a text that is one whole ("9600").
std::optional<double> number_of(const Json::Value& v) {
    if (v.isNumeric() && !v.isBool()) return v.asDouble();
    if (!v.isString()) return std::nullopt;
    const std::string text = v.asString();
    // strtod() would skip leading white space, so it is refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // Any unread rest, such as the unit in "25.3 C", refuses the text. "nan" and "inf" do get
    // through, so callers check the range themselves.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return d;
}

}  // namespace

Json::Value published_value(ValueKind kind, const Json::Value& driver) {
    switch (kind) {
    case ValueKind::Real: {
        const auto d = number_of(driver);
        return d && std::isfinite(*d) ? Json::Value(*d) : Json::Value();
    }
    case ValueKind::Whole: {
        const auto d = number_of(driver);
        // Written as !(d >= 0) so that NaN fails too. "9600" passes; "-1", "9600.5" and anything
        // above 4294967295 become null.
        if (!d || !(*d >= 0) || *d > 4294967295.0 || std::floor(*d) != *d) return Json::Value();
        return Json::Value(static_cast<Json::Int64>(*d));
    }
    case ValueKind::Flag:
        // Only these two texts decide; any other value gives null, so an unknown alarm state is
        // not mistaken for "no alarm".
        if (driver.isString() && driver.asString() == "告警") return true;
        if (driver.isString() && driver.asString() == "正常") return false;
        return Json::Value();
    case ValueKind::Time: {
        const std::string iso = driver.isString() ? local_time_iso(driver.asString()) : std::string();
        return iso.empty() ? Json::Value() : Json::Value(iso);
    }
    }
    return Json::Value();
}

namespace {

// The state's JSON written straight into its text, as json_text() would write the same members:
// it goes every round, and a tree of twenty members through a stream writer cost more than
// everything else of publishing it.
void append_string(std::string& out, const char* s, std::size_t n) {
    out += '"';
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, because where char is signed the bytes of UTF-8 text would be negative and
        // fall under the 0x20 test below.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);  // UTF-8 as it is
            }
        }
    }
    out += '"';
}

void append_string(std::string& out, const std::string& s) { append_string(out, s.data(), s.size()); }

// A scalar as the stream writer writes it (seven significant digits); anything else through it.
void append_value(std::string& out, const Json::Value& v) {
    char text[40];
    switch (v.type()) {
    case Json::nullValue: out += "null"; return;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; return;
    case Json::intValue: out += std::to_string(v.asLargestInt()); return;
    case Json::uintValue: out += std::to_string(v.asLargestUInt()); return;
    case Json::realValue: {
        const double d = v.asDouble();
        // NaN and infinity have no JSON number, so they are left to the stream writer after the
        // switch.
        if (!std::isfinite(d)) break;
        std::snprintf(text, sizeof text, "%.7g", d);
        out += text;
        // Keeps a real recognisable as one: 20 prints as "20" and becomes "20.0", while "1e+10"
        // stays as it is.
        if (std::strpbrk(text, ".e") == nullptr) out += ".0";
        return;
    }
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The begin and end pointers keep embedded zero bytes and spare a copy of the string.
        v.getString(&begin, &end);
        append_string(out, begin ? begin : "", begin ? static_cast<std::size_t>(end - begin) : 0);
        return;
    }
    default: break;
    }
    out += json_text(v);
}

// Whether live holds a label published under this key; "time" always is.
bool published_from(const Json::Value& live, const std::string& name) {
    if (name == "time") return true;
    for (std::size_t i = 0; i < kLiveKeyCount; ++i)
        if (name == kLiveKeys[i].key) return live.isMember(kLiveKeys[i].label);
    return false;
}

void append_member(std::string& out, const std::string& key, const Json::Value& v) {
    // Relies on out starting with "{": a length of 1 means no member has been written yet.
    out += out.size() > 1 ? "," : "";
    append_string(out, key);
    out += ':';
    append_value(out, v);
}

}  // namespace

// A known label is written under its key with the converted value, and with labels set also under
// its own name with the driver's raw value. Unknown labels pass through unconverted. If live is
// not an object, the body holds only "time".
Message state_message(const std::string& prefix, unsigned dataId, const Json::Value& live, Time t, bool labels) {
    std::string out = "{";
    out.reserve(640);
    if (live.isObject()) {
        for (auto it = live.begin(); it != live.end(); ++it) {
            const std::string label = it.name();
            const LiveKey* key = live_key(label.c_str());
            // An unknown label that is also a key published here is not written twice: the published one stays.
            if (key ? labels : !published_from(live, label)) append_member(out, label, *it);
            if (key) append_member(out, key->key, published_value(key->kind, *it));
        }
    }
    append_member(out, "time", Json::Value(utc_text(t)));
    out += '}';
    return {state_topic(prefix, dataId), std::move(out), true, Message::Kind::State};
}

// Has the same body as the state for the same round; the topic, retain flag and kind must all be
// replaced, since state_message() sets them for a retained State.
Message history_message(const std::string& prefix, unsigned dataId, const Json::Value& live, Time t, bool labels) {
    Message m = state_message(prefix, dataId, live, t, labels);
    m.topic = history_topic(prefix, dataId);
    m.retain = false;
    m.kind = Message::Kind::Event;
    return m;
}

// Retained on a topic per alarm, so "cleared" replaces "raised" at the broker. The topic may carry
// an altered id; alarm_id keeps the original.
Message alarm_message(const std::string& prefix, unsigned dataId, const Alarm& a, Time t) {
    Json::Value out(Json::objectValue);
    out["state"] = a.active ? "raised" : "cleared";
    out["alarm_id"] = a.alarmId;
    out["label"] = a.label;
    out["level"] = a.level;
    // Null when the alarm's value is not a finite number; value_text still carries it as given.
    out["value"] = published_value(ValueKind::Real, Json::Value(a.value));
    out["value_text"] = a.value;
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

// Works on a copy of health, whose own "time" member, if present, is overwritten; anything but an
// object is replaced by an empty one.
Message bus_message(const std::string& prefix, unsigned dataId, const Json::Value& health, Time t) {
    Json::Value out = health.isObject() ? health : Json::Value(Json::objectValue);
    out["time"] = utc_text(t);
    return {device_topic(prefix, dataId) + "/bus", json_text(out), false, Message::Kind::Event};
}

}  // namespace mqtt
