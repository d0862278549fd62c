#include "devhost/engine/CommandRunner.h"

#include <chrono>
#include <cstring>

#include "quelvar/commands.h"

namespace devhost {

namespace qc = quelvar_commands;

namespace {

constexpr int kOutputSize = 4096;

std::vector<unsigned char> input_of(const Command& c) {
    std::vector<unsigned char> in;
    if (c.code == qc::kJsonRequest || c.code == qc::kJsonRequestByMode) {
        in.assign(c.json.begin(), c.json.end());
    } else {
        in.resize(c.words.size() * 2);
        if (!in.empty()) std::memcpy(in.data(), c.words.data(), in.size());
    }
    return in;
}

}  // namespace

CommandRunner::CommandRunner(const FrameLink& link, const ObserverList& observers, int responseTimeoutMs,
                             std::function<void()> done)
    : link_(link),
      observers_(observers),
      responseTimeoutMs_(responseTimeoutMs),
      done_(std::move(done)),
      thread_([this] { loop(); }) {}

CommandRunner::~CommandRunner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    workCv_.notify_all();
    thread_.join();
}

void CommandRunner::run(Device& device, const Command& c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = Job{&device, c};
    }
    workCv_.notify_all();
}

void CommandRunner::exchange_ended() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++exchangesEnded_;
    }
    exchangeCv_.notify_all();
}

void CommandRunner::stop() {
    {
        // Under the lock, so that a command about to wait for its exchange sees it.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    exchangeCv_.notify_all();
}

void CommandRunner::loop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        workCv_.wait(lock, [this] { return job_.has_value() || quit_; });
        if (!job_) return;
        const Job job = *job_;
        job_.reset();
        const unsigned ended = exchangesEnded_;
        lock.unlock();
        execute(*job.device, job.command, ended);
        done_();
    }
}

void CommandRunner::execute(Device& device, const Command& c, unsigned endedBefore) {
    const std::vector<unsigned char> in = input_of(c);
    const unsigned framesBefore = link_.frames();
    IoResult r = device.io_control(c.code, in, kOutputSize);
    if (c.code == qc::kValuesText && r.result != 0 && r.used > kOutputSize) r = device.io_control(c.code, in, r.used);
    observers_.each([&](Observer& o) { o.command_answered(device.data_id(), c, r); });
    if (!c.isWrite()) return;
    const WriteOutcome outcome = write_outcome(device, r, link_.frames() != framesBefore, endedBefore);
    observers_.each([&](Observer& o) { o.write_outcome(device.data_id(), c, outcome); });
}

WriteOutcome CommandRunner::write_outcome(Device& device, const IoResult& r, bool sent, unsigned endedBefore) {
    // A write the driver refused changed nothing and sent nothing: its outcome query would only
    // tell of an earlier write. The same for a request the master would not send.
    if (r.result != 0 || !sent) {
        WriteOutcome refused;
        refused.kind = WriteOutcome::Refused;
        refused.exception = r.result != 0 ? r.result : -1;
        return refused;
    }
    // The write's reply comes on the polling path. The outcome is asked for at once and again
    // each time an exchange ends, until it leaves pending or the write's exchange is over
    // (reply, bad reply or response timeout).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * responseTimeoutMs_ + 1000);
    int outcome = qc::kOutcomePending;
    unsigned seen = endedBefore;
    for (;;) {
        const IoResult q = device.io_control(qc::kWriteOutcome, {}, 4);
        if (q.used == 4) std::memcpy(&outcome, q.out.data(), 4);
        std::unique_lock<std::mutex> lock(mutex_);
        if (outcome != qc::kOutcomePending || seen != endedBefore || stopping_) break;
        if (!exchangeCv_.wait_until(lock, deadline, [&] { return exchangesEnded_ != endedBefore || stopping_; })) break;
        seen = exchangesEnded_;
    }
    return device.write_watch().judge(outcome, responseTimeoutMs_);
}

}  // namespace devhost
