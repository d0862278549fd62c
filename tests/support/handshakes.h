// Connections of this host's whose handshake is under way, as the kernel lists them: how a test
// sees that an attempt to connect is waiting on a server that never answers, and that it is
// gone once ended, without a clock.
#pragma once

#include <string>

namespace handshakes {

// IPv4 sockets whose handshake with port (any address) has been sent and not answered.
unsigned count(const std::string& port);
// Whether one is there within 5 s.
bool under_way(const std::string& port);

}  // namespace handshakes
