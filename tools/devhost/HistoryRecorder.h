// Stores every record a device saves in the history, with the data kind it was last published
// under and the time it was stored. After a failure to store it says so once and stores nothing
// more.
#pragma once

#include <map>
#include <mutex>

#include "common/history.h"
#include "devhost/Display.h"
#include "devhost/Observer.h"

namespace devhost {

class HistoryRecorder final : public Observer {
public:
    HistoryRecorder(qtools::History& history, Display& display) : history_(history), display_(display) {}

    void sent_sp(unsigned dataId, int kind, const unsigned char*, unsigned, bool) override;
    void saved_history(unsigned dataId, const unsigned char* data, unsigned size) override;

private:
    qtools::History& history_;
    Display& display_;
    std::mutex mutex_;
    std::map<unsigned, int> kinds_;  // by data id
    bool failed_ = false;
};

}  // namespace devhost
