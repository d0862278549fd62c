// Times on the engine's settable clock, in milliseconds from its epoch: what the engine tests
// give its parts as now, and read back from them.
#pragma once

#include <chrono>

namespace settable_time {

using Time = std::chrono::steady_clock::time_point;

inline Time at(long ms) { return Time(std::chrono::milliseconds(ms)); }
inline long ms_of(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

}  // namespace settable_time
