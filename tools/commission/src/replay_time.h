// The calendar time seen by the whole process, the loaded plug-in included, while stored rounds
// are replayed. It is set through the replay clock library (replay_clock.cpp), which must be in
// the process: preloaded by devhost for a replay, linked by the tests.
// Owns the time set; calls the replay clock library.
#pragma once

namespace commission {

// Sets the replay time for a scope and gives the real time back at its end. Throws
// std::runtime_error when the replay clock is not loaded.
class ReplayTime {
public:
    ReplayTime();
    ~ReplayTime();
    ReplayTime(const ReplayTime&) = delete;
    ReplayTime& operator=(const ReplayTime&) = delete;
    // From now on time() answers at.
    void set(long long at);

private:
    void (*set_)(long long) = nullptr;
};

}  // namespace commission
