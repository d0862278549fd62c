// SIGHUP on a site of two lines over real pseudo-terminals, publishing to a real broker: only the
// line whose devices changed restarts, the other keeps polling, on the one MQTT connection.
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "service_run.h"

namespace {

using e2e::Background;
using e2e::contains;
using e2e::count;
using e2e::TempDir;
using service_test::ServiceRun;

std::string site(const std::string& portA, const std::string& portB, int port, const std::string& lineBDevices) {
    return "lines:\n"
           "  - name: a\n"
           "    port: " + portA + "\n"
           "    interval_ms: 100\n"
           "    devices:\n"
           "      - {data_id: 1, slave: 1, settings: {appSetting: {b_mode: \"3\"}}}\n"
           "  - name: b\n"
           "    port: " + portB + "\n"
           "    interval_ms: 100\n"
           "    devices:\n" + lineBDevices +
           "mqtt:\n"
           "  host: 127.0.0.1\n"
           "  port: " + std::to_string(port) + "\n"
           "  client_id: reload-test\n"
           "  prefix: reload\n"
           "  discovery_prefix: disc\n";
}

TEST(SiteReload, OnlyTheChangedLineRestartsOnTheSameConnectionAndNothingStoredIsLost) {
    mqtt_test::Broker broker;
    mqtt_test::Subscriber::Options watching;
    watching.port = broker.port();
    watching.topics = {"#"};
    mqtt_test::Subscriber subscriber(watching);
    ASSERT_TRUE(subscriber.ready());
    TempDir dir;
    Background sensorA(QUELVAR_SIM_PATH, {"--pty", "--slave", "1"}, "ready ");
    Background sensorB(QUELVAR_SIM_PATH, {"--pty", "--slave", "2", "--slave", "3"}, "ready ");
    const std::string portA = sensorA.readyLine().substr(6), portB = sensorB.readyLine().substr(6);
    dir.write("site.yaml", site(portA, portB, broker.port(),
                                "      - {data_id: 2, slave: 2, settings: {appSetting: {b_mode: \"3\"}}}\n"));
    ServiceRun run(dir, {"--site", "site.yaml", "--history", "h.sqlite", "--events", "events.jsonl"}, {});
    ASSERT_TRUE(run.wait_for_output("a 1: round 3:")) << run.out();
    ASSERT_TRUE(run.wait_for_output("b 2: round 3:")) << run.out();

    // Line b: device 2's settings change and device 3 joins it; line a is as it was.
    dir.write("site.yaml", site(portA, portB, broker.port(),
                                "      - {data_id: 2, slave: 2, settings: {appSetting: {b_mode: \"5\"}}}\n"
                                "      - {data_id: 3, slave: 3, settings: {appSetting: {b_mode: \"3\"}}}\n"));
    run.signal(SIGHUP);
    ASSERT_TRUE(run.wait_for_output("site reloaded: ")) << run.out();
    ASSERT_TRUE(run.wait_for_output("b 3: round 2:")) << run.out();
    ASSERT_TRUE(run.wait_for_output("b 2: round 2:")) << run.out();
    // The device added is discovered and comes online on the connection already made.
    EXPECT_TRUE(subscriber.wait([](const std::vector<mqtt_test::Received>& all) {
        bool discovered = false, online = false;
        for (const auto& m : all) {
            discovered = discovered || (m.topic.rfind("disc/", 0) == 0 && contains(m.topic, "_3/") && !m.payload.empty());
            online = online || (m.topic == "reload/3/availability" && m.payload == "online");
        }
        return discovered && online;
    })) << run.out();
    // Line a goes on counting its rounds after the reload.
    const std::size_t aRounds = count(run.out(), "a 1: round ");
    ASSERT_TRUE(run.wait_for_output("a 1: round " + std::to_string(aRounds + 1) + ":")) << run.out();

    // Device 3 goes again: its entities are removed and it is offline, on the same connection.
    dir.write("site.yaml", site(portA, portB, broker.port(),
                                "      - {data_id: 2, slave: 2, settings: {appSetting: {b_mode: \"5\"}}}\n"));
    run.signal(SIGHUP);
    ASSERT_TRUE(run.wait_for_output("device 3 on b removed")) << run.out();
    EXPECT_TRUE(subscriber.wait([](const std::vector<mqtt_test::Received>& all) {
        bool removed = false, online = false, offlineAfter = false;
        for (const auto& m : all) {
            removed = removed || (m.topic.rfind("disc/", 0) == 0 && contains(m.topic, "_3/") && m.payload.empty());
            if (m.topic == "reload/3/availability") {
                offlineAfter = online && m.payload == "offline";
                online = online || m.payload == "online";
            }
        }
        return removed && offlineAfter;
    })) << run.out();
    // Line b's third start polls device 2 again.
    for (int i = 0; i < 1000 && count(run.out(), "b 2: round 2:") < 3; ++i) ::usleep(20000);
    ASSERT_EQ(count(run.out(), "b 2: round 2:"), 3u) << run.out();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(), 0) << run.out();

    const std::string out = run.out();
    EXPECT_TRUE(contains(out, "device 2 on b changed")) << out;
    EXPECT_TRUE(contains(out, "device 3 on b added")) << out;
    EXPECT_TRUE(contains(out, "restarting line b")) << out;
    EXPECT_TRUE(contains(out, "untouched line a")) << out;
    EXPECT_FALSE(contains(out, "device 1 on a")) << out;
    // Line a's poller never stopped: its rounds counted on from before the reload, its device
    // made once and deleted once, at the end. Line b's device 2 was made again.
    EXPECT_EQ(count(out, "a 1: round 1:"), 1u) << out;
    EXPECT_EQ(count(out, "b 2: round 1:"), 3u) << out;
    const std::string events = e2e::read_file(dir.file("events.jsonl"));
    EXPECT_EQ(count(events, R"({"op":"create","dataId":1})"), 1u);
    EXPECT_EQ(count(events, R"({"op":"delete","dataId":1})"), 1u);
    EXPECT_EQ(count(events, R"({"op":"create","dataId":2})"), 3u);
    EXPECT_EQ(count(events, R"({"op":"delete","dataId":2})"), 3u);
    EXPECT_EQ(count(events, R"({"op":"create","dataId":3})"), 1u);
    EXPECT_EQ(count(events, R"({"op":"delete","dataId":3})"), 1u);
    // One history for the whole run, nothing lost.
    EXPECT_EQ(count(out, "history: "), 1u) << out;
    EXPECT_TRUE(contains(out, " of them late, 0 lost\n")) << out;
    // The broker saw devhost connect once.
    const std::string log = broker.log();
    EXPECT_EQ(count(log, " as reload-test "), 1u) << log;
}

}  // namespace
