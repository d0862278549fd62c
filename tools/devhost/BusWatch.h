// Bus health as the run goes: every request, reply and failed exchange the master reports, each
// at the moment it is heard.
#pragma once

#include <chrono>

#include "commission/bus_health.h"
#include "devhost/Observer.h"

namespace devhost {

class BusWatch final : public Observer {
public:
    const commission::BusHealth& health() const { return health_; }

    void request(unsigned, int fc, int start, int count, const unsigned short*) override {
        health_.request(fc, start, count, std::chrono::steady_clock::now());
    }
    void reset(unsigned) override { health_.reset(std::chrono::steady_clock::now()); }
    void error(unsigned, const char* reason, int) override { health_.error(reason, std::chrono::steady_clock::now()); }
    void discarded(unsigned, unsigned size) override { health_.discarded(size); }
    bool counts_discarded() const override { return true; }

private:
    commission::BusHealth health_;
};

}  // namespace devhost
