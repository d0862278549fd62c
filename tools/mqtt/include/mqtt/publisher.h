// Publishes a unit's devices to an MQTT broker over libmosquitto.
//
// No call blocks the caller on the network: each builds its message and puts it in the bounded
// queue (message_queue.h). While connected and with room in the window (at most that many
// messages unacknowledged), the caller's own thread hands it to the library at once, which writes
// the packet to the socket there and then (the library runs unthreaded, every call into it under
// one lock of ours); a sender thread of ours hands on what had to wait (a full window, a new
// connection) and the missed rounds, and is woken only then. A network thread of our own connects
// (alone with the library meanwhile, so that no caller waits for a connection), then polls the
// socket and reads what the broker sends, writes what the socket could not take at once, keeps
// the connection alive, and is the only thread that closes or replaces the socket. After a lost
// connection it tries again at once and then with a delay doubling from reconnect_min up to
// reconnect_max; a refused connection (a wrong password, a certificate that does not match) is
// retried the same way, and its reason stays in status().lastError. The library resends
// unacknowledged messages after a reconnection. Messages wait in the queue meanwhile; when it is
// full the oldest state is dropped first, and drops are counted in status().
//
// Every connection starts with "online" on <prefix>/status (the will says "offline"), the
// discovery configs given so far, each device's availability and the last message of every
// alarm, since a restarted broker may have lost its retained messages (the state follows with
// the next round). Between connections a device's configs go again only when they change.
// stop() (and the destructor) waits a bounded time for the queue to drain, publishes "offline"
// for every device and the unit and disconnects; when those cannot be delivered in time it ends
// the connection without a DISCONNECT, so that the broker publishes the will.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "mqtt/discovery.h"
#include "mqtt/message_queue.h"
#include "mqtt/pace_clock.h"
#include "mqtt/payloads.h"
#include "mqtt/set_request.h"
#include "mqtt/settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt {

struct PublisherStatus {
    bool connected = false;
    bool listening = false;     // writes on, and the broker has confirmed the set-topic subscription
    std::size_t connects = 0;   // successful connections, the first included
    std::size_t queued = 0;     // waiting in the queue
    std::size_t inflight = 0;   // handed to the library, not yet acknowledged
    std::size_t delivered = 0;  // acknowledged by the broker (QoS 0: written)
    std::size_t dropped = 0;    // dropped from the full queue
    std::size_t refused = 0;    // refused by the broker (an MQTT 5 reason code) or not taken by the library
    std::size_t historyQueued = 0;  // history messages waiting for their turn, not handed to the library
    std::size_t staleRemoved = 0;  // retained discovery configs of this prefix found on the broker and removed
    std::string lastError;      // why the last connection failed or ended; empty after a good one
};

class Publisher {
public:
    // A write by topic that passed parsing and authorisation. Runs on the network thread: hand
    // it on and return; answer later with set_result().
    using SetHandler = std::function<void(const SetRequest&)>;

    // settings must have been through finish(). Starts connecting at once; a broker that is not
    // there is not an error, it is retried. Throws std::runtime_error when the library refuses
    // the settings (a TLS file it cannot load, for instance). The history topic's pace is kept on
    // clock.
    explicit Publisher(const Settings& settings, PaceClock& clock = steady_pace_clock());
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // The live values of a round, retained. A non-empty tag is handed to the delivered handler
    // once the broker has acknowledged the message.
    void state(unsigned dataId, const Json::Value& live, Time t, std::string tag = {});
    // A round the broker missed, on <prefix>/<data id>/history: the state's payload with the
    // round's own time, not retained, QoS 1 at least. These wait apart from the live messages and
    // go only when no live message waits, at most settings.historyRate a second; tag as for state().
    void history(unsigned dataId, const Json::Value& live, Time t, std::string tag);
    // History messages given and not yet acknowledged.
    std::size_t history_waiting() const;
    // What became of a tagged message, or of a history message.
    struct Delivery {
        unsigned dataId = 0;
        bool history = false;
        std::string tag;
        // Empty: acknowledged. Otherwise why the broker refused it (an MQTT 5 reason) or the
        // library would not send it: the message is not delivered and will not be sent again.
        std::string refused;
    };
    // Told of each tagged message and each history message once its fate is known. Runs on the
    // network thread, the sender's or a publishing caller's, whichever learnt it, with no lock of
    // the publisher's held: hand it on and return.
    using DeliveredHandler = std::function<void(const Delivery&)>;
    void on_delivered(DeliveredHandler handler);
    // A rule state; published when it differs from the last one published for that alarm id
    // (the driver reports every rule every round), and again on every new connection.
    void alarm(unsigned dataId, const Alarm& alarm, Time t);
    void report(unsigned dataId, const std::string& signalId, float value, Time t);
    void bus(unsigned dataId, const Json::Value& health, Time t);
    // The discovery configs of the site's devices, kept for every later connection; devices given
    // to an earlier call of this publisher and missing now are removed, and so is every retained
    // config of this prefix's nodes that the broker holds (from an earlier run) and that is not
    // among the current ones. Nothing when discovery is off.
    void discovery(const std::vector<DiscoveryDevice>& devices);
    // The data ids the site configures. A config found on the broker for another data id of this
    // prefix is removed; one of a configured device only once that device has been given to
    // discovery(), so that a device that has not answered yet keeps its entities. Without this
    // call only the configs of devices given to discovery() are judged.
    void configured(const std::vector<unsigned>& dataIds);
    // A device's availability; published when it changes, and again on every new connection.
    void availability(unsigned dataId, bool online);
    // Writes by topic go to handler. The set topics are heard whether writes are on or not, so
    // that a write while they are off is answered "refused" too. Malformed and refused messages
    // are answered here and never reach it.
    void on_set(SetHandler handler);
    // Lines for the console about messages received and not acted on: a retained message on a
    // set topic (ignored), a message whose handling failed (dropped), a refused message. Runs on
    // the network thread, the sender's or a publishing caller's, with no lock of the publisher's held.
    using NoticeHandler = std::function<void(const std::string&)>;
    void on_notice(NoticeHandler handler);
    // Told of every write by topic refused here, with the reason (a line for the console).
    using RefusedHandler = std::function<void(unsigned dataId, const std::string& why)>;
    void on_refused(RefusedHandler handler);
    void set_result(unsigned dataId, const SetResult& result);

