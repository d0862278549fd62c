// devhost's link over the network, straight on the socket, against a server the test scripts
// over loopback TCP: the frames in both framings, a late reply told apart by its transaction id,
// an exchange whose connection is lost ending as unanswered while the link connects again, an
// attempt to connect again that waits on a server holding up neither the line nor its stop, and a
// request before the first attempt ended waiting for its outcome.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "devhost/engine/NetLink.h"
#include "loopback.h"
#include "support/frames.h"
#include "support/full_listener.h"
#include "support/handshakes.h"

using devhost::FrameLink;
using loopback::Bytes;
using qnet::Framing;
using testing_support::hex;

namespace {

const Bytes kRequest = hex("02 03 00 00 00 01 84 39");  // slave 2, read register 0
const Bytes kReplyRtu = hex("02 03 02 00 FD 3D C5");    // its reply, 253

// What the link tells its listener, for the test thread to wait on.
class Recorder final : public FrameLink::Listener {
public:
    Reply on_bytes(unsigned char* data, unsigned len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + len);
        changed_.notify_all();
        return bytes_.size() >= kReplyRtu.size() ? Reply::Complete : Reply::Incomplete;
    }
    void on_reply_timeout() override {
        bump(timeouts_);
        log("reply timeout");
    }
    void on_exchange_end() override { bump(ends_); }
    void on_discarded(unsigned) override {}
    void on_failure(const std::string& why) override {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = why;
    }
    void tell(const std::string& notice) {
        log(notice);
        std::lock_guard<std::mutex> lock(mutex_);
        notices_ += notice + "\n";
        changed_.notify_all();
    }
    // The notices and the reply timeouts, in the order they came.
    std::string order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    // Until what says so (at most 5 s); whether it did.
    template <typename What>
    bool wait(What what) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return what(*this); });
    }
    bool wait_told(const std::string& part) {
        return wait([&](const Recorder& r) { return r.notices_.find(part) != std::string::npos; });
    }
    bool wait_ends(unsigned n) {
        return wait([n](const Recorder& r) { return r.ends_ >= n; });
    }
    std::string notices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    Bytes take_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(bytes_, {});
    }
    unsigned timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }
    std::string failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    void log(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        order_ += what + "\n";
    }
    void bump(unsigned& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++n;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes bytes_;
    unsigned timeouts_ = 0, ends_ = 0;
    std::string notices_, failure_, order_;
};

// A link on an io_context of its own thread, which connects to the test's server as it starts.
struct Rig {
    std::unique_ptr<loopback::Listener> server = std::make_unique<loopback::Listener>();
    Recorder recorder;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<devhost::NetLink> link;
    std::thread thread;
    int peer = -1;
    std::promise<void> leaving;
    std::future<void> left = leaving.get_future();
    bool stopping = false;

    void open(Framing framing, const qnet::Endpoint& at, const qnet::ConnectOptions& options, const Bytes* first = nullptr) {
        site::LineSettings line;
        line.baud = 115200;
        line.timeoutMs = 200;
        line.lateGuardMs = 0;
        auto dialer = std::make_shared<qnet::Dialer>(qnet::NetPort{framing, at}, options,
                                                     [this](const std::string& s) { recorder.tell(s); });
        link = std::make_unique<devhost::NetLink>(io, dialer, line, recorder);
        if (first != nullptr) send(*first);
        thread = std::thread([this] {
            io.run();
            leaving.set_value();
        });
    }

    explicit Rig(Framing framing) {
        open(framing, server->at(), qnet::ConnectOptions{});
        peer = server->accept();
    }
    // Against a server of the test's own, at at; peer is the test's to set. A first request is
    // made before the line's thread runs: in its queue behind the start of the link's first
    // attempt, so before that attempt can end.
    Rig(Framing framing, const qnet::Endpoint& at, const qnet::ConnectOptions& options, const Bytes* first = nullptr)
        : server(nullptr) {
        open(framing, at, options, first);
    }
    ~Rig() {
        stopped_within(std::chrono::seconds(0));
        thread.join();
        link.reset();
        if (peer >= 0) ::close(peer);
    }
    // The link stopped from its thread: whether that thread has then left its io_context, with
    // nothing left to do, within bound.
    bool stopped_within(std::chrono::seconds bound) {
        if (!stopping) boost::asio::post(io, [this] { link->stop(); });
        stopping = true;
        work.reset();
        return left.wait_for(bound) == std::future_status::ready;
    }
    // The request from another thread, as a command's is: the link writes it in a turn of its own.
    void send(const Bytes& frame = kRequest) { link->send(frame.data(), static_cast<unsigned>(frame.size())); }
};

}  // namespace

