// devhost with a site file: several sensors on one simulated line taking turns, a dead one
// backed off, a write to one of them, two lines side by side, and a site that is refused whole.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

using namespace e2e;

namespace {

// A site of simulated lines; devices get no settings file, so each runs in the driver's default
// mode with the workdir the site's folder.
struct SiteFixture : ::testing::Test {
    TempDir dir;

    std::string site(const std::string& yaml) {
        dir.write("site.yaml", yaml);
        return dir.file("site.yaml");
    }

    // The published records of one device, in order.
    static std::vector<std::vector<std::uint8_t>> records(const Result& r, unsigned dataId) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& e : r.of("SendSP"))
            if (e["dataId"].asUInt() == dataId) out.push_back(unhex(e["data"].asString()));
        return out;
    }

    // The frame log's lines as key=value maps.
    std::vector<std::map<std::string, long long>> frames(const std::string& name) const {
        std::vector<std::map<std::string, long long>> out;
        std::istringstream in(read_file(dir.file(name)));
        for (std::string line; std::getline(in, line);) {
            std::map<std::string, long long> f;
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                const auto eq = w.find('=');
                f[w.substr(0, eq)] = std::stoll(w.substr(eq + 1));
            }
            out.push_back(f);
        }
        return out;
    }
};

constexpr const char* kThreeOnOneLine = R"(lines:
  - name: room
    simulated: {frame_log: frames.log}
    baud: 9600
    interval_ms: 0
    devices:
      - {data_id: 11, slave: 1, simulated: {registers: {0: 201, 9: 351}}}
      - {data_id: 12, slave: 2, simulated: {registers: {0: 202, 9: 352}}}
      - {data_id: 13, slave: 3, simulated: {registers: {0: 203, 9: 353}}}
)";

}  // namespace

