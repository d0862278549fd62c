// Missed rounds republished from the history: owns each device's delivered mark and the
// acknowledgements not yet applied; calls the history store (on the writer thread only) and the
// publisher's history topic through the functions it is given.
//
// Each device has a mark in the history database: every round up to that row has reached the
// broker. A live state the broker acknowledges is matched to its row by its record; once a later
// round is known delivered, the rounds between that were not (dropped from the full queue, or
// left in the queue of a run that ended) are given to the history topic, oldest first, a few at
// a time, and the mark moves over every row that is acknowledged either way. At the start, the
// rows stored after the mark by an earlier run are missed rounds too. A history without a mark
// yet (publishing just turned on) starts at its newest row: its past is not replayed. A missed
// round the broker refuses on the history topic is given again, up to kMaxRefusals times in all;
// then it is skipped (the mark moves over it, it stays in the history) and counted, so that one
// round the broker will not take never holds back the rounds after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/history.h"
#include "mqtt/payloads.h"

namespace devhost {

class HistoryReplay {
public:
    // A missed round for the history topic; tag comes back through delivered().
    using Send = std::function<void(unsigned dataId, const Json::Value& live, mqtt::Time t, std::string tag)>;
    // History messages given and not yet acknowledged.
    using Waiting = std::function<std::size_t()>;
    // At most this many history messages wait at a time.
    static constexpr std::size_t kBudget = 20;
    // Live acknowledgements waiting for their row, at most; beyond, the oldest is forgotten
    // (its round is then given again: a duplicate, never a loss).
    static constexpr std::size_t kMaxUnmatched = 4096;

    HistoryReplay(qtools::History& history, std::vector<unsigned> dataIds, Send send, Waiting waiting);

    // Reads the marks, before the first round is stored (a row stored before would count as
    // delivered). Throws qtools::HistoryError.
    void start();

    // From any thread, cheap: the broker acknowledged a message given with this tag (a live
    // state's record, or a history message's row), or refused it (refused says why).
    void delivered(unsigned dataId, bool history, const std::string& tag, const std::string& refused = {});
    // On the writer thread: applies the acknowledgements, keeps the marks, gives missed rounds.
    // Returns the error of the history store, empty when none.
    std::string run();

    // Missed rounds skipped after kMaxRefusals refusals, and the reason of the last; from any thread.
    struct Skipped {
        std::size_t rounds = 0;
        std::string lastReason;
    };
    Skipped skipped() const;

    // From any thread: no more live states will be acknowledged (the run is ending and the live
    // queue is empty), so every stored round not acknowledged is missed and may be given now.
    void closing();
    // From any thread: waits up to timeout until a run() after closing() found every stored
    // round delivered; whether it did.
    bool wait_caught_up(std::chrono::milliseconds timeout);
    // On the writer thread: stored rounds not known delivered, left for the next run.
    std::size_t left();
    static constexpr unsigned kMaxRefusals = 3;

private:
    struct Ack {
        unsigned dataId;
        bool history;
        std::string tag;
        std::string refused;
        long long seenRow = -1;  // the device's newest row when it first found none
    };
    // Rows stored after an acknowledgement found no row, before it is forgotten (its round given again).
    static constexpr long long kMaxRowsPast = 1000;
    struct PerDevice {
        long long mark = 0;       // every round up to this row is delivered
        long long matched = 0;    // the row of the newest live state acknowledged
        long long limit = 0;      // rows up to here not acknowledged are missed
        std::set<long long> acked;  // after the mark
        std::set<long long> given;  // after the mark, on the history topic, not acknowledged
        std::map<long long, unsigned> refusals;  // after the mark: times the broker refused the row
    };
    // Whether the ack found its row (false: not stored yet).
    bool apply(const Ack& a);
    void advance(unsigned dataId, PerDevice& d);

    qtools::History& history_;
    const std::vector<unsigned> dataIds_;
    Send send_;
    Waiting waiting_;
    mutable std::mutex mutex_;
    std::deque<Ack> acks_;       // with mutex_
    Skipped skipped_;            // with mutex_
    bool closing_ = false;       // with mutex_
    bool caughtUp_ = false;      // with mutex_: after closing, nothing left
    std::condition_variable caughtUpChanged_;
    std::deque<Ack> unmatched_;  // writer thread only
    std::map<unsigned, PerDevice> devices_;
    bool started_ = false;
};

}  // namespace devhost
