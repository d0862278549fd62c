#include "devhost/engine/WriteWatch.h"

#include <algorithm>

#include "quelvar/commands.h"

namespace devhost {

namespace qc = quelvar_commands;

namespace {

constexpr unsigned kEchoSize = 8;  // slave, fc, address, value or quantity, CRC

}  // namespace

void WriteWatch::request(int fc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fc != 6 && fc != 16) {
        // The next exchange: the write's is over.
        open_ = false;
        return;
    }
    fc_ = fc;
    open_ = true;
    echo_.clear();
    error_ = ExchangeError::None;
    detail_ = 0;
}

void WriteWatch::reply(const unsigned char* data, unsigned len) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The driver may issue the next request while it takes the echo in, so bytes are kept until
    // a whole echo is there, whether or not the exchange is still open.
    if (fc_ == 0 || error_ != ExchangeError::None || data == nullptr || echo_.size() >= kEchoSize) return;
    const unsigned take = std::min<unsigned>(len, kEchoSize - static_cast<unsigned>(echo_.size()));
    echo_.insert(echo_.end(), data, data + take);
}

void WriteWatch::error(ExchangeError error, int detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fc_ == 0 || !open_) return;
    error_ = error == ExchangeError::None ? ExchangeError::Other : error;
    detail_ = detail;
    open_ = false;
}

WriteOutcome WriteWatch::judge(int driverOutcome, int timeoutMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteOutcome o;
    if (driverOutcome == qc::kOutcomeConfirmed) {
        o.kind = WriteOutcome::Confirmed;
    } else if (driverOutcome == qc::kOutcomeNotConfirmed) {
        o.kind = WriteOutcome::NotConfirmed;
        // Word 2 of the echo: the value written (FC06) or the quantity (FC16).
        if (echo_.size() == kEchoSize && echo_[1] == fc_) o.echoed = echo_[4] << 8 | echo_[5];
    } else if (error_ == ExchangeError::Exception) {
        o.kind = WriteOutcome::Exception;
        o.exception = detail_;
    } else {
        o.kind = WriteOutcome::NoReply;
        o.timeoutMs = timeoutMs;
    }
    return o;
}

}  // namespace devhost
