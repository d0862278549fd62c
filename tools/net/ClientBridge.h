// devhost's end of a line over the network. The line engine reads and writes RTU frames on a
// local descriptor as on a serial port; this bridge carries them to the server over one TCP
// connection, on a thread of its own, and keeps that connection up:
// - RTU over TCP: the bytes go through as they are (the line engine's late guard stands in for
//   the transaction id such frames lack).
// - Modbus TCP: each request's CRC is stripped and an MBAP header put in its place (unit id =
//   the slave); a reply gets its CRC rebuilt, so the master checks it as any RTU frame. A reply
//   is taken only for the request outstanding, by its transaction id: another id (a late reply)
//   is discarded and counted; a wrong protocol id or a length that does not fit the function is
//   refused; a stream that cannot be cut into frames any more is garbage and the connection is
//   dropped. A refused reply never reaches the master, whose request then times out.
// A connection refused or lost is a fault of the line: requests meanwhile go unanswered, so the
// rounds fail and the devices back off, while the bridge connects again with a back-off of its
// own (Redial). Each change of the connection's state, and each new reason a reply is refused
// for, is told once through the notice callback, with the address.
// Owns the connection, the local pair and its thread; calls Dialer and MbapMaster.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/Dialer.h"
#include "net/MbapMaster.h"

namespace qnet {

class ClientBridge {
public:
    using Notice = std::function<void(const std::string&)>;

    struct Counts {
        unsigned long connects = 0;   // connections made
        unsigned long lost = 0;       // connections lost or dropped
        unsigned long discarded = 0;  // replies discarded for their transaction id
        unsigned long refused = 0;    // replies refused for their protocol id, length or framing
    };

    // Makes the local pair; nothing connects before start(). Throws std::system_error.
    ClientBridge(const NetPort& port, const ConnectOptions& options, Notice notice);
    // RTU over TCP on a descriptor of the caller's instead of the pair (a pseudo-terminal's
    // master side, for a master that opens a serial device by its path); the bridge takes it
    // over. Throws std::system_error.
    ClientBridge(const NetPort& port, const ConnectOptions& options, Notice notice, int lineFd);
    ~ClientBridge();
    ClientBridge(const ClientBridge&) = delete;
    ClientBridge& operator=(const ClientBridge&) = delete;

    // The line engine's end, non-blocking; once taken the caller closes it.
    int take_line_end();
    // Connects once on the calling thread (waiting up to the connect timeout), then keeps the
    // connection on the bridge's own.
    void start();
    void stop();
    Counts counts() const;
    const NetPort& port() const { return dialer_.port(); }

private:
    void run();
    void try_connect();
    void lose(const std::string& why);
    void from_line();
    void from_server();
    void send_server(const std::uint8_t* data, std::size_t n);
    void to_line(const std::vector<std::uint8_t>& frame);

    Dialer dialer_;
    MbapMaster master_;
    int lineEnd_ = -1;  // the engine's
    int ours_ = -1;
    bool lineIsSocket_ = true;  // else a pseudo-terminal
    int stopPipe_[2] = {-1, -1};
    int sock_ = -1;
    std::vector<std::uint8_t> out_, in_;
    std::thread thread_;
};

}  // namespace qnet
