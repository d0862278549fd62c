// Topics and payloads of what a unit publishes, as pure functions. Every payload is one compact
// JSON object in UTF-8 with a "time" in UTC ("2026-12-21T12:22:26Z"). Reals are written with seven
// significant digits: every sensor value is a 16-bit word or a tenth of one, so "25.3" is the
// sensor's reading exactly, where the driver's single-precision double would show 25.2999992...
//
//   <prefix>/status                    "online" / "offline", retained (also the will)
//   <prefix>/<data id>/availability    "online" after a completed round, "offline" while the
//                                      device is down, not answered yet, or devhost stopped; retained
//   <prefix>/<data id>/state           live values of the last round, retained, Kind::State
//   <prefix>/<data id>/history         a round the broker missed, as its state was, not retained
//   <prefix>/<data id>/alarm/<alarm>   a rule raised or cleared, retained
//   <prefix>/<data id>/report/<signal> an analogue change report
//   <prefix>/<data id>/bus             bus health per request block
//   <prefix>/<data id>/set/result      outcome of a write by topic (see set_request.h)
#pragma once

#include <chrono>
#include <string>

#include <json/value.h>

#include "mqtt/live_keys.h"
#include "mqtt/message.h"

namespace mqtt {

using Time = std::chrono::system_clock::time_point;

// "2026-12-21T12:22:26Z".
std::string utc_text(Time t);
// The compact JSON text of v, UTF-8 kept, reals with seven significant digits.
std::string json_text(const Json::Value& v);

// name as one topic level: '/', '+', '#' and NUL become '_', so that an identifier from a
// configuration file can neither add levels nor act as a wildcard.
std::string topic_level(const std::string& name);

std::string device_topic(const std::string& prefix, unsigned dataId);  // <prefix>/<data id>
std::string status_topic(const std::string& prefix);
std::string state_topic(const std::string& prefix, unsigned dataId);
std::string history_topic(const std::string& prefix, unsigned dataId);
std::string alarm_topic(const std::string& prefix, unsigned dataId, const std::string& alarmId);
std::string availability_topic(const std::string& prefix, unsigned dataId);

// "online" or "offline", retained.
Message status_message(const std::string& prefix, bool online);

// The device's availability, retained.
Message availability_message(const std::string& prefix, unsigned dataId, bool online);

// The driver's local time text "2026-12-21 15:26:8" as ISO 8601 with the machine's UTC offset
// at that time ("2026-12-21T15:26:08+01:00"); empty for any other text.
std::string local_time_iso(const std::string& text);

// One live value as it goes out, by the kind of its row (live_keys.h): null when not valid.
Json::Value published_value(ValueKind kind, const Json::Value& driver);

// live: the driver's live-values object. The payload holds each value once, under its English
// key (live_keys.h) in the form published_value() gives, and "time". Members without a row keep
// their label and the driver's value. labels: each labelled value also under its label as the
// driver wrote it, for consumers that read the labels.
Message state_message(const std::string& prefix, unsigned dataId, const Json::Value& live, Time t, bool labels = false);
// The same payload on the history topic, not retained: a missed round at its own time.
Message history_message(const std::string& prefix, unsigned dataId, const Json::Value& live, Time t,
                        bool labels = false);

// One rule state as the driver reported it.
struct Alarm {
    std::string alarmId;
    std::string label;        // the live value watched
    int level = 0;
    bool active = false;
    std::string value;        // the value as the driver wrote it
    std::string description;  // the driver's text; empty while cleared
};
// {"state": "raised"|"cleared", "alarm_id", "label", "level", "value" (a number, null when the
//  driver's text is none), "value_text" (the driver's text), "description", "time"}.
Message alarm_message(const std::string& prefix, unsigned dataId, const Alarm& alarm, Time t);

// {"signal_id", "value", "time"}, not retained.
Message report_message(const std::string& prefix, unsigned dataId, const std::string& signalId, float value, Time t);

// health: the bus health object of the device's line (blocks with their counters); "time" added.
Message bus_message(const std::string& prefix, unsigned dataId, const Json::Value& health, Time t);

}  // namespace mqtt
