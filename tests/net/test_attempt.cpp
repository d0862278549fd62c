// An attempt at a connection on an io_context, which never waits on its thread: each outcome
// named as the waiting connect names it, the connection tuned the same, and a cancel ending an
// attempt under way at once, untold, its socket gone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "loopback.h"
#include "net/Attempt.h"
#include "support/full_listener.h"
#include "support/handshakes.h"

namespace {

struct Outcome {
    int fd = -1;
    std::string why;
};

// The attempt run to its end on the test's own io_context; nullopt when it has not ended
// within 10 s (each case here ends in well under one).
std::optional<Outcome> attempt(const qnet::Endpoint& to, const qnet::ConnectOptions& options) {
    boost::asio::io_context io;
    std::optional<Outcome> out;
    const auto a = qnet::Attempt::start(io, to, options, [&out](int fd, const std::string& why) { out = Outcome{fd, why}; });
    io.run_for(std::chrono::seconds(10));
    return out;
}

}  // namespace

// Each way an attempt ends, against what connect_to says of the same address: the same
// reason, or a connection made and tuned (by address and by name, through the resolver).
TEST(Attempt, EachOutcomeIsNamedAsTheWaitingConnectNamesIt) {
    loopback::Listener server;
    testing_support::FullListener full;
    qnet::Endpoint closed;
    {
        loopback::Listener gone;
        closed = gone.at();
    }
    const struct {
        const char* what;
        qnet::Endpoint to;
        bool connects;
        const char* why;  // its start, "" when it connects
    } cases[] = {
        {"an address listening", server.at(), true, ""},
        {"a name listening", qnet::Endpoint{"localhost", server.at().service}, true, ""},
        {"refused", closed, false, "connection refused"},
        {"a handshake never completed", qnet::Endpoint{"127.0.0.1", full.port()}, false, "no answer within 100 ms"},
        {"no such host", qnet::Endpoint{"no-such-host.invalid", "502"}, false, "host not found: "},
    };
    qnet::ConnectOptions options;
    options.timeoutMs = 100;
    options.keepIdleS = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = attempt(c.to, options);
        ASSERT_TRUE(got.has_value());
        std::string waited;
        const int fd = qnet::connect_to(c.to, options, -1, waited);
        EXPECT_EQ(got->why, waited);
        EXPECT_EQ(got->why.rfind(c.why, 0), 0u) << got->why;
        EXPECT_EQ(got->fd >= 0, c.connects);
        if (got->fd >= 0) {
            EXPECT_EQ(loopback::socket_option(got->fd, IPPROTO_TCP, TCP_NODELAY), 1);
            EXPECT_EQ(loopback::socket_option(got->fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
            EXPECT_EQ(qnet::peer_of(got->fd), qnet::peer_of(fd));
            ::close(got->fd);
        }
        if (fd >= 0) ::close(fd);
    }
}

// A cancel while the handshake waits for an answer ends the attempt there: the io_context runs
// out of work at once (an attempt left alone would keep it for its 600 s), the attempt's socket
// is closed, and done is never called.
TEST(Attempt, ACancelEndsAnAttemptUnderWayAtOnceAndUntold) {
    testing_support::FullListener full;
    qnet::ConnectOptions options;
    options.timeoutMs = 600000;
    boost::asio::io_context io;
    bool told = false;
    const auto a = qnet::Attempt::start(io, qnet::Endpoint{"127.0.0.1", full.port()}, options,
                                        [&told](int fd, const std::string&) {
                                            told = true;
                                            if (fd >= 0) ::close(fd);
                                        });
    io.poll();  // the attempt's first turn: its handshake sent
    ASSERT_TRUE(handshakes::under_way(full.port()));
    a->cancel();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(handshakes::count(full.port()), 0u);
    EXPECT_FALSE(told);
}
