// quelvar-sim's end of a line over the network, with the simulated slaves in process: Modbus TCP
// replies keep the transaction id of the request they answer, however late, one client at a
// time, and a connection closed mid-round when asked.
#include <unistd.h>

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "loopback.h"
#include "net/ServerBridge.h"
#include "sim/SimSensor.h"
#include "support/frames.h"

using loopback::Bytes;
using testing_support::hex;
using qnet::Framing;

namespace {

struct SimServer {
    std::mutex mutex;
    std::vector<std::string> said;
    std::unique_ptr<qnet::ServerBridge> bridge;
    std::unique_ptr<qsim::SimSensor> sim;

    SimServer(Framing framing, qsim::LineOptions line) {
        bridge = std::make_unique<qnet::ServerBridge>(framing, qnet::parse_endpoint("127.0.0.1:0"), [this](const std::string& s) {
            std::lock_guard<std::mutex> lock(mutex);
            said.push_back(s);
        });
        line.onFrame = [b = bridge.get()](const qsim::FrameSeen& f) { b->handled(f.answered); };
        line.onClose = [b = bridge.get()] { b->close_client(); };
        sim = std::make_unique<qsim::SimSensor>(line);
        sim->adopt_fd(bridge->take_sim_end());
        sim->start();
        bridge->start();
    }
    ~SimServer() {
        bridge->stop();
        sim->stop();
    }
    bool said_part(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : said)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
};

qsim::SlaveOptions slave(int address, int reg0, unsigned delayMs = 0) {
    qsim::SlaveOptions s;
    s.slave = address;
    s.regs = {{0, reg0}};
    s.delayMs = delayMs;
    return s;
}

}  // namespace

// A slow slave's reply comes after the next request was sent; a request to an address nobody
// serves gets no reply; each reply carries its own request's id.
TEST(ServerBridge, ModbusTcpRepliesKeepTheirRequestsTransactionIds) {
    qsim::LineOptions line;
    line.slaves = {slave(1, 111), slave(2, 222, 100)};
    SimServer server(Framing::Mbap, line);
    const int c = loopback::connect_to(server.bridge->bound());
    ASSERT_GE(c, 0);
    loopback::write_all(c, hex("00 0A 00 00 00 06 02 03 00 00 00 01"   // slave 2, slow
                               "00 0B 00 00 00 06 09 03 00 00 00 01"   // nobody
                               "00 0C 00 00 00 06 01 03 00 00 00 01"   // slave 1
                               "00 0D 00 00 00 06 01 06 00 09 01 68"));  // slave 1, a write
    EXPECT_EQ(hex(loopback::read_n(c, 11)), "00 0A 00 00 00 05 02 03 02 00 DE");
    EXPECT_EQ(hex(loopback::read_n(c, 11)), "00 0C 00 00 00 05 01 03 02 00 6F");
    EXPECT_EQ(hex(loopback::read_n(c, 12)), "00 0D 00 00 00 06 01 06 00 09 01 68");
    EXPECT_EQ(server.sim->registers(1)[9], 0x168);
    ::close(c);
}

TEST(ServerBridge, ASecondClientIsRefusedWhileTheFirstIsServed) {
    qsim::LineOptions line;
    line.slaves = {slave(1, 111)};
    SimServer server(Framing::Mbap, line);
    const int first = loopback::connect_to(server.bridge->bound());
    ASSERT_GE(first, 0);
    loopback::write_all(first, hex("00 01 00 00 00 06 01 03 00 00 00 01"));
    EXPECT_EQ(hex(loopback::read_n(first, 11)), "00 01 00 00 00 05 01 03 02 00 6F");
    const int second = loopback::connect_to(server.bridge->bound());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(loopback::closed_by_peer(second));
    EXPECT_TRUE(server.said_part("refused a second client from 127.0.0.1:")) << "nothing said";
    loopback::write_all(first, hex("00 02 00 00 00 06 01 03 00 00 00 01"));
    EXPECT_EQ(hex(loopback::read_n(first, 11)), "00 02 00 00 00 05 01 03 02 00 6F");
    ::close(first);
    ::close(second);
    // Once the first has gone, the next is served.
    const int third = loopback::connect_to(server.bridge->bound());
    loopback::write_all(third, hex("00 03 00 00 00 06 01 03 00 00 00 01"));
    EXPECT_EQ(hex(loopback::read_n(third, 11)), "00 03 00 00 00 05 01 03 02 00 6F");
    ::close(third);
}

// Every second request closes the connection instead of its reply, in both framings.
TEST(ServerBridge, CloseEveryKClosesTheConnectionInsteadOfAnswering) {
    const struct {
        Framing framing;
        const char* request;
        const char* reply;
    } cases[] = {
        {Framing::Mbap, "00 01 00 00 00 06 01 03 00 00 00 01", "00 01 00 00 00 05 01 03 02 00 6F"},
        {Framing::Rtu, "01 03 00 00 00 01 84 0A", "01 03 02 00 6F F8 68"},
    };
    for (const auto& c : cases) {
        qsim::LineOptions line;
        line.slaves = {slave(1, 111)};
        line.closeEvery = 2;
        SimServer server(c.framing, line);
        const Bytes reply = hex(c.reply);
        int fd = loopback::connect_to(server.bridge->bound());
        loopback::write_all(fd, hex(c.request));
        EXPECT_EQ(hex(loopback::read_n(fd, reply.size())), c.reply);
        loopback::write_all(fd, hex(c.request));
        EXPECT_TRUE(loopback::closed_by_peer(fd));
        ::close(fd);
        fd = loopback::connect_to(server.bridge->bound());
        loopback::write_all(fd, hex(c.request));
        EXPECT_EQ(hex(loopback::read_n(fd, reply.size())), c.reply);
        ::close(fd);
        EXPECT_TRUE(server.said_part("client gone: closed mid-round, as asked"));
    }
}
