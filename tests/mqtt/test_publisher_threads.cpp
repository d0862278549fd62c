// The publisher's threads and the library against a real broker: handlers that call back into
// the publisher from wherever the library tells of a message, and a socket that cannot take a
// publish at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "broker.h"
#include "mqtt/publisher.h"
#include "mqtt_support.h"
#include "publisher_support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::kTime;

mqtt::Settings settings(int port, int qos) {
    mqtt::Settings s = mqtt_test::unit_settings(port);
    s.qos = qos;
    mqtt::finish(s, "test");
    return s;
}

bool arrived(mqtt_test::Subscriber& sub, const std::string& topic, std::size_t count) {
    return sub.wait([&](const std::vector<mqtt_test::Received>& all) {
        std::size_t n = 0;
        for (const auto& r : all) n += r.topic == topic;
        return n >= count;
    });
}

struct HandlerCase {
    const char* name;
    int qos;  // 0: the library tells of the message inside the caller's publish; 1: inside its read
};

// The delivered handler publishes and asks for the status, as a user's handler may: told under
// a lock of the publisher's (or inside the library's call), it would never return.
TEST(PublisherThreads, ADeliveredHandlerMayPublishWhereverTheLibraryToldOfTheMessage) {
    const HandlerCase cases[] = {{"QoS 0", 0}, {"QoS 1", 1}};
    mqtt_test::Broker broker;
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_test::Subscriber sub(mqtt_test::subscriber(broker.port(), {"t/unit/+/report/+"}));
        ASSERT_TRUE(sub.ready());
        mqtt::Publisher publisher(settings(broker.port(), c.qos));
        std::atomic<int> told{0};
        publisher.on_delivered([&](const mqtt::Publisher::Delivery& d) {
            (void)publisher.status();
            publisher.report(d.dataId, "echo", 1.0f, kTime);
            ++told;
        });
        ASSERT_TRUE(publisher.wait_for([](const auto& s) { return s.connected; }, 10s));
        constexpr int kRounds = 30;
        Json::Value live(Json::objectValue);
        for (int i = 0; i < kRounds; ++i) publisher.state(1 + i % 3, live, kTime, "round " + std::to_string(i));
        ASSERT_TRUE(publisher.drain(10s)) << told.load() << " told";
        EXPECT_EQ(told.load(), kRounds);
        for (const char* topic : {"t/unit/1/report/echo", "t/unit/2/report/echo", "t/unit/3/report/echo"})
            EXPECT_TRUE(arrived(sub, topic, kRounds / 3)) << topic;
    }
}

// A broker that reads nothing for a while: the socket fills, the library keeps what it could not
// write, and the network thread writes it once the broker reads again; what waited follows.
TEST(PublisherThreads, WhatTheSocketCouldNotTakeAtOnceIsWrittenWhenTheBrokerReadsAgain) {
    mqtt_test::Broker broker;
    mqtt_test::Subscriber sub(mqtt_test::subscriber(broker.port(), {"t/unit/9/state"}));
    ASSERT_TRUE(sub.ready());
    mqtt::Settings s = settings(broker.port(), 0);
    s.queueSize = 20;
    mqtt::Publisher publisher(s);
    ASSERT_TRUE(publisher.wait_for([](const auto& st) { return st.connected; }, 10s));
    ASSERT_TRUE(publisher.drain(10s));
    broker.pause();
    Json::Value big(Json::objectValue);
    big["text"] = std::string(64 * 1024, 'x');
    // At QoS 0 a message counts as in flight only while the library holds it unwritten.
    bool full = false;
    for (unsigned i = 0; i < 2000 && !full; ++i) {
        publisher.state(1 + i % 8, big, kTime);
        full = publisher.status().inflight > 0;
    }
    broker.resume();
    ASSERT_TRUE(full) << "the socket took everything";
    // Nothing given meanwhile: only the network thread can write what waits.
    EXPECT_TRUE(publisher.drain(20s)) << publisher.status().inflight << " in flight, " << publisher.status().queued
                                      << " queued";
    Json::Value last(Json::objectValue);
    last["last"] = true;
    publisher.state(9, last, kTime);
    ASSERT_TRUE(arrived(sub, "t/unit/9/state", 1));
    EXPECT_EQ(mqtt_test::parse(sub.on("t/unit/9/state").back().payload)["last"], true);
    EXPECT_TRUE(publisher.status().connected);
}

}  // namespace
