// What the host's Modbus master reported about a write's exchange: the echo it took in, or the
// error (an exception reply, a timeout) that ended it. The driver's outcome query only tells
// confirmed, not confirmed or nothing; this says why.
//
// Fed from the request path (the write's request) and the polling path (its reply or error);
// guarded by its own lock.
//
// Owns: what was heard of the last write. Calls: nothing.
#pragma once

#include <mutex>
#include <vector>

#include "devhost/engine/Exchange.h"
#include "devhost/observers/WriteOutcome.h"

namespace devhost {

class WriteWatch {
public:
    // A request went out: a write (FC06, FC16) starts a new watch.
    void request(int fc);
    // Bytes of a reply as the master was given them.
    void reply(const unsigned char* data, unsigned len);
    // The master dropped the exchange: an exception reply with its code, a timeout, a bad reply...
    void error(ExchangeError error, int detail);

    // The write's outcome from the driver's outcome (802) after its exchange: confirmed or not
    // confirmed with the echoed word, an exception reply with its code, else no reply.
    WriteOutcome judge(int driverOutcome, int timeoutMs) const;

private:
    mutable std::mutex mutex_;
    int fc_ = 0;                       // the write's function code; 0: no write watched
    bool open_ = false;                // the write's exchange is still running
    std::vector<unsigned char> echo_;  // reply bytes since the write's request
    ExchangeError error_ = ExchangeError::None;
    int detail_ = 0;
};

}  // namespace devhost
