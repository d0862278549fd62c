// The hand-over of the Modbus exchange between the two host paths, without a lock.
//
// The step of the exchange in progress, a generation that names that exchange, the number of the
// driver's request calls still inside the host, and a mark for an exchange whose request may not
// be the newest on the line, all live in one lock-free word. Each change is one compare-and-swap,
// so a reply always sees a step together with what is known of the request it belongs to.
//
// Where the master puts a request in order lies inside the host's call. Two request calls that
// overlap (one published before the other's call had returned) may therefore reach the line in
// either order: the newer step is then marked unsure and its replies are dropped like unsolicited
// ones, until a step is published while no other path's request call is under way. A reply meant
// for a read is only taken while no other thread's request call is under way either, since that
// call's request may come before or after the reply's. Calls made on the judging thread itself
// (a master that delivers the reply inside SendData) are over: their reply is what is being judged.
#pragma once

#include <atomic>
#include <cstdint>

namespace quelvar_exchange {

class Exchange {
public:
    // One state of the word.
    struct State {
        std::uint32_t word;
        int step() const {
            const int field = static_cast<int>(word & kStepMask);
            return field >= kStepLimit ? field - 2 * kStepLimit : field;
        }
        bool unsure() const { return (word & kUnsure) != 0; }
        unsigned sending() const { return (word >> kSendingShift) & kSendingMax; }
        std::uint32_t generation() const { return word >> kGenerationShift; }
    };

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    State load() const { return State{word_.load()}; }

    // A new exchange at step that sends nothing yet (a write before its request, 310, 320). A step
    // that judges no reply into the record is never unsure.
    State publish(int step);
    // A new exchange at step whose request call follows at once (the start of a round). Unsure
    // when another thread's request call is under way.
    State start(int step);
    // The next exchange of a round, taken only when the word is still `judged`; false when
    // another path changed it meanwhile.
    bool advance(State judged, int step);
    // The request call of an exchange published earlier (a write, after opening the port). If
    // another exchange has replaced it, the request may come after that one's: the word is then
    // marked unsure.
    void send_own(State own);
    // The request call that start, advance or send_own began has returned.
    void sent();

    // Whether a reply judged at state may be copied into the record: the step stands for sure
    // and no other thread's request call is under way.
    bool trusted(State s) const;

    // Request calls of this exchange under way on the calling thread.
    unsigned sending_here() const;

private:
    static constexpr std::uint32_t kStepMask = 0x3FF;  // steps -512 to 511
    static constexpr int kStepLimit = 512;
    static constexpr std::uint32_t kUnsure = 1u << 10;
    static constexpr unsigned kSendingShift = 11;
    static constexpr std::uint32_t kSendingMax = 0x1F;
    static constexpr unsigned kGenerationShift = 16;

    static std::uint32_t make(std::uint32_t generation, int step, bool unsure, unsigned sending);
    // A new generation at step, with one more request call under way when calling.
    std::uint32_t next(State now, int step, bool calling) const;

    std::atomic<std::uint32_t> word_{0};
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the exchange word is lock-free");
};

}  // namespace quelvar_exchange
