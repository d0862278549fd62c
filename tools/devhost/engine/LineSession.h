// One exchange at a time over a line's FrameLink. The bytes that arrive go to the party whose
// exchange it is (the device that asked last, also between its rounds: a late reply is its own);
// a timeout ends its exchange; the facts of its turn (published, why it failed, bytes that no
// request explains) are kept for whoever runs the rounds, and its end hands over its RoundFacts
// for the round scheduler. The quiet time of the late guard is charged to the party whose
// exchange went unanswered, never to the request that waited for it.
//
// Owns: whose exchange it is and its turn's facts. Calls: the party, its bus health, its Owner.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "commission/bus_health.h"
#include "devhost/engine/Exchange.h"
#include "devhost/engine/FrameLink.h"
#include "devhost/engine/RoundFacts.h"

namespace devhost {

class LineSession final : public FrameLink::Listener {
public:
    // The device side of an exchange.
    class Party {
    public:
        virtual ~Party() = default;
        // Reply bytes; nullopt when stale() says they came before a request now queued.
        virtual std::optional<ExchangeResult> process(unsigned char* data, unsigned len,
                                                      const std::function<bool()>& stale) = 0;
        // No reply within the response timeout.
        virtual ExchangeResult timeout() = 0;
    };
    // Whoever runs the rounds: told what the session cannot settle alone.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The exchange is over and no request followed it.
        virtual void exchange_over() = 0;
        virtual void line_failed(const std::string& why) = 0;
        virtual void discarded(unsigned size) = 0;
        virtual void guard_learned(const FrameLink::LateGuard& learned) = 0;
    };
    struct Turn {
        Party* party = nullptr;
        commission::BusHealth* bus = nullptr;
        bool active = false;  // the round or command is under way
        bool round = false;   // a polling round, not a command
        bool published = false;
        RoundFacts::Time begun{};
        std::string record;    // the one the turn published
        bool sent = false;     // the turn's first request went on the line
        // Bytes that no request explains came after its first request: a reply taken since may
        // be another request's, so the turn's next reply fails it instead.
        bool tainted = false;
        std::string lastError;
    };

    explicit LineSession(Owner& owner) : owner_(owner) {}
    LineSession(const LineSession&) = delete;
    LineSession& operator=(const LineSession&) = delete;

    void attach(FrameLink& link) { link_ = &link; }
    // A round (or a command) of party begins now; the last turn's facts are dropped.
    void begin(Party& party, commission::BusHealth& bus, bool round, RoundFacts::Time now);
    // The turn is over now, with these facts; bytes that come later still go to its party.
    RoundFacts end(RoundFacts::Time now) {
        turn_.active = false;
        return RoundFacts{turn_.published, turn_.begun, now};
    }
    Turn& turn() { return turn_; }
    const Turn& turn() const { return turn_; }
    // The line failed under the exchange: it ends unanswered, with why.
    void abandon(const std::string& why);

    Reply on_bytes(unsigned char* data, unsigned len) override;
    void on_reply_timeout() override;
    void on_exchange_end() override { owner_.exchange_over(); }
    void on_discarded(unsigned size) override;
    void on_failure(const std::string& why) override { owner_.line_failed(why); }
    void on_sent(FrameLink::Clock::duration guardWait) override;
    void on_guard_learned(const FrameLink::LateGuard& learned) override { owner_.guard_learned(learned); }

private:
    void note(const ExchangeResult& r);

    Owner& owner_;
    FrameLink* link_ = nullptr;
    Turn turn_;
    commission::BusHealth* guardOwner_ = nullptr;  // whose unanswered exchange the guard follows
};

}  // namespace devhost
