// devhost publishing to a real mosquitto: the built program with the real plug-in and its
// simulated sensor, a broker of the test's own, a subscriber over the same client library.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_support.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::parse;
using mqtt_test::Received;

const std::string kMode5 = std::string(EXAMPLES_DIR) + "/settings/mode5.json";

class DevhostMqtt : public testing::Test {
protected:
    explicit DevhostMqtt(mqtt_test::Broker::Options o = {}) : broker_(std::move(o)) {}

    // The broker flags of every run: prefix t/u.
    std::vector<std::string> with_mqtt(std::vector<std::string> args) const {
        args.insert(args.end(), {"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(broker_.port()),
                                 "--mqtt-prefix", "t/u", "--mqtt-unit-id", "u1", "--trace", dir_.file("trace.log")});
        return args;
    }
    std::unique_ptr<mqtt_test::Subscriber> subscribe(std::vector<std::string> topics = {"t/#", "homeassistant/#"}) {
        auto sub = std::make_unique<mqtt_test::Subscriber>(
            mqtt_test::Subscriber::Options{broker_.port(), std::move(topics), "", "", ""});
        EXPECT_TRUE(sub->ready());
        return sub;
    }
    // devhost in the background, ready once it shows readyPart.
    std::unique_ptr<e2e::Background> start(std::vector<std::string> args, const std::string& readyPart) {
        args.insert(args.begin(), {"--history", "none"});
        auto bg = std::make_unique<e2e::Background>(DEVHOST_PATH, with_mqtt(std::move(args)), "mqtt: publishing");
        bg->wait_for_line(readyPart);
        return bg;
    }

    mqtt_test::Broker broker_;
    e2e::TempDir dir_;
};

bool on_topic(const std::vector<Received>& all, const std::string& topic) {
    for (const auto& r : all)
        if (r.topic == topic) return true;
    return false;
}

