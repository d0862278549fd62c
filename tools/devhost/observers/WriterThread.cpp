/*
 * One thread sleeps until a wake or a stop is flagged, then runs a copy of the job list with the
 * mutex released.
 */
#include "devhost/observers/WriterThread.h"

namespace devhost {

WriterThread::WriterThread() : thread_([this] { loop(); }) {}

WriterThread::~WriterThread() { stop(); }

void WriterThread::add(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
}

void WriterThread::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_) return;
        pending_ = true;
    }
    woken_.notify_one();
}

void WriterThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    woken_.notify_one();
    // No longer joinable after the first stop, so the destructor may call it again.
    if (thread_.joinable()) thread_.join();
}

void WriterThread::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        woken_.wait(lock, [this] { return pending_ || stopping_; });
        // Read before the jobs run: a stop that arrives during them still gets a full last pass.
        const bool last = stopping_;
        pending_ = false;
        const std::vector<Job> jobs = jobs_;
        // Released so that wake() never waits for a slow job.
        lock.unlock();
        for (const Job& job : jobs) job();
        lock.lock();
        if (last) return;
    }
}

}  // namespace devhost
