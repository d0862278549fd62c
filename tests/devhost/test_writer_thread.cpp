// History off the lines' threads: a store that stalls for 500 ms a record holds up no round on
// any line, and every record is stored in the end, each line's in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "devhost/observers/Display.h"
#include "devhost/observers/EventLog.h"
#include "devhost/observers/HistoryRecorder.h"
#include "devhost/observers/WriterThread.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

// An SD card in a write stall: every record takes 500 ms.
class StallingStore final : public qtools::RecordStore {
public:
    void store(unsigned dataId, int, const unsigned char* data, unsigned size, std::time_t, const std::string&) override {
        std::this_thread::sleep_for(500ms);
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back({dataId, std::string(reinterpret_cast<const char*>(data), size)});
    }
    unsigned prune(std::time_t, unsigned) override { return 0; }
    std::vector<std::pair<unsigned, std::string>> rows() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> rows_;
};

TEST(HistoryOffTheLines, AStallingStoreMovesNoRoundOnAnyLineAndLosesNothing) {
    constexpr int kLines = 2, kRounds = 5;
    constexpr milliseconds kInterval{100};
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

    // Each line's rounds start one interval apart, as its poller starts them; each round ends
    // with the record published, saved and its events flushed, on the line's own thread.
    std::vector<std::vector<Clock::time_point>> starts(kLines);
    std::vector<std::thread> lines;
    for (int l = 0; l < kLines; ++l) {
        lines.emplace_back([&, l] {
            const unsigned id = static_cast<unsigned>(l + 1);
            auto due = Clock::now();
            for (int r = 0; r < kRounds; ++r) {
                std::this_thread::sleep_until(due);
                starts[l].push_back(Clock::now());
                const std::string record = std::to_string(id) + ":" + std::to_string(r);
                const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
                recorder.sent_sp(id, 5156, bytes, static_cast<unsigned>(record.size()), false);
                events.sent_sp(id, 5156, bytes, static_cast<unsigned>(record.size()), false);
                recorder.saved_history(id, bytes, static_cast<unsigned>(record.size()));
                events.idle(id);
                due = starts[l].back() + kInterval;
            }
        });
    }
    for (auto& t : lines) t.join();

    for (int l = 0; l < kLines; ++l) {
        SCOPED_TRACE("line " + std::to_string(l + 1));
        ASSERT_EQ(starts[l].size(), static_cast<std::size_t>(kRounds));
        for (int r = 1; r < kRounds; ++r) {
            const auto gap = duration_cast<milliseconds>(starts[l][r] - starts[l][r - 1]);
            EXPECT_NEAR(static_cast<double>(gap.count()), 100.0, 20.0) << "round " << r + 1;
        }
    }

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
