// Control commands through devhost's request path: register writes confirmed by the sensor, the
// live values by text and by address, and the outcome query.
#include <algorithm>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

TEST(DevhostCommands, WritesAreConfirmedAndTheSensorKeepsTheValues) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "3", "--interval-ms", "0", "--command", "206:5,1", "--command",
                                "210:8,60,330"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "command 206:5,1: result 0, outUsed 0")) << r.out;
    EXPECT_TRUE(contains(r.out, "command 206:5,1: confirmed\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "command 210:8,60,330: confirmed\n")) << r.out;

    // The writes went out as such, each in the pause after a completed round.
    const auto requests = r.of("request");
    std::vector<int> writes;
    for (const auto& q : requests)
        if (q["fc"].asInt() != 3) writes.push_back(q["fc"].asInt());
    EXPECT_EQ(writes, (std::vector<int>{6, 16}));

    // Read back by the rounds that follow: the record holds what was written.
    const auto published = r.of("SendSP");
    ASSERT_EQ(published.size(), 3u);
    const auto first = unhex(published[0]["data"].asString());
    const auto second = unhex(published[1]["data"].asString());
    const auto third = unhex(published[2]["data"].asString());
    EXPECT_EQ(record_register(first, 5), 0);
    EXPECT_EQ(record_register(second, 5), 1);
    EXPECT_EQ(record_register(second, 8), 50);
    EXPECT_EQ(record_register(third, 5), 1);
    EXPECT_EQ(record_register(third, 8), 60);
    EXPECT_EQ(record_register(third, 9), 330);
}

TEST(DevhostCommands, KeepsPollingPastTheRoundsUntilEveryCommandIsAnswered) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--command", "801", "--command", "803",
                                "--command", "310:{\"signal_id\":\"x\"}", "--command", "310:not json", "--command", "802"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.of("SendSP").size(), 5u);
    EXPECT_TRUE(contains(r.out, "command 801: result 0, outUsed ")) << r.out;
    EXPECT_TRUE(contains(r.out, "output {\"ID\\u4f4e\\u5b57\":10844.0"));
    EXPECT_TRUE(contains(r.out, "command 803: result 0, outUsed 8, output address 0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"温度\":25.299999237060547"));
    EXPECT_TRUE(contains(r.out, "command 310:{\"signal_id\":\"x\"}: result 0, outUsed 0"));
    EXPECT_TRUE(contains(r.out, "command 310:not json: result -1, outUsed 0"));
    EXPECT_TRUE(contains(r.out, "command 802: result 0, outUsed 4, output -1"));
    // The commands reached the driver in the order given; 801 also reads the display each round.
    std::vector<int> codes;
    for (const auto& e : r.of("DeviceIoControl"))
        if (e["code"].asInt() != 801) codes.push_back(e["code"].asInt());
    EXPECT_EQ(codes, (std::vector<int>{803, 310, 310, 802}));
    EXPECT_EQ(r.of("DeviceIoControl").size(), 5u + 5u);
}

TEST(DevhostCommands, WriteTheSensorRefusesIsNamedByItsException) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--command", "206:40,1"});
    ASSERT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(contains(r.out, "command 206:40,1: exception 2 (illegal data address)\n")) << r.out;
    const auto errors = r.of("on_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["reason"].asString(), "exception");
    EXPECT_EQ(errors[0]["detail"].asInt(), 2);  // illegal data address
}
