// The bounded queue of messages waiting for the broker. Plain data, no lock: the publisher
// guards it. push() never refuses: when the queue is full it drops the oldest state message, or
// the oldest message when none is a state, and counts the drop. push_front() is for what must go
// first (a connection's status and discovery, a message the library gave back) and pushes
// nothing out: the queue may then hold more than its capacity for a moment.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "mqtt/message.h"

namespace mqtt {

class MessageQueue {
public:
    explicit MessageQueue(std::size_t capacity);

    // Appends m, first dropping one message when the queue is full.
    void push(Message m);
    // Puts m at the head; never drops.
    void push_front(Message m);
    // The oldest message, removed; none when empty.
    std::optional<Message> pop();

    std::size_t size() const { return messages_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return messages_.empty(); }
    // Messages dropped since the queue was made.
    std::size_t dropped() const { return dropped_; }
    const std::deque<Message>& messages() const { return messages_; }

private:
    void make_room();

    std::size_t capacity_;
    std::deque<Message> messages_;
    std::size_t dropped_ = 0;
};

}  // namespace mqtt
