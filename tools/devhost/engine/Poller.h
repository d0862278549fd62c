// Polling rounds on one line, for the devices on it. The devices take turns round by round: the
// one whose round is due first gets the line for a whole round (RefreshStatus, its exchanges,
// until an exchange ends with no request after it), then the next. Each device's rounds start
// one interval apart (or back to back); a device that keeps failing is polled with a growing
// back-off (Backoff.h) so that the others keep their interval. Control commands for a device run
// after one of its completed rounds, one at a time, while the line is idle for every other
// device. Stops when every device has done its rounds or given up, on request or when the line
// fails.
//
// It drives each device through its Modbus seam (process, on_timeout); everything runs on the
// thread that runs the line's io_context.
//
// Owns: the line's link, session, scheduler, command runner and timers, and each device's commands.
// Calls: its devices, the command runner, the run's observers and the display.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commission/bus_health.h"
#include "devhost/Backoff.h"
#include "devhost/Command.h"
#include "devhost/engine/CommandRunner.h"
#include "devhost/engine/Device.h"
#include "devhost/engine/LineSession.h"
#include "devhost/engine/RoundScheduler.h"
#include "devhost/engine/RtuLink.h"
#include "devhost/engine/WriteWatch.h"
#include "devhost/observers/Display.h"
#include "devhost/observers/ObserverList.h"

namespace devhost {

// The rounds' plan, and what the commands and the messages need; the same for every device of
// the line.
struct PollPlan : RoundPlan {
    int responseTimeoutMs = 1000;
    std::string line;  // the line's name, for messages; empty for a lone device
};

// One device's counts, for the end table.
struct DeviceCounts : RoundScheduler::Counts {
    unsigned dataId = 0;
};

class Poller final : public LineSession::Owner {
public:
    // What its devices publish and why their exchanges fail it learns from their calls' results;
    // the observers hear the rounds. finished runs on the line's thread once polling has stopped.
    Poller(boost::asio::io_context& io, const PollPlan& plan, const ObserverList& observers, Display& display,
           std::function<void()> finished = {});
    ~Poller() override;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // A device of the line, in polling order, with its commands and its bus health; before
    // attach.
    void add(Device& device, std::vector<Command> commands, commission::BusHealth& bus);
    // The line; its descriptor is taken over. With an opener, a line that fails is opened again
    // with a back-off (its devices' rounds failing meanwhile), else polling stops.
    void attach(int fd, const site::LineSettings& line, RtuLink::Opener opener = {});
    // A line whose link is made otherwise (one over the network, which mends itself); it is
    // never opened again.
    void attach(const FrameLinkMaker& make);
    // The first round, in a turn of the io_context, delay from now at the earliest.
    void start(RtuLink::Clock::duration delay = {});
    // Ctrl-C: the round under way ends, a command waiting for its exchange gives up, then stop.
    // On the line's thread.
    void request_stop();
    // A command from outside the plan (a write by topic) for one of the line's devices, from any
    // thread: it runs after one of that device's completed rounds, once its plan's commands have.
    void queue_command(unsigned dataId, const Command& c);

    // Waits for the command threads to end; nothing calls into the devices afterwards.
    void shut_down();

    std::vector<DeviceCounts> counts() const;
    unsigned completed() const { return scheduler_.completed(); }
    unsigned failed() const { return scheduler_.failed(); }
    bool line_failed() const { return lineFailed_; }
    // Whether some device reached --max-failed-rounds.
    bool gave_up() const { return scheduler_.gave_up(); }

    // LineSession::Owner: what the line's session tells, on the line's thread.
    void exchange_over() override;
    void line_failed(const std::string& why) override;
    void discarded(unsigned size) override;
    void guard_learned(const FrameLink::LateGuard& learned) override;

private:
    enum class Phase { Idle, Round, Command };

    struct Slot {
        Device* device = nullptr;
        std::vector<Command> commands;
        std::size_t nextCommand = 0;
        commission::BusHealth* bus = nullptr;
        std::deque<Command> queued;             // on the line's thread only
        std::size_t turn = 0;  // its index in the scheduler
    };

    Slot* slot_of(unsigned dataId);
    void schedule();
    void begin_round(Slot& s);
    void round_end();
    void command_done();
    void finish();
    void show_change(const Slot& s, const RoundScheduler::Ended& ended);
    void try_reopen();
    std::string name_of(const Slot& s) const;
    std::string line_name() const;

    boost::asio::io_context& io_;
    const PollPlan plan_;
    RoundScheduler scheduler_;
    const ObserverList& observers_;
    Display& display_;
    std::function<void()> finished_cb_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::map<unsigned, Slot*> byId_;  // fixed before the first round
    LineSession session_{*this};
    std::unique_ptr<FrameLink> link_;
    std::unique_ptr<CommandRunner> runner_;  // one command thread for the line's devices
    boost::asio::steady_timer roundTimer_;
    boost::asio::steady_timer reopenTimer_;
    bool reopenable_ = false;
    bool lineDown_ = false;            // failed, not yet opened again
    unsigned reopenDelayMs_ = 0;
    std::string reopenWhy_;            // why the last attempt failed, shown once per change

    Phase phase_ = Phase::Idle;
    Slot* current_ = nullptr;  // whose round or command is running, or ran last
    bool stopRequested_ = false;
    bool finished_ = false;
    bool lineFailed_ = false;
};

}  // namespace devhost
