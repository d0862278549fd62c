// What the parts of the publisher share and the public header keeps out of sight.
#pragma once

#include <cstddef>
#include <string>

namespace mqtt {

// Messages handed to the library and not yet acknowledged, at most.
constexpr std::size_t kWindow = 20;

// Publisher::publish's answer while the network thread is alone with the library (connecting):
// not one of the library's codes. The message waits for the connection.
constexpr int kBusy = -100;

// The library's answers that mean the connection is gone or not there: a QoS 1 or 2 message is
// then kept by the library and sent again on the next connection, a QoS 0 one is lost.
bool connection_trouble(int rc);

// The library's reason for a failed call; errno's when the library says so.
std::string library_error(int rc);

// A topic from the broker as a console line may show it.
std::string topic_text(const char* topic);

}  // namespace mqtt
