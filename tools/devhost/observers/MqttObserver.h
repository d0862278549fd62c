// Publishing a run: owns the per-device state of discovery and the writes by topic waiting; calls
// mqtt::Publisher, the display, and the poller's queue for a write.
//
// Publishes a run to an MQTT broker: the live values after each completed round, every change
// of a rule's state, analogue change reports, bus health once a minute, each device's
// availability (offline from the start until its first round, and again while it is down) and
// the Home Assistant discovery of every configured device from the start, completed with its id
// and version registers and its rules after its first round. Writes by topic become 206/210
// commands queued on the poller; their outcome goes to set/result.
//
// Nothing here waits for the broker: the publisher hands a message to the library on the calling
// thread without waiting for the network, or queues it. No publisher call is made under mutex_
// but discovery's, which the publisher only queues.
// Connection problems are shown once per change; finish() shows what was delivered and dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devhost/Command.h"
#include "devhost/observers/WriteOutcome.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/HistoryReplay.h"
#include "devhost/observers/WriterThread.h"
#include "devhost/observers/Observer.h"
#include "mqtt/publisher.h"

namespace devhost {

class MqttObserver final : public Observer {
public:
    using Clock = std::function<mqtt::Time()>;
    // Queues a command on the device's poller; called from the publisher's network thread, never
    // after finish() has begun.
    using Submit = std::function<void(unsigned dataId, const Command&)>;

    struct DeviceInfo {
        unsigned dataId = 0;
        int slave = 1;
        std::string name;            // the site's, for discovery; may be empty
        std::string area;
        unsigned intervalMs = 1000;
    };

    // settings must have been through mqtt::finish(). Starts connecting at once; throws
    // std::runtime_error when the library refuses the settings.
    MqttObserver(const mqtt::Settings& settings, std::vector<DeviceInfo> devices, Display& display, Submit submit,
                 Clock now = std::chrono::system_clock::now);
    ~MqttObserver() override;

    // Takes no more writes, answers those still waiting ("no reply"), gives the missed rounds a
    // bounded time to go (the settings' stop drain; while connected only), stops the publisher
    // ("offline") and shows one line with what was delivered and dropped; the writer's next run
    // shows how many missed rounds are left for the next run. Later calls do nothing.
    void finish();
    // The site's devices after a reload, on the same connection: new ones are discovered and
    // unavailable until they answer; the configs of those gone are removed, as at a start.
    void set_devices(const std::vector<DeviceInfo>& devices);
    mqtt::PublisherStatus status() const { return publisher_.status(); }
    // Rounds the broker missed are given again from history, read on writer's thread; the
    // delivered marks are kept there. Before the first round; throws qtools::HistoryError.
    void replay_from(qtools::History& history, WriterThread& writer);

    void threshold_state(unsigned dataId, const ThresholdState& s) override;
    void ao_reported(unsigned dataId, const std::string& id, float value) override;
    void round_ended(unsigned dataId, const RoundEnd& end) override;
    bool reads_live() const override { return true; }
    void write_outcome(unsigned dataId, const Command& c, const WriteOutcome& outcome) override;

private:
    struct PerDevice {
        DeviceInfo info;
        std::string record;                     // the last round's record
        std::vector<mqtt::DiscoveryRule> rules;  // in the order the driver first reported them
        bool discovered = false;                // a round completed and its discovery was completed
        mqtt::Time lastBus{};
        bool busSent = false;
    };
    struct Pending {
        mqtt::SetRequest request;
    };

    void on_set(const mqtt::SetRequest& request);
    void show_connection();
    void discover();  // with mutex_ held
    void on_refused(unsigned dataId, const std::string& why);
    // A clean stop gives the missed rounds up to stopDrain_ to go on the history topic.
    void drain_history();

    Display& display_;
    Submit submit_;
    Clock now_;
    const std::string prefix_;

    std::mutex mutex_;
    std::map<unsigned, PerDevice> devices_;
    std::map<unsigned, Pending> pending_;  // request id -> write by topic not yet answered
    unsigned nextRequest_ = 1;
    std::string shownError_;
    bool shownConnected_ = false;
    bool shownListening_ = false;
    std::set<std::string> shownRefusals_;  // each reason for a refused write is shown once
    bool finished_ = false;
    std::unique_ptr<HistoryReplay> replay_;
    WriterThread* writer_ = nullptr;  // the replay's
    std::chrono::seconds stopDrain_;
    std::atomic<bool> publisherStopped_{false};
    std::atomic<bool> draining_{false};  // no more live states: every round not delivered is missed
    bool shownLeft_ = false;          // writer thread only
    std::string shownReplayError_;
    std::set<std::string> shownSkipReasons_;  // writer thread only
    // Last, so that it goes first: its network thread calls on_set() until it is gone.
    mqtt::Publisher publisher_;
};

}  // namespace devhost
