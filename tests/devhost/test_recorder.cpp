// The history recorder and the event log against stores that fail on demand: what waits, what is
// stored late, what is lost, and what is said about it.
#include <cstdio>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "devhost/observers/EventLog.h"
#include "devhost/observers/HistoryRecorder.h"

namespace {

// Stores rows in memory, or throws while full is set; every prune call is kept.
class FlakyStore final : public qtools::RecordStore {
public:
    // Set and cleared by the tests to make the store fail and recover between two saves.
    bool full = false;
    std::vector<std::string> rows;
    std::vector<std::time_t> prunedBefore;

    void store(unsigned, int, const unsigned char* data, unsigned size, std::time_t, const std::string&) override {
        // Thrown before the row is added, so rows holds exactly what was taken. The recorder's
        // notice repeats this text word for word.
        if (full) throw qtools::HistoryError("h.sqlite: cannot store a record: database or disk is full");
        rows.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    unsigned prune(std::time_t before, unsigned) override {
        // Keeps the cut-off time only; no row is removed.
        prunedBefore.push_back(before);
        return 0;
    }
};

class Recorder : public ::testing::Test {
protected:
    Recorder() : out_(open_memstream(&text_, &size_)), display_(out_, false) {}
    ~Recorder() override {
        // Closing the stream brings text_ up to date for the last time; the buffer is then the
        // caller's to free.
        std::fclose(out_);
        std::free(text_);
    }
    void save(const std::string& record) {
        recorder_.saved_history(1, reinterpret_cast<const unsigned char*>(record.data()),
                                static_cast<unsigned>(record.size()));
    }
    std::string shown() {
        // open_memstream updates text_ and size_ only on a flush or close, so without this the
        // text read could be old.
        std::fflush(out_);
        return std::string(text_, size_);
    }

    std::time_t now_ = 1'800'000'000;
    // text_ and size_ are declared before out_ so that their own initialisers have run when out_
    // hands their addresses to open_memstream.
    char* text_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* out_;
    devhost::Display display_;
    FlakyStore store_;
    // At most 3 records wait, rows are kept for 30 days, and the clock stands still at now_. No
    // writer thread is passed, so the effect of a save can be checked as soon as it returns.
    devhost::HistoryRecorder recorder_{store_, display_, devhost::Retention{30, 100}, 3, [this] { return now_; }};
};

TEST_F(Recorder, RecordsWaitWhileTheStoreFailsAndGoInOrderWhenItWorks) {
    save("a");
    store_.full = true;
    save("b");
    save("c");
    EXPECT_EQ(recorder_.counts().waiting, 2u);
    store_.full = false;
    // The save that works again takes the backlog first: b and c go in late, then d, which makes 4
    // stored, 2 of them late.
    save("d");
    EXPECT_EQ(store_.rows, (std::vector<std::string>{"a", "b", "c", "d"}));
    const auto c = recorder_.close();
    EXPECT_EQ(c.stored, 4u);
    EXPECT_EQ(c.late, 2u);
    EXPECT_EQ(c.lost, 0u);
    const std::string out = shown();
    // Both b and c failed, but the failure is told once, and the recovery once with its counts.
    EXPECT_EQ(out,
              "history not stored: h.sqlite: cannot store a record: database or disk is full; up to 3 records wait in "
              "memory\nhistory stored again: 2 records stored late, 0 lost\n");
}

TEST_F(Recorder, BeyondTheBoundTheOldestAreLostAndWhatStillWaitsAtTheEnd) {
    store_.full = true;
    // With room for 3, d pushes out a and e pushes out b; c, d and e are left waiting.
    for (const char* r : {"a", "b", "c", "d", "e"}) save(r);
    EXPECT_EQ(recorder_.counts().lost, 2u);
    store_.full = false;
    save("f");
    EXPECT_EQ(store_.rows, (std::vector<std::string>{"c", "d", "e", "f"}));
    EXPECT_TRUE(shown().find("history stored again: 3 records stored late, 2 lost\n") != std::string::npos) << shown();
    store_.full = true;
    save("g");
    // The store is still full at the close, so the waiting g joins a and b: 3 lost.
    EXPECT_EQ(recorder_.close().lost, 3u);
}

TEST_F(Recorder, TheRestoredRecordIsNotStoredAndOldRowsArePrunedAfterEachStore) {
    recorder_.restoring(1);
    // A save between restoring and restored is the cached record coming back from the history;
    // storing it would make a second row of it.
    save("cached");
    recorder_.restored(1, "cached", 1);
    save("fresh");
    EXPECT_EQ(store_.rows, (std::vector<std::string>{"fresh"}));
    // One store gives one prune, and the skipped record gives none. The cut-off is 1'800'000'000 -
    // 30 * 86400 = 1'797'408'000.
    EXPECT_EQ(store_.prunedBefore, (std::vector<std::time_t>{now_ - 30 * 86400}));
}

TEST(EventLogFailures, AFailedWriteIsReportedOnceAndTheEventsCounted) {
    // On Linux this device opens normally, but writes to it fail with "No space left on device".
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::vector<std::string> notices;
    devhost::EventLog log(full, true, [&](const std::string& n) { notices.push_back(n); }, 200);
    for (int i = 0; i < 20; ++i) {
        log.refreshed(1, 1);
        log.flush();
    }
    // Twenty failed flushes make one notice; the count of lost events carries the rest.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("events not written: No space left on device", 0), 0u) << notices[0];
    EXPECT_EQ(log.lost(), 20u);
}

// Each invalid byte gets a replacement character of its own, not one for the whole sequence: the
// four bytes above U+10FFFF give four. The last case is a valid four-byte character and passes
// through.
TEST(Utf8, InvalidBytesAreReplacedValidTextKept) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"温度 25.3", "温度 25.3"},
        {"\xff", "\xEF\xBF\xBD"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xe6\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut short
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qtools::valid_utf8(c.in), c.out);
    }
}

// A label with bytes that are not UTF-8 reaches the events file as valid JSON.
TEST(EventLogFailures, LabelsThatAreNotUtf8AreWrittenAsValidUtf8) {
    std::FILE* f = std::tmpfile();  // the log writes to the file's descriptor
    ASSERT_NE(f, nullptr);
    {
        devhost::EventLog log(f, false);
        // Nothing flushes here, so the line must be in the file by the time the log is destroyed.
        // The two bad bytes in the label give two replacement characters.
        log.threshold_checked(1, "TEMPSIG01", "温度\xff\xfe", 25.3f, 1);
    }
    // The log's writes left the shared file offset at the end, so reading has to go back to the
    // start.
    std::rewind(f);
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) line.push_back(static_cast<char>(c));
    std::fclose(f);
    EXPECT_EQ(line.find("\xff"), std::string::npos) << line;
    EXPECT_NE(line.find("\"name\":\"温度\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << line;
}

}  // namespace
