// Register polling: ten read requests per round, each reply into its own bytes of the record,
// driven through real reply frames.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quelvar/read_plan.h"
#include "support/driver.h"

using namespace testing_support;

namespace {

// A register value whose two bytes are both non-zero and tell the register apart.
std::uint16_t marker(int reg) { return static_cast<std::uint16_t>(((0x10 + reg) << 8) | (0xA0 + reg)); }

std::vector<std::uint16_t> markers(int start, int count) {
    std::vector<std::uint16_t> out;
    for (int r = start; r < start + count; ++r) out.push_back(marker(r));
    return out;
}

std::string request(int start, int count) {
    return R"({"op":"request","fc":3,"start":)" + std::to_string(start) + R"(,"count":)" + std::to_string(count) + "}";
}

// The request events of a round as the read plan has them; RoundEventsAndFramesOnTheLine spells
// the same round out by hand as the check on the plan itself.
std::vector<std::string> plan_requests() {
    std::vector<std::string> out;
    for (const quelvar_plan::Step& row : quelvar_plan::kPlan) out.push_back(request(row.start, row.count));
    return out;
}

// Starts a round and answers its first n blocks with their markers; each asks for the next.
void reply_first_blocks(DriverFixture& f, int n) {
    f.dev.RefreshStatus();
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(f.reply(markers(quelvar_plan::kPlan[i].start, quelvar_plan::kPlan[i].count)), 1) << "block " << i;
}

}  // namespace

TEST(Polling, ARoundReadsTheTenBlocksInOrder) {
    DriverFixture f;
    auto results = f.round(DriverFixture::default_registers());
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(f.dev.roundsDone, 1);
    EXPECT_EQ(f.dev.data_.temperature, 253);
    EXPECT_EQ(f.dev.data_.version_low, 2);
}

TEST(Polling, RoundEventsAndFramesOnTheLine) {
    DriverFixture f;
    f.round(DriverFixture::default_registers());
    // Round completion adds its own events after the tenth reply; among the master's events
    // there are exactly the ten requests and no error.
    EXPECT_EQ(f.rec.only({"request", "on_error"}), canonical({
                                                       request(0, 1),
                                                       request(1, 1),
                                                       request(2, 2),
                                                       request(4, 4),
                                                       request(8, 2),
                                                       request(10, 2),
                                                       request(12, 1),
                                                       request(13, 1),
                                                       request(14, 1),
                                                       request(15, 4),
                                                   }));
    ASSERT_GE(f.rec.events.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(f.rec.events[i]["op"].asString(), "request") << i;

    std::vector<std::string> sent;
    for (const auto& frame : f.rec.frames) sent.push_back(hex(frame));
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "01 03 00 00 00 01 84 0A",  // read 1 register at 0
                        "01 03 00 01 00 01 D5 CA",  // read 1 register at 1
                        "01 03 00 02 00 02 65 CB",  // read 2 registers at 2
                        "01 03 00 04 00 04 05 C8",  // read 4 registers at 4
                        "01 03 00 08 00 02 45 C9",  // read 2 registers at 8
                        "01 03 00 0A 00 02 E4 09",  // read 2 registers at 10
                        "01 03 00 0C 00 01 44 09",  // read 1 register at 12
                        "01 03 00 0D 00 01 15 C9",  // read 1 register at 13
                        "01 03 00 0E 00 01 E5 C9",  // read 1 register at 14
                        "01 03 00 0F 00 04 74 0A",  // read 4 registers at 15
                    }));
}

TEST(Polling, WholeRoundAsTheHostSeesIt) {
    DriverFixture f;
    testing::internal::CaptureStdout();
    f.round(DriverFixture::default_registers());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
    // The record: data id 0 (no settings yet), registers 0 to 18 little-endian, then the
    // fixture's clock, 2024-03-05 07:04:09.
    const std::string record =
        "00000000"
        "fd00c80101000400000000000000000032005e01c80020030000000080003412785601000200"
        "e80703050704" "09";
    std::vector<std::string> expected = plan_requests();
    expected.insert(expected.end(), {
                                        R"({"op":"SendSP","kind":5156,"size":49,"data":")" + record + R"("})",
                                        R"({"op":"Reset"})",
                                        R"({"op":"DoBatchCheckThreshold","count":0})",
                                        R"({"op":"SaveDeviceHistory","size":49,"data":")" + record + R"("})",
                                    });
    EXPECT_EQ(f.rec.take(), canonical(expected));
}

