/*
 * Keeps a due time, counts and a back-off for each device and picks the earliest due. Devices are
 * added before start() gives them their first due time. After that, next() names a turn,
 * round_ended() books its result and sets the next due time, and settle() decides whether the
 * device is done.
 */
#include "devhost/engine/RoundScheduler.h"

namespace devhost {

std::size_t RoundScheduler::add(unsigned seed) {
    devices_.push_back(Device{Backoff(seed), {}, {}, false});
    return devices_.size() - 1;
}

void RoundScheduler::start(Time now) {
    for (Device& d : devices_) d.due = now;
}

std::optional<RoundScheduler::Turn> RoundScheduler::next() const {
    std::optional<Turn> turn;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const Device& d = devices_[i];
        if (d.done || d.counts.gaveUp) continue;
        // Strictly earlier, so on a tie the device added first keeps the turn.
        if (!turn || d.due < turn->due) turn = Turn{i, d.due};
    }
    return turn;
}

RoundScheduler::Ended RoundScheduler::round_ended(std::size_t i, const RoundFacts& round) {
    Device& d = devices_.at(i);
    const bool completed = round.published;
    Ended ended;
    if (completed)
        ++d.counts.completed;
    else
        ++d.counts.failed;
    // Goes first, as the due time and streak below depend on it. With an interval of 1000 ms, a
    // round from 0 to 300 ms is due again at 1000 ms; backed off by 5000 ms, at 5300 ms.
    ended.change = d.backoff.round(completed);
    // A device backed off waits from the end of its last round; one that is not keeps its pace
    // from the start of its rounds.
    d.due = d.backoff.down() ? round.ended + std::chrono::milliseconds(d.backoff.pause_ms())
                             : round.begun + std::chrono::milliseconds(plan_.intervalMs);
    if (plan_.maxFailedRounds != 0 && d.backoff.streak() >= plan_.maxFailedRounds && !d.counts.gaveUp) {
        d.counts.gaveUp = true;
        ended.gaveUp = true;
    }
    return ended;
}

void RoundScheduler::settle(std::size_t i, bool commandsLeft) {
    Device& d = devices_.at(i);
    // Rounds can pass the plan's number while commands are left, hence at least, not equal.
    if (plan_.rounds != 0 && d.counts.completed >= plan_.rounds && !commandsLeft) d.done = true;
}

unsigned RoundScheduler::completed() const {
    unsigned n = 0;
    for (const Device& d : devices_) n += d.counts.completed;
    return n;
}

unsigned RoundScheduler::failed() const {
    unsigned n = 0;
    for (const Device& d : devices_) n += d.counts.failed;
    return n;
}

bool RoundScheduler::gave_up() const {
    for (const Device& d : devices_)
        if (d.counts.gaveUp) return true;
    return false;
}

}  // namespace devhost
