// Analogue change reporting of UniDataDevice.
#pragma once

#include <cstdint>
#include <ctime>
#include <utility>

namespace unidata {
namespace detail {

// Whether any enabled test of the setting makes a report of value due at now. Every comparison
// is strict; the change tests run in single precision as the setting's fields are.
template <typename Setting>
bool ao_report_due(const Setting& s, float value, std::time_t now) {
    if (s.absEnable) {
        const float upper = s.lastValue + s.absDelta;
        const float lower = s.lastValue - s.absDelta;
        if (value > upper || value < lower) return true;
    }
    if (s.pctEnable) {
        float upper = s.lastValue * (s.pctDelta + 100.0f) / 100.0f;
        float lower = s.lastValue * (100.0f - s.pctDelta) / 100.0f;
        // Below zero the two products change places; swapped back, the band lies around the
        // reference again instead of reporting every value.
        if (s.lastValue < 0.0f) std::swap(upper, lower);
        if (value > upper || value < lower) return true;
    }
    if (s.periodEnable) {
        // In double: a time stamp of today does not fit a float to the second, and a 32-bit
        // stamp plus a float times 60 is exact in a double.
        const double end = static_cast<double>(s.lastReportTime) + static_cast<double>(s.periodMinutes) * 60.0;
        if (static_cast<double>(now) > end) return true;
    }
    return false;
}

}  // namespace detail
}  // namespace unidata

template <typename Data_t, typename Base, int DataKind>
bool UniDataDevice<Data_t, Base, DataKind>::CheckAOReport(const std::string& aliasId, const std::string& signalId,
                                                          float value) {
    auto& settings = this->aoSettings_;
    auto it = settings.find(signalId);
    if (it == settings.end()) {
        const auto alias = settings.find(aliasId);
        if (alias == settings.end()) return false;
        // The signal takes its own copy, so its reference moves on while the alias entry stays.
        it = settings.emplace(signalId, alias->second).first;
    }
    auto& s = it->second;

    const std::time_t now = clock().now();
    if (!unidata::detail::ao_report_due(s, value, now)) return false;

    s.lastValue = value;
    s.lastReportTime = static_cast<std::uint32_t>(now);
    // Qualified: this class's three-argument CheckAOReport hides the host's report.
    Base::CheckAOReport(signalId, value);
    return true;
}
