// Bus health fed with the events of the real driver, each stamped with a moment the test
// chooses: the round trips are the gaps between a request and what answered it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "commission/bus_health.h"
#include "support/driver.h"

namespace {

using commission::BlockHealth;
using commission::BusHealth;
using testing_support::Bytes;
using testing_support::DriverFixture;
using testing_support::hex;
using testing_support::read_reply;
using testing_support::round_replies;
using testing_support::with_crc;

BusHealth::Clock::time_point at_ms(int ms) { return BusHealth::Clock::time_point(std::chrono::milliseconds(ms)); }

class BusHealthTest : public ::testing::Test {
protected:
    DriverFixture fx;
    BusHealth health;
    std::size_t seen = 0;

    // Hands the events the driver made since the last call to the health, all seen at ms.
    void deliver(int ms) {
        for (; seen < fx.rec.events.size(); ++seen) health.observe(fx.rec.events[seen], at_ms(ms));
    }
    // A whole good round; the reply to block k arrives rtt[k] ms after its request.
    int round(int startMs, const std::vector<int>& rtt) {
        int t = startMs;
        fx.dev.RefreshStatus();
        deliver(t);
        std::size_t k = 0;
        for (const Bytes& frame : round_replies(DriverFixture::default_registers())) {
            t += rtt.at(k++);
            fx.feed(frame);
            deliver(t);
        }
        return t;
    }
    const BlockHealth& block(const std::vector<BlockHealth>& all, std::size_t i) { return all.at(i); }
};

TEST_F(BusHealthTest, AGoodRoundCountsOneReplyPerBlockWithItsRoundTrip) {
    const std::vector<int> rtt = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    round(0, rtt);
    const auto all = health.blocks();
    ASSERT_EQ(all.size(), 10u);
    const int starts[10] = {0, 1, 2, 4, 8, 10, 12, 13, 14, 15};
    for (std::size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(all[k].start, starts[k]);
        EXPECT_EQ(all[k].fc, 3);
        EXPECT_EQ(all[k].requests, 1u);
        EXPECT_EQ(all[k].replies, 1u);
        EXPECT_DOUBLE_EQ(all[k].lastMs, rtt[k]);
        EXPECT_DOUBLE_EQ(all[k].worstMs, rtt[k]);
    }
    // The last block is closed by the driver ending its exchange, not by a next request.
    EXPECT_EQ(all[9].count, 4);
    EXPECT_EQ(health.line(), "bus: 10/10 replies, 0 timeouts, 0 crc, 0 exceptions, worst 12.0 ms (read 15+4)");

    // A second round keeps the worst and moves the last.
    round(1000, {1, 1, 1, 1, 1, 1, 1, 1, 1, 20});
    const auto again = health.blocks();
    EXPECT_EQ(again[0].replies, 2u);
    EXPECT_DOUBLE_EQ(again[0].lastMs, 1);
    EXPECT_DOUBLE_EQ(again[0].worstMs, 3);
    EXPECT_DOUBLE_EQ(again[9].worstMs, 20);
}

// Each fault lands on the block that was asked for, and a bad reply gives no round trip.
TEST_F(BusHealthTest, FaultsAreCountedOnTheirBlock) {
    const struct {
        const char* name;
        Bytes frame;  // empty: a timeout
        unsigned BlockHealth::*counter;
    } faults[] = {
        {"timeout", {}, &BlockHealth::timeouts},
        {"crc", [] { Bytes f = read_reply(1, {253}); f.back() ^= 0xFF; return f; }(), &BlockHealth::crcErrors},
        {"exception", with_crc(hex("01 83 02")), &BlockHealth::exceptions},
        {"wrong slave", read_reply(9, {253}), &BlockHealth::otherErrors},
    };
    int t = 0;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        fx.dev.RefreshStatus();
        deliver(t);
        if (f.frame.empty())
            fx.dev.on_timeout();
        else
            fx.feed(f.frame);
        deliver(t + 50);
        t += 100;
        const BlockHealth b = health.blocks().at(0);
        EXPECT_EQ(b.*(f.counter), 1u);
        EXPECT_EQ(b.replies, 0u);
        EXPECT_LT(b.lastMs, 0);
    }
    const BlockHealth b = health.blocks().at(0);
    EXPECT_EQ(b.requests, 4u);
    EXPECT_EQ(health.blocks().size(), 1u);  // no round went past register 0
    EXPECT_TRUE(health.to_json()["blocks"][0]["last_us"].isNull());  // no good reply yet

