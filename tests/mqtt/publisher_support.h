// What the publisher's tests against a broker share: a subscriber's options and the settings of a
// unit on prefix t/unit with discovery off.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "broker.h"
#include "mqtt/settings.h"

namespace mqtt_test {

inline Subscriber::Options subscriber(int port, std::vector<std::string> topics) {
    Subscriber::Options o;
    o.port = port;
    o.topics = std::move(topics);
    return o;
}

// Not finished yet: the test sets what it needs, then calls mqtt::finish().
inline mqtt::Settings unit_settings(int port) {
    mqtt::Settings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.prefix = "t/unit";
    s.unitId = "u1";
    s.discovery = false;
    return s;
}

}  // namespace mqtt_test
