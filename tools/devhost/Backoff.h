// When a device that keeps failing is polled again: after kDownAfter failed rounds in a row it
// is down, and its next rounds come kFirstMs, then twice as long each time, up to kCapMs after
// the last one ended, so that a dead slave takes little of a shared line. A completed round
// brings it back to its interval. Each pause is shortened by a share of up to a half that
// differs from device to device and from pause to pause: devices that went down together do not
// come back in step, one always right behind the other (inside the late guard of its timeout).
//
// Owns: one device's failed rounds in a row and its pause. Calls: nothing.
#pragma once

#include <algorithm>
#include <random>

namespace devhost {

class Backoff {
public:
    static constexpr unsigned kDownAfter = 3;
    static constexpr unsigned kFirstMs = 1000;
    static constexpr unsigned kCapMs = 60000;

    enum class Change { None, Down, Up };

    // seed: one per device (its data id), so that devices draw different pauses.
    // Near seeds would start the generator at near states: they are spread first.
    explicit Backoff(unsigned seed = 0) : rng_(1u + static_cast<unsigned>((seed * 2654435761ull) % 2147483646u)) {
        rng_.discard(1);
    }

    // The outcome of a round; Down on the round that makes the device down, Up on the first
    // completed round after that, None otherwise.
    Change round(bool completed) {
        if (completed) {
            streak_ = 0;
            delayMs_ = 0;
            pauseMs_ = 0;
            if (!down_) return Change::None;
            down_ = false;
            return Change::Up;
        }
        ++streak_;
        if (streak_ < kDownAfter) return Change::None;
        delayMs_ = delayMs_ == 0 ? kFirstMs : std::min(2 * delayMs_, kCapMs);
        // Drawn by hand from the generator, whose output the standard fixes, so that a seed
        // gives the same pauses with every library.
        const unsigned long draw = rng_() - std::minstd_rand::min();
        const unsigned long range = std::minstd_rand::max() - std::minstd_rand::min();
        pauseMs_ = delayMs_ - static_cast<unsigned>(static_cast<unsigned long long>(delayMs_ / 2) * draw / range);
        if (down_) return Change::None;
        down_ = true;
        return Change::Down;
    }

    bool down() const { return down_; }
    // Failed rounds in a row.
    unsigned streak() const { return streak_; }
    // While down: the pause from the end of the last round to the next one.
    unsigned delay_ms() const { return delayMs_; }
    // The pause actually kept: delay_ms() less its share of jitter.
    unsigned pause_ms() const { return pauseMs_; }

private:
    unsigned streak_ = 0;
    unsigned delayMs_ = 0;
    unsigned pauseMs_ = 0;
    bool down_ = false;
    std::minstd_rand rng_;
};

}  // namespace devhost
