/*
 * Turns observer calls into lines of JSON text in memory and moves them to the file in batches.
 * Host operations go through a JsonEventController kept for each device, whose sink is write();
 * calls made into the plug-in build their event here and hand it to write() directly. write() only
 * appends, and write_out() takes the whole buffer at once, so the file is written without holding
 * up new lines. fileMutex_ is taken before mutex_, never the other way round, and the notice runs
 * with neither held.
 */
#include "devhost/observers/EventLog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "commission/bus_health.h"
#include "common/utf8.h"
#include "quelvar/commands.h"

namespace devhost {

namespace {

// Lines are written once this much waits, and at every flush (each idle pause and round end).
constexpr std::size_t kWriteAt = 64u * 1024u;

}  // namespace

EventLog::EventLog(std::FILE* f, bool owned, Notice notice, std::size_t maxWaitingBytes, WriterThread* writer)
    : f_(f), owned_(owned), notice_(std::move(notice)), maxWaiting_(maxWaitingBytes), thread_(writer) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    writer_.reset(b.newStreamWriter());
    // The callback keeps this, so the log must stay alive for as long as the writer thread may
    // still run it.
    if (thread_ != nullptr) thread_->add([this] { write_out(); });
}

// Makes one last attempt to write before the file is closed, since write_out() needs the
// descriptor of f_.
EventLog::~EventLog() {
    write_out();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting_.empty()) {
            lost_ += static_cast<unsigned long long>(std::count(waiting_.begin(), waiting_.end(), '\n'));
            waiting_.clear();
        }
    }
    if (owned_) std::fclose(f_);
}

// The entry is made at a device's first event and never removed. The map holds pointers, so the
// returned reference stays good after hostsMutex_ is released, even when other devices are added.
EventLog::HostEvents& EventLog::host(unsigned dataId) {
    std::lock_guard<std::mutex> lock(hostsMutex_);
    auto& h = hosts_[dataId];
    if (!h) {
        h = std::make_unique<HostEvents>([this, dataId](const Json::Value& e) { write(e, dataId); });
        // The callbacks live inside the object they point to, so self cannot outlast it. They do
        // no work of their own: they answer with the result that batch_checked() or
        // host_io_control() has just put there.
        HostEvents* self = h.get();
        self->events.onDeviceIoControl = [self](int, const void*, int, void*, int, int&) { return self->ioResult; };
        self->events.onBatchCheck = [self](const std::vector<rule_value>&) { return self->batchResult; };
    }
    return *h;
}

void EventLog::write(const Json::Value& event, unsigned dataId) {
    Json::Value tagged;
    // The event is copied only when a tag has to be added; one that already carries its dataId is
    // written as it came.
    if (tagDevices_ && !event.isMember("dataId")) {
        tagged = event;
        tagged["dataId"] = dataId;
    }
    const Json::Value& e = tagged.isNull() ? event : tagged;
    bool full = false;
    {
        // One line at a time: the writer is shared by every line's thread.
        std::lock_guard<std::mutex> lock(mutex_);
        // "op" first, so that a line reads as the operation it records; the rest in key order.
        std::ostringstream line;
        // An event with op "Init", dataId 7 and result 0 becomes
        // {"op":"Init","dataId":7,"result":0}.
        line << "{\"op\":";
        writer_->write(e["op"], &line);
        for (const auto& name : e.getMemberNames()) {
            if (name == "op") continue;
            line << ',';
            // The name goes through the JSON writer too, so that it is quoted and escaped like any
            // text.
            writer_->write(Json::Value(name), &line);
            line << ':';
            writer_->write(e[name], &line);
        }
        line << "}\n";
        // jsoncpp copies bytes of a text member as they are; the file must stay UTF-8 JSON.
        waiting_ += qtools::valid_utf8(line.str());
        full = waiting_.size() >= kWriteAt;
    }
    // Called after mutex_ is released: without a writer thread flush() comes to write_waiting(),
    // which locks mutex_ again and would deadlock.
    if (full) flush();
}

