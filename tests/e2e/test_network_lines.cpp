// devhost over lines on the network, against quelvar-sim serving its slaves over TCP in both
// framings, and against a gateway the test scripts to answer badly: every published record is
// its slave's, a server that goes away and comes back is reconnected to, a late reply over Modbus
// TCP is told apart by its transaction id, and bad input fails the request by name without
// holding up another line.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/PortAddress.h"
#include "net/Tcp.h"
#include "support.h"
#include "support/frames.h"
#include "support/full_listener.h"
#include "support/handshakes.h"

using namespace e2e;
using testing_support::Bytes;
using testing_support::hex;

namespace {

// The published records of one device, in order.
std::vector<std::vector<std::uint8_t>> records(const Result& r, unsigned dataId) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& e : r.of("SendSP"))
        if (e["dataId"].asUInt() == dataId) out.push_back(unhex(e["data"].asString()));
    return out;
}

std::string served_at(const Background& sim) { return sim.readyLine().substr(std::string("ready ").size()); }

const char* kFramings[] = {"--listen", "--listen-modbus-tcp"};

}  // namespace

// Three slaves behind one server, on one line: each device's records hold its own slave's
// registers, in both framings.
TEST(NetworkLines, ThreeSlavesBehindOneServerEachPublishTheirOwnRegisters) {
    for (const char* framing : kFramings) {
        SCOPED_TRACE(framing);
        TempDir dir;
        Background sim(QUELVAR_SIM_PATH,
                       {framing, "127.0.0.1:0", "--slave", "1", "--slave", "2", "--slave", "3", "--reg", "1:0=201", "--reg",
                        "2:0=202", "--reg", "3:0=203", "--reg", "1:9=351", "--reg", "2:9=352", "--reg", "3:9=353"},
                       "ready ");
        dir.write("site.yaml", "lines:\n  - name: gw\n    port: " + served_at(sim) +
                                   "\n    interval_ms: 0\n    devices:\n"
                                   "      - {data_id: 11, slave: 1}\n      - {data_id: 12, slave: 2}\n"
                                   "      - {data_id: 13, slave: 3}\n");
        const Result r = devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "4"});
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        for (int slave = 1; slave <= 3; ++slave) {
            const unsigned id = 10 + static_cast<unsigned>(slave);
            const auto recs = records(r, id);
            ASSERT_EQ(recs.size(), 4u) << "data id " << id;
            for (const auto& rec : recs) {
                EXPECT_EQ(record_register(rec, 0), 200 + slave) << "data id " << id;
                EXPECT_EQ(record_register(rec, 2), slave) << "data id " << id;
                EXPECT_EQ(record_register(rec, 9), 350 + slave) << "data id " << id;
            }
        }
        EXPECT_TRUE(r.of("on_error").empty()) << r.out;
        EXPECT_EQ(count(r.out, ": connected to 127.0.0.1:"), 1u) << r.out;  // one connection for the line
    }
}

// The server is killed mid-run and started again on the same port: rounds fail meanwhile, the
// device goes down, the line reconnects by itself and the rounds resume, in the same devhost.
TEST(NetworkLines, AServerKilledAndRestartedIsReconnectedAndRoundsResume) {
    for (const char* framing : kFramings) {
        SCOPED_TRACE(framing);
        TempDir dir;
        auto sim = std::make_unique<Background>(QUELVAR_SIM_PATH, std::vector<std::string>{framing, "127.0.0.1:0"}, "ready ");
        const std::string url = served_at(*sim);
        const std::string listenAt = url.substr(url.find("://") + 3);
        Background run(DEVHOST_PATH,
                       {"--port", url, "--rounds", "6", "--interval-ms", "100", "--timeout-ms", "100", "--workdir", dir.path(),
                        "--events", dir.file("events.jsonl"), "--history", "none"},
                       url + ": connected to ");
        run.wait_for_line("round 2:");
        sim->signal(SIGKILL);
        sim->wait();
        const std::string lost = run.wait_for_line(url + ": connection lost: ");
        EXPECT_FALSE(lost.empty());
        run.wait_for_line("device 1 down after 3 failed rounds in a row");
        sim = std::make_unique<Background>(QUELVAR_SIM_PATH, std::vector<std::string>{framing, listenAt}, "ready ");
        EXPECT_FALSE(run.wait_for_line(url + ": connected to ").empty());
        EXPECT_FALSE(run.wait_for_line("back up").empty());
        EXPECT_EQ(run.wait(), 0) << run.out();
        EXPECT_TRUE(contains(run.out(), "6 rounds completed")) << run.out();
        EXPECT_EQ(count(run.out(), ": connection lost: "), 1u) << run.out();  // once per change
    }
}

