/*
 * Looks up the replay clock's setter by name at run time, so this code links without it, and calls
 * it through ReplayTime.
 */
#include "replay_time.h"

#include <dlfcn.h>

#include <stdexcept>

#include "commission/replay.h"

namespace commission {

namespace {

using SetTime = void (*)(long long);

SetTime find_setter() { return reinterpret_cast<SetTime>(dlsym(RTLD_DEFAULT, "quelvar_replay_set_time")); }

}  // namespace

bool replay_clock_loaded() { return find_setter() != nullptr; }

ReplayTime::ReplayTime() : set_(find_setter()) {
    if (set_ == nullptr) throw std::runtime_error("the replay clock (" REPLAY_CLOCK_NAME ") is not loaded");
}

// A negative time makes time() answer the real one again.
ReplayTime::~ReplayTime() { set_(-1); }

void ReplayTime::set(long long at) { set_(at); }

}  // namespace commission
