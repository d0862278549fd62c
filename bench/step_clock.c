/* Preloaded into devhost by bench/count-devhost-insns: time() answers one second later at every
 * call, so that every polling round falls into a second of its own, as rounds one second apart
 * do on a unit. The driver rebuilds its live values, and so 801's text, once per new second;
 * back to back at the real time most rounds would share a second and find the text unchanged. */
#include <time.h>

static long long g_calls;

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t now = ts.tv_sec + (time_t)g_calls++;
    if (out != NULL) *out = now;
    return now;
}
