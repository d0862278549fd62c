/*
 * Tallies each exchange under its function code, start and count. request() opens an exchange, and
 * the next request(), reset() or error() ends it through close(), which books the outcome and the
 * round trip; observe() merely turns JSON events into these calls. pendingBlock_ and unanswered_
 * point into blocks_, so entries must not be erased while either is in use. The counting methods
 * lock mutex_ themselves and it is not recursive, so code holding it must not call them. to_json()
 * and summary() report from the sorted copy blocks() makes, line() straight from the map.
 */
#include "commission/bus_health.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace commission {

namespace {

// std::fixed with one decimal, as a stream (and printf's "%.1f") writes it; without a stream,
// since the display's bus line asks for it every round.
std::string ms_text(double ms) {
    // Negative means no reply yet; a real zero, such as a guard wait that never happened, prints
    // as "0.0".
    if (ms < 0) return "-";
    // The largest double has 309 digits before the point, so with one decimal the buffer cannot
    // run out and the result needs no error check.
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

// The order blocks() gives: reads by start register (the order of the round), then writes.
bool listed_before(const BlockHealth& a, const BlockHealth& b) {
    // false sorts before true, which puts reads first. Function code and count settle equal start
    // registers, so no two blocks tie.
    return std::make_tuple(a.is_write(), a.start, a.fc, a.count) < std::make_tuple(b.is_write(), b.start, b.fc, b.count);
}

// Whole microseconds: exact in JSON, where a fraction of a millisecond prints with 17 digits.
Json::Value us_json(double ms) {
    // 12.3456 ms becomes 12346; a negative time becomes null.
    return ms < 0 ? Json::Value() : Json::Value(static_cast<Json::Int64>(std::llround(ms * 1000)));
}

}  // namespace

std::string BlockHealth::label() const {
    const std::string fcText = " (fc " + std::to_string(fc) + ')';
    if (is_write()) return "write " + std::to_string(start) + (fc == 15 || fc == 16 ? '+' + std::to_string(count) : "") + fcText;
    // Function 3 is the unmarked case: two registers from 0 read "read 0+2" with fc 3 and "read
    // 0+2 (fc 4)" with fc 4.
    return "read " + std::to_string(start) + '+' + std::to_string(count) + (fc != 3 ? fcText : "");
}

void BusHealth::observe(const Json::Value& event, Clock::time_point at) {
    // JsonCpp's get() throws on values such as arrays or strings, so anything but an object is
    // turned away first.
    if (!event.isObject()) return;
    const std::string op = event.get("op", "").asString();
    if (op == "request")
        request(event.get("fc", 0).asInt(), event.get("start", 0).asInt(), event.get("count", 0).asInt(), at);
    else if (op == "Reset")
        reset(at);
    else if (op == "on_error")
        error(event.get("reason", "").asString().c_str(), at);
    else if (op == "discarded" && event["size"].isUInt())
        discarded(event["size"].asUInt());
}

void BusHealth::discarded(unsigned size) {
    std::lock_guard<std::mutex> lock(mutex_);
    discarded_ += size;
}

unsigned long long BusHealth::discarded_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return discarded_;
}

void BusHealth::sent(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Restarts the clock of the open exchange: requested at 0 ms, sent at 40 and answered at 55,
    // it counts as 15 ms. With nothing outstanding the call has no effect.
    if (pending_) pendingSince_ = at;
}

void BusHealth::guard_wait(Clock::duration waited) {
    const double ms = std::chrono::duration<double, std::milli>(waited).count();
    std::lock_guard<std::mutex> lock(mutex_);
    guardWaitMs_ += ms;
    // The wait is charged to the block that failed last, not to the pending one that had to wait.
    // Before the first failure only the total grows.
    if (unanswered_ != nullptr) unanswered_->guardWaitMs += ms;
}

void BusHealth::request(int fc, int start, int count, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The driver asks for the next block only after a good reply to the last one.
    if (pending_) close("reply", at);
    // The first request of a block creates its entry with zero counts and times of -1; later ones
    // find it again. Inserting into a std::map moves no entry, so the pointer taken below stays
    // valid.
    BlockHealth& b = blocks_[Key(fc, start, count)];
    b.fc = fc;
    b.start = start;
    b.count = count;
    ++b.requests;
    pendingBlock_ = &b;
    pending_ = true;
    pendingSince_ = at;
}

void BusHealth::reset(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end of a round, or of a write the sensor answered.
    if (pending_) close("reply", at);
}

void BusHealth::error(const char* reason, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unsolicited reply is only counted and leaves an open exchange open. Any other reason
    // needs an open exchange; without one it is not counted.
    if (std::strcmp(reason, "unsolicited") == 0)
        ++unsolicited_;
    else if (pending_)
        close(reason, at);
}

// Needs mutex_ held and an exchange open, since pendingBlock_ is used unchecked. Only a good reply
// touches the times, so after a timeout lastMs still shows the last good round trip.
void BusHealth::close(const char* outcome, Clock::time_point at) {
    pending_ = false;
    BlockHealth& b = *pendingBlock_;
    if (std::strcmp(outcome, "reply") == 0) {
        ++b.replies;
        b.lastMs = std::chrono::duration<double, std::milli>(at - pendingSince_).count();
        // worstMs starts at -1, so the first reply sets it.
        b.worstMs = std::max(b.worstMs, b.lastMs);
        return;
    }
    // Set for every kind of failure, CRC errors and exceptions included, and kept through later
    // good replies until another block fails.
    unanswered_ = &b;
    if (std::strcmp(outcome, "timeout") == 0) {
        ++b.timeouts;
    } else if (std::strcmp(outcome, "crc") == 0) {
        ++b.crcErrors;
    } else if (std::strcmp(outcome, "exception") == 0) {
        ++b.exceptions;
    } else {
        ++b.otherErrors;
    }
}

