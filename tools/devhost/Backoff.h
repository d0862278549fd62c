// When a device that keeps failing is polled again: after kDownAfter failed rounds in a row it
// is down, and its next rounds come kFirstMs, then twice as long each time, up to kCapMs after
// the last one ended, so that a dead slave takes little of a shared line. A completed round
// brings it back to its interval.
#pragma once

#include <algorithm>

namespace devhost {

class Backoff {
public:
    static constexpr unsigned kDownAfter = 3;
    static constexpr unsigned kFirstMs = 1000;
    static constexpr unsigned kCapMs = 60000;

    enum class Change { None, Down, Up };

    // The outcome of a round; Down on the round that makes the device down, Up on the first
    // completed round after that, None otherwise.
    Change round(bool completed) {
        if (completed) {
            streak_ = 0;
            delayMs_ = 0;
            if (!down_) return Change::None;
            down_ = false;
            return Change::Up;
        }
        ++streak_;
        if (streak_ < kDownAfter) return Change::None;
        delayMs_ = delayMs_ == 0 ? kFirstMs : std::min(2 * delayMs_, kCapMs);
        if (down_) return Change::None;
        down_ = true;
        return Change::Down;
    }

    bool down() const { return down_; }
    // Failed rounds in a row.
    unsigned streak() const { return streak_; }
    // While down: the pause from the end of the last round to the next one.
    unsigned delay_ms() const { return delayMs_; }

private:
    unsigned streak_ = 0;
    unsigned delayMs_ = 0;
    bool down_ = false;
};

}  // namespace devhost
