// What a line's dialer tells of the attempts made elsewhere, over a real connection on loopback.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "net/Dialer.h"

namespace {

struct Told {
    std::vector<std::string> notices;
    qnet::Dialer dialer;
    explicit Told(const qnet::Endpoint& at)
        : dialer(qnet::NetPort{qnet::Framing::Rtu, at}, qnet::ConnectOptions{},
                 [this](const std::string& s) { notices.push_back(s); }) {}
};

}  // namespace

// A connection taken is told with its peer; one that whoever made it could not use, and told
// lost, is not told connected after that, and the next attempt is put off as after a loss.
TEST(Dialer, AConnectionThatCouldNotBeUsedIsToldLostAndNeverConnected) {
    loopback::Listener server;
    const std::string port = "tcp://127.0.0.1:" + server.at().service;
    for (const bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "usable" : "unusable");
        Told t(server.at());
        const int fd = loopback::connect_to(server.at());
        ASSERT_GE(fd, 0);
        const int accepted = server.accept();
        t.dialer.connected(fd, [&](int made) {
            if (usable) return;
            ::close(made);
            t.dialer.lost("the link cannot take it");
        });
        if (usable) {
            ASSERT_EQ(t.notices.size(), 1u);
            EXPECT_EQ(t.notices[0], port + ": connected to 127.0.0.1:" + server.at().service);
            ::close(fd);
        } else {
            ASSERT_EQ(t.notices.size(), 1u);
            EXPECT_EQ(t.notices[0].rfind(port + ": connection lost: the link cannot take it; connecting again in 0.25 s", 0), 0u)
                << t.notices[0];
            EXPECT_GT(t.dialer.next(), qnet::Dialer::Clock::now());
        }
        ::close(accepted);
    }
}
