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

// The device whose notification is being written, on this thread: with several devices every
// event line names it, also those the host stand-in's event writer builds.
thread_local unsigned tDataId = 0;

struct Tag {
    explicit Tag(unsigned dataId) : before(tDataId) { tDataId = dataId; }
    ~Tag() { tDataId = before; }
    unsigned before;
};

}  // namespace

EventLog::EventLog(std::FILE* f, bool owned, Notice notice, std::size_t maxWaitingBytes)
    : f_(f), owned_(owned), notice_(std::move(notice)), maxWaiting_(maxWaitingBytes), host_([this](const Json::Value& e) { write(e); }) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    writer_.reset(b.newStreamWriter());
    host_.onDeviceIoControl = [this](int, const void*, int, void*, int, int&) { return hostResult_; };
    host_.onBatchCheck = [this](const std::vector<rule_value>&) { return batchResult_; };
}

EventLog::~EventLog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        write_out();
        if (!waiting_.empty()) {
            lost_ += static_cast<unsigned long long>(std::count(waiting_.begin(), waiting_.end(), '\n'));
            waiting_.clear();
        }
    }
    if (owned_) std::fclose(f_);
}

void EventLog::write(const Json::Value& event) {
    Json::Value tagged;
    if (tagDevices_ && !event.isMember("dataId")) {
        tagged = event;
        tagged["dataId"] = tDataId;
    }
    const Json::Value& e = tagged.isNull() ? event : tagged;
    // One line at a time: the writer is shared by every line's thread.
    std::lock_guard<std::mutex> lock(mutex_);
    // "op" first, so that a line reads as the operation it records; the rest in key order.
    std::ostringstream line;
    line << "{\"op\":";
    writer_->write(e["op"], &line);
    for (const auto& name : e.getMemberNames()) {
        if (name == "op") continue;
        line << ',';
        writer_->write(Json::Value(name), &line);
        line << ':';
        writer_->write(e[name], &line);
    }
    line << "}\n";
    // jsoncpp copies bytes of a text member as they are; the file must stay UTF-8 JSON.
    const std::string s = qtools::valid_utf8(line.str());
    waiting_ += s;
    if (waiting_.size() >= kWriteAt) write_out();
}

void EventLog::write_out() {
    const int fd = fileno(f_);
    std::size_t done = 0;
    int failure = 0;
    while (done < waiting_.size()) {
        const ssize_t n = ::write(fd, waiting_.data() + done, waiting_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    waiting_.erase(0, done);
    if (failure == 0) {
        if (failing_ && notice_) notice_("events written again");
        failing_ = false;
        return;
    }
    if (!failing_ && notice_)
        notice_(std::string("events not written: ") + std::strerror(failure) + "; they wait in memory and are tried again");
    failing_ = true;
    // A line cut short by the failed write is finished by the next one, so only whole lines
    // after it may go.
    const std::size_t keepFrom = waiting_.find('\n') + 1;
    while (waiting_.size() > maxWaiting_ && keepFrom < waiting_.size()) {
        const std::size_t end = waiting_.find('\n', keepFrom);
        if (end == std::string::npos) break;
        waiting_.erase(keepFrom, end + 1 - keepFrom);
        ++lost_;
    }
}

void EventLog::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_out();
}

unsigned long long EventLog::lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_out();
    return lost_ + static_cast<unsigned long long>(std::count(waiting_.begin(), waiting_.end(), '\n'));
}

void EventLog::sent_sp(unsigned dataId, int kind, const unsigned char* data, unsigned size, bool flag) {
    const Tag tag(dataId);
    host_.SendSP(kind, data, size, flag);
}

void EventLog::saved_history(unsigned dataId, const unsigned char* data, unsigned size) { const Tag tag(dataId); host_.SaveDeviceHistory(data, size); }

void EventLog::threshold_checked(unsigned dataId, const std::string& id, const std::string& name, float value, int arg) {
    const Tag tag(dataId);
    host_.CheckThreshold(id, name, value, arg);
}

void EventLog::threshold_state(unsigned dataId, const ThresholdState& s) {
    const Tag tag(dataId);
    host_.CheckThresholdBool(s.level, s.label, s.alarmId, s.value, s.desc, s.active, s.arg);
}

void EventLog::ao_reported(unsigned dataId, const std::string& id, float value) { const Tag tag(dataId); host_.CheckAOReport(id, value); }

