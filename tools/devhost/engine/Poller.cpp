#include "devhost/engine/Poller.h"

#include <boost/asio/post.hpp>

#include "devhost/engine/LineThread.h"
#include "devhost/observers/RoundValues.h"
#include "quelvar/commands.h"

namespace devhost {

namespace asio = boost::asio;
namespace qc = quelvar_commands;

namespace {

// Room for the usual text (824 bytes); a longer one is asked for again at its size. Every round
// clears the buffer first, so it is not made much larger than needed.
constexpr int kValuesTextSize = 1024;

// A line that failed is opened again after this, then twice as long each time up to the cap.
constexpr unsigned kReopenFirstMs = 1000;
constexpr unsigned kReopenCapMs = 30000;

}  // namespace

Poller::Poller(asio::io_context& io, const PollPlan& plan, const ObserverList& observers, Display& display,
               std::function<void()> finished)
    : io_(io),
      plan_(plan),
      scheduler_(plan),
      observers_(observers),
      display_(display),
      finished_cb_(std::move(finished)),
      roundTimer_(io),
      reopenTimer_(io) {}

Poller::~Poller() { shut_down(); }

void Poller::shut_down() {
    // The command thread first: it may still be calling into a device over the line.
    runner_.reset();
}

void Poller::add(Device& device, std::vector<Command> commands, commission::BusHealth& bus) {
    auto s = std::make_unique<Slot>();
    s->device = &device;
    s->turn = scheduler_.add(device.data_id());
    s->commands = std::move(commands);
    s->bus = &bus;
    byId_[device.data_id()] = s.get();
    slots_.push_back(std::move(s));
}

void Poller::attach(int fd, const site::LineSettings& line, RtuLink::Opener opener) {
    const bool reopenable = static_cast<bool>(opener);
    attach([&](asio::io_context& io, FrameLink::Listener& listener) {
        return std::make_unique<RtuLink>(io, fd, line, listener, std::move(opener));
    });
    reopenable_ = reopenable;
}

void Poller::attach(const FrameLinkMaker& make) {
    reopenable_ = false;
    link_ = make(io_, session_);
    session_.attach(*link_);
    for (auto& s : slots_)
        s->device->controller().set_transport([this](const unsigned char* d, unsigned n) { link_->send(d, n); });
    runner_ = std::make_unique<CommandRunner>(*link_, observers_, plan_.responseTimeoutMs,
                                              [this] { asio::post(io_, [this] { command_done(); }); });
}

void Poller::start(RtuLink::Clock::duration delay) {
    scheduler_.start(RtuLink::Clock::now() + delay);
    asio::post(io_, [this] {
        tune_line_thread();
        schedule();
    });
}

void Poller::request_stop() {
    if (finished_) return;
    stopRequested_ = true;
    if (runner_) runner_->stop();  // none before the line is attached
    if (phase_ == Phase::Idle) return finish();
    if (link_) link_->stopping();
}

void Poller::queue_command(unsigned dataId, const Command& c) {
    asio::post(io_, [this, dataId, c] {
        if (Slot* s = slot_of(dataId)) s->queued.push_back(c);
    });
}

Poller::Slot* Poller::slot_of(unsigned dataId) {
    const auto it = byId_.find(dataId);
    return it == byId_.end() ? nullptr : it->second;
}

void Poller::exchange_over() {
    if (runner_) runner_->exchange_ended();
    if (phase_ == Phase::Round) round_end();
}

void Poller::discarded(unsigned size) {
    if (!observers_.counts_discarded()) return;
    // Whoever's exchange comes next is told; on a shared line the bytes may be anybody's.
    const Slot* s = current_ != nullptr ? current_ : slots_.front().get();
    const unsigned id = s->device->data_id();
    observers_.each([&](Observer& o) { o.discarded(id, size); });
}

void Poller::line_failed(const std::string& why) {
    if (!reopenable_) {
        display_.show(line_name() + " failed: " + why);
        lineFailed_ = true;
        return finish();
    }
    lineDown_ = true;
    reopenWhy_.clear();
    reopenDelayMs_ = kReopenFirstMs;
    display_.show(line_name() + " failed: " + why + "; opening it again in " + std::to_string(kReopenFirstMs / 1000) +
                  " s, then twice as long each time up to " + std::to_string(kReopenCapMs / 1000) + " s");
    reopenTimer_.expires_after(std::chrono::milliseconds(reopenDelayMs_));
    reopenTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) try_reopen();
    });
    // The exchange under way is over, unanswered; its round or command ends with it.
    if (phase_ != Phase::Idle) session_.abandon(why);
}

void Poller::try_reopen() {
    if (finished_) return;
    std::string why;
    if (link_->reopen(why)) {
        lineDown_ = false;
        display_.show(line_name() + " open again");
        roundTimer_.cancel();
        schedule();
        return;
    }
    reopenDelayMs_ = std::min(2 * reopenDelayMs_, kReopenCapMs);
    if (why != reopenWhy_) display_.show(line_name() + " cannot be opened again yet: " + why);
    reopenWhy_ = why;
    reopenTimer_.expires_after(std::chrono::milliseconds(reopenDelayMs_));
    reopenTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) try_reopen();
    });
}

