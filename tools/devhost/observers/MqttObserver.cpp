/*
 * Turns what happens to the devices into MQTT messages and carries set messages back to them as
 * commands. A finished round publishes its state, and a device's first completed round fills in
 * its discovery entry from the record just kept. A set message becomes a pending request with a
 * number; the outcome comes back with that number and is answered under the request's correlation.
 * The device table, the pending requests and the flags for lines already shown are shared under
 * one mutex. With a history, acknowledgements are passed to a replay that runs as a job of the
 * writer thread, and at the end the publisher is stopped only after the replay has had its time to
 * drain.
 */
#include "devhost/observers/MqttObserver.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "commission/bus_health.h"
#include "common/record.h"

namespace devhost {

namespace {

// Writes by topic waiting for their turn; more are refused, so that a flood of set messages
// cannot grow the poller's queue without end.
constexpr std::size_t kMaxWaitingWrites = 32;

// The field of a whole record by name; 0 when the record is not whole.
unsigned record_word(const std::string& record, const char* name) {
    // A name that is not among the fields gives 0 too, so a caller cannot tell either case from a
    // field that holds 0.
    const std::vector<unsigned long> values = qtools::decode(record);
    if (values.empty()) return 0;
    const auto& fields = qtools::record_fields();
    // Values and fields are matched by position: this relies on decode() returning one value per
    // field, in the order of record_fields().
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (std::strcmp(fields[i].name, name) == 0) return static_cast<unsigned>(values[i]);
    return 0;
}

// A write's outcome as set/result tells it: the exception by its name, the other kinds that did
// not confirm with devhost's own words for them.
mqtt::SetResult set_result(const WriteOutcome& o) {
    // Correlation and request stay empty here; write_outcome() fills them in from the pending
    // request. Confirmed needs no detail and Exception has its name, so both return early, while
    // the other kinds fall through to the shared describe().
    mqtt::SetResult r;
    switch (o.kind) {
    case WriteOutcome::Confirmed:
        r.outcome = mqtt::SetOutcome::Confirmed;
        return r;
    case WriteOutcome::NotConfirmed:
        r.outcome = mqtt::SetOutcome::NotConfirmed;
        break;
    case WriteOutcome::Exception:
        r.outcome = mqtt::SetOutcome::Exception;
        r.detail = exception_name(o.exception);
        return r;
    case WriteOutcome::NoReply:
        r.outcome = mqtt::SetOutcome::NoReply;
        break;
    case WriteOutcome::Refused:
        r.outcome = mqtt::SetOutcome::Refused;
        break;
    }
    r.detail = describe(o);
    return r;
}

// The start address goes first and the values follow: start 100 with values 7 and 8 gives the
// words 100, 7, 8 and a text that ends in ":100,7,8 from MQTT".
Command command_of(const mqtt::SetRequest& r, unsigned requestId) {
    Command c;
    c.code = r.code;
    c.words.push_back(static_cast<std::uint16_t>(r.start));
    c.words.insert(c.words.end(), r.values.begin(), r.values.end());
    std::ostringstream text;
    text << r.code << ':';
    for (std::size_t i = 0; i < c.words.size(); ++i) text << (i ? "," : "") << c.words[i];
    text << " from MQTT";
    c.text = text.str();
    // This number is how write_outcome() finds the request again; 0 there means a command that did
    // not come from a set message.
    c.requestId = requestId;
    return c;
}

}  // namespace

MqttObserver::MqttObserver(const mqtt::Settings& settings, std::vector<DeviceInfo> devices, Display& display,
                           Submit submit, Clock now)
    : display_(display),
      submit_(std::move(submit)),
      now_(std::move(now)),
      prefix_(settings.prefix),
      stopDrain_(settings.stopDrainSeconds),
      publisher_(settings) {
    std::vector<unsigned> ids;
    for (const DeviceInfo& d : devices) {
        devices_[d.dataId].info = d;
        ids.push_back(d.dataId);
    }
    // Discovery configs an earlier run left for devices no longer here go. Every configured
    // device is discovered now, unavailable until it answers.
    publisher_.configured(ids);
    {
        // discover() reads devices_ and expects its caller to hold mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        discover();
    }
    for (unsigned id : ids) publisher_.availability(id, false);
    display_.show("mqtt: publishing to " + settings.describe());
    // The handlers are set once devices_ is filled, so a set message that arrives at once finds
    // its device. Without settings.writes no set handler is registered at all.
    publisher_.on_notice([this](const std::string& line) { display_.show(line); });
    if (settings.writes) publisher_.on_set([this](const mqtt::SetRequest& r) { on_set(r); });
    publisher_.on_refused([this](unsigned dataId, const std::string& why) { on_refused(dataId, why); });
}

// Harmless after an explicit finish(): the second call returns at its finished_ check.
MqttObserver::~MqttObserver() { finish(); }

// Replaces the device list while keeping what was learned about devices that stay. With devices 1
// and 2 and a new list of 2 and 3, device 2 keeps its record, rules and discovered flag, 3 is
// added and 1 is gone. Only 1 and 3 are then published as unavailable; the availability of 2 is
// left as it was.
void MqttObserver::set_devices(const std::vector<DeviceInfo>& devices) {
    std::vector<unsigned> ids, added, gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<unsigned, PerDevice> next;
        for (const DeviceInfo& d : devices) {
            ids.push_back(d.dataId);
            auto was = devices_.find(d.dataId);
            if (was == devices_.end()) {
                added.push_back(d.dataId);
            } else {
                next[d.dataId] = std::move(was->second);
                devices_.erase(was);
            }
            // Set for kept devices as well, so that a changed name, area or interval reaches
            // discovery.
            next[d.dataId].info = d;
        }
        // Kept devices were moved out above, so what remains in the old map is no longer
        // configured.
        for (const auto& [id, d] : devices_) gone.push_back(id);
        devices_.swap(next);
        discover();
    }
    publisher_.configured(ids);
    for (unsigned id : gone) publisher_.availability(id, false);
    for (unsigned id : added) publisher_.availability(id, false);
}

