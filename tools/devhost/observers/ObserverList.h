// The observers of a run: owns the list, fixed before the first round; calls each observer in
// the order it was added.
//
// The observers of a run, notified in the order they were added.
#pragma once

#include <vector>

#include "devhost/observers/Observer.h"

namespace devhost {

class ObserverList {
public:
    // The observer must outlive the list; none is added once the run has started.
    void add(Observer& o) { list_.push_back(&o); }
    template <class F>
    void each(F&& notify) const {
        for (Observer* o : list_) notify(*o);
    }
    bool counts_discarded() const {
        for (const Observer* o : list_)
            if (o->counts_discarded()) return true;
        return false;
    }
    bool reads_live() const {
        for (const Observer* o : list_)
            if (o->reads_live()) return true;
        return false;
    }

private:
    std::vector<Observer*> list_;
};

}  // namespace devhost