void EventLog::batch_checked(unsigned dataId, const std::vector<rule_value>& rules, bool result) {
    const Tag tag(dataId);
    std::lock_guard<std::mutex> lock(resultMutex_);
    batchResult_ = result;
    host_.DoBatchCheckThreshold(rules);
}

void EventLog::host_io_control(unsigned dataId, int code, const void* in, int inLen, int outLen, int result) {
    const Tag tag(dataId);
    std::lock_guard<std::mutex> lock(resultMutex_);
    hostResult_ = result;
    int ignored = 0;
    host_.DeviceIoControl(code, in, inLen, nullptr, outLen, ignored);
}

void EventLog::port_opened(unsigned dataId) { const Tag tag(dataId); host_.OpenPort(); }
void EventLog::port_closed(unsigned dataId) { const Tag tag(dataId); host_.ClosePort(); }
void EventLog::reset(unsigned dataId) { const Tag tag(dataId); host_.Reset(); }

void EventLog::request(unsigned dataId, int fc, int start, int count, const unsigned short* values) {
    const Tag tag(dataId);
    host_.OnRequest(fc, start, count, values);
}

void EventLog::error(unsigned dataId, const char* reason, int detail) { const Tag tag(dataId); host_.OnError(reason, detail); }

void EventLog::created(unsigned dataId) { const Tag tag(dataId); write(make_event("create")); }

void EventLog::started(unsigned dataId, qtools::StartUp::Step step, const qtools::StartUp& s) {
    const Tag tag(dataId);
    switch (step) {
        case qtools::StartUp::Init: {
            Json::Value e = make_event("Init");
            e["dataId"] = dataId;
            e["result"] = s.init;
            return write(e);
        }
        case qtools::StartUp::InitV: {
            Json::Value e = make_event("InitV");
            e["dataId"] = dataId;
            e["result"] = s.initV;
            return write(e);
        }
        case qtools::StartUp::InitSetting: {
            Json::Value e = make_event("InitSetting");
            if (!s.error)
                e["result"] = s.initSetting;
            else
                e["error"] = s.foreign ? std::string("unknown exception") : *s.error;
            return write(e);
        }
    }
}

void EventLog::restored(unsigned dataId, const std::string& record, int result) {
    const Tag tag(dataId);
    Json::Value e = make_event("LoadFromCache");
    e["size"] = static_cast<Json::UInt64>(record.size());
    e["result"] = result;
    write(e);
}

void EventLog::refreshed(unsigned dataId, int result) {
    const Tag tag(dataId);
    Json::Value e = make_event("RefreshStatus");
    e["result"] = result;
    write(e);
}

void EventLog::processed(unsigned dataId, const unsigned char* data, unsigned len, int result) {
    const Tag tag(dataId);
    Json::Value e = make_event("process");
    e["size"] = len;
    e["data"] = to_hex(data, len);
    e["result"] = result;
    write(e);
}

void EventLog::timed_out(unsigned dataId) { const Tag tag(dataId); write(make_event("on_timeout")); }

void EventLog::io_controlled(unsigned dataId, int code, const std::vector<unsigned char>& in, int outLen, const IoResult& r) {
    const Tag tag(dataId);
    Json::Value e = make_event("DeviceIoControl");
    e["code"] = code;
    e["inLen"] = static_cast<int>(in.size());
    if (!in.empty()) e["in"] = to_hex(in.data(), static_cast<unsigned>(in.size()));
    e["outLen"] = outLen;
    e["result"] = r.result;
    e["outUsed"] = r.used;
    if (code == quelvar_commands::kValuesText && r.result == 0 && r.fits(outLen))
        e["out"] = r.text;
    else if (r.fits(outLen))
        e["out"] = to_hex(r.out.data(), static_cast<unsigned>(r.used));
    write(e);
}

void EventLog::deleted(unsigned dataId) { const Tag tag(dataId); write(make_event("delete")); }

void EventLog::discarded(unsigned dataId, unsigned size) {
    const Tag tag(dataId);
    Json::Value e = make_event("discarded");
    e["size"] = size;
    write(e);
}

void EventLog::round_ended(unsigned dataId, const RoundEnd& end) {
    const Tag tag(dataId);
    write(end.bus.to_json());
    flush();
}

}  // namespace devhost
