// Polling rounds on one line: a round starts with the device's RefreshStatus, runs its exchanges
// through the line and ends when an exchange ends with no request after it. Rounds start one
// interval apart (or back to back); failed rounds in a row are counted; control commands run
// after a completed round, one at a time, never during one. Stops after the rounds asked for,
// after too many failed rounds, on request or when the line fails.
//
// It drives the device through its Modbus seam (process, on_timeout) and holds the devices of
// the line as a list; one is polled today.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commission/bus_health.h"
#include "devhost/CommandRunner.h"
#include "devhost/Device.h"
#include "devhost/Display.h"
#include "devhost/ObserverList.h"
#include "devhost/Observer.h"
#include "devhost/Options.h"
#include "devhost/RtuLink.h"

namespace devhost {

// When polling stops.
struct PollPlan {
    unsigned intervalMs = 1000;
    unsigned rounds = 0;           // 0: until stopped
    unsigned maxFailedRounds = 0;  // 0: no limit
    std::vector<Command> commands;
    int responseTimeoutMs = 1000;
};

class Poller final : public RtuLink::Listener, public Observer {
public:
    // Add the poller to the observers before the first round: it hears what the device
    // publishes and why exchanges fail.
    Poller(boost::asio::io_context& io, const PollPlan& plan, const ObserverList& observers,
           const commission::BusHealth& bus, Display& display);
    ~Poller() override;

    // The line and its devices; the line's descriptor is taken over.
    void attach(int fd, const LineSettings& line, Device& device);
    // The first round, in a turn of the io_context.
    void start();
    // Ctrl-C: the round under way ends, a command waiting for its exchange gives up, then stop.
    void request_stop();
    // A command from outside the plan (a write by topic), from any thread: it runs after a
    // completed round, once the plan's commands before it have run.
    void queue_command(const Command& c);

    // Waits for the command thread to end; nothing calls into the device afterwards.
    void shut_down() { commands_.reset(); }

    unsigned completed() const { return completed_; }
    unsigned failed() const { return failed_; }
    bool line_failed() const { return lineFailed_; }
    // The run stopped because --max-failed-rounds failed rounds came in a row.
    bool gave_up() const { return gaveUp_; }

    // Observer: a published record completes the round; an exchange's error is why it failed.
    void sent_sp(unsigned, int, const unsigned char*, unsigned, bool) override { published_ = true; }
    void error(unsigned, const char* reason, int detail) override;
    // The write's exchange, for its outcome.
    void request(unsigned, int fc, int, int, const unsigned short*) override;
    void processed(unsigned, const unsigned char* data, unsigned len, int) override;

    // RtuLink::Listener: the line's events, on the line's thread.
    Reply on_bytes(unsigned char* data, unsigned len) override;
    void on_reply_timeout() override;
    void on_exchange_end() override;
    void on_discarded(unsigned size) override;
    void on_failure(const std::string& why) override;

private:
    enum class Phase { Idle, Round, Command };

    void begin_round();
    void round_end();
    void next_or_stop();
    void command_done();
    void finish();

    boost::asio::io_context& io_;
    const PollPlan plan_;
    const ObserverList& observers_;
    const commission::BusHealth& bus_;
    Display& display_;
    std::vector<Device*> devices_;
    std::unique_ptr<RtuLink> link_;
    WriteWatch writeWatch_;  // before the command runner, which reads it
    std::unique_ptr<CommandRunner> commands_;
    boost::asio::steady_timer roundTimer_;

    Phase phase_ = Phase::Idle;
    RtuLink::Clock::time_point roundStart_{};
    bool published_ = false;
    std::string lastError_;
    // The master refused the bytes being processed (not an exception reply: that one answers).
    std::atomic<bool> refused_{false};
    unsigned completed_ = 0;
    unsigned failed_ = 0;
    unsigned failedStreak_ = 0;
    bool gaveUp_ = false;
    std::size_t nextCommand_ = 0;
    std::deque<Command> queued_;  // on the io_context's thread only
    bool stopRequested_ = false;
    bool finished_ = false;
    bool lineFailed_ = false;
};

}  // namespace devhost
