// devhost with the simulated sensor: whole rounds, the published record, the display, the exit
// codes and the clean stop.
#include <signal.h>

#include <gtest/gtest.h>

#include "quelvar/read_plan.h"
#include "support.h"

using namespace e2e;

namespace {

// Distinct values in every register, so a word landing in the wrong place shows.
const std::vector<std::uint16_t> kDistinct = {211, 512, 1, 4, 0, 1, 0, 1, 48, 367, 155, 845, 3, 65535, 97, 0x1234, 0xBEEF, 2, 7};

// Turns register values into simulator arguments, the index in the vector being the register
// number: {211, 512} gives --sim-reg 0=211 --sim-reg 1=512. An empty vector gives no arguments.
std::vector<std::string> sim_regs(const std::vector<std::uint16_t>& regs) {
    std::vector<std::string> args;
    for (std::size_t r = 0; r < regs.size(); ++r) {
        args.push_back("--sim-reg");
        args.push_back(std::to_string(r) + "=" + std::to_string(regs[r]));
    }
    return args;
}

}  // namespace

// Follows known register values from the simulator through the requests, the published record, the
// stored record and the display line, so a shift or swap at one of those stages shows up as a
// mismatch.
TEST(DevhostRounds, PublishedRecordHoldsTheSimulatorsRegistersInReadPlanOrder) {
    TempDir dir;
    std::vector<std::string> args = {"--rounds", "3", "--interval-ms", "0", "--data-id", "7"};
    for (const auto& a : sim_regs(kDistinct)) args.push_back(a);
    const Result r = devhost(dir, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const auto published = r.of("SendSP");
    ASSERT_EQ(published.size(), 3u);
    for (const auto& e : published) {
        EXPECT_EQ(e["kind"].asInt(), 5156);
        EXPECT_EQ(e["size"].asInt(), 49);
        const auto record = unhex(e["data"].asString());
        // Stops the test on a short record, because the byte and register lookups below index into
        // it.
        ASSERT_EQ(record.size(), 49u);
        EXPECT_EQ(record[0], 7);  // data id, little-endian
        // The OR is zero only when the three upper bytes are each zero, so the id field reads 07
        // 00 00 00.
        EXPECT_EQ(record[1] | record[2] | record[3], 0);
        for (unsigned reg = 0; reg < kDistinct.size(); ++reg) {
            SCOPED_TRACE("register " + std::to_string(reg));
            // Values such as 0x1234 also catch swapped bytes: they would read back as 0x3412.
            EXPECT_EQ(record_register(record, reg), kDistinct[reg]);
        }
    }
    // The stored record is the published one.
    const auto stored = r.of("SaveDeviceHistory");
    ASSERT_EQ(stored.size(), 3u);
    // Both events carry the record as hex text, so equal strings mean equal bytes. Only the first
    // round is compared.
    EXPECT_EQ(stored[0]["data"], published[0]["data"]);

    // Ten requests per round, the read plan's blocks in order.
    const auto requests = r.of("request");
    // Three rounds of ten requests. The count has to hold before the loop, which maps each
    // position to a plan block.
    ASSERT_EQ(requests.size(), 30u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(requests[i]["fc"].asInt(), 3);
        // The remainder restarts the plan every round: request 12 is the third of round two and
        // must match kPlan[2].
        EXPECT_EQ(requests[i]["start"].asInt(), quelvar_plan::kPlan[i % 10].start);
        EXPECT_EQ(requests[i]["count"].asInt(), quelvar_plan::kPlan[i % 10].count);
    }
    EXPECT_TRUE(r.of("on_error").empty());

    // One display line per round, with the live values read back through command 801.
    EXPECT_EQ(r.lines("round ").size(), 3u);
    // The display shows tenths: register 0 is 211 and prints as 21.1, register 1 is 512 and prints
    // as 51.2, and register 14 is 97 and prints as 9.7.
    EXPECT_TRUE(contains(r.out, "round 3: 温度 21.1, 湿度 51.2, 露点温度 9.7")) << r.out;
    EXPECT_EQ(r.of("DeviceIoControl").size(), 3u);
    EXPECT_EQ(r.of("DeviceIoControl")[0]["code"].asInt(), 801);
}

// Runs one round with no register overrides, so the values come from the simulator's own defaults,
// and then checks the order of the calls around that round.
TEST(DevhostRounds, DefaultSensorIsPlausibleAndHostCallsComeInOrder) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto record = unhex(r.of("SendSP").at(0)["data"].asString());
    EXPECT_EQ(record_register(record, 0), 253);  // 25.3 degC
    EXPECT_EQ(record_register(record, 1), 456);  // 45.6 %RH
    EXPECT_EQ(record_register(record, 2), 1);    // its address
    EXPECT_EQ(record_register(record, 3), 4);    // 9600 baud
    for (unsigned a = 4; a <= 7; ++a) EXPECT_EQ(record_register(record, a), 0) << "alarm " << a;

    // What devhost calls, and what the round's completion calls, in order.
    std::vector<std::string> ops;
    for (const auto& e : r.calls()) {
        const std::string op = e["op"].asString();
        // Requests and process calls recur within a round as the blocks are read. Leaving them out
        // keeps the expected list independent of the read plan's length.
        if (op != "request" && op != "process") ops.push_back(op);
    }
    const std::vector<std::string> expected = {"create", "Init", "InitV", "InitSetting", "RefreshStatus", "SendSP",
                                               "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory",
                                               "DeviceIoControl", "delete"};
    // Whole vectors are compared, so a missing, extra or reordered call fails, not just a wrong
    // name.
    EXPECT_EQ(ops, expected);
}

