// devhost's end of a line over the network, against a server the test scripts over loopback TCP:
// what the line engine gets for every kind of reply, what is refused and why, and how a lost or
// refused connection is mended.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "loopback.h"
#include "net/ClientBridge.h"
#include "net/Tcp.h"
#include "support/frames.h"
#include "support/full_listener.h"

using loopback::Bytes;
using testing_support::hex;
using qnet::Framing;

namespace {

const Bytes kRequest = hex("02 03 00 00 00 01 84 39");           // slave 2, read register 0
const Bytes kRequestTcp = hex("00 01 00 00 00 06 02 03 00 00 00 01");  // the same, transaction 1
const Bytes kReply = hex("00 01 00 00 00 05 02 03 02 00 FD");    // its reply, 253
const Bytes kReplyRtu = hex("02 03 02 00 FD 3D C5");

struct ClientBridgeTest : ::testing::Test {
    loopback::Listener server;
    std::mutex mutex;
    std::condition_variable toldMore;
    std::vector<std::string> notices;
    qnet::ConnectOptions options;
    std::unique_ptr<qnet::ClientBridge> bridge;
    int line = -1;
    int peer = -1;

    void open(Framing framing, const qnet::Endpoint& at) {
        bridge = std::make_unique<qnet::ClientBridge>(qnet::NetPort{framing, at}, options,
                                                      [this](const std::string& s) {
                                                          std::lock_guard<std::mutex> lock(mutex);
                                                          notices.push_back(s);
                                                          toldMore.notify_all();
                                                      });
        line = bridge->take_line_end();
        bridge->start();
    }
    void open(Framing framing) {
        open(framing, server.at());
        peer = server.accept();
        ASSERT_GE(peer, 0);
    }
    // For the next case of a table: a bridge of its own.
    void close_all() {
        bridge.reset();
        if (line >= 0) ::close(line);
        if (peer >= 0) ::close(peer);
        line = peer = -1;
        std::lock_guard<std::mutex> lock(mutex);
        notices.clear();
    }
    ~ClientBridgeTest() override { close_all(); }
    std::string told() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& n : notices) all += n + "\n";
        return all;
    }
    std::size_t count_locked(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& s : notices) n += s.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::size_t told_count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return count_locked(part);
    }
    // Until the bridge has told part n times (at most 5 s): the bridge's thread has got there.
    void wait_told(const std::string& part, std::size_t n = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        toldMore.wait_for(lock, std::chrono::seconds(5), [&] { return count_locked(part) >= n; });
    }
    // The request from the line arrives at the server as Modbus TCP.
    void request_reaches_server(const Bytes& expected = kRequestTcp) {
        loopback::write_all(line, kRequest);
        EXPECT_EQ(hex(loopback::read_n(peer, expected.size())), hex(expected));
    }
};

}  // namespace

TEST_F(ClientBridgeTest, ModbusTcpRequestAndReplyAreConvertedAtTheEdge) {
    open(Framing::Mbap);
    request_reaches_server();
    loopback::write_all(peer, kReply);
    EXPECT_EQ(hex(loopback::read_some(line)), hex(kReplyRtu));
    // The next request has the next transaction id.
    request_reaches_server(hex("00 02 00 00 00 06 02 03 00 00 00 01"));
    EXPECT_TRUE(told().find("modbus-tcp://127.0.0.1:" + server.at().service + ": connected to 127.0.0.1:") !=
                std::string::npos)
        << told();
}

