// Recorded host events, compared whole as lists of compact JSON texts.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "smd/JsonEventController.h"
#include "support/frames.h"

namespace testing_support {

// Compact JSON with members in key order and UTF-8 kept as it is.
std::string canonical(const Json::Value& v);
// Each expected text is parsed and written back canonically, so tests may list members in any
// order and write numbers as they like.
std::vector<std::string> canonical(const std::vector<std::string>& texts);
std::vector<std::string> canonical(const std::vector<Json::Value>& events);
// A braced list of texts, canonical({R"({"op":"Reset"})", ...}): without this overload the list
// would convert to either vector above.
std::vector<std::string> canonical(std::initializer_list<std::string> texts);

// A controller that records every event and every frame sent.
struct Recorder {
    std::vector<Json::Value> events;
    std::vector<Bytes> frames;
    std::shared_ptr<JsonEventController> controller;

    Recorder();
    // The events so far, canonical, and forgets them.
    std::vector<std::string> take();
    // Only the events whose "op" is one of ops.
    std::vector<std::string> only(const std::vector<std::string>& ops) const;
};

}  // namespace testing_support
