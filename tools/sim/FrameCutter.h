// Cutting the bytes a slave hears on an RTU line into request frames. A frame whose function code
// gives its length is cut there, so frames right behind each other are told apart; a frame of
// another length ends at 3.5 characters of silence; bytes that do not make a frame (a bad CRC,
// too long) are dropped up to the next silence, as a real slave's receiver resynchronises.
// Owns the pending bytes; calls common/modbus_rtu.h for the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qsim {

struct Frame {
    std::vector<std::uint8_t> bytes;  // address to CRC
    // Silence before its first byte since the line was last busy; -1 for the first frame.
    std::int64_t gapUs = -1;
};

class FrameCutter {
public:
    // Bytes that arrived at nowUs (microseconds on any steady clock); the frames they complete.
    std::vector<Frame> bytes(const std::uint8_t* data, std::size_t n, std::int64_t nowUs);
    // The line has been quiet for 3.5 characters since the last byte: what is held ends as one
    // frame when its CRC is right, and dropping ends.
    std::optional<Frame> silence();
    // True while bytes are held or dropped: the caller then watches for the silence.
    bool waiting() const { return discarding_ || !pending_.empty(); }
    // The line is quiet from nowUs on: the end of a frame this side sent.
    void quiet_since(std::int64_t nowUs) { quietSinceUs_ = nowUs; }

private:
    std::vector<std::uint8_t> pending_;
    bool discarding_ = false;
    std::int64_t gapUs_ = -1;
    std::int64_t lastByteUs_ = 0;
    std::int64_t quietSinceUs_ = -1;
};

}  // namespace qsim
