// Telling the service manager how the service is doing: the notification datagrams of a
// Type=notify service (READY=1, STATUS=..., WATCHDOG=1, STOPPING=1, RELOADING=1) sent to the
// socket that NOTIFY_SOCKET names. Without NOTIFY_SOCKET every call does nothing, so a run from
// a terminal is unchanged.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>

namespace service {

class Notifier {
public:
    Notifier() = default;
    // address: a socket path, or "@name" for an abstract socket; empty: no service manager.
    explicit Notifier(const std::string& address);
    ~Notifier();
    Notifier(Notifier&& other) noexcept;
    Notifier& operator=(Notifier&& other) noexcept;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The service manager of this process, from NOTIFY_SOCKET.
    static Notifier from_environment();

    bool enabled() const { return fd_ >= 0; }
    // One datagram of NAME=VALUE lines; false when there is no socket or it could not be sent
    // (the service manager may be gone: the caller goes on without it).
    bool send(const std::string& assignments) const;

    bool ready() const { return send("READY=1"); }
    bool watchdog() const { return send("WATCHDOG=1"); }
    bool stopping() const { return send("STOPPING=1"); }
    bool reloading() const { return send("RELOADING=1"); }
    // The text `systemctl status` shows; a line break in it would start another assignment, so
    // it is sent as a space.
    bool status(const std::string& text) const;

private:
    int fd_ = -1;
    sockaddr_un addr_{};
    socklen_t addrLen_ = 0;
};

// SIGTERM, SIGINT and SIGHUP held back in the calling thread (pending until released), or released:
// a service takes a stop only where it can end cleanly.
void hold_stop_signals(bool hold);

// How often the watchdog must be fed: WATCHDOG_USEC, when WATCHDOG_PID is unset or names this
// process; zero when the service has no watchdog. Feed it at half this, as the manager expects.
std::chrono::microseconds watchdog_interval();

}  // namespace service