TEST_F(DevhostMqtt, StateIsTheSensorsRegistersAndALateSubscriberSeesWhatIsRetained) {
    const e2e::Result r = e2e::devhost(dir_, with_mqtt({"--rounds", "2", "--interval-ms", "0", "--settings", kMode5,
                                                         "--sim-reg", "0=215", "--sim-reg", "1=634", "--sim-reg", "9=361",
                                                         "--sim-reg", "15=2", "--sim-reg", "16=7", "--sim-reg", "18=4",
                                                         "--mqtt-serial-number"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(e2e::contains(r.out, ", 0 dropped\n")) << r.out;

    // Subscribed after devhost ended: only retained messages arrive.
    auto late = subscribe();
    ASSERT_TRUE(late->wait([](const std::vector<Received>& all) {
        return on_topic(all, "t/u/1/state") && on_topic(all, "t/u/status") && on_topic(all, "t/u/1/alarm/HUMIALM003") &&
               on_topic(all, "homeassistant/binary_sensor/quelvar_u1_1/rule_HUMIALM003/config");
    }));
    for (const auto& m : late->all()) EXPECT_TRUE(m.retain) << m.topic;
    EXPECT_EQ(late->on("t/u/status").back().payload, "offline");
    EXPECT_EQ(late->on("t/u/1/availability").at(0).payload, "offline");  // devhost stopped
    EXPECT_TRUE(late->on("t/u/1/bus").empty());

    const auto records = r.of("SendSP");
    ASSERT_FALSE(records.empty());
    const std::vector<std::uint8_t> record = e2e::unhex(records.back()["data"].asString());
    const Json::Value state = parse(late->on("t/u/1/state").back().payload);
    struct Row {
        const char* key;
        unsigned reg;
        bool tenths;
    };
    const Row rows[] = {{"temperature", 0, true},   {"humidity", 1, true},
                        {"address", 2, false},      {"temperature_low_limit", 8, true},
                        {"temperature_high_limit", 9, true}, {"humidity_low_limit", 10, true},
                        {"humidity_high_limit", 11, true},   {"dew_point", 14, true},
                        {"id_high", 15, false},     {"id_low", 16, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const double raw = e2e::record_register(record, row.reg);
        EXPECT_DOUBLE_EQ(state[row.key].asDouble(), row.tenths ? raw / 10 : raw);
    }
    EXPECT_DOUBLE_EQ(state["temperature"].asDouble(), 21.5);
    EXPECT_FALSE(state.isMember("温度"));  // one key per value
    EXPECT_DOUBLE_EQ(state["humidity"].asDouble(), 63.4);
    EXPECT_DOUBLE_EQ(state["temperature_high_limit"].asDouble(), 36.1);
    EXPECT_EQ(state["temperature_high_alarm"], false);
    EXPECT_TRUE(state["update_time"].asString().find('T') == 10) << state["update_time"];

    // Discovery names the device's own topics and its registers; one binary sensor per rule.
    const Json::Value temperature = parse(late->on("homeassistant/sensor/quelvar_u1_1/temperature/config").at(0).payload);
    EXPECT_EQ(temperature["state_topic"].asString(), "t/u/1/state");
    EXPECT_EQ(temperature["availability"], parse(R"([{"topic":"t/u/status"},{"topic":"t/u/1/availability"}])"));
    EXPECT_EQ(temperature["availability_mode"], "all");
    EXPECT_EQ(temperature["device"]["name"].asString(), "quelvar 1 (slave 1)");
    const unsigned serial = e2e::record_register(record, 15) * 65536u + e2e::record_register(record, 16);
    EXPECT_EQ(serial, 2u * 65536 + 7);
    EXPECT_EQ(temperature["device"]["serial_number"].asString(), std::to_string(serial));
    EXPECT_EQ(temperature["device"]["sw_version"].asString(),
              std::to_string(e2e::record_register(record, 17)) + "." + std::to_string(e2e::record_register(record, 18)));
    for (const char* rule : {"TEMPALM001", "TEMPALM002", "HUMIALM003"}) {
        SCOPED_TRACE(rule);
        const auto configs = late->on(std::string("homeassistant/binary_sensor/quelvar_u1_1/rule_") + rule + "/config");
        ASSERT_EQ(configs.size(), 1u);
        EXPECT_EQ(parse(configs[0].payload)["state_topic"].asString(), std::string("t/u/1/alarm/") + rule);
    }
}

// The mode-5 example on the drifting sensor: 温度 passes 30 on the eighth round and comes back
// under 28 on the eighteenth. Rounds a second apart, since the live values change once a second.
// A site's mqtt: block reaches the broker with no --mqtt-* flag for it; a flag given wins over the
// block (the prefix here). Each device of the site publishes under its own data id.
TEST_F(DevhostMqtt, ASitesMqttBlockPublishesEveryDeviceAndAFlagWinsOverIt) {
    dir_.write("site.yaml", "lines:\n"
                            "  - name: room\n"
                            "    simulated: {}\n"
                            "    interval_ms: 0\n"
                            "    devices:\n"
                            "      - {data_id: 11, slave: 1, simulated: {registers: {0: 211}}}\n"
                            "      - {data_id: 12, slave: 2, simulated: {registers: {0: 212}}}\n"
                            "mqtt:\n"
                            "  host: 127.0.0.1\n"
                            "  port: " + std::to_string(broker_.port()) + "\n"
                            "  prefix: from/file\n"
                            "  discovery: false\n");
    const e2e::Result r = e2e::devhost(dir_, {"--site", dir_.file("site.yaml"), "--rounds", "2", "--history", "none",
                                              "--mqtt-prefix", "t/u", "--mqtt-unit-id", "u1", "--trace", dir_.file("trace.log")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(e2e::contains(r.out, ", 0 dropped\n")) << r.out;

    auto late = subscribe({"t/#", "from/#", "homeassistant/#"});
    ASSERT_TRUE(late->wait([](const std::vector<Received>& all) {
        return on_topic(all, "t/u/11/state") && on_topic(all, "t/u/12/state") && on_topic(all, "t/u/status");
    }));
    for (const auto& m : late->all()) {
        EXPECT_EQ(m.topic.rfind("t/u/", 0), 0u) << m.topic;  // neither the file's prefix nor discovery
    }
    // Each device's state is its own slave's: register 0 in tenths.
    const struct {
        const char* topic;
        double temperature;
    } states[] = {{"t/u/11/state", 21.1}, {"t/u/12/state", 21.2}};
    for (const auto& st : states) {
        SCOPED_TRACE(st.topic);
        ASSERT_FALSE(late->on(st.topic).empty());
        EXPECT_DOUBLE_EQ(parse(late->on(st.topic).back().payload)["temperature"].asDouble(), st.temperature);
    }
}

TEST_F(DevhostMqtt, AnAlarmIsRaisedAndClearedAsTheDriftingSensorCrossesARule) {
    auto sub = subscribe({"t/u/1/alarm/TEMPALM001"});
    // The sensor is back below the clear value at round 18. The driver rebuilds its live values
    // once per second, so a round that completes in the same second as the one before (a round
    // slipped by more than a second on a loaded machine) is judged on the earlier values and the
    // clear comes a round later: two rounds more leave room for that.
    const e2e::Result r =
        e2e::devhost(dir_, with_mqtt({"--rounds", "20", "--interval-ms", "1000", "--settings", kMode5, "--sim-drift"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return all.size() >= 3; })) << r.out;
    std::vector<std::string> states;
    for (const auto& m : sub->on("t/u/1/alarm/TEMPALM001")) states.push_back(parse(m.payload)["state"].asString());
    EXPECT_EQ(states, (std::vector<std::string>{"cleared", "raised", "cleared"}));
    const Json::Value raised = parse(sub->on("t/u/1/alarm/TEMPALM001").at(1).payload);
    EXPECT_EQ(raised["level"].asInt(), 2);
    EXPECT_EQ(raised["label"].asString(), "温度");
    // The value as a number, the driver's own text beside it.
    ASSERT_TRUE(raised["value"].isDouble()) << raised;
    EXPECT_GT(raised["value"].asDouble(), 30.0);
    EXPECT_NEAR(std::stod(raised["value_text"].asString()), raised["value"].asDouble(), 1e-4);
    const auto shown = r.lines("alarm raised: 温度 TEMPALM001 level 2: ");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "alarm raised: 温度 TEMPALM001 level 2: " + raised["description"].asString());
}

// Mode 1 reports both analogue signals on the first round; a report is not retained, so the
// subscriber is there first.
TEST_F(DevhostMqtt, AnalogueReportsGoToTheirSignalsTopics) {
    auto sub = subscribe({"t/u/1/report/#"});
    const std::string examples = EXAMPLES_DIR;
    const e2e::Result r = e2e::devhost(dir_, with_mqtt({"--rounds", "2", "--interval-ms", "0", "--settings",
                                                         examples + "/settings/mode1.json", "--workdir",
                                                         examples + "/mode1-ini"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return all.size() >= 2; }));
    const auto reports = r.of("CheckAOReport");
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& e : reports) {
        const std::string id = e["id"].asString();
        SCOPED_TRACE(id);
        const auto got = sub->on("t/u/1/report/" + id);
        ASSERT_EQ(got.size(), 1u);
        const Json::Value v = parse(got[0].payload);
        EXPECT_EQ(v["signal_id"].asString(), id);
        EXPECT_FLOAT_EQ(v["value"].asFloat(), e["value"].asFloat());
    }
}

TEST_F(DevhostMqtt, KilledDevhostLeavesOfflineAsItsWill) {
    auto sub = subscribe({"t/u/status"});
    auto devhost = start({"--interval-ms", "200"}, "mqtt: connected");
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return !all.empty() && all.back().payload == "online"; }));
    devhost->signal(SIGKILL);
    devhost->wait();
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return all.back().payload == "offline"; }));
}