TEST(DevhostRounds, TraceFileTakesThePluginLinesAndTheDisplayStays) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--trace", dir.file("trace.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string trace = read_file(dir.file("trace.txt"));
    // One such line per round. The newline in the pattern pins the end of the line, so a size like
    // 01 or 0x10 would not count.
    EXPECT_EQ(count(trace, "rvSize is 0\n"), 2u) << trace;
    EXPECT_TRUE(contains(trace, "quelvar::DeviceIoControl 801"));
    EXPECT_FALSE(contains(r.out, "rvSize is"));
    EXPECT_TRUE(contains(r.out, "round 2: "));
}

TEST(DevhostRounds, EventsToStandardErrorAreOneJsonObjectPerLine) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--events", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Matched as raw text, so this depends on compact output with "op" written first. The match
    // stops at the opening quote of the data, which varies with the record.
    EXPECT_TRUE(contains(r.err, "{\"op\":\"SendSP\",\"data\":\"")) << r.err;
    // The trailing newline shows that the object ends its line.
    EXPECT_TRUE(contains(r.err, "{\"op\":\"request\",\"count\":1,\"fc\":3,\"start\":0}\n"));
}

// No --rounds is given, so the run is ended by the signal. SIGINT's default action would kill the
// process without a summary, so exit code 0 together with the closing line shows that devhost
// handled it.
TEST(DevhostRounds, CtrlCStopsCleanly) {
    TempDir dir;
    Background host(DEVHOST_PATH, {"--interval-ms", "0", "--history", "none", "--workdir", dir.path()}, "round 1:");
    host.signal(SIGINT);
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(contains(host.out(), "rounds completed")) << host.out();
}

// One failing command line with the exit code and the text it must produce. In the table below, 2
// goes with rejected options, settings or setup, 1 with a port that cannot be used or a run
// without a completed round, and 4 with giving up after a round had succeeded.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;  // part of standard error
};