namespace {

// Writes text to fd; the bytes written, and the error that stopped it (0: none).
std::size_t write_all(int fd, const std::string& text, int& failure) {
    std::size_t done = 0;
    failure = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from the first byte not yet
        // taken.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; it is given a disk-full error so that the
            // caller sees a failure and the loop ends.
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

void EventLog::write_out() {
    std::string notice;
    {
        std::lock_guard<std::mutex> writing(fileMutex_);
        notice = write_waiting();
    }
    // The notice is called after fileMutex_ is released, so a slow listener does not hold up
    // another thread's write.
    if (!notice.empty() && notice_) notice_(notice);
}

std::string EventLog::write_waiting() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the buffer by swap leaves an empty one for new lines while the file is written.
        // fileMutex_, held by the caller, keeps a later batch from overtaking this one.
        text.swap(waiting_);
    }
    if (text.empty()) return {};
    int failure = 0;
    const std::size_t done = write_all(fileno(f_), text, failure);
    std::string notice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What was not written goes before what came meanwhile.
        waiting_.insert(0, text, done, std::string::npos);
        if (failure == 0) {
            if (failing_) notice = "events written again";
            failing_ = false;
        } else {
            // failing_ remembers the state between attempts, so a run of failures gives one notice
            // at its start and one when a write succeeds.
            if (!failing_)
                notice = std::string("events not written: ") + std::strerror(failure) +
                         "; they wait in memory and are tried again";
            failing_ = true;
            drop_beyond_bound();
        }
    }
    return notice;
}

void EventLog::drop_beyond_bound() {
    // A line cut short by the failed write is finished by the next one, so only whole lines
    // after it may go.
    const std::size_t keepFrom = waiting_.find('\n') + 1;
    // With a bound of 10 and "abc\ndefg\nhij\n" waiting (13 bytes), "abc\n" stays, "defg\n" goes
    // and 8 bytes are left. The first line is kept even if it alone is over the bound.
    while (waiting_.size() > maxWaiting_ && keepFrom < waiting_.size()) {
        const std::size_t end = waiting_.find('\n', keepFrom);
        if (end == std::string::npos) break;
        waiting_.erase(keepFrom, end + 1 - keepFrom);
        ++lost_;
    }
}

void EventLog::flush() {
    if (thread_ != nullptr)
        thread_->wake();
    else
        write_out();
}

unsigned long long EventLog::lost() {
    write_out();
    std::lock_guard<std::mutex> lock(mutex_);
    // Newlines inside JSON text are escaped, so each '\n' ends exactly one line; the rest of a
    // line cut by a failed write counts as one.
    return lost_ + static_cast<unsigned long long>(std::count(waiting_.begin(), waiting_.end(), '\n'));
}

void EventLog::sent_sp(unsigned dataId, int kind, const unsigned char* data, unsigned size, bool flag) {
    host(dataId).events.SendSP(kind, data, size, flag);
}

void EventLog::saved_history(unsigned dataId, const unsigned char* data, unsigned size) { host(dataId).events.SaveDeviceHistory(data, size); }

void EventLog::threshold_checked(unsigned dataId, const std::string& id, const std::string& name, float value, int arg) {
    host(dataId).events.CheckThreshold(id, name, value, arg);
}

void EventLog::threshold_state(unsigned dataId, const ThresholdState& s) {
    host(dataId).events.CheckThresholdBool(s.level, s.label, s.alarmId, s.value, s.desc, s.active, s.arg);
}

void EventLog::ao_reported(unsigned dataId, const std::string& id, float value) { host(dataId).events.CheckAOReport(id, value); }

void EventLog::batch_checked(unsigned dataId, const std::vector<rule_value>& rules, bool result) {
    HostEvents& h = host(dataId);
    std::lock_guard<std::mutex> lock(h.mutex);
    // Set before the call, because onBatchCheck reads it to answer; the lock stays held until the
    // event is written, so another thread cannot change the answer in between.
    h.batchResult = result;
    h.events.DoBatchCheckThreshold(rules);
}

