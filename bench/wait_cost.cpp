// wait_cost: what one blocking wait of a silent interval costs the thread that waits, in CPU and
// in lateness, the way each master waits it: devhost's ppoll on the line (a pseudo-terminal, so
// that input would end the wait), the lean master's plain sleep, and a sleep followed by one read
// of the line. A round of ten exchanges waits twenty times (the gap before each request and each
// reply), so on a machine where a wait costs tens of microseconds they are most of a round's CPU
// whatever the master does between them.
//
//   wait_cost [--us 1750] [--waits 1000] [--reps 10]
//
// CPU: the thread's own CPU time (CLOCK_THREAD_CPUTIME_ID) over `waits` waits, per wait; late:
// how long after the moment asked the wait returned, on the monotonic clock. The timer slack is
// 1 us, as on devhost's line thread. Medians over `reps` repetitions, the three ways in turn.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/pty.h"

namespace {

long long now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

timespec at_ns(long long ns) { return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)}; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Way {
    const char* name;
    // Waits until the moment given (monotonic, ns) on the line fd.
    std::function<void(int fd, long long until)> wait;
};

}  // namespace

int main(int argc, char** argv) {
    long us = 1750;
    unsigned waits = 1000, reps = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--us") us = std::atol(argv[i + 1]);
        else if (opt == "--waits") waits = static_cast<unsigned>(std::atol(argv[i + 1]));
        else if (opt == "--reps") reps = static_cast<unsigned>(std::atol(argv[i + 1]));
        else return std::fprintf(stderr, "usage: %s [--us N] [--waits N] [--reps N]\n", argv[0]), 2;
    }
    if (us <= 0 || waits == 0 || reps == 0) return 2;
    const qtools::Pty pty = qtools::open_pty();
    const int line = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0) return std::perror("open"), 1;
    qtools::make_raw(line);
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    const Way ways[] = {
        {"ppoll on the line",
         [](int fd, long long until) {
             const timespec left = at_ns(until - now_ns(CLOCK_MONOTONIC));
             pollfd p{fd, POLLIN, 0};
             ::ppoll(&p, 1, &left, nullptr);
         }},
        {"sleep",
         [](int, long long until) {
             const timespec at = at_ns(until);
             ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
         }},
        {"sleep, then read the line",
         [](int fd, long long until) {
             const timespec at = at_ns(until);
             ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
             unsigned char buf[64];
             (void)!::read(fd, buf, sizeof buf);
         }},
    };
    constexpr std::size_t kWays = sizeof ways / sizeof ways[0];
    std::vector<double> cpu[kWays], late[kWays];
    for (unsigned r = 0; r < reps; ++r)
        for (std::size_t k = 0; k < kWays; ++k) {
            const std::size_t w = (k + r) % kWays;
            double lateNs = 0;
            const long long cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
            for (unsigned i = 0; i < waits; ++i) {
                const long long until = now_ns(CLOCK_MONOTONIC) + us * 1000;
                ways[w].wait(line, until);
                lateNs += static_cast<double>(now_ns(CLOCK_MONOTONIC) - until);
            }
            cpu[w].push_back(static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / waits / 1e3);
            late[w].push_back(lateNs / waits / 1e3);
        }
    std::printf("%ld us waits, %u per repetition, medians of %u: CPU and lateness per wait (us)\n", us, waits, reps);
    std::printf("%-28s %10s %10s\n", "way", "CPU", "late");
    for (std::size_t w = 0; w < kWays; ++w)
        std::printf("%-28s %10.1f %10.1f\n", ways[w].name, median(cpu[w]), median(late[w]));
    ::close(line);
    ::close(pty.master);
    return 0;
}
