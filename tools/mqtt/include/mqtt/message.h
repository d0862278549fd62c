// One message for the broker.
#pragma once

#include <string>

namespace mqtt {

struct Message {
    // What goes first when the queue is full: a state is replaced by the next round's anyway,
    // an alarm, a report or a write result is not.
    enum class Kind { State, Event };

    std::string topic;
    std::string payload;
    bool retain = false;
    Kind kind = Kind::Event;
    // A message whose acknowledgement someone waits for (a round's state or history): the device
    // and what the publisher hands back with it; empty tag for the others.
    unsigned dataId = 0;
    std::string tag = {};

    bool operator==(const Message& o) const {
        return topic == o.topic && payload == o.payload && retain == o.retain && kind == o.kind;
    }
};

}  // namespace mqtt