void MqttObserver::on_set(const mqtt::SetRequest& request) {
    std::string refusal;
    {
        // Under the lock, so that no command is handed on once finish() has begun: the poller may
        // be gone by then.
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        // The limit is checked before adding: with 31 waiting the 32nd is accepted, with 32 the
        // next is refused.
        if (devices_.count(request.dataId) == 0)
            refusal = "no device with data id " + std::to_string(request.dataId);
        else if (pending_.size() >= kMaxWaitingWrites)
            refusal = std::to_string(kMaxWaitingWrites) + " writes are waiting already";
        if (refusal.empty()) {
            const unsigned id = nextRequest_++;
            // Entered before the command is handed on, so that its outcome finds the request.
            // submit_ runs with mutex_ held and must not call back into this object on the same
            // thread, as the mutex is not recursive.
            pending_[id] = Pending{request};
            submit_(request.dataId, command_of(request, id));
            return;
        }
    }
    publisher_.set_result(request.dataId, {mqtt::SetOutcome::Refused, request.correlation, request, refusal});
}

void MqttObserver::on_refused(unsigned dataId, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Remembered by reason alone: the same reason on a second device is not shown again.
        if (!shownRefusals_.insert(why).second) return;
    }
    display_.show("mqtt: a write on " + prefix_ + "/" + std::to_string(dataId) + "/set refused: " + why +
                  " (answered on set/result; shown once)");
}

// Until the device's first completed round, the alarms seen are also gathered as its rules for
// discovery, one per alarm id with the label and level first seen. After that the rules stay
// fixed, but the alarm itself is published every time.
void MqttObserver::threshold_state(unsigned dataId, const ThresholdState& s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(dataId);
        if (it != devices_.end() && !it->second.discovered) {
            auto& rules = it->second.rules;
            bool known = false;
            for (const auto& r : rules) known = known || r.alarmId == s.alarmId;
            if (!known) rules.push_back({s.alarmId, s.label, s.level});
        }
    }
    publisher_.alarm(dataId, {s.alarmId, s.label, s.level, s.active, s.value, s.desc}, now_());
}

void MqttObserver::ao_reported(unsigned dataId, const std::string& id, float value) {
    publisher_.report(dataId, id, value, now_());
}

