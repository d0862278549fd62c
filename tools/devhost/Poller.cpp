/*
 * Drives one line as a state machine on the io_context: begin_round has the device queue its
 * requests, the link's callbacks hand the replies back to it, and round_end reports the result,
 * then starts a command or leaves next_or_stop to schedule the next round or finish. What the
 * device reports meanwhile arrives through the observer callbacks, which set flags that on_bytes
 * and round_end read afterwards. attach must come before start, because the rounds use the link,
 * the command runner and the first device unchecked.
 */
#include "devhost/Poller.h"

#include <cstring>

#include <boost/asio/post.hpp>

#include "quelvar/commands.h"
#include "smd/SPModbus.h"

namespace devhost {

namespace asio = boost::asio;
namespace qc = quelvar_commands;

namespace {

// Room for the usual text (824 bytes); a longer one is asked for again at its size. Every round
// clears the buffer first, so it is not made much larger than needed.
constexpr int kValuesTextSize = 1024;

}  // namespace

Poller::Poller(asio::io_context& io, const PollPlan& plan, const ObserverList& observers,
               const commission::BusHealth& bus, Display& display)
    : io_(io), plan_(plan), observers_(observers), bus_(bus), display_(display), roundTimer_(io) {}

Poller::~Poller() {
    // The command thread first: it may still be calling into the device over the line.
    commands_.reset();
}

void Poller::attach(int fd, const LineSettings& line, Device& device) {
    devices_.push_back(&device);
    link_ = std::make_unique<RtuLink>(io_, fd, line, *this, observers_.counts_discarded());
    device.controller().set_transport([this](const unsigned char* d, unsigned n) { link_->send(d, n); });
    // The link must exist by now, as the runner is given a reference to it. Its completion
    // callback only posts, so command_done changes phase_ in a turn of the io_context, whichever
    // thread reports the end.
    commands_ = std::make_unique<CommandRunner>(device, *link_, observers_, writeWatch_, plan_.responseTimeoutMs,
                                                [this] { asio::post(io_, [this] { command_done(); }); });
}

void Poller::start() {
    asio::post(io_, [this] { begin_round(); });
}

void Poller::request_stop() {
    stopRequested_ = true;
    commands_->stop();
    display_.show("stopping");
    // In Idle only the round timer is pending, so the run can end here. During a round or a
    // command, next_or_stop sees the flag once that work is over.
    if (phase_ == Phase::Idle) finish();
}

void Poller::queue_command(const Command& c) {
    asio::post(io_, [this, c] { queued_.push_back(c); });
}

void Poller::error(unsigned, const char* reason, int detail) {
    if (std::strcmp(reason, "exception") != 0 && std::strcmp(reason, "timeout") != 0) refused_ = true;
    // An exception reply is named as the write outcomes name it.
    if (std::strcmp(reason, "exception") == 0) {
        WriteOutcome e;
        e.kind = WriteOutcome::Exception;
        e.exception = detail;
        lastError_ = describe(e);
    } else {
        lastError_ = reason;
        if (detail != 0) lastError_ += " " + std::to_string(detail);
    }
    writeWatch_.error(reason, detail);
}

void Poller::request(unsigned, int fc, int, int, const unsigned short*) {
    writeWatch_.request(fc);
}

void Poller::processed(unsigned, const unsigned char* data, unsigned len, int) {
    writeWatch_.reply(data, len);
}

RtuLink::Listener::Reply Poller::on_bytes(unsigned char* data, unsigned len) {
    // Cleared before the call because error() sets it while the device processes these bytes; a
    // value left from earlier bytes would make a good reply look refused.
    refused_ = false;
    const auto r = devices_.front()->process(data, len, [this] { return link_->tx_pending(); });
    if (!r) return Reply::Stale;
    if (refused_) return Reply::Refused;
    return *r == SPModbus::kIncomplete ? Reply::Incomplete : Reply::Complete;
}

void Poller::on_reply_timeout() { devices_.front()->timeout(); }

void Poller::on_exchange_end() {
    commands_->exchange_ended();
    // A command's exchange ends through here too; the phase check keeps it from being counted as a
    // round.
    if (phase_ == Phase::Round) round_end();
}

void Poller::on_discarded(unsigned size) {
    const unsigned id = devices_.front()->data_id();
    observers_.each([&](Observer& o) { o.discarded(id, size); });
}

void Poller::on_failure(const std::string& why) {
    display_.show("line failed: " + why);
    lineFailed_ = true;
    finish();
}

void Poller::begin_round() {
    if (finished_) return;
    phase_ = Phase::Round;
    published_ = false;
    lastError_.clear();
    roundStart_ = RtuLink::Clock::now();
    const unsigned before = link_->frames();
    devices_.front()->refresh();
    if (link_->frames() == before) return round_end();  // nothing asked for, nothing to wait for
    // send() does not schedule a write when called on the io_context's thread, so without this the
    // request would stay queued.
    link_->flush();
}

void Poller::round_end() {
    phase_ = Phase::Idle;
    Device& device = *devices_.front();
    RoundEnd end{published_, 0, lastError_, nullptr, bus_};
    IoResult values;
    if (published_) {
        ++completed_;
        failedStreak_ = 0;
        values = device.io_control(qc::kValuesText, {}, kValuesTextSize);
        if (values.result != 0 && values.used > kValuesTextSize) values = device.io_control(qc::kValuesText, {}, values.used);
        end.values = &values;
    } else {
        ++failed_;
        ++failedStreak_;
    }
    // Set after the count was raised: the fifth completed round is number 5, and a failed round
    // after it also carries 5.
    end.number = completed_;
    observers_.each([&](Observer& o) { o.round_ended(device.data_id(), end); });
    if (published_ && nextCommand_ < plan_.commands.size() && !stopRequested_) {
        phase_ = Phase::Command;
        commands_->run(plan_.commands[nextCommand_++]);
        return;
    }
    if (published_ && !queued_.empty() && !stopRequested_) {
        phase_ = Phase::Command;
        commands_->run(queued_.front());
        queued_.pop_front();
        return;
    }
    next_or_stop();
}

void Poller::next_or_stop() {
    if (stopRequested_) return finish();
    // Planned commands outlast the round limit: with 2 rounds and 3 commands, one command follows
    // each completed round, so polling goes on until the third has completed.
    if (plan_.rounds != 0 && completed_ >= plan_.rounds && nextCommand_ >= plan_.commands.size()) return finish();
    if (plan_.maxFailedRounds != 0 && failedStreak_ >= plan_.maxFailedRounds) {
        gaveUp_ = true;
        return finish();
    }
    // The interval counts from start to start. At 1000 ms, a round that took 300 ms is followed by
    // a 700 ms wait; after one of 1400 ms the next starts at once, and missed starts are not made
    // up.
    const auto at = roundStart_ + std::chrono::milliseconds(plan_.intervalMs);
    roundTimer_.expires_at(std::max(at, RtuLink::Clock::now()));
    roundTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) begin_round();
    });
}

void Poller::command_done() {
    phase_ = Phase::Idle;
    const unsigned id = devices_.front()->data_id();
    observers_.each([&](Observer& o) { o.idle(id); });
    next_or_stop();
}

void Poller::finish() {
    // Several paths can lead here, such as a stop request and a line failure, and only the first
    // takes effect. begin_round tests the same flag, for a turn already queued when the timer is
    // cancelled.
    if (finished_) return;
    finished_ = true;
    phase_ = Phase::Idle;
    roundTimer_.cancel();
    link_->stop();
    io_.stop();
}

}  // namespace devhost
