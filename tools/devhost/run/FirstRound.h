// When the first round may start after a cached record went back to the driver. The driver stamps
// a round with the wall clock's second and rebuilds its live values only when that stamp changes,
// so a round in the second of the record's load would evaluate the cached values, not the sensor's.
#pragma once

#include <chrono>

namespace devhost {

// How long to wait from now so that the first round falls in the second after loaded: at most a
// second, nothing once that second has begun.
inline std::chrono::nanoseconds first_round_delay(std::chrono::system_clock::time_point loaded,
                                                  std::chrono::system_clock::time_point now) {
    const auto next = std::chrono::floor<std::chrono::seconds>(loaded) + std::chrono::seconds(1);
    return next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now) : std::chrono::nanoseconds(0);
}

}  // namespace devhost
