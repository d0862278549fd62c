// A listening socket on 127.0.0.1 whose queue of connections not yet accepted is full: the kernel
// drops every further handshake unanswered, so a connection to it never completes until accept()
// makes room for one. A peer that never answers, for connect timeouts, without a clock to wait on
// in the test itself.
#pragma once

#include <string>

namespace testing_support {

class FullListener {
public:
    // Throws std::runtime_error when the socket or the connection that fills its queue fails.
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string port() const { return port_; }
    // The oldest connection queued (first the one that filled the queue); -1 when none comes
    // within 5 s.
    int accept();

private:
    int fd_ = -1;
    int filler_ = -1;  // our end of the connection that fills the queue
    std::string port_;
};

}  // namespace testing_support
