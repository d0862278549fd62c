// The bounded queue: what is dropped when it is full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/message_queue.h"

namespace {

using mqtt::Message;
using mqtt::MessageQueue;

// "s1" is a state, "e1" an event; the topic says which.
Message msg(const std::string& name) {
    return {name, "", false, name[0] == 's' ? Message::Kind::State : Message::Kind::Event};
}

std::string topics(const MessageQueue& q) {
    std::string out;
    for (const auto& m : q.messages()) out += (out.empty() ? "" : " ") + m.topic;
    return out;
}

TEST(MessageQueue, DropsTheOldestStateFirstThenTheOldestMessage) {
    struct Case {
        std::size_t capacity;
        std::vector<std::string> pushed;
        const char* kept;
        std::size_t dropped;
    } cases[] = {
        {3, {"s1", "e1", "s2"}, "s1 e1 s2", 0},
        {3, {"s1", "e1", "s2", "s3"}, "e1 s2 s3", 1},
        {3, {"e1", "s1", "e2", "e3"}, "e1 e2 e3", 1},
        {3, {"e1", "s1", "s2", "e2", "e3"}, "e1 e2 e3", 2},
        {2, {"e1", "e2", "e3"}, "e2 e3", 1},
        {2, {"e1", "e2", "s1"}, "e2 s1", 1},
        {1, {"s1", "s2", "s3"}, "s3", 2},
    };
    for (const auto& c : cases) {
        MessageQueue q(c.capacity);
        for (const auto& p : c.pushed) q.push(msg(p));
        EXPECT_EQ(topics(q), c.kept) << c.kept;
        EXPECT_EQ(q.dropped(), c.dropped) << c.kept;
    }
}

TEST(MessageQueue, PopsInOrderAndTakesBackAtTheHead) {
    MessageQueue q(3);
    q.push(msg("e1"));
    q.push(msg("s1"));
    auto first = q.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "e1");
    q.push(msg("e2"));
    q.push(msg("e3"));
    q.push_front(*first);  // full, and still nothing goes
    EXPECT_EQ(topics(q), "e1 s1 e2 e3");
    EXPECT_EQ(q.dropped(), 0u);
    q.push(msg("e4"));  // over capacity: room is made from the oldest state
    EXPECT_EQ(topics(q), "e1 e2 e3 e4");
    EXPECT_EQ(q.dropped(), 1u);
    while (q.pop()) {
    }
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.pop());
}

}  // namespace
