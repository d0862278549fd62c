// Whose turn it is on one line. The device whose round is due first has the line for a whole
// round (ties in the order the devices were added); each device's rounds start one interval apart
// (or back to back), a device that keeps failing is backed off (Backoff.h), one that fails
// maxFailedRounds rounds in a row gives up, one that has done its rounds is done.
//
// Owns: each device's turn and counts. Calls: nothing; every call is given the time (a round's
// RoundFacts, as the line's session hands them over), so that tests drive it on a settable clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "devhost/Backoff.h"
#include "devhost/engine/RoundFacts.h"

namespace devhost {

// When a line's devices are polled; the same for every device of the line.
struct RoundPlan {
    unsigned intervalMs = 1000;
    unsigned rounds = 0;           // per device; 0: until stopped
    unsigned maxFailedRounds = 0;  // per device, in a row; 0: no limit
};

class RoundScheduler {
public:
    using Clock = RoundFacts::Clock;
    using Time = RoundFacts::Time;

    struct Turn {
        std::size_t device;
        Time due;
    };
    // What a round's end changed for its device.
    struct Ended {
        Backoff::Change change = Backoff::Change::None;
        bool gaveUp = false;  // on the round that made it give up
    };
    struct Counts {
        unsigned completed = 0;
        unsigned failed = 0;
        bool gaveUp = false;
    };

    explicit RoundScheduler(const RoundPlan& plan) : plan_(plan) {}

    // A device, in polling order; seed spreads its back-off from the others' (its data id).
    // Returns its index.
    std::size_t add(unsigned seed);
    // Every device's first round is due now.
    void start(Time now);
    // The device still polled whose round is due first; none once every device is done or gave up.
    std::optional<Turn> next() const;
    // Device i's round is over: it completed if it published.
    Ended round_ended(std::size_t i, const RoundFacts& round);
    // Device i is done once it has completed its rounds and has no command of the plan left.
    void settle(std::size_t i, bool commandsLeft);

    const Counts& counts(std::size_t i) const { return devices_.at(i).counts; }
    unsigned streak(std::size_t i) const { return devices_.at(i).backoff.streak(); }
    std::size_t size() const { return devices_.size(); }
    unsigned completed() const;
    unsigned failed() const;
    bool gave_up() const;

private:
    struct Device {
        Backoff backoff;
        Time due{};
        Counts counts;
        bool done = false;
    };

    const RoundPlan plan_;
    std::vector<Device> devices_;
};

}  // namespace devhost