TEST_F(DevhostMqtt, WritesByTopicAreAnsweredAndAConfirmedOneShowsInTheNextState) {
    auto sub = subscribe({"t/u/1/set/result", "t/u/1/state"});
    auto devhost = start({"--interval-ms", "300", "--settings", kMode5, "--mqtt-writes", "--mqtt-allow-register", "9"},
                         "mqtt: listening for writes on t/u/+/set");
    struct Case {
        const char* payload;
        const char* result;
        const char* why;  // the "error" member, when the write was not made
    };
    const Case cases[] = {
        {R"({"register": 9, "value": 360, "correlation_id": 1})", "confirmed", ""},
        {R"({"register": 3, "value": 1, "correlation_id": 2})", "refused", "register 3 may not be written"},
        {R"({"register": 9, "value": "x", "correlation_id": 3})", "malformed", ""},
    };
    for (const Case& c : cases) sub->publish("t/u/1/set", c.payload);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) {
        std::size_t n = 0;
        for (const auto& m : all) n += m.topic == "t/u/1/set/result";
        return n == 3;
    }));
    const auto results = sub->on("t/u/1/set/result");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Json::Value got;
        for (const auto& m : results)
            if (parse(m.payload)["correlation_id"] == parse(c.payload)["correlation_id"]) got = parse(m.payload);
        EXPECT_EQ(got["result"].asString(), c.result);
        if (*c.why) {
            EXPECT_TRUE(e2e::contains(got["error"].asString(), c.why)) << got["error"].asString();
        }
    }
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) {
        return !all.empty() && all.back().topic == "t/u/1/state" &&
               parse(all.back().payload)["temperature_high_limit"].asDouble() == 36.0;
    }));
    EXPECT_TRUE(e2e::contains(devhost->wait_for_line("command 206:9,360 from MQTT: confirmed"), "confirmed"));
}

