// The replay of missed rounds against a real history file: which rows go to the history topic,
// when the delivered mark moves, and what a restart finds.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/history.h"
#include "common/record.h"
#include "devhost/observers/HistoryReplay.h"
#include "support.h"

namespace {

constexpr unsigned kId = 3;

// A whole record told apart by n.
std::string record(int n) { return std::string(qtools::record_size(), static_cast<char>(n)); }

class Replay : public testing::Test {
protected:
    Replay() : history_(dir_.file("h.sqlite"), qtools::History::Access::ReadWrite) {}

    std::unique_ptr<devhost::HistoryReplay> make() {
        auto r = std::make_unique<devhost::HistoryReplay>(
            history_, std::vector<unsigned>{kId},
            [this](unsigned, const Json::Value&, mqtt::Time, std::string tag) { given_.push_back(std::stoll(tag)); },
            [this] { return given_.size() - historyAcks_; });
        r->start();
        return r;
    }
    long long store(int n) {
        const std::string r = record(n);
        history_.store(kId, 1, reinterpret_cast<const unsigned char*>(r.data()), static_cast<unsigned>(r.size()),
                       std::time(nullptr), "2026-12-21 12:00:00");
        return history_.last_row(kId);
    }
    void live_acked(devhost::HistoryReplay& r, int n) { r.delivered(kId, false, record(n)); }
    void history_acked(devhost::HistoryReplay& r, long long row, const std::string& refused = {}) {
        ++historyAcks_;
        r.delivered(kId, true, std::to_string(row), refused);
    }

    e2e::TempDir dir_;
    qtools::History history_;
    std::vector<long long> given_;
    std::size_t historyAcks_ = 0;
};

TEST_F(Replay, RoundsAcknowledgedLiveMoveTheMarkAndNothingIsGiven) {
    auto r = make();
    const long long a = store(1), b = store(2);
    live_acked(*r, 1);
    live_acked(*r, 2);
    EXPECT_EQ(r->run(), "");
    EXPECT_TRUE(given_.empty());
    EXPECT_EQ(history_.delivered(kId), b);
    EXPECT_LT(a, b);
}

TEST_F(Replay, AGapBeforeALaterAcknowledgedRoundIsGivenOnceAndTheMarkWaitsForIt) {
    auto r = make();
    const long long a = store(1), b = store(2), c = store(3), d = store(4);
    live_acked(*r, 1);
    live_acked(*r, 4);  // 2 and 3 were dropped from the queue
    r->run();
    EXPECT_EQ(given_, (std::vector<long long>{b, c}));
    EXPECT_EQ(history_.delivered(kId), a);
    r->run();  // given already: not again
    EXPECT_EQ(given_.size(), 2u);
    history_acked(*r, c);
    r->run();
    EXPECT_EQ(history_.delivered(kId), a);  // b still out
    history_acked(*r, b);
    r->run();
    EXPECT_EQ(history_.delivered(kId), d);
    EXPECT_EQ(given_.size(), 2u);
}

TEST_F(Replay, RoundsNotYetKnownDeliveredAreNotGiven) {
    auto r = make();
    store(1);
    store(2);  // their states may still be in the queue
    r->run();
    EXPECT_TRUE(given_.empty());
}

TEST_F(Replay, ARestartGivesWhatTheEarlierRunStoredAfterItsMark) {
    {
        auto first = make();
        store(1);
        live_acked(*first, 1);
        first->run();
    }
    const long long b = store(2), c = store(3);  // stored, never delivered, and the run ended
    auto second = make();
    const long long d = store(4);  // this run's own: its state is on its way
    second->run();
    EXPECT_EQ(given_, (std::vector<long long>{b, c}));
    EXPECT_GT(d, c);
}

TEST_F(Replay, AHistoryWithoutAMarkStartsAtItsNewestRow) {
    store(1);
    const long long b = store(2);
    auto r = make();
    r->run();
    EXPECT_TRUE(given_.empty());
    EXPECT_EQ(history_.delivered(kId), b);
}

TEST_F(Replay, AnAcknowledgementBeforeItsRowIsStoredWaitsForIt) {
    auto r = make();
    const long long a = store(1);
    live_acked(*r, 1);
    live_acked(*r, 2);  // these rounds' rows are still on their way to the store
    live_acked(*r, 3);
    r->run();
    EXPECT_EQ(history_.delivered(kId), a);
    store(2);
    const long long c = store(3);
    r->run();
    EXPECT_TRUE(given_.empty());
    EXPECT_EQ(history_.delivered(kId), c);
}

TEST_F(Replay, NoMoreThanTheBudgetWaitsAtATime) {
    auto r = make();
    std::vector<long long> rows;
    for (int n = 1; n <= 40; ++n) rows.push_back(store(n));
    live_acked(*r, 40);
    r->run();
    ASSERT_EQ(given_.size(), devhost::HistoryReplay::kBudget);
    for (int i = 0; i < 5; ++i) history_acked(*r, given_[static_cast<std::size_t>(i)]);
    r->run();
    EXPECT_EQ(given_.size(), devhost::HistoryReplay::kBudget + 5);
    EXPECT_EQ(given_.back(), rows[devhost::HistoryReplay::kBudget + 4]);
    EXPECT_EQ(history_.delivered(kId), rows[4]);
}

// A round the broker refuses on the history topic is given again, and after the last refusal
// skipped and counted: it never holds the mark, and the rounds after it, for the rest of the run.
TEST_F(Replay, ARefusedRoundIsGivenAgainThenSkippedAndTheMarkMovesOn) {
    auto r = make();
    const long long a = store(1), b = store(2), c = store(3), d = store(4);
    live_acked(*r, 1);
    live_acked(*r, 4);
    r->run();
    ASSERT_EQ(given_, (std::vector<long long>{b, c}));
    history_acked(*r, c);
    for (unsigned refusal = 1; refusal < devhost::HistoryReplay::kMaxRefusals; ++refusal) {
        history_acked(*r, b, "Not authorized");
        r->run();
        EXPECT_EQ(given_.back(), b) << "refusal " << refusal;
        EXPECT_EQ(history_.delivered(kId), a);
        EXPECT_EQ(r->skipped().rounds, 0u);
    }
    const std::size_t givenBefore = given_.size();
    history_acked(*r, b, "Not authorized");
    r->run();
    EXPECT_EQ(given_.size(), givenBefore);  // not again
    EXPECT_EQ(history_.delivered(kId), d);
    EXPECT_EQ(r->skipped().rounds, 1u);
    EXPECT_EQ(r->skipped().lastReason, "Not authorized");
    // The rounds after it go on as ever.
    const long long e = store(5);
    live_acked(*r, 5);
    r->run();
    EXPECT_EQ(history_.delivered(kId), e);
}

// A live state the broker refused is a missed round: given on the history topic once a later
// round is delivered; a refusal that follows an acknowledgement changes nothing.
TEST_F(Replay, ALiveStateRefusedIsGivenOnTheHistoryTopic) {
    auto r = make();
    const long long a = store(1), b = store(2), c = store(3);
    live_acked(*r, 1);
    r->delivered(kId, false, record(2), "Quota exceeded");
    live_acked(*r, 3);
    r->run();
    EXPECT_EQ(given_, (std::vector<long long>{b}));
    EXPECT_EQ(history_.delivered(kId), a);
    history_acked(*r, b);
    r->run();
    EXPECT_EQ(history_.delivered(kId), c);
    EXPECT_EQ(r->skipped().rounds, 0u);
}

}  // namespace