TEST(Polling, RefreshStatusAsksForRegisterZero) {
    DriverFixture f;
    EXPECT_TRUE(f.dev.RefreshStatus());
    EXPECT_EQ(f.dev.step_, 11);
    EXPECT_TRUE(f.dev.IsProcessing());
    EXPECT_EQ(f.rec.take(), canonical({request(0, 1)}));
    EXPECT_EQ(f.rec.frames.size(), 1u);
}

TEST(Polling, EachReplyFillsItsBytesAndAsksForTheNext) {
    DriverFixture f;
    f.dev.RefreshStatus();
    f.rec.take();
    for (const quelvar_plan::Step& row : quelvar_plan::kPlan) {
        SCOPED_TRACE("step " + std::to_string(row.step));
        ASSERT_EQ(f.dev.step_, row.step);
        const Image before = image_of(f.dev.data_);
        const auto words = markers(row.start, row.count);
        const int result = f.reply(words);
        const Image after = image_of(f.dev.data_);

        const std::size_t first = 4 + 2 * static_cast<std::size_t>(row.start);
        const std::size_t end = first + 2 * static_cast<std::size_t>(row.count);
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i >= first && i < end) {
                // The word in the machine's order, unchanged.
                std::uint16_t w;
                std::memcpy(&w, after.data() + (i & ~std::size_t{1}), 2);
                EXPECT_EQ(w, marker(static_cast<int>((i - 4) / 2))) << "byte " << i;
            } else if (row.nextStep != 0 || i < 42) {
                // The last reply completes the round, whose stamp writes bytes 42 to 48.
                EXPECT_EQ(after[i], before[i]) << "byte " << i;
            }
        }
        // The round's end leaves the step at the last one until the next RefreshStatus.
        EXPECT_EQ(f.dev.step_, row.nextStep != 0 ? row.nextStep : quelvar_plan::kLastStep);
        if (row.nextStep != 0) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(f.rec.take(), canonical({request(row.nextStart, row.nextCount)}));
            EXPECT_EQ(f.dev.roundsDone, 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(f.rec.only({"request", "on_error"}).empty());
            EXPECT_EQ(f.dev.roundsDone, 1);
        }
    }
    // Every sensor field holds its own register.
    for (int r = 0; r < 19; ++r) {
        std::uint16_t w;
        std::memcpy(&w, reinterpret_cast<const unsigned char*>(&f.dev.data_) + 4 + 2 * r, 2);
        EXPECT_EQ(w, marker(r)) << "register " << r;
    }
}

