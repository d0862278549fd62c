// The publisher over TLS against a real mosquitto broker: a password file, the broker's
// certificate and its name checked.
#include <gtest/gtest.h>

#include "mqtt_support.h"
#include "broker.h"
#include "mqtt/publisher.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::kTime;
using mqtt_test::Received;

using mqtt_test::has;

// TLS with a password file: the right password publishes, a wrong one is refused with a clear
// message while the caller goes on.
class SecureBrokerTest : public testing::Test {
protected:
    // The password file is written anew at each call, with a line end that must not become part of
    // the password. The host is a name and not an address because the broker's certificate is
    // checked against it.
    mqtt::Settings settings(const std::string& password) {
        dir_.write("pw", password + "\n");
        mqtt::Settings s;
        s.enabled = true;
        s.host = "localhost";
        s.port = broker_.port();
        s.prefix = "t/secure";
        s.caFile = broker_.caFile();
        s.user = "quelvar";
        s.passwordFile = dir_.file("pw");
        s.queueSize = 10;
        mqtt::finish(s, "test");
        return s;
    }

    mqtt_test::TempDir dir_;
    // TLS is on and there are two accounts: one for the publisher and one for the subscriber that
    // checks it.
    mqtt_test::Broker broker_{{true, {{"quelvar", "right-password"}, {"reader", "r"}}}};
};

TEST_F(SecureBrokerTest, TheRightPasswordPublishesOverTls) {
    mqtt::Publisher publisher(settings("right-password"));
    publisher.state(1, Json::Value(Json::objectValue), kTime);
    ASSERT_TRUE(publisher.drain(10s)) << publisher.status().lastError;
    mqtt_test::Subscriber sub({broker_.port(), {"t/#"}, broker_.caFile(), "reader", "r"});
    // Exactly two messages: the status and the one state.
    EXPECT_TRUE(sub.wait([](auto& all) { return has(all, "t/secure/status", "online") && all.size() == 2; }));
}

TEST_F(SecureBrokerTest, AWrongPasswordIsRefusedAndTheCallerIsNeverBlocked) {
    mqtt::Publisher publisher(settings("wrong-password"));
    // The first refusal must have come in, so that the states below meet a publisher that has
    // already failed.
    ASSERT_TRUE(publisher.wait_for([](auto& s) { return !s.lastError.empty(); }, 10s));
    // With room for 10, the other 990 are dropped as the loop runs, and no call waits for the
    // broker.
    for (unsigned i = 0; i < 1000; ++i) publisher.state(i, Json::Value(Json::objectValue), kTime);
    auto st = publisher.status();
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.connects, 0u);
    EXPECT_EQ(st.queued, 10u);
    EXPECT_EQ(st.dropped, 990u);
    EXPECT_EQ(st.lastError, "connection refused by localhost: Connection Refused: not authorised.");
    // The error text may end up in a log, so it must not contain the password.
    EXPECT_EQ(st.lastError.find("wrong-password"), std::string::npos);
    EXPECT_FALSE(publisher.stop());  // what is still queued is not delivered, and is counted
    EXPECT_EQ(publisher.status().dropped, 1000u);
}

TEST_F(SecureBrokerTest, ABrokerCertificateFromAnotherCaIsRefused) {
    // Only the CA file of this second broker is used; the publisher still connects to broker_,
    // whose certificate that CA did not sign.
    mqtt_test::Broker other{{true, {}}};
    mqtt::Settings s = settings("right-password");
    s.caFile = other.caFile();
    mqtt::Publisher publisher(s);
    ASSERT_TRUE(publisher.wait_for([](auto& st) { return !st.lastError.empty(); }, 10s));
    EXPECT_FALSE(publisher.status().connected);
    EXPECT_NE(publisher.status().lastError.find("certificate verify failed"), std::string::npos)
        << publisher.status().lastError;
    // Nothing can be delivered, so the stop is given no time to try.
    publisher.stop(0ms);
}

// The broker's certificate names localhost only.
TEST_F(SecureBrokerTest, TheServerNameIsCheckedUnlessTurnedOff) {
    mqtt::Settings s = settings("right-password");
    // The address reaches the same broker and the CA is right, so only the name can make the check
    // fail.
    s.host = "127.0.0.1";
    {
        mqtt::Publisher checked(s);
        ASSERT_TRUE(checked.wait_for([](auto& st) { return !st.lastError.empty(); }, 10s));
        EXPECT_NE(checked.status().lastError.find("certificate verify failed"), std::string::npos)
            << checked.status().lastError;
        checked.stop(0ms);
    }
    // The only change from the settings that failed above.
    s.verifyHostname = false;
    mqtt::Publisher unchecked(s);
    EXPECT_TRUE(unchecked.wait_for([](auto& st) { return st.connected; }, 10s)) << unchecked.status().lastError;
}

}  // namespace