void EventLog::host_io_control(unsigned dataId, int code, const void* in, int inLen, int outLen, int result) {
    HostEvents& h = host(dataId);
    std::lock_guard<std::mutex> lock(h.mutex);
    h.ioResult = result;
    int ignored = 0;
    // No output buffer is passed: the callback ignores it and gives back only ioResult.
    h.events.DeviceIoControl(code, in, inLen, nullptr, outLen, ignored);
}

void EventLog::port_opened(unsigned dataId) { host(dataId).events.OpenPort(); }
void EventLog::port_closed(unsigned dataId) { host(dataId).events.ClosePort(); }
void EventLog::reset(unsigned dataId) { host(dataId).events.Reset(); }

void EventLog::request(unsigned dataId, int fc, int start, int count, const unsigned short* values) {
    host(dataId).events.OnRequest(fc, start, count, values);
}

void EventLog::error(unsigned dataId, const char* reason, int detail) { host(dataId).events.OnError(reason, detail); }

void EventLog::created(unsigned dataId) { write(make_event("create"), dataId); }

// Init and InitV carry their dataId even in a run with one device; InitSetting gets one only
// through tag_devices().
void EventLog::started(unsigned dataId, qtools::StartUp::Step step, const qtools::StartUp& s) {
    switch (step) {
        case qtools::StartUp::Init: {
            Json::Value e = make_event("Init");
            e["dataId"] = dataId;
            e["result"] = s.init;
            return write(e, dataId);
        }
        case qtools::StartUp::InitV: {
            Json::Value e = make_event("InitV");
            e["dataId"] = dataId;
            e["result"] = s.initV;
            return write(e, dataId);
        }
        case qtools::StartUp::InitSetting: {
            Json::Value e = make_event("InitSetting");
            // The event has either a result or an error. An exception marked foreign is logged
            // with a fixed text instead of the stored one.
            if (!s.error)
                e["result"] = s.initSetting;
            else
                e["error"] = s.foreign ? std::string("unknown exception") : *s.error;
            return write(e, dataId);
        }
    }
}

void EventLog::restored(unsigned dataId, const std::string& record, int result) {
    Json::Value e = make_event("LoadFromCache");
    e["size"] = static_cast<Json::UInt64>(record.size());
    e["result"] = result;
    write(e, dataId);
}

void EventLog::refreshed(unsigned dataId, int result) {
    Json::Value e = make_event("RefreshStatus");
    e["result"] = result;
    write(e, dataId);
}

void EventLog::processed(unsigned dataId, const unsigned char* data, unsigned len, int result) {
    Json::Value e = make_event("process");
    e["size"] = len;
    e["data"] = to_hex(data, len);
    e["result"] = result;
    write(e, dataId);
}

void EventLog::timed_out(unsigned dataId) { write(make_event("on_timeout"), dataId); }

void EventLog::io_controlled(unsigned dataId, int code, const std::vector<unsigned char>& in, int outLen, const IoResult& r) {
    Json::Value e = make_event("DeviceIoControl");
    e["code"] = code;
    e["inLen"] = static_cast<int>(in.size());
    // With no input bytes "in" is left out, and inLen still records the 0.
    if (!in.empty()) e["in"] = to_hex(in.data(), static_cast<unsigned>(in.size()));
    e["outLen"] = outLen;
    e["result"] = r.result;
    e["outUsed"] = r.used;
    // Only a successful kValuesText answer is logged as readable text; other output is logged as
    // hex. If the output does not fit outLen, "out" is missing, while outUsed still tells the size
    // reported.
    if (code == quelvar_commands::kValuesText && r.result == 0 && r.fits(outLen))
        e["out"] = r.text;
    else if (r.fits(outLen))
        e["out"] = to_hex(r.out.data(), static_cast<unsigned>(r.used));
    write(e, dataId);
}

void EventLog::deleted(unsigned dataId) { write(make_event("delete"), dataId); }

void EventLog::discarded(unsigned dataId, unsigned size) {
    Json::Value e = make_event("discarded");
    e["size"] = size;
    write(e, dataId);
}

void EventLog::round_ended(unsigned dataId, const RoundEnd& end) {
    // The bus event is queued before the flush, so it goes out together with the other lines of
    // its round.
    write(end.bus.to_json(), dataId);
    flush();
}

}  // namespace devhost
