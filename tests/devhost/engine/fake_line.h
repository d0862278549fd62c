// A line's session on a fake link with fake devices: the link counts its frames and says whether
// a request is queued, a device answers each reply with the next scripted result, the owner
// counts what it is told.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "commission/bus_health.h"
#include "devhost/engine/LineSession.h"

namespace fake_line {

using devhost::ExchangeError;
using devhost::ExchangeResult;
using devhost::FrameLink;
using devhost::LineSession;
using Reply = FrameLink::Listener::Reply;
using Kind = ExchangeResult::Kind;

class FakeLink final : public FrameLink {
public:
    void send(const unsigned char*, unsigned) override { ++frames_; }
    void flush() override {}
    unsigned frames() const override { return frames_; }
    bool tx_pending() const override { return pending; }
    bool reopen(std::string&) override { return true; }
    void stop() override {}
    bool pending = false;

private:
    unsigned frames_ = 0;
};

// Answers each call with the next scripted result; counts its timeouts.
class FakeParty final : public LineSession::Party {
public:
    std::optional<ExchangeResult> process(unsigned char*, unsigned, const std::function<bool()>& stale) override {
        if (stale()) return std::nullopt;
        ++processed;
        ExchangeResult r = script.empty() ? ExchangeResult{} : script.front();
        if (!script.empty()) script.pop_front();
        return r;
    }
    ExchangeResult timeout() override {
        ++timeouts;
        ExchangeResult r;
        r.kind = Kind::Refused;
        r.error = ExchangeError::Timeout;
        return r;
    }
    std::deque<ExchangeResult> script;
    unsigned processed = 0, timeouts = 0;
};

struct FakeOwner final : LineSession::Owner {
    void exchange_over() override { ++over; }
    void line_failed(const std::string& why) override { failed = why; }
    void discarded(unsigned size) override { discardedBytes += size; }
    void guard_learned(const FrameLink::LateGuard&) override {}
    unsigned over = 0, discardedBytes = 0;
    std::string failed;
};

inline ExchangeResult result(Kind kind, ExchangeError error = ExchangeError::None, int detail = 0, bool published = false) {
    ExchangeResult r;
    r.kind = kind;
    r.error = error;
    r.detail = detail;
    r.published = published;
    return r;
}

struct Fixture {
    FakeLink link;
    FakeOwner owner;
    LineSession session{owner};
    FakeParty a, b;
    commission::BusHealth busA, busB;
    unsigned char byte = 0x01;
    Fixture() { session.attach(link); }
    Reply feed() { return session.on_bytes(&byte, 1); }
};

}  // namespace fake_line
