// The late guard of one line, learned from the late replies seen: bytes that no request explains,
// soon after a timeout, are most likely its late reply, so the guard grows to half again how late
// they came (in whole 10 ms, up to a cap). A slave's first timeout is followed by a longer quiet
// time (the probe) to see how late it answers before anything has been learned.
//
// Owns: the guard and what it learned from. Calls: nothing; every call is given the time.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "devhost/engine/FrameLink.h"

namespace devhost {

class LearnedGuard {
public:
    using Time = FrameLink::Clock::time_point;
    using us = std::chrono::microseconds;

    // initial: the guard configured, zero for none (then nothing is learned); cap: the most it
    // grows to; probe: the quiet time after a slave's first timeout (at most the cap).
    LearnedGuard(us initial, us cap, us probe) : guard_(initial), cap_(std::max(initial, cap)), probe_(std::min(probe, cap_)) {}

    bool none() const { return guard_.count() == 0; }
    us guard() const { return guard_; }

    // A request to slave went unanswered; now is the timeout.
    void timed_out(unsigned slave, Time now) {
        timedOut_ = true;
        at_ = now;
        slave_ = slave;
        if (!none() && probed_.insert(slave).second) {
            probing_ = true;
            probeEnd_ = now + probe_;
        }
    }

    // Bytes no request explains came at `at`: what was learned, when the guard grew.
    std::optional<FrameLink::LateGuard> stray(Time at) {
        if (!timedOut_ || none()) return std::nullopt;
        const auto late = std::chrono::duration_cast<us>(at - at_);
        if (late > cap_) {
            timedOut_ = false;  // too long ago to be its reply
            return std::nullopt;
        }
        probing_ = false;
        const long long ms = (late.count() * 3 / 2 + 999) / 1000;
        const us want = std::min<us>(std::chrono::milliseconds((ms + 9) / 10 * 10), cap_);
        if (want <= guard_) return std::nullopt;
        guard_ = want;
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return FrameLink::LateGuard{slave_, duration_cast<milliseconds>(late), duration_cast<milliseconds>(guard_)};
    }

    // The next request went out: the probe is over.
    void sent() { probing_ = false; }
    // The line opened again: what is outstanding is forgotten, what was learned is kept.
    void reset() {
        timedOut_ = false;
        probing_ = false;
    }

    // When a request may go out after a timeout or a refused reply, the line quiet since
    // quietFrom and needing gap at least.
    Time due(Time quietFrom, us gap) const {
        const Time due = quietFrom + std::max(gap, guard_);
        return probing_ ? std::max(due, probeEnd_) : due;
    }

private:
    us guard_;
    const us cap_;
    const us probe_;
    bool timedOut_ = false;
    Time at_{};
    unsigned slave_ = 0;
    std::set<unsigned> probed_;
    bool probing_ = false;
    Time probeEnd_{};
};

}  // namespace devhost
