// The master's side of Modbus TCP over one connection: each RTU request goes out with the next
// transaction id, its CRC stripped and an MBAP header in its place (unit id = the slave), and a
// reply is taken only for the request outstanding, by its transaction id, its CRC rebuilt so that
// the master checks it as any RTU frame. Another id (a late reply) is discarded and counted; a
// wrong protocol id or a length that does not fit the function is refused; a stream that cannot
// be cut into frames any more is garbage, which ends the connection. Each new reason a reply is
// not taken is told once through the notice callback, with the address.
// Owns the transaction ids and the stream's cutter; calls Mbap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/Mbap.h"

namespace qnet {

class MbapMaster {
public:
    using Notice = std::function<void(const std::string&)>;

    // where: the port as written, heading what is told.
    MbapMaster(std::string where, Notice notice);

    // The request (an RTU frame) as Modbus TCP into out, now the one outstanding; false with out
    // empty when it is no RTU frame, which then goes unanswered.
    bool request(const std::uint8_t* frame, std::size_t n, std::vector<std::uint8_t>& out);
    // Bytes from the server: the reply to the request outstanding, as its RTU frame, appended to
    // rtu; why the stream is garbage, or empty when it is not.
    std::string take(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& rtu);
    // A new connection: nothing outstanding, the stream cut from its start.
    void reset();

    unsigned long discarded() const { return discarded_; }  // replies discarded for their transaction id
    unsigned long refused() const { return refused_; }      // refused for protocol id, length or framing

private:
    void reply(const Adu& adu, std::vector<std::uint8_t>& rtu);
    void tell(const std::string& key, const std::string& text);

    const std::string where_;
    const Notice notice_;
    AduCutter cutter_;
    std::uint16_t transaction_ = 0;
    bool outstanding_ = false;
    std::string told_;
    std::atomic<unsigned long> discarded_{0}, refused_{0};
};

}  // namespace qnet
