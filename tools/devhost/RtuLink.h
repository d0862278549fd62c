// A Modbus-RTU line as the master drives it: frames go out one at a time once the line has been
// quiet for the silent interval, input pending before a request is discarded, and a reply timer
// runs from the end of each request on the wire. It carries bytes and knows nothing of the device
// that frames and reads them: its listener says when a reply is complete.
//
// All of it runs on the thread that runs the io_context, except send(), which any thread may call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace devhost {

struct LineTiming {
    int baud = 9600;
    char parity = 'N';
    int responseTimeoutMs = 1000;
};

class RtuLink {
public:
    using Clock = std::chrono::steady_clock;

    class Listener {
    public:
        enum class Reply { Incomplete, Complete, Stale };
        virtual ~Listener() = default;
        // Bytes that arrived. When a request has been queued since (tx_pending(), asked where
        // no request can be queued meanwhile) they came before it and must not be taken as its
        // reply: the answer is Stale.
        virtual Reply on_bytes(unsigned char* data, unsigned len) = 0;
        // No reply within the response timeout.
        virtual void on_reply_timeout() = 0;
        // The exchange is over (reply or timeout) and no request followed it.
        virtual void on_exchange_end() = 0;
        // Bytes dropped before a request; only told when counted (see RtuLink's constructor).
        virtual void on_discarded(unsigned size) = 0;
        // The line cannot be used any more; nothing more is sent or read.
        virtual void on_failure(const std::string& why) = 0;
    };

    // Takes over fd (non-blocking, raw). countDiscarded: read pending input before a request to
    // tell its size, instead of flushing it unread.
    RtuLink(boost::asio::io_context& io, int fd, const LineTiming& timing, Listener& listener, bool countDiscarded);
    RtuLink(const RtuLink&) = delete;
    RtuLink& operator=(const RtuLink&) = delete;

    // Queues a request; it replaces one not yet written. From another thread it is written in a
    // turn of the io_context; on its thread by flush(), once the caller is done.
    void send(const unsigned char* data, unsigned len);
    // Writes the queued request when the line allows.
    void flush();
    // Frames queued so far.
    unsigned frames() const { return frames_.load(); }
    bool tx_pending() const { return txPending_.load(); }
    // Stops reading, writing and the timers; for good.
    void stop();

private:
    void arm_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void discard_input();
    void arm_reply_timer();
    void on_reply_timer(const boost::system::error_code& ec);
    void exchange_end();
    void fail(const std::string& why);

    boost::asio::io_context& io_;
    boost::asio::posix::stream_descriptor line_;
    boost::asio::steady_timer txTimer_;
    boost::asio::steady_timer replyTimer_;
    const LineTiming timing_;
    const long t35_;  // silent interval, microseconds
    Listener& listener_;
    const bool countDiscarded_;

    std::mutex txMutex_;
    std::vector<unsigned char> txFrame_;
    std::vector<unsigned char> txOut_;  // the frame being written; both keep their capacity
    std::atomic<bool> txPending_{false};
    std::atomic<unsigned> frames_{0};
    bool reading_ = false;
    std::array<unsigned char, 4096> rxBuf_{};
    bool awaiting_ = false;
    // The reply timer is not moved for every request: it waits for a moment no later than
    // replyDue_ and, if an exchange is still outstanding then, waits on until replyDue_.
    Clock::time_point replyDue_{};
    bool replyTimerArmed_ = false;
    Clock::time_point quietFrom_{};
    bool stopped_ = false;
};

}  // namespace devhost
