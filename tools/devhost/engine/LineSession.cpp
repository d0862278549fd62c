/*
 * Routes what the link hears to the party of the current turn and gathers the outcome in turn_.
 * begin() starts a turn; after it ends the party stays set, so late bytes still reach it.
 * guardOwner_ outlives the turn, because the wait it explains is often met by the next one.
 */
#include "devhost/engine/LineSession.h"

namespace devhost {

void LineSession::begin(Party& party, commission::BusHealth& bus, bool round, RoundFacts::Time now) {
    turn_ = Turn{};
    turn_.party = &party;
    turn_.bus = &bus;
    turn_.active = true;
    turn_.round = round;
    turn_.begun = now;
}

// Facts accumulate over the turn's exchanges: a later good reply clears neither published nor
// lastError.
void LineSession::note(const ExchangeResult& r) {
    if (r.published) {
        turn_.published = true;
        turn_.record = r.record;
    }
    if (r.error != ExchangeError::None) turn_.lastError = r.describe();
}

FrameLink::Listener::Reply LineSession::on_bytes(unsigned char* data, unsigned len) {
    if (turn_.party == nullptr) return Reply::Stale;
    const auto stale = [this] { return link_ != nullptr && link_->tx_pending(); };
    // With a request already queued this branch is skipped, and process() then finds the bytes
    // stale under the device's lock.
    if (turn_.active && turn_.round && turn_.tainted && !stale()) {
        // The exchange ends as unanswered, its bytes unread; the line keeps the guard.
        note(turn_.party->timeout());
        // Replaces the text note() took from the timeout.
        turn_.lastError = "bytes no request explains";
        guardOwner_ = turn_.bus;
        return Reply::Refused;
    }
    const auto r = turn_.party->process(data, len, stale);
    if (!r) return Reply::Stale;
    note(*r);
    switch (r->kind) {
        case ExchangeResult::Kind::Refused:
            guardOwner_ = turn_.bus;
            return Reply::Refused;
        case ExchangeResult::Kind::Incomplete:
            return Reply::Incomplete;
        case ExchangeResult::Kind::Complete:
            break;
    }
    return Reply::Complete;
}

void LineSession::on_reply_timeout() {
    if (turn_.party == nullptr) return;
    guardOwner_ = turn_.bus;
    note(turn_.party->timeout());
}

void LineSession::abandon(const std::string& why) {
    if (!turn_.active || turn_.party == nullptr) return;
    // Ending the exchange as a timeout lets the device finish it; the line's failure then
    // overrides that reason.
    note(turn_.party->timeout());
    turn_.lastError = "line failed: " + why;
    owner_.exchange_over();
}

void LineSession::on_discarded(unsigned size) {
    // Before the round's first request went out they can be no reply to any of its requests.
    if (turn_.active && turn_.round && turn_.sent) turn_.tainted = true;
    owner_.discarded(size);
}

void LineSession::on_sent(FrameLink::Clock::duration guardWait) {
    if (turn_.active) turn_.sent = true;
    if (guardWait.count() <= 0) return;
    // If A timed out and B's request then waited 30 ms beyond the gap, A's bus health is charged
    // the 30 ms and B's is told the send time.
    if (guardOwner_ != nullptr) guardOwner_->guard_wait(guardWait);
    if (turn_.bus != nullptr) turn_.bus->sent(FrameLink::Clock::now());
}

}  // namespace devhost
