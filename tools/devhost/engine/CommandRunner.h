// The command thread of one line: control commands run through their device's DeviceIoControl
// one at a time, between polling rounds, as the host's request path makes them. After a write it asks for the
// write's outcome until the write's exchange on the polling path is over, and tells what became of
// the write (WriteOutcome); a write the driver refused is not asked about.
//
// Owns: the line's command thread and the command under way. Calls: that command's Device, the
// run's observers, and done once each command is over.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "devhost/Command.h"
#include "devhost/engine/Device.h"
#include "devhost/engine/FrameLink.h"
#include "devhost/observers/ObserverList.h"

namespace devhost {

class CommandRunner {
public:
    // done runs on the command thread after each command.
    CommandRunner(const FrameLink& link, const ObserverList& observers, int responseTimeoutMs, std::function<void()> done);
    // Stops the thread once its command is over.
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Hands a command for device to the thread; only while none runs.
    void run(Device& device, const Command& c);
    // From the polling path, each time an exchange ends.
    void exchange_ended();
    // A command waiting for its exchange gives up waiting.
    void stop();

private:
    void loop();
    struct Job {
        Device* device;
        Command command;
    };
    void execute(Device& device, const Command& c, unsigned endedBefore);
    WriteOutcome write_outcome(Device& device, const IoResult& answer, bool sent, unsigned endedBefore);

    const FrameLink& link_;
    const ObserverList& observers_;
    const int responseTimeoutMs_;
    std::function<void()> done_;

    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable exchangeCv_;  // a command waiting for its exchange; notified per exchange
    std::optional<Job> job_;
    bool quit_ = false;
    bool stopping_ = false;
    unsigned exchangesEnded_ = 0;
    std::thread thread_;
};

}  // namespace devhost