// Slave 1 answers every request after 300 ms, 100 ms past its timeout, when slave 2's request
// is out: over Modbus TCP its reply is discarded by its transaction id, and slave 2's rounds
// all complete with slave 2's own registers. (Slave 2's reply follows slave 1's from the same
// simulator, 100 ms inside its own timeout.)
TEST(NetworkLines, ALateReplyOverModbusTcpIsDiscardedByItsTransactionId) {
    TempDir dir;
    Background sim(QUELVAR_SIM_PATH,
                   {"--listen-modbus-tcp", "127.0.0.1:0", "--slave", "1", "--slave", "2", "--delay-ms", "1:300", "--reg", "2:0=222"},
                   "ready ");
    dir.write("site.yaml", "lines:\n  - name: gw\n    port: " + served_at(sim) +
                               "\n    timeout_ms: 200\n    late_guard_ms: 0\n    interval_ms: 0\n    devices:\n"
                               "      - {data_id: 11, slave: 1}\n      - {data_id: 12, slave: 2}\n");
    const Result r = devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "5", "--max-failed-rounds", "3"});
    EXPECT_EQ(r.exitCode, 4) << r.err << r.out;  // slave 1 gave up
    EXPECT_TRUE(records(r, 11).empty());
    const auto recs = records(r, 12);
    ASSERT_EQ(recs.size(), 5u) << r.out;
    for (const auto& rec : recs) {
        EXPECT_EQ(record_register(rec, 0), 222);
        EXPECT_EQ(record_register(rec, 2), 2);
    }
    EXPECT_TRUE(contains(r.out, "gw 12: 5 rounds completed, 0 failed")) << r.out;
    EXPECT_GE(count(r.out, "discarded: the request outstanding is "), 1u) << r.out;
}

// A server that never completes the handshake is a fault of the line at the line's connect
// timeout, told with it: the rounds fail and the run gives up as on a dead line.
TEST(NetworkLines, AServerThatNeverCompletesTheHandshakeFailsTheLineAtItsConnectTimeout) {
    TempDir dir;
    testing_support::FullListener full;
    const std::string port = "modbus-tcp://127.0.0.1:" + full.port();
    const Result r = devhost(dir, {"--port", port, "--connect-timeout-ms", "100", "--timeout-ms", "100", "--rounds", "1",
                                   "--max-failed-rounds", "2", "--history", "none"});
    EXPECT_EQ(r.exitCode, 1) << r.err << r.out;  // no round completed
    EXPECT_TRUE(contains(r.out, "device 1: gave up after 2 failed rounds in a row")) << r.out;
    EXPECT_TRUE(contains(r.out, "Modbus TCP " + port + ", slave 1, connect timeout 100 ms, response timeout 100 ms")) << r.out;
    EXPECT_EQ(count(r.out, port + ": cannot connect: no answer within 100 ms; trying again in 0.25 s"), 1u) << r.out;
    EXPECT_TRUE(r.of("SendSP").empty());
}

// Two lines whose gateways never complete the handshake, with 30 s each to do so, hold up
// neither the start nor the simulated line beside them: its rounds come while both first
// attempts are under way, their handshakes listed by the kernel and neither told as failed.
// (Opened one after the other, each waiting for its connection, the lines would have started
// after 60 s; the deadline only bounds how long that takes to show.) Room made in the gateways'
// queues, each line connects, and a stop ends the run as usual.
TEST(NetworkLines, GatewaysThatNeverAnswerTheHandshakeHoldUpNeitherTheStartNorAnotherLine) {
    TempDir dir;
    testing_support::FullListener a, b;
    const std::string portA = "modbus-tcp://127.0.0.1:" + a.port(), portB = "tcp://127.0.0.1:" + b.port();
    dir.write("site.yaml", "lines:\n  - name: gwa\n    port: " + portA +
                               "\n    connect_timeout_ms: 30000\n    devices:\n      - {data_id: 21, slave: 1}\n"
                               "  - name: gwb\n    port: " + portB +
                               "\n    connect_timeout_ms: 30000\n    devices:\n      - {data_id: 22, slave: 1}\n"
                               "  - name: sim\n    simulated: {}\n    baud: 115200\n    interval_ms: 100\n"
                               "    devices:\n      - {data_id: 31, slave: 1}\n");
    Background run(DEVHOST_PATH,
                   {"--site", dir.file("site.yaml"), "--events", dir.file("events.jsonl"), "--history", "none"},
                   "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ASSERT_FALSE(run.wait_for_line("sim 31: round 3:", deadline).empty()) << run.out();
    EXPECT_TRUE(handshakes::under_way(a.port()));
    EXPECT_TRUE(handshakes::under_way(b.port()));
    EXPECT_FALSE(contains(run.out(), "cannot connect")) << run.out();
    EXPECT_TRUE(contains(run.out(), "line gwa: Modbus TCP " + portA + ", slave 1, connect timeout 30000 ms")) << run.out();
    const int fillers[] = {a.accept(), b.accept()};
    for (int line = 0; line < 2; ++line)  // in either order
        EXPECT_FALSE(run.wait_for_line(": connected to 127.0.0.1:", deadline).empty()) << run.out();
    EXPECT_TRUE(contains(run.out(), "line gwa: " + portA + ": connected to 127.0.0.1:")) << run.out();
    EXPECT_TRUE(contains(run.out(), "line gwb: " + portB + ": connected to 127.0.0.1:")) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(deadline), 0) << run.out();
    for (const int fd : fillers) ::close(fd);
}

