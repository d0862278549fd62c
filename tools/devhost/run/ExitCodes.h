// devhost's exit codes. When several apply, the first in this order is the one returned.
#pragma once

namespace devhost::exit_code {

constexpr int kBadInput = 2;        // bad options or unreadable/invalid files; nothing started
constexpr int kLineUnusable = 1;    // the line could not be used, or no round completed
constexpr int kGaveUp = 4;          // --max-failed-rounds reached
constexpr int kLost = 5;            // history records or events could not be stored at all
constexpr int kWriteFailed = 3;     // a register write not confirmed (not confirmed, exception, no reply, refused)
constexpr int kSuccess = 0;

}  // namespace devhost::exit_code
