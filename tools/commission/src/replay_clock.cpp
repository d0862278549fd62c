// The replay clock, a small shared object that devhost preloads for `devhost replay` only.
//
// A replayed round must happen at its stored time. The driver reads the time with time() (its
// report periods, and through the local time its round stamps and the rebuild of its live values,
// which happens once per new second): fed back to back at the real time, every stored round would
// fall into the same second, the live values would stay those of the first round and no period
// would ever run out. The plug-in offers no way to set its clock, so this library defines time()
// for the whole process; preloaded, it comes before the C library's. Until a replay time is set
// it answers the real time.
#include <time.h>

#include <atomic>

namespace {

std::atomic<long long> g_replayTime{-1};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void quelvar_replay_set_time(long long at) { g_replayTime.store(at); }

__attribute__((visibility("default"))) time_t time(time_t* out) noexcept {
    const long long at = g_replayTime.load();
    time_t now;
    if (at >= 0) {
        now = static_cast<time_t>(at);
    } else {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) *out = now;
    return now;
}

}  // extern "C"
