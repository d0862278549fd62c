// One thread for a run's slow writes (history rows, event lines), so that a disk that stalls never
// holds up a line's thread. Owns the thread; calls the jobs it is given, never two at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace devhost {

class WriterThread {
public:
    using Job = std::function<void()>;

    WriterThread();
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // A job run on the thread after each wake(); before the first wake().
    void add(Job job);
    // From any thread, cheap: the jobs run soon; wakes while they run make them run once more.
    void wake();
    // Runs the jobs once more and ends the thread. Later calls do nothing.
    void stop();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = false;
    bool stopping_ = false;
    std::vector<Job> jobs_;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace devhost
