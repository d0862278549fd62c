// Health of the serial bus as a host sees it: per request block of the polling round and per
// write, how many requests got a good reply, timed out, failed their CRC, drew an exception reply
// or failed otherwise, and the last and worst round-trip times. Owns the counts; calls nothing.
//
// Fed with the controller's events, in their order, each with the moment it was seen: a
// "request" opens an exchange; an "on_error" closes it with its reason; the next "request" or a
// "Reset" (the driver ends its exchange) closes it as answered, since the driver only moves on
// after a good reply. Safe to feed from the polling and the request path at once.
//
// A runner that writes no events feeds the same facts through request(), reset(), error() and
// discarded() instead, without building an event for each exchange.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

namespace commission {

struct BlockHealth {
    int fc = 0;
    int start = 0;
    int count = 0;
    unsigned requests = 0;
    unsigned replies = 0;
    unsigned timeouts = 0;
    unsigned crcErrors = 0;
    unsigned exceptions = 0;
    unsigned otherErrors = 0;  // wrong slave, function or byte count, oversized frame
    double lastMs = -1;        // round trip of the last good reply; -1 before the first
    double worstMs = -1;
    // The quiet time the line kept for the late guard after this block's requests went
    // unanswered: its cost, not the round trip of whichever request waited for it.
    double guardWaitMs = 0;

    bool is_write() const { return fc == 5 || fc == 6 || fc == 15 || fc == 16; }
    // "read 0+1", "write 5 (fc 6)", "write 5+2 (fc 16)".
    std::string label() const;
};

class BusHealth {
public:
    using Clock = std::chrono::steady_clock;

    // One controller event; events of other ops are ignored.
    void observe(const Json::Value& event, Clock::time_point at);

    // The same facts as the "request", "Reset" and "on_error" events.
    void request(int fc, int start, int count, Clock::time_point at);
    void reset(Clock::time_point at);
    void error(const char* reason, Clock::time_point at);
    // Bytes the master dropped unread: late replies during the guard after a timeout or a
    // refused reply, and input just before a request (the "discarded" event).
    void discarded(unsigned size);
    // The request outstanding went on the line only now (it waited for the late guard): its
    // round trip counts from here.
    void sent(Clock::time_point at);
    // The line waited for the late guard after this device's last unanswered request.
    void guard_wait(Clock::duration waited);

    // Reads by start register (the order of the round), then writes.
    std::vector<BlockHealth> blocks() const;
    // Replies that came while no request was outstanding.
    unsigned unsolicited() const;
    unsigned long long discarded_bytes() const;

    // {"op":"bus_health","blocks":[{"fc","start","count","requests","replies","timeouts","crc",
    // "exceptions","other","last_us","worst_us","guard_wait_us"}],"unsolicited":N,"discarded":BYTES,
    // "guard_wait_us":US}, round trips in whole microseconds (null before the first reply), the
    // guard wait summed.
    Json::Value to_json() const;
    // One line for the display: totals over all blocks, and the worst round trip with its block.
    std::string line() const;
    // A table, one row per block, for when the runner stops.
    std::string summary() const;

private:
    using Key = std::tuple<int, int, int>;  // fc, start, count
    void close(const char* outcome, Clock::time_point at);  // with mutex_ held

    mutable std::mutex mutex_;
    std::map<Key, BlockHealth> blocks_;
    bool pending_ = false;
    BlockHealth* pendingBlock_ = nullptr;  // map nodes stay where they are
    BlockHealth* unanswered_ = nullptr;    // the last block closed without a good reply
    double guardWaitMs_ = 0;
    Clock::time_point pendingSince_{};
    unsigned unsolicited_ = 0;
    unsigned long long discarded_ = 0;
};

}  // namespace commission
