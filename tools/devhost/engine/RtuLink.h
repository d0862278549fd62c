// A Modbus-RTU line as the master drives it: frames go out one at a time once the line has been
// quiet for the silent interval and the minimum gap, and a reply timer runs from the end of each
// request on the wire. After a timeout or a reply the master refused, the line must also stay
// quiet for the late guard before the next request: RTU has no transaction id, so a reply that
// comes late would otherwise be taken for the next request's. The guard grows, up to a cap, to
// cover the lateness of bytes seen after a timeout. Input that arrives while a request waits, or
// during the guard, is discarded. A port that fails is closed and can be opened again. It carries
// bytes and knows nothing of the devices that frame and read them: its listener says when a reply
// is complete or refused. When the gaps and the guard allow a request is LineTiming's to say.
//
// The descriptor may be a socket (RTU over TCP), and a codec may stand between the frames and
// its bytes (Modbus TCP): the timing is the same.
//
// One link per line, whichever slaves share it: the gaps hold between any two frames on it.
// All of it runs on the thread that runs the io_context, except send(), which any thread may call.
//
// Owns: the line's descriptor, its timers and its LineTiming. Calls: its Listener and, to open
// the line again, its opener.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "site/LineSettings.h"
#include "devhost/engine/FrameLink.h"
#include "devhost/engine/LineCodec.h"
#include "devhost/engine/LineTiming.h"

namespace devhost {

class RtuLink final : public FrameLink {
public:
    // Opens the port again after a failure; throws std::exception with the reason.
    using Opener = std::function<int()>;

    // Takes over fd (non-blocking, raw). Without an opener a failed line stays failed. With a
    // codec (which must outlive the link) the bytes on fd are its.
    RtuLink(boost::asio::io_context& io, int fd, const site::LineSettings& line, Listener& listener, Opener opener = {},
            LineCodec* codec = nullptr);
    RtuLink(const RtuLink&) = delete;
    RtuLink& operator=(const RtuLink&) = delete;

    // Queues a request; it replaces one not yet written. From another thread it is written in a
    // turn of the io_context; on its thread by flush(), once the caller is done.
    void send(const unsigned char* data, unsigned len) override;
    // Writes the queued request when the line allows. A wait of the silent interval and the
    // minimum gap blocks the line's thread, watching the line; a longer one (the late guard)
    // returns and writes from a later turn. The reply is then waited for on the line's thread
    // too, while it comes within a few milliseconds, and the requests it brings with it.
    void flush() override;
    // Frames queued so far.
    unsigned frames() const override { return frames_.load(); }
    bool tx_pending() const override { return txPending_.load(); }
    // The port opened again with the opener, the line's state as after construction but the
    // late guard learned.
    bool reopen(std::string& why) override;
    // Stops reading, writing and the timer; for good.
    void stop() override;
    // The late guard after a timeout as it stands.
    std::chrono::milliseconds late_guard() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(timing_.guard().guard());
    }

private:
    void arm_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    // n bytes read into rxBuf_: a reply, a late one or input to discard; then the next request.
    void took(unsigned n);
    // Waits for the replies on the line's thread while they come soon; the reactor's read then.
    void pump();
    // Up to kMaxBlockingWait for reply bytes, before the reply's deadline; 0 when none came.
    unsigned wait_reply();
    // Waits, watching the line, until it has been quiet until the moment due (which input
    // pushes back) and due is at most the usual gap away; false when a longer wait is left.
    bool wait_quiet();
    void discarded(unsigned n, Clock::time_point at);
    void learn(Clock::time_point at);
    void wake_at(Clock::time_point at);
    void on_deadline(const boost::system::error_code& ec);
    // No reply by the deadline: the exchange ends and the late guard starts.
    void time_out(Clock::time_point now);
    void exchange_end();
    void fail(const std::string& why);
    std::size_t read_size() const;
    // n bytes just read into rxBuf_ as the RTU bytes they bring, in their place; the line failed
    // when the codec can make nothing more of it.
    unsigned decode(unsigned n);
    void took_line(int fd);

    boost::asio::io_context& io_;
    boost::asio::posix::stream_descriptor line_;
    // The one deadline of the line: the reply timer while an exchange is outstanding, the end of
    // the late guard while a request waits for it. It is not moved for every request: it waits
    // for a moment no later than the one needed and, woken early, waits on from there.
    boost::asio::steady_timer deadline_;
    bool deadlineArmed_ = false;
    const site::LineSettings line_settings_;
    LineTiming timing_;
    Listener& listener_;
    const Opener opener_;
    LineCodec* const codec_;
    std::vector<unsigned char> decoded_;
    bool socket_ = false;
    bool failed_ = false;

    std::mutex txMutex_;
    std::vector<unsigned char> txFrame_;
    std::vector<unsigned char> txOut_;  // the frame being written; both keep their capacity
    std::atomic<bool> txPending_{false};
    std::atomic<unsigned> frames_{0};
    bool reading_ = false;
    bool pumping_ = false;
    bool ended_ = false;  // an exchange ended with no request after it, since the pump began
    std::array<unsigned char, 4096> rxBuf_{};
    unsigned expected_ = 0;  // length of the reply to the last request when known, else 0
    unsigned received_ = 0;  // bytes heard since that request
    bool awaiting_ = false;
    Clock::time_point replyDue_{};
    Clock::time_point queuedAt_{};   // when the request waiting was queued; under txMutex_
    Clock::time_point lastNow_{};    // the time last read on the line's thread
    bool stopped_ = false;
};

}  // namespace devhost
