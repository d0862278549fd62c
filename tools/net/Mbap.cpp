/*
 * Converts frames between the RTU and Modbus TCP layouts, checks the length of replies and cuts a
 * byte stream into whole frames. The MBAP fields go high byte first, while the RTU CRC goes low
 * byte first.
 */
#include "net/Mbap.h"

#include "common/modbus_rtu.h"

namespace qnet {

namespace {

unsigned get16(const std::uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> encode(const Adu& adu) {
    std::vector<std::uint8_t> out;
    out.reserve(kMbapHeader + adu.pdu.size());
    put16(out, adu.transaction);
    put16(out, adu.protocol);
    // The length field counts the unit id as well: a 5-byte PDU gives 6, in a frame of 12 bytes.
    put16(out, static_cast<unsigned>(adu.pdu.size() + 1));
    out.push_back(adu.unit);
    out.insert(out.end(), adu.pdu.begin(), adu.pdu.end());
    return out;
}

std::optional<Adu> from_rtu(const std::uint8_t* frame, std::size_t n, std::uint16_t transaction) {
    // Has to come before the lines below: with fewer than 3 bytes the PDU's end would lie before
    // its start.
    if (n < 4 || n > kMaxPdu + 3) return std::nullopt;
    if (!qtools::rtu::crc_ok(frame, n)) return std::nullopt;
    Adu adu;
    adu.transaction = transaction;
    adu.unit = frame[0];
    adu.pdu.assign(frame + 1, frame + n - 2);
    return adu;
}

std::vector<std::uint8_t> to_rtu(const Adu& adu) {
    std::vector<std::uint8_t> out;
    out.reserve(adu.pdu.size() + 3);
    out.push_back(adu.unit);
    out.insert(out.end(), adu.pdu.begin(), adu.pdu.end());
    // Taken over address and PDU before the CRC's own bytes are appended.
    const unsigned c = qtools::rtu::crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    return out;
}

std::string pdu_length_fault(const std::vector<std::uint8_t>& pdu) {
    if (pdu.empty()) return "no function code";
    const unsigned fc = pdu[0];
    std::size_t want = 0;
    // An exception reply sets the function code's high bit, as 0x83 for function 3, and adds one
    // exception code.
    if (fc & 0x80) {
        want = 2;
    } else {
        switch (fc) {
            case 1: case 2: case 3: case 4:
                // Guards the read of pdu[1]. With a byte count of 4 the PDU must be 6 bytes long.
                if (pdu.size() < 2) return "function " + std::to_string(fc) + " without its byte count";
                want = 2u + pdu[1];
                break;
            case 5: case 6: case 15: case 16:
                want = 5;
                break;
            default:
                return {};
        }
    }
    if (pdu.size() == want) return {};
    // Both numbers include the unit id, so they compare directly with the MBAP length field.
    return "length " + std::to_string(pdu.size() + 1) + " where function " + std::to_string(fc) + " gives " +
           std::to_string(want + 1);
}

AduCutter::Cut AduCutter::next(Adu& out, std::string& fault) {
    if (buf_.size() < kMbapHeader) return Cut::NeedMore;
    const unsigned length = get16(buf_.data() + 4);
    // The length counts the unit id and the PDU, which has at least its function code.
    if (length < 2 || length > kMaxPdu + 1) {
        fault = "MBAP length " + std::to_string(length);
        // Nothing after a bad length can be placed, so the held bytes go too.
        buf_.clear();
        return Cut::Garbage;
    }
    // The unit id is in both the header and the length, hence the 1 taken off: length 6 makes 12
    // bytes in total.
    const std::size_t total = kMbapHeader - 1 + length;
    if (buf_.size() < total) return Cut::NeedMore;
    out.transaction = static_cast<std::uint16_t>(get16(buf_.data()));
    out.protocol = static_cast<std::uint16_t>(get16(buf_.data() + 2));
    out.unit = buf_[6];
    out.pdu.assign(buf_.begin() + kMbapHeader, buf_.begin() + static_cast<std::ptrdiff_t>(total));
    // Only this frame leaves the buffer; bytes of the next one stay for the following call.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
    return Cut::Frame;
}

}  // namespace qnet
