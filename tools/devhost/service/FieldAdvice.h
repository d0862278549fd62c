// The next step for a sensor whose rounds keep failing: once a streak of failed rounds reaches
// the point where the device is taken for down, one warning with what to check, worded by
// commission/advice.h ("no reply from slave 3 at 9600 baud 8N1: check the A/B wiring, ..."; CRC
// errors: speed, parity, termination). Once per streak; a completed round ends it.
// Owns the failure streaks; calls the display and commission/advice.h.
#pragma once

#include <map>
#include <mutex>

#include "commission/advice.h"
#include "devhost/observers/Observer.h"

namespace devhost {

class Display;

class FieldAdvice final : public Observer {
public:
    // after: failed rounds in a row before the advice is given.
    FieldAdvice(Display& display, unsigned after);
    // Before the first round: where each device is.
    void place(unsigned dataId, const commission::LineAt& at);

    void round_ended(unsigned dataId, const RoundEnd& end) override;

private:
    struct Streak {
        commission::LineAt at;
        unsigned failed = 0;
        bool advised = false;
    };
    Display& display_;
    unsigned after_;
    std::mutex mutex_;  // devices of several lines end their rounds on their lines' threads
    std::map<unsigned, Streak> devices_;
};

}  // namespace devhost
