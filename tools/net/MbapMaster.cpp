/*
 * Matches replies to the one outstanding request of a Modbus TCP connection. request() numbers a
 * frame and marks it outstanding; take() cuts the server's bytes into frames and passes each to
 * reply(), which appends the accepted one as RTU. reset() belongs at the start of a new
 * connection, or a partial frame of the old one would head the new stream.
 */
#include "net/MbapMaster.h"

namespace qnet {

MbapMaster::MbapMaster(std::string where, Notice notice) : where_(std::move(where)), notice_(std::move(notice)) {}

void MbapMaster::tell(const std::string& key, const std::string& text) {
    if (told_ == key) return;
    told_ = key;
    if (notice_) notice_(where_ + ": " + text);
}

bool MbapMaster::request(const std::uint8_t* frame, std::size_t n, std::vector<std::uint8_t>& out) {
    out.clear();
    // The id moves on even when the frame is refused, so a reply to an earlier request no longer
    // matches. After 65535 it wraps to 0.
    const auto adu = from_rtu(frame, n, ++transaction_);
    if (!adu) return false;
    outstanding_ = true;
    out = encode(*adu);
    return true;
}

std::string MbapMaster::take(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& rtu) {
    // Frames ahead of garbage in the same bytes still count: they came whole.
    const std::string fault = cutter_.take(data, n, [&](const Adu& adu) { reply(adu, rtu); });
    if (fault.empty()) return fault;
    ++refused_;
    return "garbage from the server (" + fault + ")";
}

void MbapMaster::reset() {
    cutter_.clear();
    outstanding_ = false;
}

void MbapMaster::reply(const Adu& adu, std::vector<std::uint8_t>& rtu) {
    if (adu.protocol != 0) {
        ++refused_;
        return tell("protocol", "reply refused: protocol id " + std::to_string(adu.protocol) + ", not 0 (Modbus)");
    }
    if (!outstanding_ || adu.transaction != transaction_) {
        const unsigned long n = ++discarded_;
        // The running count makes each key new, so every discard is told.
        return tell("transaction:" + std::to_string(n),
                    "reply with transaction id " + std::to_string(adu.transaction) + " discarded: " +
                        (outstanding_ ? "the request outstanding is " + std::to_string(transaction_)
                                      : std::string("no request is outstanding")) +
                        " (" + std::to_string(n) + " discarded so far)");
    }
    const std::string fault = pdu_length_fault(adu.pdu);
    if (!fault.empty()) {
        // The request stays outstanding, so a well-formed reply with the same id is still taken.
        ++refused_;
        return tell("length", "reply refused: " + fault);
    }
    // A second copy of this reply will be discarded.
    outstanding_ = false;
    // After a good reply, a fault told before counts as news again.
    told_.clear();
    // The unit id goes through as the address: the master refuses another slave's reply.
    const auto frame = to_rtu(adu);
    rtu.insert(rtu.end(), frame.begin(), frame.end());
}

}  // namespace qnet
