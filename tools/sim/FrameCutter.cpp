#include "sim/FrameCutter.h"

#include "common/modbus_rtu.h"

namespace qsim {

namespace {

using qtools::rtu::crc_ok;
using qtools::rtu::kMaxFrame;
constexpr std::size_t kNeedMore = 0;
constexpr std::size_t kUntilSilence = static_cast<std::size_t>(-1);

// The length of the request starting at p, from its function code: kNeedMore while the bytes
// that tell are still to come, kUntilSilence for a function whose length the header does not give.
std::size_t request_length(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return kNeedMore;
    switch (p[1]) {
        case 1: case 2: case 3: case 4: case 5: case 6: return 8;
        case 15: case 16: return n < 7 ? kNeedMore : 9u + p[6];
        case 23: return n < 11 ? kNeedMore : 13u + p[10];
        default: return kUntilSilence;
    }
}

}  // namespace

std::vector<Frame> FrameCutter::bytes(const std::uint8_t* data, std::size_t n, std::int64_t nowUs) {
    std::vector<Frame> frames;
    lastByteUs_ = nowUs;
    if (discarding_ || n == 0) return frames;
    if (pending_.empty()) gapUs_ = quietSinceUs_ < 0 ? -1 : nowUs - quietSinceUs_;
    pending_.insert(pending_.end(), data, data + n);
    while (!pending_.empty()) {
        const std::size_t need = request_length(pending_.data(), pending_.size());
        if (need == kNeedMore || need == kUntilSilence) break;
        if (need <= kMaxFrame && pending_.size() < need) break;
        if (need > kMaxFrame || !crc_ok(pending_.data(), need)) {
            discarding_ = true;
            pending_.clear();
            break;
        }
        frames.push_back({{pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need)}, gapUs_});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
        quietSinceUs_ = nowUs;
        gapUs_ = 0;  // a frame right behind, in the same bytes
    }
    if (pending_.size() > kMaxFrame) {
        discarding_ = true;
        pending_.clear();
    }
    return frames;
}

std::optional<Frame> FrameCutter::silence() {
    std::optional<Frame> frame;
    if (!discarding_ && crc_ok(pending_.data(), pending_.size())) frame = Frame{pending_, gapUs_};
    pending_.clear();
    discarding_ = false;
    quietSinceUs_ = lastByteUs_;
    return frame;
}

}  // namespace qsim
