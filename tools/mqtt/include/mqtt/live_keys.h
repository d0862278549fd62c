// A stable English key and a unit for each of the driver's live-value labels, for consumers that
// read neither Chinese nor the driver's documentation. Keyed by the labels of
// quelvar/live_values.h; units are empty for texts and plain counts.
#pragma once

#include <cstddef>

namespace mqtt {

// How a value goes out: every one is null when the driver's value is not valid ("无效值", a
// text that is not a number), so that a consumer shows it as unknown, never as 0 or OFF.
enum class ValueKind {
    Real,   // a measured value in its unit
    Whole,  // a plain count or code, written without a fraction
    Flag,   // an alarm word: true while it stands ("告警"), false when normal ("正常")
    Time,   // the record's local time, ISO 8601 with the machine's offset
};

struct LiveKey {
    const char* label;  // as in quelvar_live::kLiveValues
    const char* key;    // English, lower case with underscores
    const char* unit;   // "°C", "%" or ""
    ValueKind kind;
};

extern const LiveKey kLiveKeys[];
extern const std::size_t kLiveKeyCount;

// The row of a label; null when the label has none.
const LiveKey* live_key(const char* label);

}  // namespace mqtt
