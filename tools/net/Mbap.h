// Modbus TCP's framing against RTU's, both ways: a frame's address byte and CRC become the MBAP
// header (transaction id, protocol id 0, length, unit id) and back, with the CRC rebuilt, so that
// a master or slave that speaks RTU checks the frame as it always does.
// Owns the codec; calls common/modbus_rtu.h for the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qnet {

constexpr std::size_t kMbapHeader = 7;  // transaction id, protocol id, length, unit id
constexpr std::size_t kMaxPdu = 253;    // as on RTU: 256 bytes less the address and the CRC

// One Modbus TCP frame.
struct Adu {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint8_t unit = 0;
    std::vector<std::uint8_t> pdu;  // function code and data
};

// The frame's bytes on the wire.
std::vector<std::uint8_t> encode(const Adu& adu);
// An RTU frame (address, PDU, CRC) as Modbus TCP with this transaction id; nullopt when it is
// shorter than address, function and CRC, longer than RTU allows, or its CRC is wrong.
std::optional<Adu> from_rtu(const std::uint8_t* frame, std::size_t n, std::uint16_t transaction);
// The RTU frame of a Modbus TCP frame: the unit id as the address, the CRC rebuilt.
std::vector<std::uint8_t> to_rtu(const Adu& adu);
// Why a PDU's length is not the one its function code and byte count give (an exception is
// two bytes, a register read two more than its byte count, a write's echo five); empty when it
// is, or the function is not one whose length is known.
std::string pdu_length_fault(const std::vector<std::uint8_t>& pdu);

// Cuts a TCP stream into Modbus TCP frames. A length field outside what a frame can hold leaves
// no way to find the next frame: the stream is garbage from there on.
class AduCutter {
public:
    enum class Cut { NeedMore, Frame, Garbage };
    void bytes(const std::uint8_t* data, std::size_t n) { buf_.insert(buf_.end(), data, data + n); }
    // The next whole frame into out; with Garbage, why goes into fault.
    Cut next(Adu& out, std::string& fault);
    // Bytes in, and each whole frame they complete to frame(); why the stream is garbage, or
    // empty when it is not.
    template <typename OnFrame>
    std::string take(const std::uint8_t* data, std::size_t n, OnFrame frame) {
        bytes(data, n);
        Adu adu;
        std::string fault;
        for (;;) {
            const Cut cut = next(adu, fault);
            if (cut == Cut::NeedMore) return {};
            if (cut == Cut::Garbage) return fault;
            frame(adu);
        }
    }
    void clear() { buf_.clear(); }
    std::size_t held() const { return buf_.size(); }

private:
    std::vector<std::uint8_t> buf_;
};

}  // namespace qnet
