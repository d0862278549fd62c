/*
 * Walks each device's stored records from the newest backwards until the driver takes one, and
 * notes the wall-clock time of the latest success. first_round_delay turns that time into the wait
 * before the first round. A device that ends up with no record does not keep the others from being
 * tried, but a history that cannot be read ends the whole restore.
 */
#include "devhost/run/CacheRestore.h"

#include "common/record.h"
#include "devhost/run/StartError.h"

namespace devhost {

namespace {

// Limits the attempts for one device: skip runs from 0, the newest record, to 7.
constexpr unsigned kTries = 8;

// The newest record of one device the driver takes, if any.
bool restore_one(qtools::History& history, Device& device, HistoryRecorder* recorder, Display& display) {
    const unsigned id = device.data_id();
    const std::string p = display.prefix(id);
    for (unsigned skip = 0; skip < kTries; ++skip) {
        std::optional<std::string> cached;
        try {
            cached = history.newest(id, skip);
        } catch (const qtools::HistoryError& e) {
            throw StartError{Ending::BadInput, e.what()};
        }
        // The history has no record this far back, so the search ends early and without a closing
        // message.
        if (!cached) return false;
        // Told before the driver gets the record, and again for each older one tried.
        if (recorder != nullptr) recorder->restoring(id);
        const int taken = device.restore(*cached);
        const std::string size = std::to_string(cached->size()) + " bytes";
        if (taken == 1) {
            display.show(p + "cached record loaded (" + size + "): " + qtools::describe(*cached));
            return true;
        }
        display.show(p + "cached record refused by the driver (" + size + ", result " + std::to_string(taken) +
                     "): trying an older one");
    }
    display.show(p + "no cached record loaded: the newest " + std::to_string(kTries) + " were refused");
    return false;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> restore_cached(
    qtools::History& history, const std::vector<std::unique_ptr<Device>>& devices, HistoryRecorder* recorder,
    Display& display) {
    std::vector<Device*> all;
    for (const auto& device : devices) all.push_back(device.get());
    return restore_cached(history, all, recorder, display);
}

std::optional<std::chrono::system_clock::time_point> restore_cached(qtools::History& history,
                                                                    const std::vector<Device*>& devices,
                                                                    HistoryRecorder* recorder, Display& display) {
    std::optional<std::chrono::system_clock::time_point> loaded;
    // Each success overwrites the time, so the delay counts from the last load; it stays empty
    // when no device took a record.
    for (Device* device : devices)
        if (restore_one(history, *device, recorder, display)) loaded = std::chrono::system_clock::now();
    return loaded;
}

std::chrono::nanoseconds first_round_delay(std::chrono::system_clock::time_point loaded,
                                           std::chrono::system_clock::time_point now) {
    // Loaded at 10.3 s, next is 11 s: at 10.45 s the wait is 550 ms, at 11.2 s it is zero.
    const auto next = std::chrono::floor<std::chrono::seconds>(loaded) + std::chrono::seconds(1);
    return next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now) : std::chrono::nanoseconds(0);
}

}  // namespace devhost
