#include "devhost/cli/ReplayClock.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "commission/replay.h"
#include "common/plugin_session.h"

namespace devhost {

namespace {

// Set in the environment of the second start, so that a library that will not load is not
// tried for ever.
constexpr const char* kTried = "DEVHOST_REPLAY_CLOCK_TRIED";


void prepend(const char* variable, const std::string& value, char separator) {
    const char* old = std::getenv(variable);
    const std::string joined = old != nullptr && *old != '\0' ? value + separator + old : value;
    setenv(variable, joined.c_str(), 1);
}

}  // namespace

void preload_replay_clock(char** argv) {
    // The subcommand may follow devhost's own options; a word "replay" anywhere is enough, since
    // the clock answers the real time until a replay sets it.
    bool replay = false;
    for (char** a = argv; *a != nullptr; ++a) replay = replay || std::strcmp(*a, "replay") == 0;
    if (!replay) return;
    if (commission::replay_clock_loaded() || std::getenv(kTried) != nullptr) return;
    const std::string library =
        qtools::beside_program_or(REPLAY_CLOCK_NAME, QTOOLS_INSTALLED_PRIVATE_DIR "/" REPLAY_CLOCK_NAME);
    // The loader splits LD_PRELOAD at blanks and colons.
    if (library.find_first_of(" :") != std::string::npos || access(library.c_str(), R_OK) != 0) return;
    setenv(kTried, "1", 1);
    prepend("LD_PRELOAD", library, ':');
    // A sanitizer's runtime asks to come first; the clock library holds nothing it watches.
    prepend("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    execv("/proc/self/exe", argv);
}

}  // namespace devhost