    PublisherStatus status() const;
    // Blocks up to timeout until pred holds for the status; whether it did. For tests and for a
    // tool that wants to say when the broker is reached.
    bool wait_for(const std::function<bool(const PublisherStatus&)>& pred, std::chrono::milliseconds timeout) const;
    // Waits up to timeout for the queue and the window to empty (true when they did; not at all
    // while disconnected), counts what is left as dropped, publishes "offline" (waiting up to
    // timeout again) and disconnects, or leaves "offline" to the will.
    // Later calls of the publishing functions are dropped and counted.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Blocks up to timeout until everything queued is acknowledged: for tests and tools that
    // must know their messages reached the broker.
    bool drain(std::chrono::milliseconds timeout);

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* m);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    // What the library read and handed to on_message: dealt with once the library is released.
    struct Received {
        std::string topic;
        std::string payload;
        bool retain = false;
    };

    // Queued and, room and connection allowing, handed to the library on the caller's thread.
    void enqueue(Message m);
    // Queued for the sender thread only: for what a caller gives under a lock of its own (the
    // discovery configs), so that no lock is held across a call into the library.
    void enqueue_for_sender(Message m);
    // With mutex_ held: work for a handler of the user's, done by run_deferred() once no lock is
    // held (callbacks run inside the library's calls, under libraryMutex_).
    void defer(std::function<void()> work);
    // The tagged message of an acknowledged id, to be told to the handler; with mutex_ held.
    void take_tagged(int mid, const std::string& refused);
    // Does the deferred work; without any lock held. One thread at a time, in their order.
    void run_deferred();
    // Told to the handler; without mutex_ held.
    void tell(const Message& m, bool history, const std::string& refused);
    // A refused message counted, and a line for the console once per reason; with mutex_ held.
    // The line is returned, to be shown once mutex_ is released.
    std::string count_refusal(const std::string& topic, const std::string& why);
    void send_loop();
    // With mutex_ held: a live message may be handed to the library now.
    bool live_ready() const;
    // With lock held: hands the live queue to the library on this thread, as far as the window
    // lets it (releasing lock meanwhile); wakes the sender for what is left only if it could go.
    void hand_live(std::unique_lock<std::mutex>& lock);
    // The library's publish call, under libraryMutex_; without mutex_ held. kBusy while the
    // network thread is alone with the library.
    int publish(const Message& m, int qos, int& mid);
    // With lock held: waits for the next message to send (false when stopped) and takes it.
    bool take(std::unique_lock<std::mutex>& lock, Message& m, bool& isHistory);
    // With mutex_ held: what the library's answer to a publish means for the message. True when
    // the message went back to wait for the next connection.
    bool handed(Message m, bool isHistory, int qos, int rc, int mid);
    void network_loop();
    // A connection attempt, alone with the library; its failure is recorded.
    bool connect_once();
    // One step of a connection: before the broker's answer the library's own loop, alone with it;
    // then a poll of the socket and the wake-up and the library's read, write and keep-alive
    // under libraryMutex_. The library's result; not MOSQ_ERR_SUCCESS once the connection is gone.
    int step();
    int serve();
    // The library handed back to the network thread alone, or shared once connected.
    void set_alone(bool alone);
    // What a lost or failed connection leaves in the status; with mutex_ held.
    void record_loss(int rc, bool hadConnected);
    // The DISCONNECT written, or the connection cut without one; the network thread's last work.
    void finish(bool clean);
    // Wakes the network thread's poll.
    void wake_network();
    // Waits d unless stopping; false when stopping.
    bool pause(std::chrono::milliseconds d);
    // What on_message kept, dealt with on the network thread without a lock held.
    void receive_waiting();
    void receive(const Received& m);
    void notice(const std::string& line);
    void handle_set(const std::string& topic, const std::string& payload);
    // Empty retained messages for the configs found on the broker and no longer current; with mutex_ held.
    std::vector<Message> sweep_stale();
    bool idle() const;                 // with mutex_ held
    PublisherStatus snapshot() const;  // with mutex_ held

    const Settings settings_;
    const DiscoverySite site_;
    PaceClock& clock_;
    mosquitto* client_ = nullptr;

    // Every call into client_ once the threads run, except while the network thread is alone
    // with it (alone_). Taken before mutex_ and never while mutex_ is held: the library's
    // callbacks run under it and take mutex_.
    std::mutex libraryMutex_;
    bool alone_ = true;       // with libraryMutex_: the network thread connects, nobody else calls in
    int socket_ = -1;         // with libraryMutex_: the library's socket, as the network thread last saw it
    bool wantWrite_ = false;  // the library holds what the socket did not take; the network thread's own
    int wakeFd_ = -1;         // an eventfd: the network thread's poll woken for stop and for a packet left over
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;   // status waiters, drain() and the reconnect pause
    std::condition_variable senderWake_;     // the sender thread alone
    MessageQueue queue_;
    std::size_t sending_ = 0;   // taken from the queue, not yet handed to the library
    bool handing_ = false;      // a thread is handing a live message: the next waits, to keep the order
    std::size_t telling_ = 0;   // deferred work not yet done: the handlers not yet told
    std::vector<std::function<void()>> deferred_;
    bool deferring_ = false;    // a thread is doing the deferred work
    std::vector<Received> received_;  // read by the library, not yet dealt with
    bool shared_ = false;       // connected and the library shared: messages may be handed
    std::set<int> inflight_;    // message ids handed to the library and not acknowledged
    std::map<int, int> earlyAcks_;  // acknowledged before the sender recorded them: id -> reason code
    std::deque<Message> history_;       // missed rounds waiting, apart from the live queue
    std::size_t historyInflight_ = 0;   // history messages handed to the library, not acknowledged
    std::map<int, Message> tagged_;     // message id -> tagged message handed to the library
    std::set<int> historyMids_;         // the ids of history messages among the in-flight
    PaceClock::time_point nextHistory_{};  // the earliest time of the next history message
    DeliveredHandler deliveredHandler_;
    bool connected_ = false;
    bool listening_ = false;
    bool stopping_ = false;
    std::size_t connects_ = 0;
    std::size_t delivered_ = 0;
    std::size_t droppedAfterStop_ = 0;
    std::size_t refusedMessages_ = 0;
    std::set<std::string> shownRefusals_;  // kind of topic and reason, each shown once
    std::string lastError_;
    bool refused_ = false;      // the broker refused this connection attempt
    std::string libraryLog_;    // the library's last error line of this attempt
    std::map<std::string, std::pair<bool, Message>> alarms_;  // topic -> active and the message last published
    std::map<unsigned, DiscoveryDevice> devices_;
    std::map<unsigned, std::vector<Message>> discoveryOf_;  // each device's configs, republished on every connection
    std::map<unsigned, bool> availability_;                  // data id -> online, republished likewise
    bool discoveryGiven_ = false;         // discovery() called: until then nothing is stale
    bool configuredGiven_ = false;        // configured() called
    std::set<unsigned> configured_;       // the site's data ids
    std::set<std::string> brokerConfigs_; // retained config topics of our nodes seen on the broker
    std::size_t staleRemoved_ = 0;
    int setSubscription_ = -1;            // message id of the set-topic subscription
    SetHandler setHandler_;
    NoticeHandler noticeHandler_;
    static constexpr std::size_t kMaxEarlyNotices = 16;
    std::vector<std::string> earlyNotices_;  // shown once a handler is given
    RefusedHandler refusedHandler_;
    bool stopped_ = false;
    bool cleanStop_ = false;  // stop() delivered "offline": the network thread says DISCONNECT
    std::thread network_;
    std::thread sender_;
};

}  // namespace mqtt
