// Writes by topic from a stranger: devhost with writes on, a real broker, payloads that once
// ended the process (nesting past the JSON reader's limit), plain and retained.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_support.h"
#include "support.h"

namespace {

using mqtt_test::parse;
using mqtt_test::Received;

const std::string kMode5 = std::string(EXAMPLES_DIR) + "/settings/mode5.json";
const std::string kDeep = std::string(1001, '[') + "\n";
const char* const kRetainedLine = "mqtt: ignored a retained message on t/u/1/set: a write is a command at a moment";

class HostileWrites : public testing::Test {
protected:
    std::unique_ptr<e2e::Background> start() {
        auto bg = std::make_unique<e2e::Background>(
            DEVHOST_PATH,
            std::vector<std::string>{"--history", "none", "--interval-ms", "200", "--settings", kMode5, "--mqtt-writes",
                                     "--mqtt-allow-register", "9", "--mqtt-host", "127.0.0.1", "--mqtt-port",
                                     std::to_string(broker_.port()), "--mqtt-prefix", "t/u"},
            "mqtt: publishing");
        return bg;
    }
    std::unique_ptr<mqtt_test::Subscriber> subscribe() {
        auto sub = std::make_unique<mqtt_test::Subscriber>(
            mqtt_test::Subscriber::Options{broker_.port(), {"t/u/+/set/result"}, "", "", ""});
        EXPECT_TRUE(sub->ready());
        return sub;
    }

    mqtt_test::Broker broker_;
};

std::size_t count_on(const std::vector<Received>& all, const std::string& topic) {
    std::size_t n = 0;
    for (const auto& m : all) n += m.topic == topic;
    return n;
}

// For a device of the unit and for a data id it does not have: answered as malformed, and the
// next write is made.
TEST_F(HostileWrites, NestingPastTheLimitIsMalformedAndDevhostGoesOn) {
    auto sub = subscribe();
    auto devhost = start();
    devhost->wait_for_line("mqtt: listening for writes on t/u/+/set");
    sub->publish("t/u/99/set", kDeep);
    sub->publish("t/u/1/set", kDeep);
    ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) {
        return count_on(all, "t/u/99/set/result") == 1 && count_on(all, "t/u/1/set/result") == 1;
    }));
    for (const char* topic : {"t/u/99/set/result", "t/u/1/set/result"}) {
        SCOPED_TRACE(topic);
        const Json::Value result = parse(sub->on(topic).front().payload);
        EXPECT_EQ(result["result"].asString(), "malformed");
        EXPECT_EQ(result["error"].asString(), "nested deeper than 32 levels");
    }
    sub->publish("t/u/1/set", R"({"register": 9, "value": 360, "correlation_id": "after"})");
    devhost->wait_for_line("command 206:9,360 from MQTT: confirmed");
    devhost->signal(SIGTERM);
    EXPECT_EQ(devhost->wait(), 0) << devhost->out();
}

// A retained write would run again at every start, and a retained payload that stops devhost
// would stop every start. To the run that is listening when it is published it comes as any
// message (the broker forwards it unretained): a command at that moment. A later start finds it
// on the broker, retained: one line, never acted on, never answered.
TEST_F(HostileWrites, ARetainedWriteIsIgnoredWithOneLineAtTheNextStart) {
    auto sub = subscribe();
    static const std::string kResult = "t/u/1/set/result";
    auto rounds_go_on = [](e2e::Background& devhost) {
        const std::string later = devhost.wait_for_line("round ");
        devhost.wait_for_line("round " + std::to_string(std::stoul(later.substr(6)) + 2) + ":");
    };
    {
        auto devhost = start();
        devhost->wait_for_line("mqtt: listening for writes on t/u/+/set");
        sub->publish("t/u/1/set", kDeep, true);
        ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count_on(all, kResult) == 1; }));
        devhost->signal(SIGTERM);
        EXPECT_EQ(devhost->wait(), 0) << devhost->out();
    }
    {
        auto devhost = start();
        devhost->wait_for_line(kRetainedLine);
        rounds_go_on(*devhost);
        sub->publish("t/u/1/set", R"({"register": 9, "value": 350})", true);
        devhost->wait_for_line("command 206:9,350 from MQTT: confirmed");
        ASSERT_TRUE(sub->wait([](const std::vector<Received>& all) { return count_on(all, kResult) == 2; }));
        devhost->signal(SIGTERM);
        EXPECT_EQ(devhost->wait(), 0) << devhost->out();
    }
    {
        auto devhost = start();
        devhost->wait_for_line(kRetainedLine);
        rounds_go_on(*devhost);
        devhost->signal(SIGTERM);
        EXPECT_EQ(devhost->wait(), 0) << devhost->out();
        EXPECT_FALSE(e2e::contains(devhost->out(), "from MQTT")) << devhost->out();
        std::size_t shown = 0;
        for (std::size_t at = 0; (at = devhost->out().find(kRetainedLine, at)) != std::string::npos; ++at) ++shown;
        EXPECT_EQ(shown, 1u) << devhost->out();
    }
    EXPECT_EQ(count_on(sub->all(), kResult), 2u);
}

}  // namespace
