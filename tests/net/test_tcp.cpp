// Connections as a line needs them: by name or address, IPv4 or IPv6, kept alive and without
// Nagle's delay; a refusal, an unknown host and a handshake never completed named.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback.h"
#include "support/full_listener.h"
#include "net/Tcp.h"

TEST(Tcp, AConnectionIsKeptAliveWithoutNaglesDelay) {
    loopback::Listener server;
    qnet::ConnectOptions o;
    o.keepIdleS = 7;
    o.keepIntervalS = 2;
    o.keepCount = 4;
    std::string why;
    const int fd = qnet::connect_to(server.at(), o, -1, why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(loopback::socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(loopback::socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(loopback::socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(loopback::socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(loopback::socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    ::close(fd);
}

TEST(Tcp, HostsByNameAndByIpv6Address) {
    loopback::Listener server;  // 127.0.0.1
    std::string why;
    const int byName = qnet::connect_to(qnet::Endpoint{"localhost", server.at().service}, qnet::ConnectOptions{}, -1, why);
    EXPECT_GE(byName, 0) << why;  // whichever address localhost gives first, the one listening answers
    if (byName >= 0) ::close(byName);

    qnet::Endpoint bound;
    int v6 = -1;
    try {
        v6 = qnet::listen_on(qnet::parse_endpoint("[::1]:0"), bound);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(bound.host, "::1");
    const int byAddress = qnet::connect_to(bound, qnet::ConnectOptions{}, -1, why);
    EXPECT_GE(byAddress, 0) << why;
    EXPECT_EQ(qnet::peer_of(byAddress), "[::1]:" + bound.service);
    if (byAddress >= 0) ::close(byAddress);
    ::close(v6);
}

TEST(Tcp, ARefusalAndAnUnknownHostAreNamed) {
    qnet::Endpoint closed;
    {
        loopback::Listener gone;
        closed = gone.at();
    }
    std::string why;
    EXPECT_EQ(qnet::connect_to(closed, qnet::ConnectOptions{}, -1, why), -1);
    EXPECT_EQ(why, "connection refused");
    EXPECT_EQ(qnet::connect_to(qnet::Endpoint{"no-such-host.invalid", "502"}, qnet::ConnectOptions{}, -1, why), -1);
    EXPECT_EQ(why.rfind("host not found: ", 0), 0u) << why;
}

// A peer that never completes the handshake is given up at the connect timeout, by name; a
// cancel ends the wait at once, whatever the timeout.
TEST(Tcp, AHandshakeNeverCompletedEndsAtTheTimeoutOrAtACancel) {
    testing_support::FullListener full;
    const qnet::Endpoint hung{"127.0.0.1", full.port()};
    qnet::ConnectOptions o;
    o.timeoutMs = 100;
    std::string why;
    EXPECT_EQ(qnet::connect_to(hung, o, -1, why), -1);
    EXPECT_EQ(why, "no answer within 100 ms");

    int cancel[2];
    ASSERT_EQ(::pipe(cancel), 0);
    ASSERT_EQ(::write(cancel[1], "x", 1), 1);
    o.timeoutMs = 600000;
    EXPECT_EQ(qnet::connect_to(hung, o, cancel[0], why), -1);
    EXPECT_EQ(why, "cancelled");
    ::close(cancel[0]);
    ::close(cancel[1]);
}
