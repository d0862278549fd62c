// The broker fixture every MQTT test stands on: a broker that could not bind its port must not
// pass for started, or a test would talk to another test's broker and see its restarts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "broker.h"

namespace {

TEST(BrokerFixture, ABrokerWhosePortAnotherHoldsIsNotStarted) {
    mqtt_test::Broker first;
    mqtt_test::Broker::Options same;
    same.port = first.port();
    try {
        mqtt_test::Broker second(same);
        FAIL() << "a second broker on port " << first.port() << " passed for started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("taken by another"), std::string::npos) << e.what();
    }
    // The first is untouched and still serves.
    mqtt_test::Subscriber sub({first.port(), {"#"}, "", "", ""});
    EXPECT_TRUE(sub.ready());
}

}  // namespace
