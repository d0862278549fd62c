#include "devhost/service/EngineWatch.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace devhost {

void EngineWatch::watch(boost::asio::io_context& line) {
    probes_.emplace_back();
    probes_.back().io = &line;
}

void EngineWatch::unwatch(boost::asio::io_context& line) {
    probes_.erase(std::remove_if(probes_.begin(), probes_.end(), [&line](const Probe& p) { return p.io == &line; }),
                  probes_.end());
}

void EngineWatch::tick(TimePoint now) {
    for (Probe& p : probes_) {
        if (!p.answered->load()) continue;
        p.answered->store(false);
        p.sentAt = now;
        // The flag is shared: a probe answered after the watch is gone writes to its own copy.
        boost::asio::post(*p.io, [answered = p.answered] { answered->store(true); });
    }
}

bool EngineWatch::alive(TimePoint now) const {
    for (const Probe& p : probes_)
        if (!p.answered->load() && now - p.sentAt > limit_) return false;
    return true;
}

}  // namespace devhost