// Two sensors on one line, one of them dead: the dead one has its entities from the start but is
// never available (its "offline" stands through the round the console says it is down); the live
// one is online, with the name and area its site gives it. devhost stopping leaves both
// offline.
TEST_F(DevhostMqtt, ADeadSensorIsDiscoveredButNeverAvailableAndALiveOneIsNamedAsTheSiteSays) {
    dir_.write("site.yaml", "lines:\n"
                            "  - name: room\n"
                            "    simulated: {}\n"
                            "    interval_ms: 200\n"
                            "    timeout_ms: 100\n"
                            "    devices:\n"
                            "      - {data_id: 11, slave: 1, name: Cold store, area: Hall 2}\n"
                            "      - {data_id: 12, slave: 2, simulated: {drop_every: 1}}\n");
    auto sub = subscribe({"t/u/+/availability", "homeassistant/sensor/+/temperature/config"});
    e2e::Background devhost(DEVHOST_PATH, {"--site", dir_.file("site.yaml"), "--history", "none", "--mqtt-host",
                                           "127.0.0.1", "--mqtt-port", std::to_string(broker_.port()), "--mqtt-prefix",
                                           "t/u", "--mqtt-unit-id", "u1"},
                            "mqtt: publishing");
    devhost.wait_for_line("device 12 on room down after");
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) {
        bool online = false;
        for (const auto& m : all) online = online || (m.topic == "t/u/11/availability" && m.payload == "online");
        return online && on_topic(all, "t/u/12/availability");
    })) << devhost.out();
    devhost.signal(SIGTERM);
    EXPECT_EQ(devhost.wait(), 0) << devhost.out();

    std::vector<std::string> eleven, twelve;
    for (const auto& m : sub->on("t/u/11/availability")) eleven.push_back(m.payload);
    for (const auto& m : sub->on("t/u/12/availability")) twelve.push_back(m.payload);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) {
        std::size_t n = 0;
        for (const auto& m : all) n += m.topic == "t/u/11/availability";
        return n == 3;
    }));
    eleven.clear();
    for (const auto& m : sub->on("t/u/11/availability")) eleven.push_back(m.payload);
    EXPECT_EQ(eleven, (std::vector<std::string>{"offline", "online", "offline"}));
    EXPECT_EQ(twelve.at(0), "offline");
    for (const auto& p : twelve) EXPECT_EQ(p, "offline");

    // Both devices were discovered, the dead one before it ever answered.
    const auto dead = sub->on("homeassistant/sensor/quelvar_u1_12/temperature/config");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(parse(dead[0].payload)["device"]["name"], "quelvar 12 (slave 2)");
    const auto live = sub->on("homeassistant/sensor/quelvar_u1_11/temperature/config");
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(parse(live.back().payload)["device"]["name"], "Cold store");
    EXPECT_EQ(parse(live.back().payload)["device"]["suggested_area"], "Hall 2");
    EXPECT_EQ(parse(live.back().payload)["expire_after"], 60);
}

