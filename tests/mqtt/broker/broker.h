// A real mosquitto broker for tests and benchmarks: its own folder, configuration and free
// loopback port; ready once it accepts a connection; stopped by its pid. Optionally with TLS
// (a CA and a server certificate made here with openssl) and a password file (made with
// mosquitto_passwd). Also a small subscriber over the same client library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt_test {

// Runs a program with its arguments (no shell); throws with its output when it fails.
void run(const std::vector<std::string>& argv);

// A folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

class Broker {
public:
    struct Options {
        Options(bool tls_ = false, std::map<std::string, std::string> users_ = {})
            : tls(tls_), users(std::move(users_)) {}
        bool tls = false;
        std::map<std::string, std::string> users;  // none: anonymous clients allowed
        int port = 0;             // 0: a free one
        bool persistent = false;  // sessions and queued messages kept across a restart
        std::string extra;        // more configuration lines (a bridge, say)
    };
    // Started at once.
    explicit Broker(Options options);
    Broker() : Broker(Options{}) {}
    ~Broker();

    void start();  // returns once the broker accepts connections; throws when it does not
    void stop();   // SIGTERM to its pid, then waits for it
    void restart() { stop(), start(); }
    // SIGSTOP and SIGCONT: a broker that is there but answers nothing meanwhile.
    void pause();
    void resume();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // TLS: the CA certificate that signed the broker's, which names localhost only.
    std::string caFile() const { return dir_.file("ca.crt"); }
    std::string log() const;
    const TempDir& dir() const { return dir_; }

private:
    enum class Started { Running, PortTaken, Failed };
    Started wait_started(std::size_t logBefore);
    void write_config() const;

    Options options_;
    TempDir dir_;
    bool started_ = false;  // once started, the port stays: clients know it
    int portLock_ = -1;     // the lock file that claims port_ among the tests
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// Whether a message with this topic and payload is among those received.
inline bool has(const std::vector<Received>& all, const std::string& topic, const std::string& payload) {
    for (const auto& r : all)
        if (r.topic == topic && r.payload == payload) return true;
    return false;
}

// Subscribes on connection and keeps what arrives.
class Subscriber {
public:
    struct Options {
        int port = 0;
        std::vector<std::string> topics{"#"};
        std::string caFile;  // TLS when set
        std::string user, password;
        // Set: a persistent session under this id (clean session off), so that the broker keeps
        // what arrives while the subscriber is away.
        std::string clientId = {};
    };
    explicit Subscriber(Options options);
    ~Subscriber();

    // Waits up to timeout until pred holds over everything received so far.
    bool wait(const std::function<bool(const std::vector<Received>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The messages on topic, in order of arrival.
    std::vector<Received> on(const std::string& topic) const;
    std::vector<Received> all() const;
    // Waits until subscribed; false on timeout.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

private:
    static void on_connect(mosquitto*, void*, int);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_message(mosquitto*, void*, const mosquitto_message*);

    Options options_;
    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int subscribed_ = 0;
};

}  // namespace mqtt_test