TEST(DevhostRounds, ExitCodesAndMessages) {
    TempDir dir;
    dir.write("broken.json", "{\"appSetting\": ");
    // Well-formed JSON, so it gets past the parser and is refused for not being an object.
    dir.write("array.json", "[1, 2]");
    // Sits under badini/ini because the case that uses it passes badini as the working directory.
    dir.write("badini/ini/quelvar.yaml", "AI: [unclosed\n");
    // Nested past the reader's limit, which jsoncpp throws for instead of reporting.
    for (std::size_t depth : {1001u, 100000u})
        dir.write("deep" + std::to_string(depth) + ".json",
                  "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    // 5 MiB is 5242880 bytes, over the 4194304 limit. The content is valid JSON, so size is the
    // only ground for refusal.
    dir.write("huge.json", "{\"a\": \"" + std::string(5u * 1024u * 1024u, 'x') + "\"}");
    // The two dropping cases differ in whether a round succeeds first. A round takes ten requests,
    // so dropping the eleventh lets round one finish and the run ends with 4; dropping every
    // request completes nothing and ends with 1.
    const std::vector<ExitCase> cases = {
        {"settings nested 1001 deep", {"--settings", dir.file("deep1001.json")}, 2, "deep1001.json: not valid JSON"},
        {"settings nested 100000 deep", {"--settings", dir.file("deep100000.json")}, 2, "deep100000.json: not valid JSON"},
        {"settings too large", {"--settings", dir.file("huge.json")}, 2, "huge.json: larger than 4194304 bytes"},
        {"unknown option", {"--bogus"}, 2, "--bogus"},
        {"bad parity", {"--parity", "mark"}, 2, "--parity"},
        {"bad command", {"--command", "20x:1"}, 2, "20x"},
        {"settings missing", {"--settings", dir.file("missing.json")}, 2, "missing.json"},
        {"settings not JSON", {"--settings", dir.file("broken.json")}, 2, "broken.json"},
        {"settings not an object", {"--settings", dir.file("array.json")}, 2, "array.json"},
        {"no plug-in", {"--plugin", dir.file("none.so")}, 2, "none.so"},
        {"no working directory", {"--workdir", dir.file("nowhere")}, 2, "nowhere"},
        {"history unusable", {"--history", dir.path()}, 2, dir.path().c_str()},
        {"sim option with a port", {"--port", "/dev/null", "--sim-drift"}, 2, "--sim"},
        {"broken signal file", {"--workdir", dir.file("badini"), "--rounds", "1"}, 2, "InitSetting failed:"},
        {"port cannot be opened", {"--port", dir.file("ttyNone"), "--rounds", "1"}, 1, "ttyNone"},
        {"not a serial line", {"--port", dir.file("broken.json"), "--rounds", "1"}, 1, "broken.json"},
        // One round, then every request of the next goes unanswered.
        {"gave up", {"--sim-drop-every", "11", "--max-failed-rounds", "1", "--timeout-ms", "50", "--interval-ms", "0"},
         4, "gave up after 1 failed rounds in a row"},
        {"no round completed",
         {"--sim-drop-every", "1", "--max-failed-rounds", "2", "--timeout-ms", "50", "--interval-ms", "0"},
         1,
         "no round completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = devhost(dir, c.args);
        // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST(DevhostRounds, LineSettingsReachTheSimulatedSensor) {
    struct Line {
        const char* baud;
        const char* parity;
        std::uint16_t baudCode;
    };
    // The simulator reports its baud rate as a code in register 3, not as the number itself: 1200
    // reads back as 1, 19200 as 5 and 115200 as 0.
    const std::vector<Line> lines = {{"1200", "none", 1}, {"19200", "even", 5}, {"115200", "odd", 0}};
    for (const auto& l : lines) {
        SCOPED_TRACE(std::string(l.baud) + " " + l.parity);
        TempDir dir;
        const Result r = devhost(dir, {"--rounds", "2", "--interval-ms", "0", "--baud", l.baud, "--parity", l.parity,
                                       "--slave", "17"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.of("SendSP").size(), 2u);
        // Takes the second round's record, which the size check above guarantees is there.
        const auto record = unhex(r.of("SendSP")[1]["data"].asString());
        EXPECT_EQ(record_register(record, 2), 17);
        EXPECT_EQ(record_register(record, 3), l.baudCode);
        EXPECT_TRUE(r.of("on_error").empty());
    }
}

TEST(DevhostRounds, HostSettingsChooseTheTableAndTheSlave) {
    struct Case {
        const char* settings;
        int fc;
        std::uint16_t address;
    };
    // Each case leaves out or sets one key: without "slave" the address stays 1, and without
    // "table" reads use function 3, the Modbus code for holding registers. Input registers are
    // read with function 4.
    const std::vector<Case> cases = {
        {R"({"modbus": {"table": "input"}})", 4, 1},
        {R"({"modbus": {"slave": 5}})", 3, 5},
        {R"({"modbus": {"slave": 6, "table": "holding"}})", 3, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        dir.write("settings.json", c.settings);
        const Result r = devhost(dir, {"--rounds", "1", "--interval-ms", "0", "--settings", dir.file("settings.json")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const auto& q : r.of("request")) EXPECT_EQ(q["fc"].asInt(), c.fc);
        // Register 2 holds the sensor's own address, so this shows the simulator took the slave
        // number from the settings file as well.
        EXPECT_EQ(record_register(unhex(r.of("SendSP").at(0)["data"].asString()), 2), c.address);
    }
}

// The drift moves one step per round, whatever the live values make of it: the records show it.
TEST(DevhostRounds, DriftingSensorWandersUpAndBack) {
    TempDir dir;
    // Thirteen rounds reach past the turning point: the first record is undrifted, ten steps lead
    // to the extreme and two come back.
    const Result r = devhost(dir, {"--rounds", "13", "--interval-ms", "0", "--sim-drift"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto published = r.of("SendSP");
    ASSERT_EQ(published.size(), 13u);
    std::vector<int> temperature, humidity;
    for (const auto& e : published) {
        const auto record = unhex(e["data"].asString());
        temperature.push_back(record_register(record, 0));
        humidity.push_back(record_register(record, 1));
    }
    // Steps of 7 tenths: 253 + 10 * 7 = 323 in round 11, then down to 316 and 309.
    EXPECT_EQ(temperature, (std::vector<int>{253, 260, 267, 274, 281, 288, 295, 302, 309, 316, 323, 316, 309}));
    // Humidity moves the opposite way in steps of 8: 456 - 10 * 8 = 376 in round 11, then up
    // again.
    EXPECT_EQ(humidity, (std::vector<int>{456, 448, 440, 432, 424, 416, 408, 400, 392, 384, 376, 384, 392}));
}
