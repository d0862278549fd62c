// How a run ended and its exit code: the one table of devhost's exit codes, and the facts of a
// finished run judged against it. Calls nothing. Owns the table from Ending to exit code.
#pragma once

#include <cstddef>
#include <string>

namespace devhost {

// What a run came to. When several apply, the first in this order is the one returned.
enum class Ending {
    BadInput,      // bad options or unreadable/invalid files; nothing started
    LineUnusable,  // the line could not be used, or no round completed
    GaveUp,        // --max-failed-rounds reached
    Lost,          // history records or events could not be stored at all
    WriteFailed,   // a register write not confirmed (not confirmed, exception, no reply, refused)
    Success,
};

struct ExitCodeRow {
    Ending ending;
    int code;
};

constexpr ExitCodeRow kExitCodes[] = {
    {Ending::BadInput, 2}, {Ending::LineUnusable, 1}, {Ending::GaveUp, 4},
    {Ending::Lost, 5},     {Ending::WriteFailed, 3},  {Ending::Success, 0},
};

// One row per ending, in the order of the enum.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < sizeof kExitCodes / sizeof kExitCodes[0]; ++i)
        if (static_cast<std::size_t>(kExitCodes[i].ending) != i) return false;
    return sizeof kExitCodes / sizeof kExitCodes[0] == static_cast<std::size_t>(Ending::Success) + 1;
}
static_assert(rows_in_order(), "one exit code row per ending, in order");

constexpr int exit_code(Ending e) { return kExitCodes[static_cast<std::size_t>(e)].code; }

// The facts of a run once its lines have stopped.
struct RunTally {
    bool lineFailed = false;
    unsigned completed = 0;        // rounds, over every device
    bool gaveUp = false;           // some device reached --max-failed-rounds
    unsigned maxFailedRounds = 0;
    unsigned long long lost = 0;   // history records and events
    unsigned unconfirmed = 0;      // register writes
    bool stopped = false;          // SIGTERM or SIGINT asked for the end
};

// The ending those facts make; why says it in one line, empty for a line failure (shown when it
// happened) and for success.
Ending ending_of(const RunTally& t, std::string& why);

}  // namespace devhost
