/*
 * Turns host operations into events or direct watcher calls, depending on whether the log has a
 * file. While recording, each override hands over to JsonEventController, and an event it makes
 * reaches emit(), which writes it to the log and then passes it to the watcher. The raw bytes
 * travel beside the event in thread-local variables, set for the length of a SendSP or
 * SaveDeviceHistory call.
 */
#include "devhost/Controller.h"

#include <sstream>

namespace devhost {

namespace {

// The raw record of the call being reported; events are emitted on the thread that makes the
// call, inside it.
thread_local const unsigned char* t_data = nullptr;
thread_local unsigned t_size = 0;

// Borrows the caller's buffer without copying it, so the pointer holds only during the call.
// Clearing in the destructor also covers an exception, and leaves null and 0 for events made
// outside such a call.
struct RawRecord {
    RawRecord(const unsigned char* d, unsigned s) {
        t_data = d;
        t_size = s;
    }
    ~RawRecord() {
        t_data = nullptr;
        t_size = 0;
    }
};

}  // namespace

Json::Value make_event(const char* op) {
    Json::Value e(Json::objectValue);
    e["op"] = op;
    return e;
}

EventLog::EventLog(std::FILE* f, bool owned) : f_(f), owned_(owned) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    writer_.reset(b.newStreamWriter());
}

EventLog::~EventLog() {
    if (f_ == nullptr) return;
    std::fflush(f_);
    if (owned_) std::fclose(f_);
}

// Members a, op and z come out in the order op, a, z. The line is built in full first, so that it
// goes to the file in one fwrite.
void EventLog::write(const Json::Value& event) {
    if (f_ == nullptr) return;
    // "op" first, so that a line reads as the operation it records; the rest in key order.
    std::ostringstream line;
    line << "{\"op\":";
    writer_->write(event["op"], &line);
    for (const auto& name : event.getMemberNames()) {
        if (name == "op") continue;
        line << ',';
        writer_->write(Json::Value(name), &line);
        line << ':';
        writer_->write(event[name], &line);
    }
    line << "}\n";
    const std::string s = line.str();
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(s.data(), 1, s.size(), f_);
}

void EventLog::flush() {
    if (f_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fflush(f_);
}

DevhostController::DevhostController(EventLog& log, Watcher& watcher) : log_(log), watcher_(watcher) {}

// Without a log the watcher gets only the kind, not the bytes, and the caller is told true.
bool DevhostController::SendSP(int kind, const unsigned char* data, unsigned size, bool flag) {
    if (!recording()) {
        watcher_.published(kind);
        return true;
    }
    RawRecord raw(data, size);
    return JsonEventController::SendSP(kind, data, size, flag);
}

bool DevhostController::SaveDeviceHistory(const unsigned char* data, unsigned size) {
    if (!recording()) {
        watcher_.history(data, size);
        return true;
    }
    RawRecord raw(data, size);
    return JsonEventController::SaveDeviceHistory(data, size);
}

void DevhostController::Reset() {
    if (!recording()) return watcher_.reset();
    JsonEventController::Reset();
}

void DevhostController::OnRequest(int fc, int start, int count, const unsigned short* values) {
    if (!recording()) return watcher_.request(fc, start, count);
    JsonEventController::OnRequest(fc, start, count, values);
}

void DevhostController::OnError(const char* reason, int detail) {
    if (!recording()) return watcher_.error(reason, detail);
    JsonEventController::OnError(reason, detail);
}

void DevhostController::emit(const Json::Value& event) {
    log_.write(event);
    watcher_.event(event, t_data, t_size);
}

}  // namespace devhost
