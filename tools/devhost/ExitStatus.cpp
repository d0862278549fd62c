/*
 * Judges a finished run by testing its facts in the order of Ending and returning at the first
 * that applies.
 */
#include "devhost/ExitStatus.h"

namespace devhost {

Ending ending_of(const RunTally& t, std::string& why) {
    why.clear();
    if (t.lineFailed) return Ending::LineUnusable;
    // Stopped before the sensor answered: a stop asked for, not a failed run.
    if (t.completed == 0 && !t.stopped) {
        why = "no round completed";
        return Ending::LineUnusable;
    }
    // Reached only if some round completed or the run was stopped: a run that gave up with none
    // completed is LineUnusable.
    if (t.gaveUp) {
        why = "gave up after " + std::to_string(t.maxFailedRounds) + " failed rounds in a row";
        return Ending::GaveUp;
    }
    if (t.lost != 0) {
        why = std::to_string(t.lost) + " history records or events lost";
        return Ending::Lost;
    }
    if (t.unconfirmed != 0) {
        why = std::to_string(t.unconfirmed) + " register write(s) not confirmed";
        return Ending::WriteFailed;
    }
    return Ending::Success;
}

}  // namespace devhost