std::vector<BlockHealth> BusHealth::blocks() const {
    std::vector<BlockHealth> out;
    {
        // The lock covers only the copying; sorting runs on the copy, without holding up the
        // polling path.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : blocks_) out.push_back(entry.second);
    }
    std::stable_sort(out.begin(), out.end(), listed_before);
    return out;
}

unsigned BusHealth::unsolicited() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsolicited_;
}

Json::Value BusHealth::to_json() const {
    Json::Value out;
    out["op"] = "bus_health";
    Json::Value list(Json::arrayValue);
    for (const BlockHealth& b : blocks()) {
        Json::Value j;
        j["fc"] = b.fc;
        j["start"] = b.start;
        j["count"] = b.count;
        j["requests"] = b.requests;
        j["replies"] = b.replies;
        j["timeouts"] = b.timeouts;
        j["crc"] = b.crcErrors;
        j["exceptions"] = b.exceptions;
        j["other"] = b.otherErrors;
        j["last_us"] = us_json(b.lastMs);
        j["worst_us"] = us_json(b.worstMs);
        j["guard_wait_us"] = us_json(b.guardWaitMs);
        list.append(j);
    }
    out["blocks"] = list;
    out["unsolicited"] = unsolicited();
    out["discarded"] = static_cast<Json::UInt64>(discarded_bytes());
    // Taken only here, because blocks(), unsolicited() and discarded_bytes() each lock for
    // themselves and would deadlock under it. The parts may thus come from slightly different
    // moments.
    std::lock_guard<std::mutex> lock(mutex_);
    out["guard_wait_us"] = us_json(guardWaitMs_);
    return out;
}

std::string BusHealth::line() const {
    // Shown after every round: the totals are taken in place, without the sorted copy of
    // blocks(); of equal worst round trips the one blocks() lists first is named.
    unsigned requests = 0, replies = 0, timeouts = 0, crc = 0, exceptions = 0, other = 0;
    double worstMs = -1;
    std::string worstLabel;
    unsigned long long discarded = 0;
    double guardWaitMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discarded = discarded_;
        guardWaitMs = guardWaitMs_;
        const BlockHealth* worst = nullptr;
        for (const auto& entry : blocks_) {
            const BlockHealth& b = entry.second;
            requests += b.requests;
            replies += b.replies;
            timeouts += b.timeouts;
            crc += b.crcErrors;
            exceptions += b.exceptions;
            other += b.otherErrors;
            // A block that never got a good reply has no round trip to compare, but its counts are
            // already in the totals.
            if (b.worstMs < 0) continue;
            // The map runs by function code first, so fc 3 at register 2 comes before fc 4 at
            // register 0, while blocks() lists them the other way round; equal times therefore
            // need the explicit comparison.
            if (worst == nullptr || b.worstMs > worst->worstMs || (b.worstMs == worst->worstMs && listed_before(b, *worst)))
                worst = &b;
        }
        // worst points into the map, so its time and label are copied out before the lock is
        // released.
        if (worst != nullptr) {
            worstMs = worst->worstMs;
            worstLabel = worst->label();
        }
    }
    // While an exchange is open, replies and failures together are one short of the requests.
    std::string out = "bus: " + std::to_string(replies) + '/' + std::to_string(requests) + " replies, " +
                      std::to_string(timeouts) + " timeouts, " + std::to_string(crc) + " crc, " +
                      std::to_string(exceptions) + " exceptions";
    if (other) out += ", " + std::to_string(other) + " other";
    if (worstMs >= 0) out += ", worst " + ms_text(worstMs) + " ms (" + worstLabel + ')';
    if (guardWaitMs > 0) out += ", guard wait " + ms_text(guardWaitMs) + " ms";
    if (discarded) out += ", " + std::to_string(discarded) + " bytes discarded";
    return out;
}

std::string BusHealth::summary() const {
    std::ostringstream out;
    out << "bus health per request (round trip in ms)\n";
    out << std::left << std::setw(20) << "block" << std::right << std::setw(9) << "requests" << std::setw(9)
        << "replies" << std::setw(9) << "timeouts" << std::setw(6) << "crc" << std::setw(11) << "exceptions"
        << std::setw(7) << "other" << std::setw(8) << "last" << std::setw(8) << "worst" << std::setw(12)
        << "guard wait" << '\n';
    for (const BlockHealth& b : blocks()) {
        // setw() holds for one item only, hence its repetition, and it pads without cutting: a
        // label over 20 characters, such as "write 65535+123 (fc 16)", pushes its row to the
        // right.
        out << std::left << std::setw(20) << b.label() << std::right << std::setw(9) << b.requests << std::setw(9)
            << b.replies << std::setw(9) << b.timeouts << std::setw(6) << b.crcErrors << std::setw(11)
            << b.exceptions << std::setw(7) << b.otherErrors << std::setw(8) << ms_text(b.lastMs) << std::setw(8)
            << ms_text(b.worstMs) << std::setw(12) << ms_text(b.guardWaitMs) << '\n';
    }
    const unsigned u = unsolicited();
    if (u) out << u << " unsolicited replies\n";
    if (const unsigned long long d = discarded_bytes()) out << d << " bytes discarded (late replies, input before a request)\n";
    return out.str();
}

}  // namespace commission
