// How the rounds go, for a service: per line a summary line a minute (rounds completed and
// failed in that minute, devices whose last round failed), and the short status text the service
// manager shows ("rounds 5400, 1 of 3 devices failing"). The round lines themselves are then
// debug lines. Time comes from a clock the caller gives, so that tests set it.
// Owns the minute's counts; calls the display and the clock it is given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devhost/observers/Observer.h"

namespace devhost {

class Display;

class RoundSummary final : public Observer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // display: where the minute lines go; none (nullptr): counts and status only.
    RoundSummary(Display* display, Clock clock, std::chrono::seconds every = std::chrono::seconds(60));
    // Before the first round: the line each device is on, by the line's name.
    void place(unsigned dataId, const std::string& line);

    void round_ended(unsigned dataId, const RoundEnd& end) override;

    // "rounds 5400, 1 of 3 devices failing" (or "all 3 devices answering"), for STATUS=.
    std::string status() const;
    unsigned long long rounds() const;

private:
    struct LineCounts {
        std::string name;
        unsigned completed = 0, failed = 0;  // since the last summary line
        std::chrono::steady_clock::time_point since;
        bool started = false;
    };
    Display* display_;
    Clock clock_;
    std::chrono::seconds every_;
    mutable std::mutex mutex_;
    std::map<unsigned, std::size_t> lineOf_;  // data id -> index in lines_
    std::map<unsigned, bool> failing_;        // data id -> its last round failed
    std::vector<LineCounts> lines_;
    unsigned long long rounds_ = 0;
};

}  // namespace devhost
