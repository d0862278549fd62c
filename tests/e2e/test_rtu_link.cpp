// The line engine alone, over a pseudo-terminal against the simulated sensor: a request gets its
// reply, a request nobody answers times out, and a reply that brings the next request keeps the
// exchange going until the last reply; bytes that follow a whole reply are discarded before the
// next request, which keeps its gap; a line whose output never drains fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "devhost/engine/Line.h"
#include "devhost/engine/RtuLink.h"
#include "common/pty.h"
#include "smd/JsonEventController.h"
#include "support.h"

namespace {

using devhost::RtuLink;

// Takes whole replies of the expected length, records what the line reports and sends the next
// request of its script after each reply.
class ScriptedListener : public RtuLink::Listener {
public:
    ScriptedListener(boost::asio::io_context& io, std::vector<std::string> requests, unsigned replySize)
        : io_(io), requests_(std::move(requests)), replySize_(replySize) {}
    void attach(RtuLink& link) { link_ = &link; }
    void send_next() {
        const auto frame = e2e::unhex(requests_[next_++]);
        link_->send(frame.data(), static_cast<unsigned>(frame.size()));
    }

    Reply on_bytes(unsigned char* data, unsigned len) override {
        if (link_->tx_pending()) return Reply::Stale;
        reply_ += to_hex(data, len);
        if (reply_.size() < 2u * replySize_) return Reply::Incomplete;
        events.push_back("reply " + reply_);
        reply_.clear();
        if (next_ < requests_.size()) send_next();
        return Reply::Complete;
    }
    void on_reply_timeout() override { events.push_back("timeout"); }
    void on_exchange_end() override {
        events.push_back("end");
        io_.stop();
    }
    void on_discarded(unsigned size) override { events.push_back("discarded " + std::to_string(size)); }
    void on_failure(const std::string& why) override {
        events.push_back("failed " + why);
        io_.stop();
    }

    std::vector<std::string> events;

private:
    boost::asio::io_context& io_;
    std::vector<std::string> requests_;
    unsigned replySize_;
    std::size_t next_ = 0;
    RtuLink* link_ = nullptr;
    std::string reply_;
};

struct Case {
    const char* name;
    std::vector<std::string> requests;
    unsigned replySize;
    std::vector<std::string> events;
};

TEST(RtuLink, ExchangesWithTheSimulatedSensor) {
    const Case cases[] = {
        {"a read of register 0", {"010300000001840a"}, 7, {"reply 01030200fd79c5", "end"}},
        {"a slave that is not on the line", {"0903000000018542"}, 7, {"timeout", "end"}},
        {"a reply that brings the next request",
         {"010300000001840a", "010300000001840a"},
         7,
         {"reply 01030200fd79c5", "reply 01030200fd79c5", "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qsim::Options so;
        so.baud = 115200;
        devhost::SimulatedLine sim(so.line());
        boost::asio::io_context io;
        ScriptedListener listener(io, c.requests, c.replySize);
        site::LineSettings line;
        line.baud = 115200;
        line.timeoutMs = 100;
        RtuLink link(io, sim.master(), line, listener);
        listener.attach(link);
        listener.send_next();
        io.run();
        link.stop();
        EXPECT_EQ(listener.events, c.events);
    }
}

// Reads one whole request of `size` bytes from the slave's side of the line, as hex; empty when
// none comes within a second.
std::string read_request(int fd, std::size_t size) {
    std::vector<unsigned char> got;
    unsigned char buf[64];
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return {};
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        got.insert(got.end(), buf, buf + n);
    }
    return to_hex(got.data(), static_cast<unsigned>(got.size()));
}

// Noise right behind a reply (here in the same write) is no part of it, nor of the next reply:
// it is read off and reported before the next request goes, and that request still waits at
// least the silent interval after the line was last busy.
TEST(RtuLink, BytesAfterAWholeReplyAreDiscardedBeforeTheNextRequest) {
    const qtools::Pty pty = qtools::open_pty();
    const int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    qtools::make_raw(pty.master);
    qtools::make_raw(slave);
    ASSERT_EQ(::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK), 0);
    boost::asio::io_context io;
    ScriptedListener listener(io, {"010300000001840a", "010300010001d5ca"}, 7);
    site::LineSettings line;
    line.baud = 115200;
    line.timeoutMs = 1000;
    RtuLink link(io, pty.master, line, listener);
    listener.attach(link);
    listener.send_next();
    std::thread runner([&io] { io.run(); });

    EXPECT_EQ(read_request(slave, 8), "010300000001840a");
    const auto replyAndNoise = e2e::unhex("01030200fd79c5aabbcc");
    const auto wrote = std::chrono::steady_clock::now();
    EXPECT_EQ(::write(slave, replyAndNoise.data(), replyAndNoise.size()), static_cast<ssize_t>(replyAndNoise.size()));
    EXPECT_EQ(read_request(slave, 8), "010300010001d5ca");
    const auto heard = std::chrono::steady_clock::now();
    const auto reply = e2e::unhex("01030200fd79c5");
    EXPECT_EQ(::write(slave, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    runner.join();
    link.stop();
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{"reply 01030200fd79c5", "discarded 3", "reply 01030200fd79c5", "end"}));
    // A lower bound only: a loaded machine makes the gap longer, never shorter.
    EXPECT_GE(heard - wrote, std::chrono::microseconds(line.silent_interval_us()));
    ::close(slave);
}

// Output held by flow control takes nothing: the write gives up after the response timeout and the
// line fails, where waiting on would hold the line's thread for good.
TEST(RtuLink, OutputThatNeverDrainsFailsTheLine) {
    const qtools::Pty pty = qtools::open_pty();
    const int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    qtools::make_raw(pty.master);
    ASSERT_EQ(::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(::tcflow(pty.master, TCOOFF), 0);
    boost::asio::io_context io;
    ScriptedListener listener(io, {"010300000001840a"}, 7);
    site::LineSettings line;
    line.baud = 115200;
    line.timeoutMs = 20;
    RtuLink link(io, pty.master, line, listener);
    listener.attach(link);
    listener.send_next();
    io.run();
    link.stop();
    EXPECT_EQ(listener.events, std::vector<std::string>{"failed output stalled"});
    ::close(slave);
}

}  // namespace