// SIGTERM while a line's first round waits for a handshake that never completes: the round ends
// unanswered at once and devhost stops, rather than after the connect timeout (30 s here; the
// 20 s deadline says how long a fault takes to show).
TEST(NetworkLines, SigtermDuringALinesFirstAttemptStopsAtOnce) {
    TempDir dir;
    testing_support::FullListener gateway;
    const std::string port = "tcp://127.0.0.1:" + gateway.port();
    dir.write("site.yaml", "lines:\n  - name: gw\n    port: " + port +
                               "\n    connect_timeout_ms: 30000\n    devices:\n      - {data_id: 21, slave: 1}\n"
                               "  - name: sim\n    simulated: {}\n    baud: 115200\n    interval_ms: 100\n"
                               "    devices:\n      - {data_id: 31, slave: 1}\n");
    Background run(DEVHOST_PATH, {"--site", dir.file("site.yaml"), "--history", "none"}, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ASSERT_FALSE(run.wait_for_line("sim 31: round 1:", deadline).empty()) << run.out();
    ASSERT_TRUE(handshakes::under_way(gateway.port()));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(deadline), 0) << run.out();
    EXPECT_FALSE(contains(run.out(), "cannot connect")) << run.out();
}

// The example site runs as it is, with its gateway on the port quelvar-sim was given.
TEST(NetworkLines, TheExampleSiteWithASerialAndANetworkLineRuns) {
    TempDir dir;
    Background sim(QUELVAR_SIM_PATH, {"--listen-modbus-tcp", "127.0.0.1:0", "--slave", "4", "--slave", "5"}, "ready ");
    std::string yaml = read_file(EXAMPLES_DIR "/site-network/site.yaml");
    const auto replace = [&yaml](const std::string& from, const std::string& to) {
        const auto at = yaml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        yaml.replace(at, from.size(), to);
    };
    replace("modbus-tcp://127.0.0.1:1502", served_at(sim));
    replace("../settings/mode5.json", EXAMPLES_DIR "/settings/mode5.json");
    dir.write("site.yaml", yaml);
    const Result r = devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    for (const unsigned id : {11u, 24u, 25u}) EXPECT_EQ(records(r, id).size(), 2u) << id;
    EXPECT_EQ(record_register(records(r, 25).back(), 2), 5);
}

namespace {

// A gateway the test scripts: it takes each request whole (Modbus TCP by its header, RTU as the
// eight bytes of a register read) and does what the case says with it.
class FakeGateway {
public:
    // Bytes to answer with; nullopt: close the connection instead.
    using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;

