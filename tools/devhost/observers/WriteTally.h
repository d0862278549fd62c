// Counts the register writes of a run that were not confirmed, for the exit code. Writes by
// topic are not counted: their outcome is answered on their set/result topic.
//
// Owns: the count. Calls: nothing.
#pragma once

#include <atomic>

#include "devhost/observers/Observer.h"

namespace devhost {

class WriteTally final : public Observer {
public:
    void write_outcome(unsigned, const Command& c, const WriteOutcome& o) override {
        if (c.requestId == 0 && o.kind != WriteOutcome::Confirmed) ++unconfirmed_;
    }
    unsigned unconfirmed() const { return unconfirmed_; }

private:
    std::atomic<unsigned> unconfirmed_{0};
};

}  // namespace devhost