void MqttObserver::round_ended(unsigned dataId, const RoundEnd& end) {
    const mqtt::Time t = now_();
    // The state is the round's own record: a round without a whole one publishes none.
    // With a replay, the record comes back with the acknowledgement to find the round's row.
    // While a stop drains the missed rounds, a round still ending goes that way too: given live as
    // well, it would come twice.
    if (end.completed && end.live != nullptr && !draining_)
        publisher_.state(dataId, *end.live, t, replay_ && end.record ? *end.record : std::string());
    // Decided under the lock, published after it: the publisher may call into the library.
    enum class Availability { Same, Online, Offline } availability = Availability::Same;
    bool sendBus = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(dataId);
        if (it != devices_.end()) {
            PerDevice& d = it->second;
            // Stored before discover() below, which reads the device's id and version from this
            // record.
            if (end.record != nullptr) d.record = *end.record;
            if (end.completed && !d.discovered) {
                d.discovered = true;
                discover();
            }
            // A failed round alone changes nothing: the device goes offline only when the backoff
            // reports it down, and any completed round puts it online.
            if (end.completed) availability = Availability::Online;
            else if (end.change == Backoff::Change::Down) availability = Availability::Offline;
            // At most one bus message a minute per device, the first one at once: with rounds
            // every 10 seconds, those at 0 and 60 seconds send it and the five between do not.
            if (!d.busSent || t - d.lastBus >= std::chrono::minutes(1)) {
                d.busSent = true;
                d.lastBus = t;
                sendBus = true;
            }
        }
    }
    if (availability != Availability::Same) publisher_.availability(dataId, availability == Availability::Online);
    if (sendBus) publisher_.bus(dataId, end.bus.to_json(), t);
    // The connection is looked at only here, so a change is shown when the next round ends,
    // whether that round succeeded or not. It must come after the lock is released, as
    // show_connection() takes mutex_ itself.
    show_connection();
}

void MqttObserver::replay_from(qtools::History& history, WriterThread& writer) {
    std::vector<unsigned> ids;
    for (const auto& [id, d] : devices_) ids.push_back(id);
    replay_ = std::make_unique<HistoryReplay>(
        history, ids,
        [this](unsigned dataId, const Json::Value& live, mqtt::Time t, std::string tag) {
            publisher_.history(dataId, live, t, std::move(tag));
        },
        [this] { return publisher_.history_waiting(); });
    // The marks are read before the callbacks below are in place, so that no acknowledgement or
    // new row is handled against marks not yet set.
    replay_->start();
    HistoryReplay* replay = replay_.get();
    writer_ = &writer;
    // The callback only queues the acknowledgement and wakes the writer; the history database is
    // left to the job below, on the writer thread.
    publisher_.on_delivered([replay, &writer](const mqtt::Publisher::Delivery& d) {
        replay->delivered(d.dataId, d.history, d.tag, d.refused);
        writer.wake();
    });
    writer.add([this, replay] {
        const std::string error = replay->run();
        const HistoryReplay::Skipped skipped = replay->skipped();
        if (skipped.rounds != 0 && shownSkipReasons_.insert(skipped.lastReason).second)
            display_.show("mqtt: a missed round refused " + std::to_string(HistoryReplay::kMaxRefusals) +
                          " times on the history topic (" + skipped.lastReason +
                          ") is skipped: it stays in the history only (counted at the end; shown once per reason)");
        // finish() sets publisherStopped_ and then wakes the writer. The count comes after run()
        // above, so acknowledgements that arrived up to the stop are already applied.
        if (publisherStopped_ && !shownLeft_) {
            // Nothing more is acknowledged: what is not delivered now waits for the next run.
            shownLeft_ = true;
            const std::size_t left = replay->left();
            if (left != 0)
                display_.show("mqtt: " + std::to_string(left) +
                              " missed rounds left in the history, to be republished by the next run");
        }
        // An error is shown when it changes, not on each run. A run without error resets the text,
        // so the same error coming back later is shown again.
        if (error == shownReplayError_) return;
        shownReplayError_ = error;
        if (!error.empty()) display_.show("mqtt: missed rounds not republished for now: " + error);
    });
    // A first run without waiting for an acknowledgement, so that rounds an earlier run left
    // behind are given right away.
    writer.wake();
}

// Called with mutex_ held. Sends the full list each time; a device that has not completed a round
// yet goes in without id, version or rules, marked as not answered.
void MqttObserver::discover() {
    std::vector<mqtt::DiscoveryDevice> all;
    for (const auto& [id, d] : devices_) {
        mqtt::DiscoveryDevice dd;
        dd.dataId = id;
        dd.slave = d.info.slave;
        dd.name = d.info.name;
        dd.area = d.info.area;
        dd.intervalMs = d.info.intervalMs;
        dd.answered = d.discovered;
        if (!d.discovered) {
            all.push_back(std::move(dd));
            continue;
        }
        dd.idHigh = record_word(d.record, "id_high");
        dd.idLow = record_word(d.record, "id_low");
        dd.versionHigh = record_word(d.record, "version_high");
        dd.versionLow = record_word(d.record, "version_low");
        dd.rules = d.rules;
        all.push_back(std::move(dd));
    }
    publisher_.discovery(all);
}

