#include "devhost/service/FieldAdvice.h"

#include "devhost/observers/Display.h"

namespace devhost {

FieldAdvice::FieldAdvice(Display& display, unsigned after) : display_(display), after_(after == 0 ? 1 : after) {}

void FieldAdvice::place(unsigned dataId, const commission::LineAt& at) {
    std::lock_guard<std::mutex> lock(mutex_);  // a reload places devices while lines run
    devices_[dataId].at = at;
}

void FieldAdvice::round_ended(unsigned dataId, const RoundEnd& end) {
    std::string advice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = devices_.find(dataId);
        if (it == devices_.end()) return;
        Streak& s = it->second;
        if (end.completed) {
            s.failed = 0;
            s.advised = false;
            return;
        }
        if (++s.failed < after_ || s.advised) return;
        // The reason of the round that reached the count; an exception reply is an answer.
        if (end.error == "timeout")
            advice = commission::no_reply_advice(s.at);
        else if (end.error == "crc")
            advice = commission::crc_advice(s.at);
        else
            return;
        s.advised = true;
    }
    display_.show(service::Level::Warning, display_.prefix(dataId) + advice);
}

}  // namespace devhost
