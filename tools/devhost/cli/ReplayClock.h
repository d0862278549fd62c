// The replay clock for `devhost replay`: owns the preloading of its library into that run alone;
// calls the process's environment and exec.
//
// `devhost replay` runs the driver at the stored times through the replay clock library, which
// is preloaded for that run alone: a normal run keeps the C library's time().
#pragma once

namespace devhost {

// For a replay (a word "replay" in argv) without the replay clock: runs this program again with the
// library beside it preloaded, and does not return. Otherwise, or when that cannot be done,
// returns; the replay then says what is missing.
void preload_replay_clock(char** argv);

}  // namespace devhost
