// Counts the register writes of a run that were not confirmed, for the exit code.
#pragma once

#include <atomic>

#include "devhost/Observer.h"

namespace devhost {

class WriteTally final : public Observer {
public:
    void write_outcome(unsigned, const Command&, const WriteOutcome& o) override {
        if (o.kind != WriteOutcome::Confirmed) ++unconfirmed_;
    }
    unsigned unconfirmed() const { return unconfirmed_; }

private:
    std::atomic<unsigned> unconfirmed_{0};
};

}  // namespace devhost
