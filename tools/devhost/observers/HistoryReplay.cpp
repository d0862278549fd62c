#include "devhost/observers/HistoryReplay.h"

#include <algorithm>
#include <utility>

#include "devhost/observers/RoundValues.h"

namespace devhost {

namespace {

constexpr unsigned kRowsPerLook = 64;

}  // namespace

HistoryReplay::HistoryReplay(qtools::History& history, std::vector<unsigned> dataIds, Send send, Waiting waiting)
    : history_(history), dataIds_(std::move(dataIds)), send_(std::move(send)), waiting_(std::move(waiting)) {}

void HistoryReplay::delivered(unsigned dataId, bool history, const std::string& tag, const std::string& refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    acks_.push_back({dataId, history, tag, refused, -1});
}

void HistoryReplay::closing() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    caughtUp_ = false;
}

bool HistoryReplay::wait_caught_up(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return caughtUpChanged_.wait_for(lock, timeout, [this] { return caughtUp_; });
}

std::size_t HistoryReplay::left() {
    std::size_t n = 0;
    try {
        for (auto& [id, d] : devices_)
            for (long long from = d.mark;;) {
                const auto rows = history_.rows_after(id, from, kRowsPerLook);
                if (rows.empty()) break;
                for (const auto& r : rows) n += d.acked.count(r.row) ? 0 : 1;
                from = rows.back().row;
            }
    } catch (const qtools::HistoryError&) {
        // The store fails: what is left cannot be counted, and stays in it.
    }
    return n;
}

HistoryReplay::Skipped HistoryReplay::skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

void HistoryReplay::start() {
    for (unsigned id : dataIds_) {
        PerDevice& d = devices_[id];
        const long long last = history_.last_row(id);
        const auto mark = history_.delivered(id);
        if (!mark) history_.set_delivered(id, last);
        d.mark = mark ? std::min(*mark, last) : last;
        d.matched = d.mark;
        d.limit = last;  // what an earlier run stored and did not deliver
    }
    started_ = true;
}

bool HistoryReplay::apply(const Ack& a) {
    auto it = devices_.find(a.dataId);
    if (it == devices_.end()) return true;
    PerDevice& d = it->second;
    if (a.history) {
        const long long row = std::stoll(a.tag);
        d.given.erase(row);
        if (row <= d.mark) return true;
        if (a.refused.empty() || ++d.refusals[row] >= kMaxRefusals) {
            d.refusals.erase(row);
            d.acked.insert(row);
        }
        if (!a.refused.empty() && d.acked.count(row)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++skipped_.rounds;
            skipped_.lastReason = a.refused;
        }
        return true;  // refused fewer times: not given now, so given again
    }
    // A live state refused: its round is missed like one dropped from the queue.
    if (!a.refused.empty()) return true;
    const auto row = history_.find(a.dataId, std::max(d.matched, d.mark), a.tag);
    if (!row) return false;
    d.matched = *row;
    d.limit = std::max(d.limit, *row);
    d.acked.insert(*row);
    return true;
}

void HistoryReplay::advance(unsigned dataId, PerDevice& d) {
    const long long before = d.mark;
    long long from = d.mark;
    bool front = true;
    for (;;) {
        const auto rows = history_.rows_after(dataId, from, kRowsPerLook);
        if (rows.empty()) break;
        bool more = true;
        for (const auto& r : rows) {
            from = r.row;
            if (d.acked.count(r.row)) {
                if (front) {
                    d.mark = r.row;
                    d.acked.erase(r.row);
                }
                continue;
            }
            if (r.row > d.limit) {
                more = false;
                break;
            }
            if (!d.given.count(r.row)) {
                Json::Value live;
                if (!round_values(r.record, live)) {
                    // Not a whole record: no state was ever made of it, nothing to give.
                    if (front) d.mark = r.row;
                    continue;
                }
                if (waiting_() >= kBudget) {
                    more = false;
                    break;
                }
                send_(dataId, live, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(r.storedUnix)),
                      std::to_string(r.row));
                d.given.insert(r.row);
            }
            front = false;
        }
        if (!more) break;
    }
    if (d.mark != before) history_.set_delivered(dataId, d.mark);
}

std::string HistoryReplay::run() {
    try {
        if (!started_) start();
        std::deque<Ack> acks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            acks.swap(acks_);
        }
        // Those that found no row before go first, in order: the record may be stored by now.
        for (auto& a : acks) unmatched_.push_back(std::move(a));
        // A device's acknowledgements apply in order: one whose row is not stored yet holds back
        // the later ones, which would otherwise pass over its row.
        std::deque<Ack> still;
        std::set<unsigned> held;
        for (auto& a : unmatched_) {
            if (held.count(a.dataId)) {
                still.push_back(std::move(a));
                continue;
            }
            if (apply(a)) continue;
            // Rounds are stored in order: once many rows have come after it without its own, its
            // row was never stored (a record the store lost), and waiting would hold back the
            // device's later acknowledgements for good. A store that is only slow adds no rows.
            const long long last = history_.last_row(a.dataId);
            if (a.seenRow < 0) a.seenRow = last;
            if (last - a.seenRow >= kMaxRowsPast) continue;  // forgotten: its round is given again
            held.insert(a.dataId);
            still.push_back(std::move(a));
        }
        while (still.size() > kMaxUnmatched) still.pop_front();
        unmatched_.swap(still);
        bool closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing = closing_;
        }
        bool caughtUp = closing;
        for (auto& [id, d] : devices_) {
            const long long last = closing ? history_.last_row(id) : 0;
            if (closing) d.limit = std::max(d.limit, last);
            advance(id, d);
            caughtUp = caughtUp && d.mark >= last;
        }
        if (caughtUp) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                caughtUp_ = true;
            }
            caughtUpChanged_.notify_all();
        }
    } catch (const qtools::HistoryError& e) {
        return e.what();
    }
    return {};
}

}  // namespace devhost
