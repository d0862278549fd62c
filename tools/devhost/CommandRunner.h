// The command thread: control commands run through the device's DeviceIoControl one at a time,
// between polling rounds, as the host's request path makes them. After a write it asks for the
// write's outcome until the write's exchange on the polling path is over, and tells what became of
// the write (WriteOutcome); a write the driver refused is not asked about.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "devhost/Device.h"
#include "devhost/observers/ObserverList.h"
#include "devhost/Command.h"
#include "devhost/RtuLink.h"
#include "devhost/WriteWatch.h"

namespace devhost {

class CommandRunner {
public:
    // done runs on the command thread after each command; watch hears the device's exchanges
    // (fed by the polling side) and outlives the runner.
    CommandRunner(Device& device, const RtuLink& link, const ObserverList& observers, const WriteWatch& watch,
                  int responseTimeoutMs, std::function<void()> done);
    // Stops the thread once its command is over.
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Hands a command to the thread; only while none runs.
    void run(const Command& c);
    // From the polling path, each time an exchange ends.
    void exchange_ended();
    // A command waiting for its exchange gives up waiting.
    void stop();

private:
    void loop();
    void execute(const Command& c, unsigned endedBefore);
    WriteOutcome write_outcome(const IoResult& answer, bool sent, unsigned endedBefore);

    Device& device_;
    const RtuLink& link_;
    const ObserverList& observers_;
    const int responseTimeoutMs_;
    std::function<void()> done_;
    const WriteWatch& watch_;

    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable exchangeCv_;  // a command waiting for its exchange; notified per exchange
    std::optional<Command> job_;
    bool quit_ = false;
    bool stopping_ = false;
    unsigned exchangesEnded_ = 0;
    std::thread thread_;
};

}  // namespace devhost