// The number in the end summary's "mqtt: N messages delivered, M dropped".
long dropped(const std::string& out) {
    const auto end = out.find(" dropped", out.find("mqtt: "));
    if (end == std::string::npos) return -1;
    const auto start = out.rfind(", ", end);
    return std::stol(out.substr(start + 2, end - start - 2));
}

// The broker stops for at least five rounds and comes back: with room in the queue nothing is
// dropped; a queue of three cannot hold the states of the rounds meanwhile, and says so.
TEST_F(DevhostMqtt, ABrokerRestartLosesNothingWithinTheQueueAndCountsDropsBeyondIt) {
    struct Case {
        const char* queueSize;
        bool drops;
    };
    for (const Case c : {Case{"1000", false}, Case{"3", true}}) {
        SCOPED_TRACE(c.queueSize);
        auto devhost = start({"--interval-ms", "100", "--mqtt-queue-size", c.queueSize}, "mqtt: connected");
        devhost->wait_for_line("round");
        broker_.stop();
        devhost->wait_for_line("mqtt: not connected: ");
        const std::string from = devhost->wait_for_line("round ");
        const unsigned first = std::stoul(from.substr(6));
        devhost->wait_for_line("round " + std::to_string(first + 4) + ":");
        broker_.start();
        devhost->wait_for_line("mqtt: connected");
        devhost->signal(SIGTERM);
        EXPECT_EQ(devhost->wait(), 0);
        const long n = dropped(devhost->out());
        if (c.drops) {
            EXPECT_GT(n, 0) << devhost->out();
        } else {
            EXPECT_EQ(n, 0) << devhost->out();
        }
        EXPECT_FALSE(e2e::contains(devhost->out(), "broker not reached")) << devhost->out();
    }
}

TEST_F(DevhostMqtt, SettingsThatCannotBeUsedStopTheRunBeforeItStarts) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--mqtt-password", "Secret-77"}, "--mqtt-password: a password is never given on the command line"},
        {{"--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw"}, "/nonexistent/pw"},
        {{"--mqtt-qos", "3"}, "--mqtt-qos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const e2e::Result r = e2e::devhost(dir_, with_mqtt(c.args));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(e2e::contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(e2e::contains(r.out, "round 1:")) << r.out;
        EXPECT_FALSE(e2e::contains(r.err + r.out, "Secret-77"));
    }
}

class DevhostMqttPassword : public DevhostMqtt {
protected:
    DevhostMqttPassword() : DevhostMqtt(mqtt_test::Broker::Options{false, {{"quelvar", "Right-8f2Kq"}}}) {}
};

TEST_F(DevhostMqttPassword, AWrongPasswordIsRefusedClearlyAndPollingGoesOn) {
    const std::string wrong = "Wrong-4sYp1";
    ::setenv("QUELVAR_TEST_MQTT_PASSWORD", wrong.c_str(), 1);
    const e2e::Result r = e2e::devhost(dir_, with_mqtt({"--rounds", "4", "--interval-ms", "300", "--mqtt-user", "quelvar",
                                                         "--mqtt-password-env", "QUELVAR_TEST_MQTT_PASSWORD"}));
    ::unsetenv("QUELVAR_TEST_MQTT_PASSWORD");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(e2e::contains(r.out, "devhost: 4 rounds completed, 0 failed")) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "mqtt: not connected: connection refused by 127.0.0.1: Connection Refused: not authorised."))
        << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "password set")) << r.out;
    for (const std::string& text : {r.out, r.err, e2e::read_file(dir_.file("events.jsonl")), e2e::read_file(dir_.file("trace.log"))})
        EXPECT_FALSE(e2e::contains(text, wrong));
}

}  // namespace
