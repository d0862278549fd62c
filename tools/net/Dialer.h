// The connection attempts of one line over the network and what is told of them: an attempt
// now, a failure or a loss putting the next one off (Redial), and each change of the
// connection's state told once through the notice callback, with the address. Both devhost's
// link over the network and the bridge go through it, so that they say the same: the bridge
// dials through it, waiting; devhost's link makes its attempts on its own thread without
// waiting (Attempt) and hands each outcome to it.
// Owns the back-off and the last thing told; calls Tcp.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "net/PortAddress.h"
#include "net/Redial.h"
#include "net/Tcp.h"

namespace qnet {

class Dialer {
public:
    using Notice = std::function<void(const std::string&)>;
    using Clock = Redial::Clock;

    Dialer(const NetPort& port, const ConnectOptions& options, Notice notice);

    // One attempt now, waiting up to the connect timeout (cancelFd ends the wait early, -1:
    // none): the connected descriptor, or -1 with the next attempt due at next(). ready has the
    // descriptor before the connection is told, so that whoever hears of it finds it in use.
    int dial(int cancelFd = -1, const std::function<void(int)>& ready = {});
    // The outcome of an attempt made elsewhere: connected on fd (ready as for dial), or failed
    // for why, the next attempt then due at next(). An attempt cancelled is no outcome.
    void connected(int fd, const std::function<void(int)>& ready = {});
    void failed(const std::string& why);
    // The connection was lost for why; the next attempt is due at next().
    void lost(const std::string& why);
    Clock::time_point next() const { return redial_.next(); }

    const NetPort& port() const { return port_; }
    const ConnectOptions& options() const { return options_; }
    const Notice& notice() const { return notice_; }
    unsigned long connects() const { return connects_; }
    unsigned long losses() const { return lost_; }

private:
    // Tells text unless the last thing told had the same key.
    void tell(const std::string& key, const std::string& text);

    const NetPort port_;
    const ConnectOptions options_;
    const Notice notice_;
    Redial redial_;
    std::string told_;
    std::atomic<unsigned long> connects_{0}, lost_{0};
};

}  // namespace qnet
