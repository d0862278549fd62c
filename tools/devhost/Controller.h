// devhost's controller: every host operation the plug-in calls becomes one event, written as a
// JSON line and handed to the runner, which shows, stores and steers by them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include <json/value.h>
#include <json/writer.h>

#include "smd/JsonEventController.h"

namespace devhost {

// One JSON object per line, UTF-8 kept as it is. Safe to write from both host paths.
class EventLog {
public:
    // f may be null: nothing is written. owned files are closed at the end.
    EventLog(std::FILE* f, bool owned);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void write(const Json::Value& event);
    void flush();

private:
    std::FILE* f_;
    bool owned_;
    std::mutex mutex_;
    std::unique_ptr<Json::StreamWriter> writer_;
};

class DevhostController : public JsonEventController {
public:
    // Sees every event; data and size are the raw record of SendSP and SaveDeviceHistory events
    // (null and 0 for the others).
    using Observer = std::function<void(const Json::Value& event, const unsigned char* data, unsigned size)>;

    DevhostController(EventLog& log, Observer observer);

    bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag) override;
    bool SaveDeviceHistory(const unsigned char* data, unsigned size) override;

    // An event of devhost's own: a call it made into the plug-in, written when the call returns.
    void note(const Json::Value& event) { emit(event); }

protected:
    void emit(const Json::Value& event) override;

private:
    EventLog& log_;
    Observer observer_;
};

// {"op": op}
Json::Value make_event(const char* op);

}  // namespace devhost
