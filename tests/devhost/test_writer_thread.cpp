// History off the lines' threads: a store that stalls holds up no round on any line, and every
// record is stored in the end, each line's in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "devhost/observers/Display.h"
#include "devhost/observers/EventLog.h"
#include "devhost/observers/HistoryRecorder.h"
#include "devhost/observers/WriterThread.h"

namespace {

using namespace std::chrono;

// Far longer than any round takes: past it, a line is taken for held up by the store.
constexpr seconds kHeldUp{10};

// An SD card in a write stall: no record is stored until the test lets the card go.
class StallingStore final : public qtools::RecordStore {
public:
    void store(unsigned dataId, int, const unsigned char* data, unsigned size, std::time_t, const std::string&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        rows_.push_back({dataId, std::string(reinterpret_cast<const char*>(data), size)});
    }
    unsigned prune(std::time_t, unsigned) override { return 0; }
    // True once a record is being stored, false when none was within the wait.
    bool wait_entered(milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [this] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::pair<unsigned, std::string>> rows() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
    std::vector<std::pair<unsigned, std::string>> rows_;
};

TEST(HistoryOffTheLines, AStallingStoreMovesNoRoundOnAnyLineAndLosesNothing) {
    constexpr int kLines = 2, kRounds = 5;
    std::FILE* shown = std::tmpfile();
    ASSERT_NE(shown, nullptr);
    devhost::Display display(shown, true);
    devhost::WriterThread writer;
    StallingStore store;
    devhost::HistoryRecorder recorder(store, display, devhost::Retention{}, devhost::HistoryRecorder::kMaxWaiting,
                                      [] { return std::time(nullptr); }, &writer);
    std::FILE* eventsFile = std::tmpfile();
    ASSERT_NE(eventsFile, nullptr);
    devhost::EventLog events(eventsFile, true, {}, devhost::EventLog::kMaxWaitingBytes, &writer);

    // Each round ends with the record published, saved and its events flushed, on the line's own
    // thread. After its first round a line goes on only once the store is stalled on a record,
    // so that its other rounds all meet the stall; the store is let go only after every line has
    // finished, or given up on as held up.
    std::atomic<bool> stalled{true};
    std::vector<std::future<void>> lines;
    for (int l = 0; l < kLines; ++l) {
        lines.push_back(std::async(std::launch::async, [&, l] {
            const unsigned id = static_cast<unsigned>(l + 1);
            for (int r = 0; r < kRounds; ++r) {
                const std::string record = std::to_string(id) + ":" + std::to_string(r);
                const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
                recorder.sent_sp(id, 5156, bytes, static_cast<unsigned>(record.size()), false);
                events.sent_sp(id, 5156, bytes, static_cast<unsigned>(record.size()), false);
                recorder.saved_history(id, bytes, static_cast<unsigned>(record.size()));
                events.idle(id);
                if (r == 0 && !store.wait_entered(kHeldUp)) stalled = false;
            }
        }));
    }
    const auto deadline = steady_clock::now() + 2 * kHeldUp;
    for (int l = 0; l < kLines; ++l)
        EXPECT_TRUE(lines[l].wait_until(deadline) == std::future_status::ready) << "line " << l + 1 << " held up by the store";
    EXPECT_TRUE(stalled) << "the store was never stalled on a record";
    store.release();
    for (auto& line : lines) line.get();

    writer.stop();
    const devhost::StoreCounts counts = recorder.close();
    EXPECT_EQ(counts.stored, static_cast<unsigned long long>(kLines * kRounds));
    EXPECT_EQ(counts.lost, 0u);
    EXPECT_EQ(events.lost(), 0u);
    std::vector<int> next(kLines, 0);
    for (const auto& [id, record] : store.rows()) {
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, static_cast<unsigned>(kLines));
        EXPECT_EQ(record, std::to_string(id) + ":" + std::to_string(next[id - 1]++));
    }
}

TEST(WriterThread, AWakeWhileTheJobsRunRunsThemAgainAndStopRunsThemOnceMore) {
    std::atomic<int> runs{0};
    std::atomic<bool> inJob{false}, release{false};
    devhost::WriterThread writer;
    writer.add([&] {
        ++runs;
        inJob = true;
        while (runs == 1 && !release) std::this_thread::yield();
    });
    writer.wake();
    while (!inJob) std::this_thread::yield();
    writer.wake();  // while the first run is under way
    writer.wake();  // folded into the same second run
    release = true;
    while (runs < 2) std::this_thread::yield();
    writer.stop();
    EXPECT_EQ(runs, 3);  // the first, the one asked for meanwhile, the last at stop
    writer.stop();
    EXPECT_EQ(runs, 3);
}

}  // namespace
