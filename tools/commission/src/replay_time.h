// The calendar time seen by the whole process, the loaded plug-in included, while stored rounds
// are replayed.
#pragma once

#include <ctime>

namespace commission {

// From now on time() answers at; a negative value gives the real time back.
void set_replay_time(long long at);

// Sets the replay time for a scope and gives the real time back at its end.
class ReplayTime {
public:
    ReplayTime() = default;
    ~ReplayTime() { set_replay_time(-1); }
    ReplayTime(const ReplayTime&) = delete;
    ReplayTime& operator=(const ReplayTime&) = delete;
    void set(long long at) { set_replay_time(at); }
};

}  // namespace commission