void Poller::guard_learned(const FrameLink::LateGuard& g) {
    const std::string head = plan_.line.empty() ? std::string() : "line " + plan_.line + ": ";
    display_.show(head + "slave " + std::to_string(g.slave) + " answers up to " + std::to_string(g.late.count()) +
                  " ms late; waiting " + std::to_string(g.guard.count()) + " ms after a timeout");
}

std::string Poller::line_name() const { return plan_.line.empty() ? std::string("line") : "line " + plan_.line; }

std::string Poller::name_of(const Slot& s) const {
    return "device " + std::to_string(s.device->data_id()) + (plan_.line.empty() ? std::string() : " on " + plan_.line);
}

// The device whose round is due first gets the line; ties go in polling order.
void Poller::schedule() {
    if (finished_ || phase_ != Phase::Idle) return;
    if (stopRequested_) return finish();
    const auto turn = scheduler_.next();
    if (!turn) return finish();
    Slot& next = *slots_[turn->device];
    const auto now = RtuLink::Clock::now();
    if (turn->due <= now) {
        if (lineDown_) {
            // No line, no exchange: the round fails as it would unanswered, and the device goes
            // down and comes back through its own back-off.
            phase_ = Phase::Round;
            current_ = &next;
            session_.begin(*next.device, *next.bus, true, now);
            session_.turn().lastError = "line down";
            return round_end();
        }
        return begin_round(next);
    }
    roundTimer_.expires_at(turn->due);
    roundTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) schedule();
    });
}

void Poller::begin_round(Slot& s) {
    phase_ = Phase::Round;
    current_ = &s;
    session_.begin(*s.device, *s.bus, true, RtuLink::Clock::now());
    const unsigned before = link_->frames();
    s.device->refresh();
    if (link_->frames() == before) return round_end();  // nothing asked for, nothing to wait for
    link_->flush();
}

void Poller::round_end() {
    phase_ = Phase::Idle;
    Slot& s = *current_;
    Device& device = *s.device;
    // The round is over with its last exchange: its facts go to the scheduler as the session
    // hands them over (the 801 asked for below is no part of the round's time).
    const RoundFacts facts = session_.end(RtuLink::Clock::now());
    const bool published = facts.published;
    Json::Value live;
    if (published) {
        // The driver is asked for its live values after every round, as a framework does; what
        // is shown and published is the round's own record, which is never an older round's.
        const IoResult values = device.io_control(qc::kValuesText, {}, kValuesTextSize);
        if (values.result != 0 && values.used > kValuesTextSize) device.io_control(qc::kValuesText, {}, values.used);
    }
    const auto ended = scheduler_.round_ended(s.turn, facts);
    RoundEnd end{published, scheduler_.counts(s.turn).completed, session_.turn().lastError, nullptr, *s.bus};
    end.change = ended.change;
    if (published) {
        end.record = &session_.turn().record;
        // Converted only for an observer that reads them (a display showing rounds, MQTT).
        if (observers_.reads_live() && round_values(session_.turn().record, live)) end.live = &live;
    }
    observers_.each([&](Observer& o) { o.round_ended(device.data_id(), end); });
    show_change(s, ended);

    if (published && !stopRequested_ && (s.nextCommand < s.commands.size() || !s.queued.empty())) {
        phase_ = Phase::Command;
        session_.begin(*s.device, *s.bus, false, RtuLink::Clock::now());
        if (s.nextCommand < s.commands.size()) {
            runner_->run(*s.device, s.commands[s.nextCommand++]);
        } else {
            runner_->run(*s.device, s.queued.front());
            s.queued.pop_front();
        }
        return;
    }
    scheduler_.settle(s.turn, s.nextCommand < s.commands.size());
    // Rounds failed for want of a line end at once: the next is scheduled in a later turn, not
    // from within this one.
    if (lineDown_) return asio::post(io_, [this] { schedule(); });
    schedule();
}

void Poller::show_change(const Slot& s, const RoundScheduler::Ended& ended) {
    switch (ended.change) {
        case Backoff::Change::Down:
            display_.show(name_of(s) + " down after " + std::to_string(Backoff::kDownAfter) +
                          " failed rounds in a row: polled again after " + std::to_string(Backoff::kFirstMs / 1000) +
                          " s, then twice as long each time up to " + std::to_string(Backoff::kCapMs / 1000) + " s");
            break;
        case Backoff::Change::Up:
            display_.show(name_of(s) + " back up");
            break;
        case Backoff::Change::None:
            break;
    }
    if (ended.gaveUp)
        display_.show(name_of(s) + ": gave up after " + std::to_string(scheduler_.streak(s.turn)) +
                      " failed rounds in a row");
}

void Poller::command_done() {
    phase_ = Phase::Idle;
    session_.end(RtuLink::Clock::now());
    Slot& s = *current_;
    const unsigned id = s.device->data_id();
    observers_.each([&](Observer& o) { o.idle(id); });
    scheduler_.settle(s.turn, s.nextCommand < s.commands.size());
    schedule();
}

void Poller::finish() {
    if (finished_) return;
    finished_ = true;
    phase_ = Phase::Idle;
    roundTimer_.cancel();
    reopenTimer_.cancel();
    if (link_) link_->stop();
    io_.stop();
    if (finished_cb_) finished_cb_();
}

std::vector<DeviceCounts> Poller::counts() const {
    std::vector<DeviceCounts> c;
    for (const auto& s : slots_) {
        c.push_back({scheduler_.counts(s->turn), s->device->data_id()});
    }
    return c;
}

}  // namespace devhost