// A reply the master must not see is dropped with its reason told; the good reply behind it in
// the same stream still reaches the line, and nothing else does.
TEST_F(ClientBridgeTest, BadModbusTcpRepliesAreRefusedOrDiscardedWithTheirReason) {
    const struct {
        const char* what;
        const char* reply;
        const char* told;
        unsigned long discarded, refused;
    } cases[] = {
        {"a late reply", "00 07 00 00 00 05 02 03 02 00 11", "reply with transaction id 7 discarded: the request outstanding is 1", 1, 0},
        {"not Modbus", "00 01 00 01 00 05 02 03 02 00 11", "reply refused: protocol id 1, not 0 (Modbus)", 0, 1},
        {"more than asked", "00 01 00 00 00 07 02 03 02 00 11 00 00", "reply refused: length 7 where function 3 gives 5", 0, 1},
        {"less than its byte count", "00 01 00 00 00 04 02 03 02 00", "reply refused: length 4 where function 3 gives 5", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(Framing::Mbap);
        request_reaches_server();
        Bytes both = hex(c.reply);
        both.insert(both.end(), kReply.begin(), kReply.end());
        loopback::write_all(peer, both);
        EXPECT_EQ(hex(loopback::read_some(line)), hex(kReplyRtu));
        EXPECT_EQ(told_count(c.told), 1u) << told();
        EXPECT_EQ(bridge->counts().discarded, c.discarded);
        EXPECT_EQ(bridge->counts().refused, c.refused);
        EXPECT_EQ(bridge->counts().lost, 0u);
        close_all();
    }
}

// Another slave's reply goes to the master as that slave's RTU frame, which it refuses by name.
TEST_F(ClientBridgeTest, AnotherUnitIdReachesTheMasterAsAnotherSlave) {
    open(Framing::Mbap);
    request_reaches_server();
    loopback::write_all(peer, hex("00 01 00 00 00 05 05 03 02 00 FD"));
    EXPECT_EQ(hex(loopback::read_some(line)), "05 03 02 00 FD 88 05");
}

TEST_F(ClientBridgeTest, ASecondReplyToTheSameRequestIsDiscarded) {
    open(Framing::Mbap);
    request_reaches_server();
    loopback::write_all(peer, kReply);
    EXPECT_EQ(hex(loopback::read_some(line)), hex(kReplyRtu));
    loopback::write_all(peer, kReply);
    wait_told("discarded");
    request_reaches_server(hex("00 02 00 00 00 06 02 03 00 00 00 01"));
    loopback::write_all(peer, hex("00 02 00 00 00 05 02 03 02 01 00"));
    EXPECT_EQ(hex(loopback::read_some(line)), hex(testing_support::with_crc(hex("02 03 02 01 00"))));
    EXPECT_EQ(bridge->counts().discarded, 1u);
    EXPECT_EQ(told_count("reply with transaction id 1 discarded: no request is outstanding"), 1u) << told();
}

// A stream that cannot be cut into frames any more, and a server that closes after the request:
// the connection is dropped or lost, said once with the reason, and made again.
TEST_F(ClientBridgeTest, GarbageOrAServerThatClosesCostsTheConnectionWhichComesBack) {
    const struct {
        const char* what;
        bool closeIt;
        const char* garbage;
        const char* told;
    } cases[] = {
        {"garbage", false, "FF FF FF FF FF FF FF FF", "connection lost: garbage from the server (MBAP length 65535); connecting again in 0.25 s"},
        {"closed after the request", true, "", "connection lost: closed by the server; connecting again in 0.25 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(Framing::Mbap);
        request_reaches_server();
        if (c.closeIt) {
            ::close(peer);
        } else {
            loopback::write_all(peer, hex(c.garbage));
            EXPECT_TRUE(loopback::closed_by_peer(peer));
            ::close(peer);
        }
        peer = server.accept();
        ASSERT_GE(peer, 0) << "no reconnection";
        wait_told(": connected to ", 2);
        // Nothing went to the line meanwhile, and the new connection carries requests again.
        request_reaches_server(hex("00 02 00 00 00 06 02 03 00 00 00 01"));
        loopback::write_all(peer, hex("00 02 00 00 00 05 02 03 02 00 FD"));
        EXPECT_EQ(hex(loopback::read_some(line)), hex(kReplyRtu));
        EXPECT_EQ(told_count(c.told), 1u) << told();
        EXPECT_EQ(told_count(": connected to "), 2u) << told();
        EXPECT_EQ(bridge->counts().lost, 1u);
        EXPECT_EQ(bridge->counts().connects, 2u);
        close_all();
    }
}

// Refused again and again, it is said once; when the server is there, the line connects.
TEST_F(ClientBridgeTest, ARefusedConnectionIsToldOnceAndTriedAgain) {
    qnet::Endpoint at;
    {
        loopback::Listener gone;  // a port nobody listens on once this is closed
        at = gone.at();
    }
    open(Framing::Rtu, at);
    EXPECT_EQ(told_count("tcp://127.0.0.1:" + at.service + ": cannot connect: connection refused; trying again in 0.25 s"), 1u)
        << told();
    qnet::Endpoint bound;
    const int listening = qnet::listen_on(at, bound);
    pollfd p{listening, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no second attempt";
    peer = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    wait_told(": connected to ");
    loopback::write_all(line, kRequest);
    EXPECT_EQ(hex(loopback::read_n(peer, kRequest.size())), hex(kRequest));
    EXPECT_EQ(told_count("cannot connect"), 1u) << told();
    EXPECT_EQ(told_count(": connected to "), 1u) << told();
}

// Whatever keeps the connection from being made, it is a fault of the line told once with its
// reason and the back-off, and nothing is connected.
TEST_F(ClientBridgeTest, EveryWayOfNotConnectingIsToldWithItsReason) {
    testing_support::FullListener full;
    const qnet::Endpoint hung{"127.0.0.1", full.port()};
    qnet::Endpoint refused;
    {
        loopback::Listener gone;
        refused = gone.at();
    }
    options.timeoutMs = 100;
    const struct {
        const char* what;
        qnet::Endpoint at;
        std::string told;
    } cases[] = {
        {"refused", refused, "cannot connect: connection refused; trying again in 0.25 s, then less often, up to every 16 s"},
        {"no handshake", hung,
         "cannot connect: no answer within 100 ms; trying again in 0.25 s, then less often, up to every 16 s"},
        {"no such host", qnet::Endpoint{"no-such-host.invalid", "502"}, "cannot connect: host not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(Framing::Mbap, c.at);
        EXPECT_EQ(told_count("modbus-tcp://" + c.at.text() + ": " + c.told), 1u) << told();
        EXPECT_EQ(bridge->counts().connects, 0u);
        close_all();
    }
}

// A server whose queue was full takes the line once it has room: the bridge's next attempt,
// after its back-off, connects, and requests flow.
TEST_F(ClientBridgeTest, AHandshakeNeverCompletedIsTriedAgainUntilTheServerHasRoom) {
    testing_support::FullListener full;
    const qnet::Endpoint hung{"127.0.0.1", full.port()};
    options.timeoutMs = 100;
    open(Framing::Rtu, hung);
    EXPECT_EQ(told_count("cannot connect: no answer within 100 ms"), 1u) << told();
    const int filler = full.accept();  // room for one
    ASSERT_GE(filler, 0);
    peer = full.accept();
    ASSERT_GE(peer, 0) << "no attempt after the back-off";
    wait_told(": connected to ");
    loopback::write_all(line, kRequest);
    EXPECT_EQ(hex(loopback::read_n(peer, kRequest.size())), hex(kRequest));
    EXPECT_EQ(bridge->counts().connects, 1u);
    ::close(filler);
}

// RTU over TCP carries the bytes as they are, either way, garbage too: the master judges them.
TEST_F(ClientBridgeTest, RtuOverTcpCarriesTheBytesAsTheyAre) {
    open(Framing::Rtu);
    loopback::write_all(line, kRequest);
    EXPECT_EQ(hex(loopback::read_n(peer, kRequest.size())), hex(kRequest));
    for (const char* reply : {"02 03 02 00 FD 3D C5", "DE AD BE EF", "00 01 00 00 00 05 02 03 02 00 FD"}) {
        loopback::write_all(peer, hex(reply));
        EXPECT_EQ(hex(loopback::read_n(line, hex(reply).size())), reply);
    }
}