TEST(Polling, EveryRoundCompletesOnce) {
    DriverFixture f;
    const std::vector<int> oneRound{1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(f.round(DriverFixture::default_registers()), oneRound);
    EXPECT_EQ(f.dev.roundsDone, 1);
    Registers next = DriverFixture::default_registers();
    next[0] = 260;
    EXPECT_EQ(f.round(next), oneRound);
    EXPECT_EQ(f.dev.roundsDone, 2);
    EXPECT_EQ(f.dev.data_.temperature, 260);
    EXPECT_EQ(f.rec.only({"request"}).size(), 20u);
}

TEST(Polling, RegistersAreStoredUnsigned) {
    DriverFixture f;
    f.dev.RefreshStatus();
    EXPECT_EQ(f.reply({65535}), 1);
    EXPECT_EQ(f.dev.data_.temperature, 65535u);
    EXPECT_EQ(f.reply({1}), 1);
    EXPECT_EQ(f.reply({2, 3}), 1);
    ASSERT_EQ(f.dev.step_, 14);
    EXPECT_EQ(f.reply({0, 1, 2, 65535}), 1);
    const auto* p = reinterpret_cast<const unsigned char*>(&f.dev.data_);
    const std::uint16_t want[4] = {0, 1, 2, 65535};
    const std::size_t offsets[4] = {12, 14, 16, 18};
    for (int i = 0; i < 4; ++i) {
        std::uint16_t w;
        std::memcpy(&w, p + offsets[i], 2);
        EXPECT_EQ(w, want[i]) << "offset " << offsets[i];
    }
    EXPECT_EQ(f.dev.data_.humi_low_alarm, 65535u);
}

TEST(Polling, RefreshStatusInMidRoundStartsAgainAndKeepsEarlierBlocks) {
    DriverFixture f;
    reply_first_blocks(f, 5);
    ASSERT_EQ(f.dev.step_, 16);
    const Image midway = image_of(f.dev.data_);
    f.rec.take();

    EXPECT_TRUE(f.dev.RefreshStatus());
    EXPECT_EQ(f.dev.step_, 11);
    EXPECT_EQ(f.rec.take(), canonical({request(0, 1)}));
    EXPECT_EQ(image_of(f.dev.data_), midway);

    // The new round overwrites block by block; the rest stays until it is read again.
    EXPECT_EQ(f.reply({999}), 1);
    EXPECT_EQ(f.dev.data_.temperature, 999);
    EXPECT_EQ(f.dev.data_.humidity, marker(1));
    EXPECT_EQ(f.dev.data_.temp_high_limit, marker(9));
    EXPECT_EQ(f.dev.roundsDone, 0);
    for (int i = 1; i < 10; ++i) f.reply(markers(quelvar_plan::kPlan[i].start, quelvar_plan::kPlan[i].count));
    EXPECT_EQ(f.dev.roundsDone, 1);
}

TEST(Polling, RepliesOutsideTheExchangeStepsAreIgnored) {
    for (int step : {0, 10, 21, 205, 207, 211, 310, 320, -1}) {
        SCOPED_TRACE("step " + std::to_string(step));
        DriverFixture f;
        ASSERT_EQ(f.dev.modbus_read_registers(0, 4), 0);
        f.dev.enter_step(step);
        std::memset(&f.dev.data_, 0x33, sizeof f.dev.data_);
        const Image before = image_of(f.dev.data_);
        f.rec.take();

        EXPECT_EQ(f.reply({1, 2, 3, 4}), 1);
        EXPECT_EQ(f.dev.step_, step);
        EXPECT_EQ(image_of(f.dev.data_), before);
        EXPECT_TRUE(f.rec.events.empty());
        EXPECT_EQ(f.rec.frames.size(), 1u);  // only the test's own request
        EXPECT_EQ(f.dev.roundsDone, 0);
        EXPECT_FALSE(f.dev.dataReady_);
    }
}

TEST(Polling, ReplyAfterTheRoundEndedCompletesAnother) {
    DriverFixture f;
    f.round(DriverFixture::default_registers());
    ASSERT_EQ(f.dev.step_, 20);
    const Image before = image_of(f.dev.data_);
    f.rec.take();

    // The host hands the handler one more reply while step_ is still 20.
    const std::uint16_t words[4] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
    std::memcpy(f.dev.regs_, words, sizeof words);
    EXPECT_EQ(f.dev.process_payload(SPModbus::HOLDING_REGISTERS, 4), 0);

    const Image after = image_of(f.dev.data_);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 34),
              std::vector<std::uint8_t>(before.begin(), before.begin() + 34));
    EXPECT_EQ(std::memcmp(after.data() + 34, words, 8), 0);
    EXPECT_EQ(f.dev.step_, 20);
    EXPECT_EQ(f.dev.roundsDone, 2);
    EXPECT_TRUE(f.rec.only({"request"}).empty());
}

TEST(Polling, FailedExchangeKeepsTheStepAndPublishesNothing) {
    struct Row {
        const char* what;
        std::function<void(DriverFixture&)> fail;
        const char* error;
    };
    const Row rows[] = {
        {"bad CRC", [](DriverFixture& f) { f.feed(hex("01 03 08 00 01 00 02 FF FF 80 00 9D 34")); },
         R"({"op":"on_error","reason":"crc"})"},
        {"exception", [](DriverFixture& f) { f.feed(hex("01 83 02 C0 F1")); },
         R"({"op":"on_error","reason":"exception","detail":2})"},
        {"other slave", [](DriverFixture& f) { f.feed(read_reply(2, {1, 2, 3, 4})); },
         R"({"op":"on_error","reason":"slave","detail":2})"},
        {"timeout", [](DriverFixture& f) { f.dev.on_timeout(); }, R"({"op":"on_error","reason":"timeout"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DriverFixture f;
        reply_first_blocks(f, 3);
        ASSERT_EQ(f.dev.step_, 14);
        const Image before = image_of(f.dev.data_);
        f.rec.take();

        testing::internal::CaptureStdout();
        row.fail(f);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\n");
        EXPECT_EQ(f.dev.step_, 14);
        EXPECT_EQ(image_of(f.dev.data_), before);
        EXPECT_EQ(f.rec.take(), canonical({row.error}));
        EXPECT_EQ(f.dev.roundsDone, 0);
        EXPECT_FALSE(f.dev.dataReady_);

        // The next RefreshStatus restarts the round from register 0 and it completes.
        EXPECT_EQ(f.round(DriverFixture::default_registers()), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
        EXPECT_EQ(f.dev.roundsDone, 1);
    }
}
