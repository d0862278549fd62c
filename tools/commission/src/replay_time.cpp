// A replayed round must happen at its stored time. The driver reads the time with time() (its
// report periods, and through the local time its round stamps and the rebuild of its live values,
// which happens once per new second): fed back to back at the real time, every stored round would
// fall into the same second, the live values would stay those of the first round and no period
// would ever run out. The plug-in offers no way to set its clock, so the program defines time()
// itself and exports it (replay_time.list); the plug-in's calls resolve to this definition. Outside
// a replay it answers the real time.
#include "replay_time.h"

#include <atomic>

namespace {

std::atomic<long long> g_replayTime{-1};

}  // namespace

namespace commission {

void set_replay_time(long long at) { g_replayTime.store(at); }

}  // namespace commission

extern "C" std::time_t time(std::time_t* out) noexcept {
    const long long at = g_replayTime.load();
    std::time_t now;
    if (at >= 0) {
        now = static_cast<std::time_t>(at);
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) *out = now;
    return now;
}
