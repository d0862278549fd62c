/*
 * Remembers the kind last sent for each data id and stores saved records under it, until a store
 * fails. One mutex guards both the map and the failure flag.
 */
#include "devhost/HistoryRecorder.h"

#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace devhost {

namespace {

// Puts a space for the T between date and time; the caller's clock counts whole seconds, so no
// fraction follows.
std::string local_time_text(const boost::posix_time::ptime& t) {
    std::string s = boost::posix_time::to_iso_extended_string(t);
    const auto pos = s.find('T');
    if (pos != std::string::npos) s[pos] = ' ';
    return s;
}

}  // namespace

void HistoryRecorder::sent_sp(unsigned dataId, int kind, const unsigned char*, unsigned, bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_[dataId] = kind;
}

void HistoryRecorder::saved_history(unsigned dataId, const unsigned char* data, unsigned size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data == nullptr || failed_) return;
    try {
        const auto now = boost::posix_time::second_clock::local_time();
        // A data id with nothing sent yet gets kind 0, since operator[] adds a zero entry.
        history_.store(dataId, kinds_[dataId], data, size, std::time(nullptr), local_time_text(now));
    } catch (const qtools::HistoryError& e) {
        failed_ = true;
        display_.show(std::string("history not stored from here on: ") + e.what());
    }
}

}  // namespace devhost
