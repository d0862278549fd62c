// A round's live values: owns nothing; calls the driver's live-value conversion on the round's
// own record.
//
// A round's live values from the round's own record, converted as the driver's live-value table
// converts them. The driver's own values are rebuilt only when its stamp's second changes, so two
// rounds in one second (or the first after a cached record, in the second of its load) would show
// an older record's values; the record the round published never does.
#pragma once

#include <string>

#include <json/value.h>

namespace devhost {

// One member per row of the live-value table, by label; false (and out untouched) for a block that
// is not one whole record.
bool round_values(const std::string& record, Json::Value& out);

}  // namespace devhost