void MqttObserver::write_outcome(unsigned dataId, const Command& c, const WriteOutcome& outcome) {
    if (c.requestId == 0) return;
    Pending p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(c.requestId);
        // finish() has taken the request and answers it itself, so a late outcome is dropped and
        // no request is answered twice.
        if (it == pending_.end()) return;
        p = std::move(it->second);
        pending_.erase(it);
    }
    mqtt::SetResult result = set_result(outcome);
    result.correlation = p.request.correlation;
    result.request = p.request;
    publisher_.set_result(dataId, result);
}

// Shows a line only when the connection changes. Connecting clears the last error, so if "x"
// breaks the connection, then it recovers, then "x" breaks it again, all three are shown, while
// "x" repeated in between is not.
void MqttObserver::show_connection() {
    const mqtt::PublisherStatus s = publisher_.status();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.listening && !shownListening_) {
            shownListening_ = true;
            // A writer's cue: from now on a message on a set topic is heard.
            display_.show("mqtt: listening for writes on " + prefix_ + "/+/set");
        }
        if (s.connected && !shownConnected_) {
            shownConnected_ = true;
            shownError_.clear();
            line = "mqtt: connected";
        } else if (!s.connected && !s.lastError.empty() && s.lastError != shownError_) {
            shownConnected_ = false;
            shownError_ = s.lastError;
            line = "mqtt: not connected: " + s.lastError + " (polling goes on, messages wait in the queue)";
        } else if (!s.connected && shownConnected_) {
            // Lost without an error text: nothing is shown, but the next connection is announced
            // again.
            shownConnected_ = false;
        }
    }
    if (!line.empty()) display_.show(line);
}

// Gives missed rounds a last chance before the publisher stops. One deadline covers both steps: of
// 10 seconds, if the live queue takes 4 to drain, 6 are left for the missed rounds. Every early
// return leaves the undelivered rounds in the history, where their marks let the next run find
// them.
void MqttObserver::drain_history() {
    using Steady = std::chrono::steady_clock;
    if (!replay_ || stopDrain_.count() == 0 || !publisher_.status().connected) return;
    const Steady::time_point until = Steady::now() + stopDrain_;
    // No live state more; those queued first: until each is acknowledged or not, a round cannot be
    // called missed.
    draining_ = true;
    if (!publisher_.drain(std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()))) return;
    replay_->closing();
    // The writer may be idle, and only a run() after closing() gives the newly missed rounds and
    // can report that all is caught up.
    writer_->wake();
    while (publisher_.status().connected) {
        const auto now = Steady::now();
        if (now >= until) return;
        // A lost connection ends the wait: no round goes meanwhile.
        const auto step = std::min<Steady::duration>(until - now, std::chrono::milliseconds(100));
        if (replay_->wait_caught_up(std::chrono::duration_cast<std::chrono::milliseconds>(step))) return;
    }
}

// The order matters: pending writes are answered while the publisher still runs, then the history
// drains, then the publisher stops. The writer thread must still be running, as the drain and the
// last wake both depend on its job.
void MqttObserver::finish() {
    std::map<unsigned, Pending> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        finished_ = true;
        // Emptied in the same locked step that sets finished_, so no request can be added after it
        // and be left without an answer.
        left.swap(pending_);
    }
    for (const auto& [id, p] : left)
        publisher_.set_result(p.request.dataId, {mqtt::SetOutcome::NoReply, p.request.correlation, p.request,
                                                 "devhost stopped before the write was made"});
    drain_history();
    const bool drained = publisher_.stop();
    publisherStopped_ = true;
    const mqtt::PublisherStatus s = publisher_.status();
    std::ostringstream line;
    line << "mqtt: " << s.delivered << " messages delivered, " << s.dropped << " dropped";
    if (s.refused != 0) line << ", " << s.refused << " refused";
    const std::size_t skipped = replay_ ? replay_->skipped().rounds : 0;
    if (skipped != 0) line << "; " << skipped << " missed rounds skipped after refusals";
    if (!drained) line << " (broker not reached at the end" << (s.lastError.empty() ? "" : ": " + s.lastError) << ")";
    display_.show(line.str());
    // One more run of the replay job, which now finds the publisher stopped and tells how many
    // rounds are left.
    if (writer_) writer_->wake();
}

}  // namespace devhost
