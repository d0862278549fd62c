#include "commission/bus_health.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace commission {

namespace {

std::string ms_text(double ms) {
    if (ms < 0) return "-";
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << ms;
    return out.str();
}

// Whole microseconds: exact in JSON, where a fraction of a millisecond prints with 17 digits.
Json::Value us_json(double ms) {
    return ms < 0 ? Json::Value() : Json::Value(static_cast<Json::Int64>(std::llround(ms * 1000)));
}

}  // namespace

std::string BlockHealth::label() const {
    std::ostringstream out;
    if (is_write()) {
        out << "write " << start;
        if (fc == 15 || fc == 16) out << '+' << count;
        out << " (fc " << fc << ')';
    } else {
        out << "read " << start << '+' << count;
        if (fc != 3) out << " (fc " << fc << ')';
    }
    return out.str();
}

void BusHealth::observe(const Json::Value& event, Clock::time_point at) {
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

void BusHealth::request(int fc, int start, int count, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The driver asks for the next block only after a good reply to the last one.
    if (pending_) close("reply", at);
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
    if (std::strcmp(reason, "unsolicited") == 0)
        ++unsolicited_;
    else if (pending_)
        close(reason, at);
}

void BusHealth::close(const char* outcome, Clock::time_point at) {
    pending_ = false;
    BlockHealth& b = *pendingBlock_;
    if (std::strcmp(outcome, "reply") == 0) {
        ++b.replies;
        b.lastMs = std::chrono::duration<double, std::milli>(at - pendingSince_).count();
        b.worstMs = std::max(b.worstMs, b.lastMs);
    } else if (std::strcmp(outcome, "timeout") == 0) {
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
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : blocks_) out.push_back(entry.second);
    }
    std::stable_sort(out.begin(), out.end(), [](const BlockHealth& a, const BlockHealth& b) {
        return std::make_tuple(a.is_write(), a.start, a.fc, a.count) < std::make_tuple(b.is_write(), b.start, b.fc, b.count);
    });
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
        list.append(j);
    }
    out["blocks"] = list;
    out["unsolicited"] = unsolicited();
    out["discarded"] = static_cast<Json::UInt64>(discarded_bytes());
    return out;
}

std::string BusHealth::line() const {
    unsigned requests = 0, replies = 0, timeouts = 0, crc = 0, exceptions = 0, other = 0;
    const BlockHealth* worst = nullptr;
    const std::vector<BlockHealth> all = blocks();
    for (const BlockHealth& b : all) {
        requests += b.requests;
        replies += b.replies;
        timeouts += b.timeouts;
        crc += b.crcErrors;
        exceptions += b.exceptions;
        other += b.otherErrors;
        if (b.worstMs >= 0 && (worst == nullptr || b.worstMs > worst->worstMs)) worst = &b;
    }
    std::ostringstream out;
    out << "bus: " << replies << '/' << requests << " replies, " << timeouts << " timeouts, " << crc << " crc, "
        << exceptions << " exceptions";
    if (other) out << ", " << other << " other";
    if (worst) out << ", worst " << ms_text(worst->worstMs) << " ms (" << worst->label() << ')';
    if (const unsigned long long d = discarded_bytes()) out << ", " << d << " bytes discarded";
    return out.str();
}

std::string BusHealth::summary() const {
    std::ostringstream out;
    out << "bus health per request (round trip in ms)\n";
    out << std::left << std::setw(20) << "block" << std::right << std::setw(9) << "requests" << std::setw(9)
        << "replies" << std::setw(9) << "timeouts" << std::setw(6) << "crc" << std::setw(11) << "exceptions"
        << std::setw(7) << "other" << std::setw(8) << "last" << std::setw(8) << "worst" << '\n';
    for (const BlockHealth& b : blocks()) {
        out << std::left << std::setw(20) << b.label() << std::right << std::setw(9) << b.requests << std::setw(9)
            << b.replies << std::setw(9) << b.timeouts << std::setw(6) << b.crcErrors << std::setw(11)
            << b.exceptions << std::setw(7) << b.otherErrors << std::setw(8) << ms_text(b.lastMs) << std::setw(8)
            << ms_text(b.worstMs) << '\n';
    }
    const unsigned u = unsolicited();
    if (u) out << u << " unsolicited replies\n";
    if (const unsigned long long d = discarded_bytes()) out << d << " bytes discarded (late replies, input before a request)\n";
    return out.str();
}

}  // namespace commission