// Each device's record holds its own slave's registers, and every request on the shared line
// came after at least the 3.5-character silence, whichever slave the frame before was for.
TEST_F(SiteFixture, ThreeDevicesOnOneLineEachReadTheirOwnSlave) {
    const Result r = devhost(dir, {"--site", site(kThreeOnOneLine), "--rounds", "4"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const std::map<unsigned, int> slaveOf{{11, 1}, {12, 2}, {13, 3}};
    for (const auto& [id, slave] : slaveOf) {
        const auto recs = records(r, id);
        ASSERT_EQ(recs.size(), 4u) << "data id " << id;
        for (const auto& rec : recs) {
            EXPECT_EQ(record_register(rec, 0), 200 + slave) << "data id " << id;
            EXPECT_EQ(record_register(rec, 2), slave) << "data id " << id;  // the address register
            EXPECT_EQ(record_register(rec, 9), 350 + slave) << "data id " << id;
        }
        EXPECT_EQ(count(r.out, "room " + std::to_string(id) + ": round "), 4u) << r.out;
        EXPECT_TRUE(contains(r.out, "devhost: room " + std::to_string(id) + ": 4 rounds completed, 0 failed")) << r.out;
    }
    EXPECT_TRUE(r.of("on_error").empty());

    const auto heard = frames("frames.log");
    ASSERT_EQ(heard.size(), 3u * 4u * 10u);
    const long long t35us = 3646;  // 3.5 characters of 10 bits at 9600 baud
    // The simulator times a gap from the moment it began writing its reply, which devhost cannot
    // read sooner, to when it read the request, which devhost wrote no later: a thread of either
    // woken late makes a gap look longer, never shorter.
    std::map<long long, int> perSlave;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const auto& f = heard[i];
        ++perSlave[f.at("slave")];
        EXPECT_EQ(f.at("answered"), 1) << "frame " << i;
        if (i > 0) {
            EXPECT_GE(f.at("gap_us"), t35us) << "frame " << i;
        }
    }
    EXPECT_EQ(perSlave, (std::map<long long, int>{{1, 40}, {2, 40}, {3, 40}}));
}

// A site line's min_gap_ms reaches its line engine: every request waits it out, also the first one
// to the next slave after another slave's reply (the gap is the line's, whichever device asks).
TEST_F(SiteFixture, ALinesMinimumGapIsKeptBeforeEveryRequestWhicheverSlave) {
    const Result r = devhost(dir, {"--site", site(R"(lines:
  - name: room
    simulated: {frame_log: frames.log}
    baud: 115200
    interval_ms: 0
    min_gap_ms: 25
    devices:
      - {data_id: 11, slave: 1}
      - {data_id: 12, slave: 2}
)"), "--rounds", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const auto heard = frames("frames.log");
    ASSERT_EQ(heard.size(), 2u * 2u * 10u);
    // Missing the gap altogether would leave the 1.75 ms silence alone.
    const long long gapUs = 25000 + 1750;
    unsigned slaveChanges = 0;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        EXPECT_GE(heard[i].at("gap_us"), gapUs) << "frame " << i;
        if (heard[i].at("slave") != heard[i - 1].at("slave")) ++slaveChanges;
    }
    EXPECT_GE(slaveChanges, 3u);
}

// A slave that never answers is down after three failed rounds and then asked less and less
// often, so that the others' rounds go on at their pace. Counted: before the others have
// finished their rounds, the dead one has had only a few (one a round would be twenty).
TEST_F(SiteFixture, DeadSlaveIsBackedOffWhileTheOthersKeepPolling) {
    const Result r = devhost(dir, {"--site", site(R"(lines:
  - name: room
    simulated: {frame_log: frames.log}
    baud: 115200
    timeout_ms: 100
    interval_ms: 100
    devices:
      - {data_id: 11, slave: 1}
      - {data_id: 12, slave: 2}
      - {data_id: 13, slave: 3, simulated: {drop_every: 1}}
)"),
                                   "--rounds", "20", "--max-failed-rounds", "6"});
    EXPECT_EQ(r.exitCode, 4) << r.err;  // device 13 gave up
    EXPECT_EQ(count(r.out, "device 13 on room down after 3 failed rounds in a row"), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, "device 13 on room: gave up after 6 failed rounds in a row")) << r.out;
    EXPECT_TRUE(contains(r.out, "devhost: room 11: 20 rounds completed, 0 failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "devhost: room 12: 20 rounds completed, 0 failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "devhost: room 13: 0 rounds completed, 6 failed, gave up")) << r.out;

    // Rounds of device 13 begun before the others' last record: three at the interval, then one
    // after 1 s and one after 2 s more at most.
    unsigned deadRounds = 0, othersDone = 0;
    for (const auto& e : r.events) {
        if (e["op"] == "RefreshStatus" && e["dataId"].asUInt() == 13 && othersDone < 40) ++deadRounds;
        if (e["op"] == "SendSP" && e["dataId"].asUInt() != 13) ++othersDone;
    }
    EXPECT_EQ(othersDone, 40u);
    EXPECT_LE(deadRounds, 5u);
    EXPECT_GE(deadRounds, 3u);
    unsigned toDead = 0;
    for (const auto& f : frames("frames.log")) toDead += f.at("slave") == 3 ? 1 : 0;
    EXPECT_EQ(toDead, 6u);  // one request a failed round

    // The quiet time after device 13's timeouts is its own cost ("guard wait"), never the healthy
    // devices' whose requests waited behind it. (That their round trips leave the wait out is
    // shown on the line session with times set by the test; a bound on real time here would
    // measure the machine's load.)
    long long deadGuardUs = 0;
    for (const auto& e : r.of("bus_health")) {
        const unsigned id = e["dataId"].asUInt();
        if (id == 13) deadGuardUs = e["guard_wait_us"].asInt64();
        if (id == 13) continue;
        EXPECT_EQ(e["guard_wait_us"].asInt64(), 0) << id;
    }
    EXPECT_GE(deadGuardUs, 100000);
}

// A write addressed to one device is confirmed by its slave; the other devices' registers stay.
TEST_F(SiteFixture, WriteToOneDeviceIsConfirmedWhileTheOthersPoll) {
    const Result r = devhost(dir, {"--site", site(kThreeOnOneLine), "--rounds", "3", "--command", "12:206:9,360"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.out, "room 12: command 206:9,360: confirmed")) << r.out;
    EXPECT_EQ(record_register(records(r, 12).back(), 9), 360);
    EXPECT_EQ(record_register(records(r, 11).back(), 9), 351);
    EXPECT_EQ(record_register(records(r, 13).back(), 9), 353);
    for (const unsigned id : {11u, 12u, 13u}) EXPECT_EQ(records(r, id).size(), 3u) << id;
    EXPECT_TRUE(r.of("on_error").empty());
}

// Each line has its own thread: a line whose sensor answers slowly does not hold back the other.
// The slow line's first round (ten replies of 150 ms) leaves the fast line's five rounds (about
// 30 ms each) ten times the time they need, so that a loaded machine does not decide the order.
TEST_F(SiteFixture, TwoLinesRunSideBySide) {
    const Result r = devhost(dir, {"--site", site(R"(lines:
  - name: slow
    simulated: {}
    baud: 115200
    timeout_ms: 1000
    interval_ms: 0
    devices:
      - {data_id: 1, slave: 1, simulated: {delay_ms: 150}}
  - name: fast
    simulated: {}
    baud: 115200
    parity: even
    interval_ms: 0
    devices:
      - {data_id: 2, slave: 5}
)"),
                                   "--rounds", "5"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    unsigned fastBeforeSlow = 0;
    for (const auto& e : r.of("SendSP")) {
        if (e["dataId"].asUInt() == 1) break;
        ++fastBeforeSlow;
    }
    EXPECT_EQ(fastBeforeSlow, 5u);
    EXPECT_EQ(records(r, 1).size(), 5u);
    EXPECT_EQ(record_register(records(r, 2).front(), 2), 5);
}

// Nothing starts from a site with problems: every one is listed with its file, line and key.
TEST_F(SiteFixture, SiteErrorsAreListedAndNothingStarts) {
    const Result r = devhost(dir, {"--site", site(R"(lines:
  - name: a
    simulated: {}
    baud: 9601
    devices:
      - {data_id: 11, slave: 1}
      - {data_id: 11, slave: 1}
      - {data_id: 12, slave: 2, colour: blue}
)")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "devhost: " + dir.file("site.yaml") + ":4: baud: 9601")) << r.err;
    EXPECT_TRUE(contains(r.err, "devhost: " + dir.file("site.yaml") + ":7: data_id:")) << r.err;
    EXPECT_TRUE(contains(r.err, "devhost: " + dir.file("site.yaml") + ":7: slave:")) << r.err;
    EXPECT_TRUE(contains(r.err, "devhost: " + dir.file("site.yaml") + ":8: colour:")) << r.err;
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(contains(r.out, "simulated sensor"));
}

// The site's mqtt: block is read whole before anything starts: a bad key, a value of the wrong
// type or one out of range is named by the site file's line, and nothing runs.
TEST_F(SiteFixture, BadMqttBlockIsNamedByFileAndLineAndNothingStarts) {
    const struct {
        const char* block;
        std::string message;
    } cases[] = {
        {"mqtt:\n  host: 127.0.0.1\n  port: many\n", ":8: mqtt.port: must be a whole number"},
        {"mqtt:\n  qos: 7\n", ":7: mqtt.qos: must be 0, 1 or 2"},
        {"mqtt:\n  broker: 127.0.0.1\n", ":7: mqtt.broker: unknown setting"},
        {"mqtt:\n  password: secret\n", ":7: mqtt.password: a password is never written in the site file"},
        {"mqtt: [1, 2]\n", ":6: mqtt: must be a mapping of settings"},
    };
    for (const auto& c : cases) {
        const Result r = devhost(dir, {"--site", site(std::string(R"(lines:
  - name: a
    simulated: {}
    devices:
      - {data_id: 11, slave: 1}
)") + c.block), "--rounds", "1"});
        EXPECT_EQ(r.exitCode, 2) << c.block;
        EXPECT_TRUE(contains(r.err, "devhost: " + dir.file("site.yaml") + c.message)) << c.block << r.err;
        EXPECT_FALSE(contains(r.err, "secret")) << r.err;
        EXPECT_FALSE(contains(r.out, "simulated sensor")) << c.block;
        EXPECT_TRUE(r.events.empty()) << c.block;
    }
}

// A site says its lines' and devices' settings itself: the single-device options that would say
// the same are refused beside it rather than silently ignored.
TEST_F(SiteFixture, SingleDeviceOptionsAreRefusedWithASite) {
    const std::string file = site(kThreeOnOneLine);
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "/dev/ttyS1"}, {"--baud", "19200"},      {"--timeout-ms", "300"}, {"--stop-bits", "2"},
        {"--rs485"},              {"--min-gap-ms", "5"},    {"--late-guard-ms", "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--site", file, "--rounds", "1"};
        args.insert(args.end(), c.begin(), c.end());
        const Result r = devhost(dir, args);
        EXPECT_EQ(r.exitCode, 2) << c[0];
        EXPECT_TRUE(contains(r.err, c[0] + " is for a single device, not with --site")) << r.err;
        EXPECT_TRUE(r.events.empty()) << c[0];
    }
}

// Commands must say which device when there are several; the site's devices are what they
// can name.
TEST_F(SiteFixture, CommandsWithoutADeviceAreRefusedWithSeveral) {
    const std::string file = site(kThreeOnOneLine);
    const struct {
        std::string command, message;
    } cases[] = {{"206:9,360", "there are several devices, say which"}, {"14:801", "no device with data id 14"}};
    for (const auto& c : cases) {
        const Result r = devhost(dir, {"--site", file, "--rounds", "1", "--command", c.command});
        EXPECT_EQ(r.exitCode, 2) << c.command;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.events.empty()) << c.command;
    }
}

// On a restart every device is handed its own newest stored record.
TEST_F(SiteFixture, EachDeviceRestoresItsOwnNewestRecord) {
    const std::string file = site(kThreeOnOneLine);
    const std::string history = dir.file("history.sqlite");
    const Result first = devhost(dir, {"--site", file, "--rounds", "2", "--history", history});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Result again = devhost(dir, {"--site", file, "--rounds", "1", "--history", history});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const auto loads = again.of("LoadFromCache");
    ASSERT_EQ(loads.size(), 3u);
    for (const auto& e : loads) EXPECT_EQ(e["result"].asInt(), 1);
    for (const unsigned id : {11u, 12u, 13u}) {
        EXPECT_TRUE(contains(again.out, "room " + std::to_string(id) + ": cached record loaded")) << again.out;
        // The first record published is the restored one, the device's own.
        const auto recs = records(again, id);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(record_register(recs.front(), 2), static_cast<int>(id - 10));
        EXPECT_EQ(sensor_bytes(recs.front()), sensor_bytes(records(first, id).back()));
    }
}
