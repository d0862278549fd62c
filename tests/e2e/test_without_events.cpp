// Without an events file devhost follows the driver's calls without making events of them; what
// it shows and stores must be what it shows and stores when it writes them.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

namespace {

// The display with what varies from run to run blanked: round trips (and so which block was
// the slowest), the sensor's clock, the terminal's name.
std::string steady_part(const std::string& out) {
    static const std::regex worst(R"(, worst [0-9.]+ ms \(.*\))");
    static const std::regex times(R"( +\d+\.\d+| \d+:\d+:\d+|/dev/pts/\d+)");
    return std::regex_replace(std::regex_replace(out, worst, ""), times, " #");
}

struct QuietCase {
    const char* name;
    std::vector<std::string> args;
    const char* expected;  // a line the display must hold
};

}  // namespace

TEST(DevhostWithoutEvents, ShowsWhatItShowsWhenWritingThem) {
    const std::vector<QuietCase> cases = {
        {"good rounds", {"--rounds", "3", "--interval-ms", "0"}, "bus: 30/30 replies, 0 timeouts"},
        {"bad CRC", {"--rounds", "3", "--interval-ms", "0", "--sim-corrupt-every", "12"}, "round failed: crc"},
        {"exception replies", {"--rounds", "3", "--interval-ms", "0", "--sim-exception-every", "11"},
         "round failed: exception"},
        {"dropped requests", {"--rounds", "3", "--interval-ms", "0", "--timeout-ms", "300", "--sim-drop-every", "13"},
         "round failed: timeout"},
        // A limit whose new value changes no alarm: the simulated sensor's own alarm updates
        // would make the display differ between runs.
        {"a write", {"--rounds", "3", "--interval-ms", "0", "--command", "206:8,40"}, "command 206:8,40: confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir withEvents, without;
        const Result recorded = devhost(withEvents, c.args);
        std::vector<std::string> quietArgs = c.args;
        quietArgs.insert(quietArgs.end(), {"--events", ""});
        const Result quiet = devhost(without, quietArgs);
        ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
        ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
        EXPECT_FALSE(recorded.events.empty());
        EXPECT_TRUE(quiet.events.empty());
        EXPECT_TRUE(contains(quiet.out, c.expected)) << quiet.out;
        EXPECT_EQ(steady_part(quiet.out), steady_part(recorded.out));
    }
}

TEST(DevhostWithoutEvents, StoresTheSameHistory) {
    TempDir withEvents, without;
    const std::string args[] = {"--rounds", "3", "--interval-ms", "0", "--sim-reg", "0=123", "--data-id", "4"};
    std::vector<std::string> recordedArgs(std::begin(args), std::end(args)), quietArgs = recordedArgs;
    recordedArgs.insert(recordedArgs.end(), {"--history", withEvents.file("h.sqlite")});
    quietArgs.insert(quietArgs.end(), {"--history", without.file("h.sqlite"), "--events", ""});
    ASSERT_EQ(devhost(withEvents, recordedArgs).exitCode, 0);
    ASSERT_EQ(devhost(without, quietArgs).exitCode, 0);

    // The listing without its storage times and the sensor's clock.
    const auto listing = [](const TempDir& dir) {
        const Result r = devhost(dir, {"history", "--history", dir.file("h.sqlite")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        static const std::regex stored(R"(\d{4}-\d\d-\d\d \d+:\d+:\d+(\.\d+)?|update_\w+=\d+)");
        return std::regex_replace(r.out, stored, "#");
    };
    const std::string recorded = listing(withEvents), quiet = listing(without);
    EXPECT_EQ(count(quiet, "data id 4 kind"), 3u) << quiet;
    EXPECT_EQ(quiet, recorded);
}

// A round line is shown again unparsed only while the live-value text stays the same: rounds a
// second apart (the driver renews its live values once a second) show the drift's next step.
TEST(DevhostWithoutEvents, RoundLinesFollowTheDriftingSensor) {
    TempDir dir;
    const Result r = devhost(dir, {"--rounds", "3", "--interval-ms", "1100", "--sim-drift", "--events", ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rounds = r.lines("round ");
    const char* expected[] = {"25.3", "26.0", "26.7"};
    ASSERT_EQ(rounds.size(), std::size(expected)) << r.out;
    for (std::size_t k = 0; k < rounds.size(); ++k) {
        SCOPED_TRACE(rounds[k]);
        EXPECT_EQ(rounds[k].rfind("round " + std::to_string(k + 1) + ": 温度 " + expected[k] + ",", 0), 0u);
    }
}
