#include "mqtt/publisher.h"

namespace mqtt {

std::vector<Message> Publisher::sweep_stale() {
    std::vector<Message> out;
    if (!discoveryGiven_) return out;
    std::set<std::string> current;
    for (const auto& [id, messages] : discoveryOf_)
        for (const auto& m : messages) current.insert(m.topic);
    for (auto it = brokerConfigs_.begin(); it != brokerConfigs_.end();) {
        // Not current: stale when its device has answered this run (a rule no longer configured)
        // or is no longer in the site; a configured device that has not answered yet keeps it,
        // since its rules are known only from its first round.
        const auto id = discovery_config_data_id(site_, *it);
        const auto given = id ? devices_.find(*id) : devices_.end();
        const bool judged = id && ((given != devices_.end() && given->second.answered) ||
                                   (configuredGiven_ && !configured_.count(*id)));
        if (current.count(*it) || !judged) {
            ++it;
            continue;
        }
        out.push_back({*it, "", true, Message::Kind::Event});
        ++staleRemoved_;
        it = brokerConfigs_.erase(it);
    }
    return out;
}

void Publisher::discovery(const std::vector<DiscoveryDevice>& devices) {
    if (!settings_.discovery) return;
    std::vector<Message> changed, removal;
    std::map<unsigned, DiscoveryDevice> next;
    std::map<unsigned, std::vector<Message>> nextMessages;
    for (const auto& d : devices) {
        next[d.dataId] = d;
        nextMessages[d.dataId] = discovery_messages(site_, d);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, d] : devices_) {
            if (next.count(id)) continue;
            auto m = discovery_removal(site_, d);
            for (const auto& r : m) brokerConfigs_.erase(r.topic);  // removed here, not by the sweep
            removal.insert(removal.end(), m.begin(), m.end());
        }
        // Not connected: the next connection sends them all. Connected: what this connection has
        // sent already stays as it is.
        for (const auto& [id, messages] : nextMessages) {
            const auto before = discoveryOf_.find(id);
            if (connected_ && (before == discoveryOf_.end() || before->second != messages))
                changed.insert(changed.end(), messages.begin(), messages.end());
        }
        devices_ = std::move(next);
        discoveryOf_ = std::move(nextMessages);
        discoveryGiven_ = true;
        auto stale = sweep_stale();
        removal.insert(removal.end(), stale.begin(), stale.end());
    }
    for (auto& m : removal) enqueue_for_sender(std::move(m));
    for (auto& m : changed) enqueue_for_sender(std::move(m));
}

void Publisher::availability(unsigned dataId, bool online) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto last = availability_.find(dataId);
        if (last != availability_.end() && last->second == online) return;
        availability_[dataId] = online;
        if (!connected_) return;  // the next connection sends it
    }
    enqueue(availability_message(settings_.prefix, dataId, online));
}

void Publisher::configured(const std::vector<unsigned>& dataIds) {
    std::vector<Message> removal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        configured_ = std::set<unsigned>(dataIds.begin(), dataIds.end());
        configuredGiven_ = true;
        removal = sweep_stale();
    }
    for (auto& m : removal) enqueue_for_sender(std::move(m));
}

}  // namespace mqtt
