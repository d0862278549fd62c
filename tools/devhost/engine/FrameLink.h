// Bytes on one line, as a Modbus master drives it, whatever carries them (a serial port, RTU
// framing over TCP): one request at a time, sent once the line has kept its silent interval and
// minimum gap; a reply deadline from the end of the request on the wire; after a timeout or a
// refused reply, the late guard (learned from the late replies seen) before the next request.
// Input that no request explains is discarded and reported. It knows nothing of devices.
//
// Owns: the line's descriptor or socket and its timing. Calls: its Listener only, on the thread
// that runs the line, except send(), which any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace devhost {

class FrameLink {
public:
    using Clock = std::chrono::steady_clock;

    // What the link learned of a slave's lateness: bytes came `late` after its request timed out,
    // so the guard after a timeout is now `guard`.
    struct LateGuard {
        unsigned slave = 0;
        std::chrono::milliseconds late{0};
        std::chrono::milliseconds guard{0};
    };

    class Listener {
    public:
        // Refused: the master did not take the bytes as a reply (bad CRC, wrong slave or
        // function, malformed, nothing outstanding); the line then keeps the late guard.
        // Stale: they came before a request queued since (tx_pending()) and are discarded.
        enum class Reply { Incomplete, Complete, Stale, Refused };
        virtual ~Listener() = default;
        // Bytes that arrived while a reply may be due.
        virtual Reply on_bytes(unsigned char* data, unsigned len) = 0;
        // No reply within the response timeout.
        virtual void on_reply_timeout() = 0;
        // The exchange is over (reply, refused reply or timeout) and no request followed it.
        virtual void on_exchange_end() = 0;
        // Bytes dropped unread: before a request, during the late guard, or stale.
        virtual void on_discarded(unsigned size) = 0;
        // The line cannot be used until reopen() succeeds; nothing is sent or read meanwhile.
        virtual void on_failure(const std::string& why) = 0;
        // A request went on the line; guardWait is how long it waited for the late guard beyond
        // the usual gap (zero when it did not).
        virtual void on_sent(Clock::duration guardWait) { (void)guardWait; }
        // The late guard grew from a late reply seen.
        virtual void on_guard_learned(const LateGuard& learned) { (void)learned; }
    };

    virtual ~FrameLink() = default;

    // Queues a request; it replaces one not yet written. From another thread it is written in a
    // turn of the line's thread; on that thread by flush(), once the caller is done.
    virtual void send(const unsigned char* data, unsigned len) = 0;
    // Writes the queued request when the line allows.
    virtual void flush() = 0;
    // Frames queued so far, across reopenings.
    virtual unsigned frames() const = 0;
    virtual bool tx_pending() const = 0;
    // After on_failure: tries to have the line again (the port opened, the peer connected). False
    // with the reason when it cannot yet; the caller decides when to try again.
    virtual bool reopen(std::string& why) = 0;
    // Stops reading, writing and the timer, for good.
    virtual void stop() = 0;
    // A stop was asked for, on the line's thread: a request that waits only for the line to be had
    // (a first connection under way) ends in a later turn as unanswered, so that the exchange
    // under way ends now rather than after the connect timeout. Nothing else changes.
    virtual void stopping() {}
};

// Makes a line's link on the io_context that runs the line, for its listener.
using FrameLinkMaker = std::function<std::unique_ptr<FrameLink>(boost::asio::io_context&, FrameLink::Listener&)>;

}  // namespace devhost
