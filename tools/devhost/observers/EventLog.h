// The events file: owns the lines waiting and one host event writer per device; calls the file,
// the host stand-in's event writer and, to say a write failed, the notice.
//
// The JSON Lines event log: one object per line for every host operation the plug-in calls
// (written as the host stand-in writes them) and every call devhost makes into it, "op" first,
// UTF-8 kept as it is. Only this observer builds event JSON: a run without an events file
// builds none. Safe to write from both host paths. Every line is valid UTF-8: bytes that are not
// (a label from a settings or signal file) are replaced by U+FFFD. Lines are written by devhost
// itself, not through stdio, so that a failed write (a full disk) is seen: it is reported once,
// the lines wait in memory (up to kMaxWaitingBytes, beyond which the oldest are lost and counted)
// and are written again with the next flush. With a writer thread the file is written there.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "devhost/observers/Observer.h"
#include "devhost/observers/WriterThread.h"
#include "smd/JsonEventController.h"

namespace devhost {

class EventLog final : public Observer {
public:
    using Notice = std::function<void(const std::string&)>;
    static constexpr std::size_t kMaxWaitingBytes = 4u * 1024u * 1024u;

    // Events go to f; an owned file is closed at the end. notice hears when writing fails and
    // when it works again.
    EventLog(std::FILE* f, bool owned, Notice notice = {}, std::size_t maxWaitingBytes = kMaxWaitingBytes,
             WriterThread* writer = nullptr);
    ~EventLog() override;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Writes what waits (on the writer thread, if there is one); after a failure, tries again.
    void flush();
    // Tries to write what waits; the events lost so far and those that still could not be written.
    // The writer thread, if any, has stopped.
    unsigned long long lost();
    // Several devices: every event gets the "dataId" of its device. Before the first event.
    void tag_devices() { tagDevices_ = true; }

    void sent_sp(unsigned, int kind, const unsigned char* data, unsigned size, bool flag) override;
    void saved_history(unsigned, const unsigned char* data, unsigned size) override;
    void threshold_checked(unsigned, const std::string& id, const std::string& name, float value, int arg) override;
    void threshold_state(unsigned, const ThresholdState& s) override;
    void ao_reported(unsigned, const std::string& id, float value) override;
    void batch_checked(unsigned, const std::vector<rule_value>& rules, bool result) override;
    void host_io_control(unsigned, int code, const void* in, int inLen, int outLen, int result) override;
    void port_opened(unsigned) override;
    void port_closed(unsigned) override;
    void reset(unsigned) override;
    void request(unsigned, int fc, int start, int count, const unsigned short* values) override;
    void error(unsigned, const char* reason, int detail) override;

    void created(unsigned) override;
    void started(unsigned dataId, qtools::StartUp::Step step, const qtools::StartUp& s) override;
    void restored(unsigned, const std::string& record, int result) override;
    void refreshed(unsigned, int result) override;
    void processed(unsigned, const unsigned char* data, unsigned len, int result) override;
    void timed_out(unsigned) override;
    void io_controlled(unsigned, int code, const std::vector<unsigned char>& in, int outLen, const IoResult& r) override;
    void deleted(unsigned) override;
    void discarded(unsigned, unsigned size) override;
    void round_ended(unsigned, const RoundEnd& end) override;
    void idle(unsigned) override { flush(); }
    bool counts_discarded() const override { return true; }

private:
    // The host stand-in's own event writer for one device, with the results the run's controller
    // gave; its mutex keeps a result with its call when the device is called from two threads.
    struct HostEvents {
        explicit HostEvents(JsonEventController::Sink sink) : events(std::move(sink)) {}
        JsonEventController events;
        std::mutex mutex;
        int ioResult = 0;
        bool batchResult = false;
    };
    HostEvents& host(unsigned dataId);
    void write(const Json::Value& event, unsigned dataId);
    void write_out();
    std::string write_waiting();  // with fileMutex_ held; what to tell, if anything
    void drop_beyond_bound();  // with mutex_ held, after a failed write

    std::FILE* f_;
    bool owned_;
    Notice notice_;
    std::size_t maxWaiting_;
    WriterThread* thread_;
    std::mutex fileMutex_;  // one write to the file at a time, in order
    std::mutex mutex_;      // what waits, the counts, the JSON writer
    std::string waiting_;   // whole lines not written yet
    bool failing_ = false;
    unsigned long long lost_ = 0;
    std::unique_ptr<Json::StreamWriter> writer_;
    bool tagDevices_ = false;
    std::mutex hostsMutex_;
    std::map<unsigned, std::unique_ptr<HostEvents>> hosts_;  // by data id
};

}  // namespace devhost
