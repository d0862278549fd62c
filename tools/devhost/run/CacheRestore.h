// Handing each device its newest stored record back as the driver's cache, before the first
// round. Owns the choice of record; calls Device, the history store, the recorder and the display.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/history.h"
#include "devhost/engine/Device.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/HistoryRecorder.h"

namespace devhost {

// A row the driver refuses (cut short, say) is reported and the next older one tried, a few at
// most. Returns when the last record was loaded, if any was. Throws StartError (BadInput) when the
// history cannot be read.
std::optional<std::chrono::system_clock::time_point> restore_cached(
    qtools::History& history, const std::vector<std::unique_ptr<Device>>& devices, HistoryRecorder* recorder,
    Display& display);
std::optional<std::chrono::system_clock::time_point> restore_cached(qtools::History& history,
                                                                    const std::vector<Device*>& devices,
                                                                    HistoryRecorder* recorder, Display& display);

// How long to wait from now so that the first round falls in the second after loaded: at most a
// second, nothing once that second has begun. The driver stamps a round with the wall clock's
// second and rebuilds its live values only when that stamp changes, so a round in the second of
// the record's load would evaluate the cached values, not the sensor's.
std::chrono::nanoseconds first_round_delay(std::chrono::system_clock::time_point loaded,
                                           std::chrono::system_clock::time_point now);

}  // namespace devhost
