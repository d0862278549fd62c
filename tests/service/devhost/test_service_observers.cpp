// The service's observers on a settable clock: the minute summary and the status text, the
// advice once per failing streak, and the engine watch that feeds the watchdog.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "commission/bus_health.h"
#include "devhost/observers/Display.h"
#include "devhost/service/EngineWatch.h"
#include "devhost/service/FieldAdvice.h"
#include "devhost/service/RoundSummary.h"

namespace {

using namespace std::chrono_literals;
using devhost::RoundEnd;
using TimePoint = std::chrono::steady_clock::time_point;

// What a display wrote.
class Captured {
public:
    // Members are built in declaration order, so file_ is open before display is made on it;
    // declaring display first would hand it an uninitialised pointer.
    Captured() : file_(std::tmpfile()), display(file_, false) {}
    ~Captured() { std::fclose(file_); }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        // Go back to the end so that the next line is appended. C also requires a repositioning
        // between a read and a write on one stream, and tests go on writing after a call to
        // text().
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    std::FILE* file_;

public:
    devhost::Display display;
};

// Builds round results around one default bus health, so that a test varies only the outcome and
// the reason.
struct Ends {
    commission::BusHealth bus;
    RoundEnd ok() const { return RoundEnd{true, 1, "", nullptr, bus}; }
    RoundEnd failed(const char* why) const { return RoundEnd{false, 0, why, nullptr, bus}; }
};

TEST(RoundSummary, OneLineAMinutePerLineWithTheFailingDevicesAndAStatusText) {
    Captured c;
    TimePoint now{};
    // The clock is a lambda over now, so the test moves time by assigning to it instead of
    // sleeping.
    devhost::RoundSummary s(&c.display, [&now] { return now; });
    s.place(11, "room");
    s.place(12, "room");
    s.place(21, "cabinet");
    Ends e;
    // Device 11 completes 60 rounds, device 12 completes 50 and then fails 10, and device 21
    // completes one every other second, 30 in all. That makes 60 + 50 + 30 = 140, and device 12,
    // whose last round failed, is the one failing.
    for (int second = 0; second < 60; ++second) {
        now = TimePoint{} + std::chrono::seconds(second);
        s.round_ended(11, e.ok());
        s.round_ended(12, second < 50 ? e.ok() : e.failed("timeout"));
        if (second % 2 == 0) s.round_ended(21, e.ok());
    }
    EXPECT_EQ(c.text(), "") << "nothing before a minute has passed";
    EXPECT_EQ(s.status(), "rounds 140, 1 of 3 devices failing");
    // The round ending at 60 s brings out its line's summary and is counted in it: room has 60 +
    // 50 + 1 = 111, cabinet 30 + 1 = 31. Each line reports on a round of its own; had device 11's
    // round brought out both, cabinet would read 30.
    now = TimePoint{} + 60s;
    s.round_ended(11, e.ok());
    s.round_ended(21, e.ok());
    EXPECT_EQ(c.text(),
              "line room: 111 rounds completed and 10 failed in the last 60 s; 1 of 2 devices failing\n"
              "line cabinet: 31 rounds completed and 0 failed in the last 60 s; all 1 device answering\n");
    // The next minute counts afresh.
    now = TimePoint{} + 120s;
    // One success clears device 12's failing state, while device 11 is still judged by its last
    // round at 60 s. The total is not reset with the minute: 140 + 2 + 1 = 143.
    s.round_ended(12, e.ok());
    EXPECT_EQ(c.text().substr(c.text().rfind("line room")), "line room: 1 rounds completed and 0 failed in the last 60 s; all 2 devices answering\n");
    EXPECT_EQ(s.status(), "rounds 143, all 3 devices answering");
}

TEST(RoundSummary, WithoutADisplayItOnlyCounts) {
    TimePoint now{};
    devhost::RoundSummary s(nullptr, [&now] { return now; });
    s.place(1, "line");
    Ends e;
    s.round_ended(1, e.ok());
    // A summary would be due by now, so this round also covers the null display at the moment of
    // writing.
    now += 120s;
    s.round_ended(1, e.ok());
    s.round_ended(99, e.ok());  // a device of no line is not counted
    EXPECT_EQ(s.rounds(), 2u);
}

TEST(FieldAdvice, OnceAStreakReachesTheCountWithTheNextStepForItsReason) {
    Captured c;
    devhost::FieldAdvice a(c.display, 3);
    a.place(3, commission::LineAt{{"/dev/ttyUSB0", 9600, 'N', 1}, 3});
    a.place(4, commission::LineAt{{"", 19200, 'E', 1}, 4});
    Ends e;
    // The third failure reaches the count and gives the advice; the seven after it belong to the
    // same streak and add nothing.
    for (int i = 0; i < 10; ++i) a.round_ended(3, e.failed("timeout"));
    EXPECT_EQ(c.text(),
              "no reply from slave 3 at 9600 baud 8N1: check the A/B wiring, the speed and the address; "
              "`devhost scan --port /dev/ttyUSB0` finds the sensor\n");
    // A completed round ends the streak; the next one is advised again, for its own reason.
    a.round_ended(3, e.ok());
    for (int i = 0; i < 3; ++i) a.round_ended(3, e.failed("crc"));
    EXPECT_NE(c.text().find("CRC errors from slave 3 at 9600 baud 8N1"), std::string::npos) << c.text();
    // Exception replies are answers: nothing to check on the wiring, until a round of the
    // streak times out.
    const std::string before = c.text();
    // These five failures already pass the count of 3 without advice, but they still count towards
    // the streak. The first timeout after them is therefore advised at once, and the second adds
    // no line.
    for (int i = 0; i < 5; ++i) a.round_ended(4, e.failed("exception 4 (server device failure)"));
    EXPECT_EQ(c.text(), before);
    a.round_ended(4, e.failed("timeout"));
    a.round_ended(4, e.failed("timeout"));
    EXPECT_EQ(c.text(), before + "no reply from slave 4 at 19200 baud 8E1: check the A/B wiring, the speed and the address; "
                                 "`devhost scan` finds the sensor\n");
    const std::string after = c.text();
    for (int i = 0; i < 5; ++i) a.round_ended(5, e.failed("timeout"));  // a device not placed
    EXPECT_EQ(c.text(), after);
}

TEST(FieldAdvice, IsAWarningWithItsPriorityInTheJournal) {
    Captured c;
    c.display.configure(service::Level::Info, true, true);
    devhost::FieldAdvice a(c.display, 1);
    a.place(1, commission::LineAt{{"/dev/ttyS1", 9600, 'N', 1}, 1});
    Ends e;
    a.round_ended(1, e.failed("timeout"));
    EXPECT_EQ(c.text().substr(0, 22), "<4>no reply from slave");
}

TEST(Display, InTheJournalRoundLinesAreDebugLinesAndEveryLineHasItsPriority) {
    Ends e;
    RoundEnd ok{true, 1, "", nullptr, e.bus};
    struct Case {
        service::Level level;
        bool journal, quiet;
        std::string expected;
    };
    const Case cases[] = {
        {service::Level::Info, false, false, "round 1: live values not available (no whole record)\nbus: "},
        {service::Level::Info, true, true, "<6>hello\n"},
        {service::Level::Debug, true, false, "<6>round 1: live values not available (no whole record)\n<6>bus: "},
        {service::Level::Error, false, false, ""},
    };
    for (const Case& k : cases) {
        Captured c;
        c.display.configure(k.level, k.journal, k.quiet);
        c.display.round_ended(1, ok);
        c.display.show("hello");
        const std::string out = c.text();
        // Only the start of the output is compared, because the rest of the bus line is not fixed
        // here.
        EXPECT_EQ(out.substr(0, k.expected.size()), k.expected) << out;
        // A quiet display must drop the round lines altogether, so here the whole output is
        // compared.
        if (k.quiet) {
            EXPECT_EQ(out, "<6>hello\n");
        }
    }
}

TEST(EngineWatch, ALineWhoseProbeWaitsPastTheLimitIsStuck) {
    boost::asio::io_context a, b;
    devhost::EngineWatch w(1000ms);
    w.watch(a);
    w.watch(b);
    const TimePoint t0{};
    // A tick leaves a probe on each io_context, and the probe is answered when that context runs
    // its handlers.
    w.tick(t0);
    EXPECT_TRUE(w.alive(t0 + 1000ms)) << "within the limit";
    a.poll();  // line a's thread runs; b's is blocked
    // An io_context that runs out of work is stopped, and a later poll() would return without
    // running anything; restart() makes it usable for the next probe.
    a.restart();
    // Line b's probe has now waited 1200 ms, past the limit of 1000 ms, and one stuck line is
    // enough to fail the whole watch. Ticking again must not renew the waiting probe's start time,
    // or b would look alive.
    w.tick(t0 + 1200ms);
    EXPECT_FALSE(w.alive(t0 + 1200ms));
    b.poll();
    b.restart();
    EXPECT_TRUE(w.alive(t0 + 1200ms));
    // A line that answers every probe stays alive however long it runs.
    for (int i = 2; i < 10; ++i) {
        // Ticks run from 1200 ms to 5400 ms in steps of 600 ms, several times the limit in total,
        // yet no probe is left waiting when alive() is asked.
        const TimePoint t = t0 + std::chrono::milliseconds(600 * i);
        w.tick(t);
        a.poll();
        b.poll();
        a.restart();
        b.restart();
        EXPECT_TRUE(w.alive(t + 999ms));
    }
}

}  // namespace
