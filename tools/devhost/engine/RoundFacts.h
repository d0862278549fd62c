// What one round came to, as the line's session saw it and the round scheduler needs it: whether
// it published, when it began and ended. A plain value the session hands over at the round's end.
//
// Owns: nothing. Calls: nothing.
#pragma once

#include <chrono>

namespace devhost {

struct RoundFacts {
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    bool published = false;  // the round's record went out
    Time begun{};
    Time ended{};
};

}  // namespace devhost
