/*
 * Brings JSON to one compact spelling so that events compare as plain strings, and records what a
 * controller emits. Every list overload of canonical() ends in the one for a single value, so
 * expected texts and recorded events get the same form. The Recorder's callbacks fill its two
 * lists, which take() and only() leave in the order of recording.
 */
#include "support/events.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

namespace testing_support {

std::string canonical(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

std::vector<std::string> canonical(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    for (const auto& t : texts) {
        Json::Value v;
        std::string err;
        // A malformed expected text throws here, so it cannot pass for a null value in the
        // comparison.
        if (!r->parse(t.data(), t.data() + t.size(), &v, &err)) throw std::invalid_argument("bad JSON in test: " + t);
        out.push_back(canonical(v));
    }
    return out;
}

std::vector<std::string> canonical(std::initializer_list<std::string> texts) {
    return canonical(std::vector<std::string>(texts));
}

std::vector<std::string> canonical(const std::vector<Json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(canonical(e));
    return out;
}

// Both callbacks hold this, so the Recorder must stay at its address for as long as the controller
// may call them.
Recorder::Recorder() {
    controller = std::make_shared<JsonEventController>([this](const Json::Value& e) { events.push_back(e); });
    controller->onSendData = [this](const unsigned char* p, unsigned n) {
        frames.emplace_back(p, p + n);
        return true;
    };
}

// Clears the events alone; frames keeps growing over the Recorder's whole life.
std::vector<std::string> Recorder::take() {
    auto out = canonical(events);
    events.clear();
    return out;
}

std::vector<std::string> Recorder::only(const std::vector<std::string>& ops) const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (std::find(ops.begin(), ops.end(), e["op"].asString()) != ops.end()) out.push_back(canonical(e));
    return out;
}

}  // namespace testing_support
