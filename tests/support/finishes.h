// A hang detector for scenarios that deadlock when the driver waits on itself or on the host.
// The scenario runs on a thread of its own; when it has not returned by the deadline the test
// program says which scenario is stuck and ends at once with a failure, since a stuck thread
// cannot be stopped and still holds the objects it uses. The deadline is generous: it tells a
// hang from a slow machine, it does not time anything.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

inline void finishes_or_fail(const std::string& what, std::function<void()> scenario,
                             std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, scenario = std::move(scenario)] {
        try {
            scenario();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s: still not finished after %lld s, stuck\n", what.c_str(),
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    finished.get();  // an exception of the scenario reaches the test
}

}  // namespace testing_support
