// How a line's thread is set up to run the line: its timers precise.
//
// Owns nothing. Calls the kernel for the calling thread only.
#pragma once

#include <sys/prctl.h>

namespace devhost {

// On the line's thread, before its first round. The silent intervals are waits of a few
// milliseconds, twenty a round: the kernel's default slack of 50 us on each is a few percent of a
// round at 115200 baud.
inline void tune_line_thread() {
    constexpr unsigned long kTimerSlackNs = 1000;
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
}

}  // namespace devhost
