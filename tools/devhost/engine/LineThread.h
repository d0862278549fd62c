// How a line's thread is set up to run the line: its timers precise, and kept on one CPU.
//
// Owns nothing. Calls the kernel for the calling thread only.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

namespace devhost {

// On the line's thread, before its first round. The silent intervals are waits of a few
// milliseconds, twenty a round: the kernel's default slack of 50 us on each is a few percent of a
// round at 115200 baud. On a busy machine a thread that sleeps twenty times a round is woken on
// another CPU every few exchanges, each time to cold caches: the line stays on the CPU it starts
// on (among those it may use; where the kernel refuses, it stays free to move).
inline void tune_line_thread() {
    constexpr unsigned long kTimerSlackNs = 1000;
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

}  // namespace devhost