// The request reaches the server in the line's framing, and the server's reply reaches the
// master as the RTU frame; over Modbus TCP each request has the next transaction id, and a reply
// with another (a late one) is discarded, told, and never reaches the master.
TEST(NetLink, FramesGoAsTheLinesFramingSaysAndOnlyTheRequestsOwnReplyIsTaken) {
    const struct {
        Framing framing;
        const char* first;
        const char* reply;  // a late one first, for Modbus TCP
        const char* second;
        const char* told;
    } cases[] = {
        {Framing::Rtu, "02 03 00 00 00 01 84 39", "02 03 02 00 FD 3D C5", "02 03 00 00 00 01 84 39", ": connected to 127.0.0.1:"},
        {Framing::Mbap, "00 01 00 00 00 06 02 03 00 00 00 01", "00 07 00 00 00 05 02 03 02 00 11 00 01 00 00 00 05 02 03 02 00 FD",
         "00 02 00 00 00 06 02 03 00 00 00 01",
         ": reply with transaction id 7 discarded: the request outstanding is 1 (1 discarded so far)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Rig rig(c.framing);
        ASSERT_GE(rig.peer, 0);
        rig.send();
        EXPECT_EQ(hex(loopback::read_n(rig.peer, hex(c.first).size())), c.first);
        loopback::write_all(rig.peer, hex(c.reply));
        ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.notices();
        EXPECT_EQ(hex(rig.recorder.take_bytes()), hex(kReplyRtu));
        rig.send();
        EXPECT_EQ(hex(loopback::read_n(rig.peer, hex(c.second).size())), c.second);
        EXPECT_EQ(rig.recorder.timeouts(), 0u);
        EXPECT_TRUE(rig.recorder.wait_told(c.told)) << rig.recorder.notices();
    }
}

// The server closes the connection (or breaks the stream) under an exchange: it ends as
// unanswered, a request meanwhile goes unanswered too, the loss is told with its reason, and
// the link connects again by itself, after which requests are answered. The line never fails.
TEST(NetLink, AnExchangeWhoseConnectionIsLostEndsUnansweredAndTheLinkConnectsAgain) {
    const struct {
        Framing framing;
        const char* request;  // as it reaches the server
        const char* answer;   // nothing: the server closes
        const char* told;
        const char* reply;    // after the new connection
    } cases[] = {
        {Framing::Rtu, "02 03 00 00 00 01 84 39", "", "connection lost: closed by the server; connecting again in 0.25 s, then less often, up to every 16 s",
         "02 03 02 00 FD 3D C5"},
        {Framing::Mbap, "00 01 00 00 00 06 02 03 00 00 00 01", "FF FF FF FF FF FF FF FF",
         "connection lost: garbage from the server (MBAP length 65535); connecting again in 0.25 s",
         "00 02 00 00 00 05 02 03 02 00 FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        Rig rig(c.framing);
        ASSERT_GE(rig.peer, 0);
        rig.send();
        EXPECT_EQ(hex(loopback::read_n(rig.peer, hex(c.request).size())), c.request);
        // Nothing listens until the test says: the first attempt again is refused.
        const qnet::Endpoint at = rig.server->at();
        rig.server.reset();
        if (*c.answer != 0) loopback::write_all(rig.peer, hex(c.answer));
        else ::shutdown(rig.peer, SHUT_RDWR);
        ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.notices();
        EXPECT_EQ(rig.recorder.timeouts(), 1u);
        EXPECT_TRUE(rig.recorder.wait_told(c.told)) << rig.recorder.notices();
        EXPECT_TRUE(rig.recorder.take_bytes().empty());
        ::close(rig.peer);
        // No connection: the request times out.
        ASSERT_TRUE(rig.recorder.wait_told("cannot connect: connection refused; trying again in 0.5 s"));
        rig.send();
        ASSERT_TRUE(rig.recorder.wait_ends(2)) << rig.recorder.notices();
        EXPECT_EQ(rig.recorder.timeouts(), 2u);
        rig.server = std::make_unique<loopback::Listener>(at);
        rig.peer = rig.server->accept();
        ASSERT_GE(rig.peer, 0);
        ASSERT_TRUE(rig.recorder.wait([&](const Recorder&) { return rig.link->connected(); }));
        rig.send();
        const Bytes second = loopback::read_n(rig.peer, hex(c.request).size());
        loopback::write_all(rig.peer, hex(c.reply));
        ASSERT_TRUE(rig.recorder.wait_ends(3)) << rig.recorder.notices();
        EXPECT_EQ(hex(rig.recorder.take_bytes()), hex(kReplyRtu));
        EXPECT_EQ(rig.recorder.timeouts(), 2u);
        EXPECT_EQ(rig.recorder.failure(), "");
    }
}

// A server that never completes the handshake holds nothing up. While the link's attempt to
// connect again waits on it (its handshake under way, the connect timeout far off), a request
// ends unanswered at its own response timeout, the attempt still waiting; a stop then ends the
// attempt at once, as nothing to tell: the line's thread is done, no failure is told and the
// attempt's socket is gone. (Waiting on the line's thread, the request would end only with the
// attempt, 30 s on.)
TEST(NetLink, AnAttemptToConnectAgainHoldsUpNeitherTheLinesTimersNorItsStop) {
    testing_support::FullListener full;
    const qnet::Endpoint at{"127.0.0.1", full.port()};
    const int filler = full.accept();  // room for the link's first connection
    ASSERT_GE(filler, 0);
    qnet::ConnectOptions options;
    options.timeoutMs = 30000;
    Rig rig(Framing::Rtu, at, options);
    rig.peer = full.accept();
    ASSERT_GE(rig.peer, 0);
    // The queue full again: the attempt after the loss finds no answer.
    const int again = loopback::connect_to(at);
    ASSERT_GE(again, 0);
    // Lost under an exchange, which ends unanswered.
    rig.send();
    EXPECT_EQ(hex(loopback::read_n(rig.peer, kRequest.size())), hex(kRequest));
    ::shutdown(rig.peer, SHUT_RDWR);
    ASSERT_TRUE(rig.recorder.wait_told("connection lost: closed by the server")) << rig.recorder.notices();
    ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.notices();
    ASSERT_TRUE(handshakes::under_way(at.service)) << rig.recorder.notices();

    rig.send();
    ASSERT_TRUE(rig.recorder.wait_ends(2)) << rig.recorder.notices();
    EXPECT_EQ(rig.recorder.timeouts(), 2u);
    EXPECT_EQ(handshakes::count(at.service), 1u);
    EXPECT_FALSE(rig.link->connected());

    EXPECT_TRUE(rig.stopped_within(std::chrono::seconds(10)));
    EXPECT_EQ(handshakes::count(at.service), 0u);
    EXPECT_EQ(rig.recorder.notices().find("cannot connect"), std::string::npos) << rig.recorder.notices();
    ::close(again);
    ::close(filler);
}

// A request made before the link's first attempt has ended waits for it, so that the first round
// goes to a server that is there. The server answers the handshake late (its queue full, then
// room made: the handshake sent again completes a second or so on, five response timeouts):
// the request reaches it once connected and its reply is taken, nothing timed out. The attempt
// fails (no answer within its connect timeout): that is told, and the request then ends
// unanswered at its response timeout, as one does with no connection.
TEST(NetLink, ARequestBeforeTheFirstAttemptEndedWaitsForItsOutcome) {
    const struct {
        const char* what;
        int connectTimeoutMs;
        bool room;  // made once the handshake is under way
        const char* order;  // after the address
    } cases[] = {
        {"answered late", 30000, true, ": connected to 127.0.0.1:"},
        {"no answer", 300, false,
         ": cannot connect: no answer within 300 ms; trying again in 0.25 s, then less often, up to every 16 s\n"
         "reply timeout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::FullListener full;
        const qnet::Endpoint at{"127.0.0.1", full.port()};
        qnet::ConnectOptions options;
        options.timeoutMs = c.connectTimeoutMs;
        Rig rig(Framing::Rtu, at, options, &kRequest);
        ASSERT_TRUE(handshakes::under_way(at.service));
        const std::string told = qnet::NetPort{Framing::Rtu, at}.text() + c.order;
        if (c.room) {
            const int filler = full.accept();
            ASSERT_GE(filler, 0);
            rig.peer = full.accept();
            ASSERT_GE(rig.peer, 0);
            EXPECT_EQ(hex(loopback::read_n(rig.peer, kRequest.size())), hex(kRequest));
            loopback::write_all(rig.peer, kReplyRtu);
            ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.order();
            EXPECT_EQ(hex(rig.recorder.take_bytes()), hex(kReplyRtu));
            EXPECT_EQ(rig.recorder.order().rfind(told, 0), 0u) << rig.recorder.order();
            ::close(filler);
        } else {
            ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.order();
            EXPECT_EQ(rig.recorder.order(), told);
        }
        EXPECT_EQ(rig.recorder.timeouts(), c.room ? 0u : 1u) << rig.recorder.order();
    }
}

// A stop asked for while the first request waits for the first attempt: the request ends
// unanswered at once, not after the connect timeout, the handshake is given up and nothing is
// told of it. The 10 s bound only says how long a fault takes to show: the attempt would last 30 s.
TEST(NetLink, AStopAskedForDuringTheFirstAttemptEndsTheRequestWaitingForItAtOnce) {
    testing_support::FullListener full;
    const qnet::Endpoint at{"127.0.0.1", full.port()};
    qnet::ConnectOptions options;
    options.timeoutMs = 30000;
    Rig rig(Framing::Rtu, at, options, &kRequest);
    ASSERT_TRUE(handshakes::under_way(at.service));
    boost::asio::post(rig.io, [&rig] { rig.link->stopping(); });
    ASSERT_TRUE(rig.recorder.wait_ends(1)) << rig.recorder.order();
    EXPECT_EQ(rig.recorder.timeouts(), 1u);
    EXPECT_EQ(rig.recorder.notices(), "");
    EXPECT_EQ(handshakes::count(at.service), 0u);
    EXPECT_TRUE(rig.stopped_within(std::chrono::seconds(10)));
}
