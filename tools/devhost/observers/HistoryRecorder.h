// The history of a run: owns the records waiting to be stored and their counts; calls the record
// store (on the writer thread, if any) and the display, never with its queue locked.
//
// Stores every record a device saves in the history, with the data kind it was last published
// under and the time it was saved. Records wait in a bounded queue in memory; with a writer thread
// they are stored there, so a store that stalls never holds up a line, else at once. A record that
// cannot be stored (a full disk) waits and is stored, in order, as soon as storing works again,
// tried with each new record; beyond the bound the oldest waiting record is lost and counted. Old
// rows are pruned a small batch at a time after each stored record.
#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/history.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/Observer.h"
#include "devhost/observers/WriterThread.h"

namespace devhost {

struct Retention {
    unsigned keepDays = 30;  // 0: keep everything
    unsigned batch = 100;    // rows looked at per stored record
};

// What became of the records saved during the run.
struct StoreCounts {
    unsigned long long stored = 0;  // stored, late ones included
    unsigned long long late = 0;    // stored after waiting in memory
    unsigned long long lost = 0;    // dropped: the queue was full, or still waiting at the end
    std::size_t waiting = 0;
};

class HistoryRecorder final : public Observer {
public:
    using Clock = std::function<std::time_t()>;
    static constexpr std::size_t kMaxWaiting = 4096;

    // With writer, records are stored on its thread; without, on the thread that saves them.
    HistoryRecorder(qtools::RecordStore& store, Display& display, Retention retention = {},
                    std::size_t maxWaiting = kMaxWaiting, Clock clock = [] { return std::time(nullptr); },
                    WriterThread* writer = nullptr);

    // The record the device saves while its cached record is handed back is old data, already
    // stored: from here to restored() nothing of that device is stored.
    void restoring(unsigned dataId);
    void restored(unsigned dataId, const std::string&, int) override;

    void sent_sp(unsigned, int kind, const unsigned char*, unsigned, bool) override;
    void saved_history(unsigned dataId, const unsigned char* data, unsigned size) override;

    // Tries once more to store what waits; what still waits counts as lost. The counts of the run.
    // The writer thread, if any, has stopped.
    StoreCounts close();
    StoreCounts counts();

private:
    struct Waiting {
        unsigned dataId;
        int kind;
        std::string record;
        std::time_t when;
        std::string localTime;
        bool late;  // storing it failed once
    };
    // Stores what waits, in order, until it is stored or the store fails.
    void drain();
    // With storeMutex_ held: stores what waits, saying what to show; whether to prune.
    bool store_waiting(std::vector<std::string>& notices);
    bool store_one(const Waiting& w, std::string& error);
    void keep_bound();  // with mutex_ held
    void prune();

    qtools::RecordStore& store_;
    Display& display_;
    Retention retention_;
    std::size_t maxWaiting_;
    Clock clock_;
    WriterThread* writer_;
    std::mutex storeMutex_;  // one drain at a time, the store used by one thread at a time
    std::mutex mutex_;       // the queue and the counts
    std::map<unsigned, int> kinds_;  // by data id
    std::set<unsigned> restoring_;
    std::deque<Waiting> waiting_;
    StoreCounts counts_;
    bool failing_ = false;
    unsigned long long lateInStreak_ = 0;
    unsigned long long lostInStreak_ = 0;
};

}  // namespace devhost
