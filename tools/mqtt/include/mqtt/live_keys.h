// A stable English key and a unit for each of the driver's live-value labels, for consumers that
// read neither Chinese nor the driver's documentation. Keyed by the labels of
// quelvar/live_values.h; units are empty for texts and plain counts.
#pragma once

#include <cstddef>

namespace mqtt {

struct LiveKey {
    const char* label;  // as in quelvar_live::kLiveValues
    const char* key;    // English, lower case with underscores
    const char* unit;   // "°C", "%" or ""
};

extern const LiveKey kLiveKeys[];
extern const std::size_t kLiveKeyCount;

// The row of a label; null when the label has none.
const LiveKey* live_key(const char* label);

}  // namespace mqtt