    FakeGateway(bool mbap, Answer answer) : mbap_(mbap), answer_(std::move(answer)) {
        qnet::Endpoint bound;
        listen_ = qnet::listen_on(qnet::parse_endpoint("127.0.0.1:0"), bound);
        url_ = std::string(mbap ? "modbus-tcp://" : "tcp://") + bound.text();
        if (pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~FakeGateway() {
        const ssize_t n = ::write(stop_[1], "x", 1);
        (void)n;
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
    }
    const std::string& url() const { return url_; }

private:
    // Exactly n bytes; false when the client went or the test ends.
    bool read_n(int fd, std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return false;
            const ssize_t r = ::read(fd, out + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    void serve(int fd) {
        for (;;) {
            std::uint8_t buf[300];
            std::size_t n = mbap_ ? 6 : 8;
            if (!read_n(fd, buf, n)) return;
            if (mbap_) {
                const std::size_t rest = (std::size_t(buf[4]) << 8) | buf[5];
                if (rest > 254 || !read_n(fd, buf + 6, rest)) return;
                n += rest;
            }
            const auto reply = answer_(Bytes(buf, buf + n));
            if (!reply) return;
            if (!reply->empty() && ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) return;
        }
    }
    void run() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    const bool mbap_;
    const Answer answer_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    std::thread thread_;
};

// The registers a read asks for, each holding 0x0101: the good reply as a slave would give it.
Bytes words_for(unsigned count, unsigned extra = 0) {
    Bytes b{static_cast<std::uint8_t>(2 * (count + extra))};
    for (unsigned i = 0; i < count + extra; ++i) b.insert(b.end(), {0x01, 0x01});
    return b;
}

// A Modbus TCP reply to request with this PDU data; the header's fields as given.
Bytes mbap_reply(const Bytes& request, const Bytes& data, int unit = -1, unsigned protocol = 0, unsigned padding = 0) {
    const std::size_t length = 2 + data.size() + padding;  // unit id, function, data
    Bytes out;
    out.reserve(6 + length);
    out.push_back(request[0]);
    out.push_back(request[1]);
    out.push_back(static_cast<std::uint8_t>(protocol >> 8));
    out.push_back(static_cast<std::uint8_t>(protocol));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(unit < 0 ? request[6] : unit));
    out.push_back(request[7]);
    for (const std::uint8_t b : data) out.push_back(b);
    for (unsigned i = 0; i < padding; ++i) out.push_back(0);
    return out;
}

unsigned mbap_count(const Bytes& request) { return (unsigned(request[10]) << 8) | request[11]; }
unsigned rtu_count(const Bytes& request) { return (unsigned(request[4]) << 8) | request[5]; }

}  // namespace

// Every kind of bad input from a gateway or serial device server: the request fails and the
// display names why; nothing the slave did not say is published; the simulated line beside it
// completes its rounds all the same.
TEST(NetworkLines, BadInputFailsTheRequestByNameAndHoldsUpNoOtherLine) {
    using Answer = FakeGateway::Answer;
    const struct {
        const char* what;
        bool mbap;
        Answer answer;
        const char* named;
    } cases[] = {
        {"Modbus TCP: garbage", true, [](const Bytes&) { return std::optional<Bytes>(hex("FF FF FF FF FF FF FF FF")); },
         "connection lost: garbage from the server (MBAP length 65535)"},
        {"Modbus TCP: more than asked", true,
         [](const Bytes& q) { return std::optional<Bytes>(mbap_reply(q, words_for(mbap_count(q)), -1, 0, 2)); },
         "reply refused: length "},
        {"Modbus TCP: closed after the request", true, [](const Bytes&) { return std::optional<Bytes>(); },
         "connection lost: closed by the server"},
        {"Modbus TCP: open and silent", true, [](const Bytes&) { return std::optional<Bytes>(Bytes{}); }, "round failed: timeout"},
        {"Modbus TCP: another unit id", true,
         [](const Bytes& q) { return std::optional<Bytes>(mbap_reply(q, words_for(mbap_count(q)), 9)); }, "round failed: slave 9"},
        {"Modbus TCP: another protocol id", true,
         [](const Bytes& q) { return std::optional<Bytes>(mbap_reply(q, words_for(mbap_count(q)), -1, 1)); },
         "reply refused: protocol id 1, not 0 (Modbus)"},
        {"RTU over TCP: garbage", false, [](const Bytes&) { return std::optional<Bytes>(hex("DE AD BE EF 00 11 22 33")); },
         "round failed: slave 222"},
        {"RTU over TCP: more than asked", false,
         [](const Bytes& q) {
             Bytes r{q[0], q[1]};
             const Bytes w = words_for(rtu_count(q), 1);
             r.insert(r.end(), w.begin(), w.end());
             return std::optional<Bytes>(testing_support::with_crc(r));
         },
         "round failed: byte count "},
        {"RTU over TCP: closed after the request", false, [](const Bytes&) { return std::optional<Bytes>(); },
         "connection lost: closed by the server"},
        {"RTU over TCP: open and silent", false, [](const Bytes&) { return std::optional<Bytes>(Bytes{}); },
         "round failed: timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gateway(c.mbap, c.answer);
        TempDir dir;
        dir.write("site.yaml", "lines:\n  - name: gw\n    port: " + gateway.url() +
                                   "\n    timeout_ms: 100\n    interval_ms: 100\n    devices:\n      - {data_id: 21, slave: 1}\n"
                                   "  - name: sim\n    simulated: {}\n    baud: 115200\n    interval_ms: 100\n"
                                   "    devices:\n      - {data_id: 31, slave: 1}\n");
        const Result r = devhost(dir, {"--site", dir.file("site.yaml"), "--rounds", "5", "--max-failed-rounds", "3"});
        EXPECT_EQ(r.exitCode, 4) << r.err << r.out;  // the gateway's device gave up
        EXPECT_TRUE(records(r, 21).empty()) << r.out;
        EXPECT_TRUE(contains(r.out, "gw 21: 0 rounds completed, 3 failed, gave up")) << r.out;
        EXPECT_TRUE(contains(r.out, c.named)) << r.out;
        EXPECT_EQ(records(r, 31).size(), 5u) << r.out;
        EXPECT_TRUE(contains(r.out, "sim 31: 5 rounds completed, 0 failed")) << r.out;
    }
}
