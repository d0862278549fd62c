/*
 * Keeps an exchange's step in one atomic word, together with a generation, an unsure flag and a
 * count of request calls under way. Starting or advancing a step also counts a call, and sent()
 * takes it back, so it must run on the same thread. The thread's own list separates its calls from
 * those of other threads, which decides whether a reply can be trusted.
 */
#include "quelvar/exchange.h"

#include <vector>

namespace quelvar_exchange {

namespace {

// The request calls under way on this thread, innermost last: a master that delivers replies
// inside SendData nests them.
struct Call {
    const Exchange* exchange;
    bool counted;  // false only past the word's count limit; such a call leaves the word unsure
};
thread_local std::vector<Call> calls;

}  // namespace

std::uint32_t Exchange::make(std::uint32_t generation, int step, bool unsure, unsigned sending) {
    return (generation << kGenerationShift) | (static_cast<std::uint32_t>(sending) << kSendingShift) |
           (unsure ? kUnsure : 0u) | (static_cast<std::uint32_t>(step) & kStepMask);
}

unsigned Exchange::sending_here() const {
    unsigned n = 0;
    for (const Call& c : calls)
        if (c.exchange == this && c.counted) ++n;
    return n;
}

std::uint32_t Exchange::next(State now, int step, bool calling) const {
    // Cannot wrap: each counted entry here also added one to the word. With 3 in the word and 1
    // here, 2 are elsewhere, so a new call is marked unsure, while a plain publish clears the
    // flag.
    const unsigned elsewhere = now.sending() - sending_here();
    unsigned sending = now.sending();
    bool unsure = calling && elsewhere > 0;
    if (calling) {
        if (sending < kSendingMax)
            ++sending;
        else
            unsure = true;
    }
    return make(now.generation() + 1, step, unsure, sending);
}

Exchange::State Exchange::publish(int step) {
    std::uint32_t now = word_.load();
    std::uint32_t want;
    do {
        want = next(State{now}, step, false);
    } while (!word_.compare_exchange_weak(now, want));
    return State{want};
}

Exchange::State Exchange::start(int step) {
    std::uint32_t now = word_.load();
    std::uint32_t want;
    do {
        want = next(State{now}, step, true);
    } while (!word_.compare_exchange_weak(now, want));
    // At kSendingMax the count stays put, so the entry is uncounted and sent() will not subtract
    // for it.
    calls.push_back(Call{this, State{want}.sending() != State{now}.sending()});
    return State{want};
}

bool Exchange::advance(State judged, int step) {
    std::uint32_t expected = judged.word;
    const std::uint32_t want = next(judged, step, true);
    // Compares the whole word, so a changed count fails it as well as a new step; the caller must
    // load and judge again.
    if (!word_.compare_exchange_strong(expected, want)) return false;
    calls.push_back(Call{this, State{want}.sending() != judged.sending()});
    return true;
}

void Exchange::send_own(State own) {
    std::uint32_t now = word_.load();
    std::uint32_t want;
    bool counted;
    do {
        const State s{now};
        unsigned sending = s.sending();
        counted = sending < kSendingMax;
        if (counted) ++sending;
        // Another step was published since own, so this late request makes replies ambiguous.
        const bool replaced = s.generation() != own.generation();
        want = make(s.generation(), s.step(), s.unsure() || replaced || !counted, sending);
    } while (!word_.compare_exchange_weak(now, want));
    calls.push_back(Call{this, counted});
}

void Exchange::sent() {
    bool counted = false;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->exchange != this) continue;
        counted = it->counted;
        // base() points one past the reverse iterator's element, hence the next.
        calls.erase(std::next(it).base());
        break;
    }
    if (!counted) return;
    std::uint32_t now = word_.load();
    std::uint32_t want;
    do {
        const State s{now};
        want = make(s.generation(), s.step(), s.unsure(), s.sending() - 1);
    } while (!word_.compare_exchange_weak(now, want));
}

bool Exchange::trusted(State s) const { return !s.unsure() && s.sending() == sending_here(); }

}  // namespace quelvar_exchange
