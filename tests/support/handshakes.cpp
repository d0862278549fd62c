/*
 * Reads the kernel's TCP table afresh on each count to find sockets in SYN_SENT towards a port,
 * and polls that count until one shows up or five seconds pass.
 */
#include "support/handshakes.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace handshakes {

unsigned count(const std::string& port) {
    char want[8];
    // The table gives ports as four upper-case hex digits, so port 8080 is searched for as :1F90.
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(std::stoul(port)));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    unsigned n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The size test keeps size() - 5 from wrapping on a short field.
        const bool toPort = remote.size() > 5 && remote.compare(remote.size() - 5, 5, want) == 0;
        if (toPort && state == "02") ++n;  // SYN_SENT
    }
    return n;
}

bool under_way(const std::string& port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count(port) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace handshakes
