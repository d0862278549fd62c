// Bus health as the run goes, one table per device: every request, reply and failed exchange
// the master reports, each at the moment it is heard.
//
// Owns: each watched device's bus health table. Calls: nothing.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "commission/bus_health.h"
#include "devhost/observers/Observer.h"

namespace devhost {

class BusWatch final : public Observer {
public:
    // The devices watched, before their line's first round (a reload adds some while other lines
    // run: the map is locked, a table stays where it is); each device's table is written from its
    // own line only.
    void watch(unsigned dataId) {
        std::lock_guard<std::mutex> lock(mutex_);
        health_[dataId];
    }
    // Throws std::out_of_range for a device not watched.
    const commission::BusHealth& health(unsigned dataId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return health_.at(dataId);
    }
    // For the line's poller, which tells what the link alone knows: when a request went on the
    // line, and the wait for the late guard.
    commission::BusHealth& health(unsigned dataId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return health_.at(dataId);
    }

    void request(unsigned dataId, int fc, int start, int count, const unsigned short*) override {
        if (auto* h = find(dataId)) h->request(fc, start, count, std::chrono::steady_clock::now());
    }
    void reset(unsigned dataId) override {
        if (auto* h = find(dataId)) h->reset(std::chrono::steady_clock::now());
    }
    void error(unsigned dataId, const char* reason, int) override {
        if (auto* h = find(dataId)) h->error(reason, std::chrono::steady_clock::now());
    }
    void discarded(unsigned dataId, unsigned size) override {
        if (auto* h = find(dataId)) h->discarded(size);
    }
    bool counts_discarded() const override { return true; }

private:
    commission::BusHealth* find(unsigned dataId) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = health_.find(dataId);
        return it == health_.end() ? nullptr : &it->second;
    }

    mutable std::mutex mutex_;
    std::map<unsigned, commission::BusHealth> health_;
};

}  // namespace devhost
