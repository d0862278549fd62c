// When the next request may go on one line: the silent interval and the minimum gap after the
// line's last activity (a byte heard, or a request's last byte on the wire), and after a timeout
// or a refused reply the late guard (LearnedGuard) as well.
//
// Owns: the line's last activity and whether the guard holds. Calls: nothing; every call is given
// the time, so that tests drive it on a settable clock.
#pragma once

#include <algorithm>
#include <chrono>

#include "devhost/engine/LearnedGuard.h"

namespace devhost {

class LineTiming {
public:
    using Clock = FrameLink::Clock;
    using Time = Clock::time_point;

    // gap: the silent interval plus the minimum gap.
    LineTiming(std::chrono::microseconds gap, const LearnedGuard& guard) : gap_(gap), guard_(guard) {}

    std::chrono::microseconds gap() const { return gap_; }
    LearnedGuard& guard() { return guard_; }
    const LearnedGuard& guard() const { return guard_; }

    // Bytes heard at `at`: the line must be quiet again from then.
    void heard(Time at) { quietFrom_ = at; }
    // The late guard holds before the next request, counted from `from` at the earliest: after a
    // timeout, or bytes the master refused. No guard configured, none holds.
    void guard_from(Time from) {
        if (guard_.none()) return;
        guarded_ = true;
        quietFrom_ = std::max(quietFrom_, from);
    }
    // Bytes heard now fall within the guard (the request waiting for it is pushed back).
    bool guarding(Time now) const { return guarded_ && now < quietFrom_ + guard_.guard(); }
    bool guarded() const { return guarded_; }
    // When the next request may go.
    Time due() const { return guarded_ ? guard_.due(quietFrom_, gap_) : quietFrom_ + gap_; }
    // A request queued at `queued` goes on the line now, its last byte on the wire at `end`.
    // Returns how long it waited for the guard beyond the usual gap: the cost of the last timeout,
    // not of this exchange.
    Clock::duration sent(Time now, Time queued, Time end) {
        Clock::duration guardWait{0};
        if (guarded_) guardWait = std::max(Clock::duration(0), now - std::max(queued, quietFrom_ + gap_));
        quietFrom_ = end;
        guarded_ = false;
        guard_.sent();
        return guardWait;
    }
    // The line opened again at `now`: quiet from then, no guard, what was learned kept.
    void reopened(Time now) {
        quietFrom_ = now;
        guarded_ = false;
        guard_.reset();
    }

private:
    const std::chrono::microseconds gap_;
    LearnedGuard guard_;
    Time quietFrom_{};
    bool guarded_ = false;
};

}  // namespace devhost
