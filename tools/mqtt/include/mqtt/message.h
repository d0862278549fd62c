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

    bool operator==(const Message& o) const {
        return topic == o.topic && payload == o.payload && retain == o.retain && kind == o.kind;
    }
};

}  // namespace mqtt
