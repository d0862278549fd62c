// A line over the network as the master drives it, straight over the TCP connection on the
// line's own thread: an RtuLink on the socket keeps the gaps, the reply deadlines and the late
// guard as on a serial line, with the frames as they are (RTU over TCP) or carried by Modbus
// TCP, each reply matched to its request by transaction id (MbapMaster).
//
// The link makes its first attempt as it starts, on the line's thread, so that opening the line
// waits for nothing; a request made before that attempt ends waits for it, so that a server that
// is there answers the first round: sent once connected (its reply deadline from then), or, the
// attempt failed, unanswered from then on; a stop asked for meanwhile (stopping()) gives up the
// attempt and the request at once. A connection refused or lost is no failure of the
// line: the requests meanwhile go unanswered and time out, so the rounds fail and the devices
// back off as usual, while the link connects again by itself with the Dialer's back-off, each
// outcome told through the Dialer. An attempt is made on the line's thread without ever holding
// it (Attempt), its connect timeout a timer like the others: the line's timers keep their time
// while it waits, and a stop ends it at once.
//
// Owns: the connection (through its RtuLink), the dialer, the attempt under way, the Modbus TCP
// state, the timers of the connection. Calls: its Listener, the Dialer, Attempt and its RtuLink.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devhost/engine/FrameLink.h"
#include "devhost/engine/LineCodec.h"
#include "devhost/engine/RtuLink.h"
#include "net/Attempt.h"
#include "net/Dialer.h"
#include "net/MbapMaster.h"
#include "site/LineSettings.h"

namespace devhost {

class NetLink final : public FrameLink, private FrameLink::Listener, private LineCodec {
public:
    // The first attempt begins in the first turn of io.
    NetLink(boost::asio::io_context& io, std::shared_ptr<qnet::Dialer> dialer, const site::LineSettings& line,
            FrameLink::Listener& listener);
    ~NetLink() override;
    NetLink(const NetLink&) = delete;
    NetLink& operator=(const NetLink&) = delete;

    void send(const unsigned char* data, unsigned len) override;
    void flush() override;
    unsigned frames() const override { return frames_.load(); }
    bool tx_pending() const override;
    // The link mends itself and never fails: there is nothing to reopen.
    bool reopen(std::string& why) override;
    void stop() override;
    void stopping() override;

    bool connected() const { return up_.load(); }

private:
    // FrameLink::Listener, from the RtuLink: passed on, but a failure, which is the connection's.
    Reply on_bytes(unsigned char* data, unsigned len) override { return listener_.on_bytes(data, len); }
    void on_reply_timeout() override { listener_.on_reply_timeout(); }
    void on_exchange_end() override;
    void on_discarded(unsigned size) override { listener_.on_discarded(size); }
    void on_failure(const std::string& why) override;
    void on_sent(Clock::duration guardWait) override;
    void on_guard_learned(const LateGuard& learned) override { listener_.on_guard_learned(learned); }
    // LineCodec, for Modbus TCP.
    const std::vector<unsigned char>& wire(const std::vector<unsigned char>& frame) override;
    std::string take(const unsigned char* data, unsigned n, std::vector<unsigned char>& rtu) override;

    void connected(int fd);
    void redial_later();
    void redial();
    void attempted(int fd, const std::string& why);
    // On the line's thread: a request that found no connection yet, or none.
    void queue_request(const unsigned char* data, unsigned len);
    // A request while there is no connection: it goes nowhere and times out as unanswered.
    void unanswered(std::chrono::microseconds wire);
    void end_unanswered();

    boost::asio::io_context& io_;
    const std::shared_ptr<qnet::Dialer> dialer_;
    const site::LineSettings settings_;
    FrameLink::Listener& listener_;
    std::optional<qnet::MbapMaster> mbap_;
    std::vector<unsigned char> wire_;
    std::unique_ptr<RtuLink> link_;  // from the first connection on
    int fresh_ = -1;                 // a new connection, for the RtuLink's opener
    boost::asio::steady_timer redialTimer_;
    std::shared_ptr<qnet::Attempt> attempt_;  // the attempt to connect under way, if any
    boost::asio::steady_timer unansweredTimer_;
    std::atomic<bool> up_{false};
    // Until the first attempt ends: the request meanwhile (downPending_) waits for it, in held_.
    std::atomic<bool> opening_{true};
    std::vector<unsigned char> held_;
    std::atomic<bool> downPending_{false};  // a request queued while there is no connection
    std::atomic<unsigned> downLen_{0};
    std::atomic<unsigned> frames_{0};
    // A request of the listener's has gone or waits and its exchange has not ended: lost with the
    // connection, it still ends, unanswered.
    bool asked_ = false;
    Clock::time_point sentAt_{};
    bool stopped_ = false;
};

}  // namespace devhost
