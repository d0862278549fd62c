// devhost's controller: every host operation the plug-in calls becomes one event, written as a
// JSON line and handed to the runner, which shows, stores and steers by them.
//
// When no events are written, the calls the runner follows reach it typed instead, so that a
// polling round builds no JSON for its exchanges.
#pragma once

#include <cstdio>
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
    // Whether events are written at all.
    bool active() const { return f_ != nullptr; }

private:
    std::FILE* f_;
    bool owned_;
    std::mutex mutex_;
    std::unique_ptr<Json::StreamWriter> writer_;
};

class DevhostController : public JsonEventController {
public:
    // What the runner follows. event() sees every event that is made; data and size are the raw
    // record of SendSP and SaveDeviceHistory events (null and 0 for the others). Without an
    // events file the calls below come typed and make no event.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual void event(const Json::Value& event, const unsigned char* data, unsigned size) = 0;
        virtual void request(int fc, int start, int count) = 0;
        virtual void reset() = 0;
        virtual void error(const char* reason, int detail) = 0;
        virtual void published(int kind) = 0;
        virtual void history(const unsigned char* data, unsigned size) = 0;
    };

    DevhostController(EventLog& log, Watcher& watcher);

    bool SendSP(int kind, const unsigned char* data, unsigned size, bool flag) override;
    bool SaveDeviceHistory(const unsigned char* data, unsigned size) override;
    void Reset() override;
    void OnRequest(int fc, int start, int count, const unsigned short* values) override;
    void OnError(const char* reason, int detail) override;

    // Whether events are made: an events file is being written.
    bool recording() const { return log_.active(); }

    // An event of devhost's own: a call it made into the plug-in, written when the call returns.
    void note(const Json::Value& event) { emit(event); }

protected:
    void emit(const Json::Value& event) override;

private:
    EventLog& log_;
    Watcher& watcher_;
};

// {"op": op}
Json::Value make_event(const char* op);

}  // namespace devhost
