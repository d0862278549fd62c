/*
 * Keeps messages in sending order and, when full, gives up the oldest State before any Event.
 */
#include "mqtt/message_queue.h"

#include <algorithm>

namespace mqtt {

// At least 1: with 0, make_room() would erase from an empty queue.
MessageQueue::MessageQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void MessageQueue::make_room() {
    if (messages_.size() < capacity_) return;
    auto state = std::find_if(messages_.begin(), messages_.end(),
                              [](const Message& m) { return m.kind == Message::Kind::State; });
    messages_.erase(state != messages_.end() ? state : messages_.begin());
    ++dropped_;
}

void MessageQueue::push(Message m) {
    make_room();
    messages_.push_back(std::move(m));
}

// Skips make_room(), so the size may exceed capacity_; each later push() still drops just one.
void MessageQueue::push_front(Message m) {
    messages_.push_front(std::move(m));
}

std::optional<Message> MessageQueue::pop() {
    if (messages_.empty()) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

}  // namespace mqtt