    round(t, {2, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    const BlockHealth after = health.blocks().at(0);
    EXPECT_EQ(after.requests, 5u);
    EXPECT_EQ(after.replies, 1u);
    EXPECT_DOUBLE_EQ(after.worstMs, 2);
    EXPECT_EQ(health.line(), "bus: 10/14 replies, 1 timeouts, 1 crc, 1 exceptions, 1 other, worst 2.0 ms (read 0+1)");
}

TEST_F(BusHealthTest, AWriteIsAnExchangeOfItsOwn) {
    round(0, std::vector<int>(10, 1));
    const std::uint16_t in[2] = {5, 300};
    unsigned char out[4] = {};
    int used = 0;
    fx.dev.DeviceIoControl(206, in, sizeof in, out, sizeof out, used);
    deliver(100);
    fx.feed(with_crc(hex("01 06 00 05 01 2C")));
    deliver(107);

    const auto all = health.blocks();
    ASSERT_EQ(all.size(), 11u);
    const BlockHealth& w = all.back();
    EXPECT_EQ(w.label(), "write 5 (fc 6)");
    EXPECT_EQ(w.replies, 1u);
    EXPECT_DOUBLE_EQ(w.lastMs, 7);

    const Json::Value j = health.to_json();
    EXPECT_EQ(j["op"].asString(), "bus_health");
    ASSERT_EQ(j["blocks"].size(), 11u);
    EXPECT_EQ(j["blocks"][10]["fc"].asInt(), 6);
    EXPECT_EQ(j["blocks"][10]["start"].asInt(), 5);
    EXPECT_EQ(j["blocks"][10]["worst_us"].asInt(), 7000);
    EXPECT_TRUE(j["blocks"][0]["last_us"].isIntegral());
    EXPECT_EQ(j["unsolicited"].asUInt(), 0u);
}

// The display's line names the worst block; of equal round trips the one the table lists first
// (reads by start register, then writes), whatever the order the blocks were first seen in.
TEST(BusHealthLine, NamesTheWorstBlockAsTheTableListsIt) {
    struct Exchange {
        int fc, start, count, rttMs;
    };
    struct Row {
        const char* what;
        std::vector<Exchange> exchanges;
        const char* line;
    };
    const Row rows[] = {
        {"nothing yet", {}, "bus: 0/0 replies, 0 timeouts, 0 crc, 0 exceptions"},
        {"one read", {{3, 4, 4, 2}}, "bus: 1/1 replies, 0 timeouts, 0 crc, 0 exceptions, worst 2.0 ms (read 4+4)"},
        {"tie, later start seen first", {{3, 8, 2, 5}, {3, 2, 2, 5}},
         "bus: 2/2 replies, 0 timeouts, 0 crc, 0 exceptions, worst 5.0 ms (read 2+2)"},
        {"tie, write seen first", {{16, 0, 2, 5}, {3, 9, 1, 5}},
         "bus: 2/2 replies, 0 timeouts, 0 crc, 0 exceptions, worst 5.0 ms (read 9+1)"},
        {"tie, same start, input table seen first", {{4, 3, 1, 7}, {3, 3, 1, 7}},
         "bus: 2/2 replies, 0 timeouts, 0 crc, 0 exceptions, worst 7.0 ms (read 3+1)"},
        {"read of the input table", {{4, 0, 1, 3}}, "bus: 1/1 replies, 0 timeouts, 0 crc, 0 exceptions, worst 3.0 ms (read 0+1 (fc 4))"},
        {"write of several", {{3, 0, 1, 1}, {16, 5, 2, 9}},
         "bus: 2/2 replies, 0 timeouts, 0 crc, 0 exceptions, worst 9.0 ms (write 5+2 (fc 16))"},
        {"write of one", {{6, 5, 1, 4}}, "bus: 1/1 replies, 0 timeouts, 0 crc, 0 exceptions, worst 4.0 ms (write 5 (fc 6))"},
        {"a fraction rounds", {{3, 0, 1, 0}}, "bus: 1/1 replies, 0 timeouts, 0 crc, 0 exceptions, worst 0.3 ms (read 0+1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BusHealth health;
        auto t = at_ms(0);
        for (const Exchange& e : row.exchanges) {
            health.request(e.fc, e.start, e.count, t);
            t += e.rttMs == 0 ? std::chrono::microseconds(260) : std::chrono::milliseconds(e.rttMs);
            health.reset(t);
        }
        EXPECT_EQ(health.line(), row.line);
    }
}

TEST_F(BusHealthTest, AReplyWithNoRequestOutstandingIsUnsolicited) {
    fx.feed(read_reply(1, {253}));
    deliver(0);
    EXPECT_EQ(health.unsolicited(), 1u);
    EXPECT_TRUE(health.blocks().empty());
    EXPECT_NE(health.summary().find("1 unsolicited replies"), std::string::npos);
}

TEST_F(BusHealthTest, DiscardedBytesAddUpFromEventsAndCallsAlike) {
    round(0, std::vector<int>(10, 1));
    EXPECT_EQ(health.line().find("discarded"), std::string::npos);
    Json::Value e;
    e["op"] = "discarded";
    e["size"] = 7;
    health.observe(e, at_ms(50));
    health.discarded(9);
    EXPECT_EQ(health.discarded_bytes(), 16u);
    EXPECT_EQ(health.to_json()["discarded"].asUInt(), 16u);
    EXPECT_NE(health.line().find(", 16 bytes discarded"), std::string::npos) << health.line();
    EXPECT_NE(health.summary().find("16 bytes discarded"), std::string::npos);
}

}  // namespace

// The quiet time after a timeout is the unanswered block's cost: charged to it as guard wait,
// and left out of the round trip of the request that waited for it, which counts from when it
// went on the line.
TEST(BusHealthGuardWait, ChargedToTheBlockThatWentUnansweredNotToTheNextRoundTrip) {
    BusHealth dead, healthy;
    dead.request(3, 0, 1, at_ms(0));
    dead.error("timeout", at_ms(50));
    healthy.request(3, 0, 1, at_ms(50));
    dead.guard_wait(std::chrono::milliseconds(80));  // the healthy one's request waited
    healthy.sent(at_ms(130));
    healthy.reset(at_ms(135));

    const BlockHealth d = dead.blocks().at(0), h = healthy.blocks().at(0);
    EXPECT_DOUBLE_EQ(d.guardWaitMs, 80);
    EXPECT_DOUBLE_EQ(h.guardWaitMs, 0);
    EXPECT_DOUBLE_EQ(h.worstMs, 5);
    EXPECT_EQ(dead.line(), "bus: 0/1 replies, 1 timeouts, 0 crc, 0 exceptions, guard wait 80.0 ms");
    EXPECT_EQ(healthy.line(), "bus: 1/1 replies, 0 timeouts, 0 crc, 0 exceptions, worst 5.0 ms (read 0+1)");
    const Json::Value j = dead.to_json();
    EXPECT_EQ(j["guard_wait_us"].asInt(), 80000);
    EXPECT_EQ(j["blocks"][0]["guard_wait_us"].asInt(), 80000);
    EXPECT_EQ(healthy.to_json()["guard_wait_us"].asInt(), 0);
    EXPECT_NE(dead.summary().find("guard wait"), std::string::npos);
    EXPECT_NE(dead.summary().find("80.0\n"), std::string::npos) << dead.summary();
    // A request sent without waiting keeps its round trip from when the driver asked.
    healthy.request(3, 0, 1, at_ms(200));
    healthy.reset(at_ms(203));
    EXPECT_DOUBLE_EQ(healthy.blocks().at(0).lastMs, 3);
}
