/*
 * Turns a message on a set topic into a checked register write, and the outcome of that write into
 * a result message. The topic gives the data id and parse_set() reads the JSON payload into a
 * request or an error text. refusal() then holds a well-formed request against the settings,
 * separately, so that a malformed message and a forbidden one can be told apart. The correlation
 * id travels through all of it, so that the sender can match the answer to the write.
 */
#include "mqtt/set_request.h"

#include <algorithm>

#include "common/bounded_json.h"
#include "common/utf8.h"
#include "mqtt/payloads.h"

namespace mqtt {

namespace {

// Most registers one Modbus write may carry (function 16).
constexpr unsigned kMaxWriteRegisters = 123;

// isInt() comes first: it turns away null, text and numbers too large for an int, on which asInt()
// would throw.
bool word(const Json::Value& v) {
    return v.isInt() && v.asInt() >= 0 && v.asInt() <= 0xFFFF;
}

}  // namespace

std::string set_topic(const std::string& prefix, unsigned dataId) { return device_topic(prefix, dataId) + "/set"; }

std::optional<unsigned> set_topic_data_id(const std::string& prefix, const std::string& topic) {
    const std::string head = prefix + "/";
    const std::string tail = "/set";
    // The length test keeps prefix and "/set" from sharing a slash. With prefix "quelvar/a", the
    // topic "quelvar/a/set" matches at both ends but has 13 characters, not more than 10 + 4, and
    // is turned away; without the test the length taken for the id below would wrap around.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // Ten digits at most fit an unsigned long long, so stoull() cannot throw; 4294967296 passes
    // here and fails the next test. Leading zeros are taken: "007" is data id 7.
    if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long n = std::stoull(id);
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned>(n);
}

namespace {

// The first member a set message may not have, as one safe line; empty when there is none.
std::string unknown_member(const Json::Value& v) {
    // Needs an object, which parse_set() has made sure of: getMemberNames() does not take a list
    // or a number.
    for (const auto& name : v.getMemberNames()) {
        if (name != "register" && name != "value" && name != "values" && name != "correlation_id") {
            // The name as a stranger wrote it: one safe line, and not all of it.
            std::string shown = qtools::printable(name.substr(0, 64));
            if (name.size() > 64) shown += "...";
            return "unknown member \"" + shown + "\"";
        }
    }
    return {};
}

// The words to write, and the function that writes them; the reason when they are not fit.
std::string read_values(const Json::Value& v, SetRequest& r) {
    const bool one = v.isMember("value"), many = v.isMember("values");
    // Equal means both were given or neither was.
    if (one == many) return "give either \"value\" or \"values\"";
    if (one) {
        if (!word(v["value"])) return "\"value\" must be a whole number 0 to 65535";
        r.code = 206;
        r.values.push_back(static_cast<std::uint16_t>(v["value"].asUInt()));
        return {};
    }
    const Json::Value& list = v["values"];
    // The size is tested before the loop, so a long list is never copied into the request.
    if (!list.isArray() || list.empty() || list.size() > kMaxWriteRegisters)
        return "\"values\" must be a list of 1 to 123 values";
    for (const auto& x : list) {
        if (!word(x)) return "every value must be a whole number 0 to 65535";
        r.values.push_back(static_cast<std::uint16_t>(x.asUInt()));
    }
    // The last register is start + size - 1: 6 values from 65530 end at 65535 and pass, 7 make
    // 65537 and fail.
    if (r.start + list.size() > 0x10000) return "the registers run past 65535";
    r.code = 210;
    return {};
}

}  // namespace

// out.request is set only when every check has passed; otherwise out.error says why.
SetParse parse_set(unsigned dataId, const std::string& payload) {
    SetParse out;
    Json::Value v;
    std::string error;
    const qtools::JsonParse parsed = qtools::parse_bounded_json(payload, {kMaxSetBytes, kMaxSetDepth}, v, error, true);
    if (parsed != qtools::JsonParse::Ok) {
        // The limits by name; a text that is not JSON needs no more than that.
        out.error = parsed == qtools::JsonParse::Invalid ? "not a JSON text" : error;
        return out;
    }
    if (!v.isObject()) {
        out.error = "not a JSON object";
        return out;
    }
    // Taken before the member checks, so that the answer to a malformed object still carries the
    // sender's id; it stays null when none was given.
    out.correlation = v.get("correlation_id", Json::Value());
    out.error = unknown_member(v);
    if (!out.error.empty()) return out;
    // A missing "register" reads as null here, which word() turns away.
    const Json::Value& reg = v["register"];
    if (!word(reg)) {
        out.error = "\"register\" must be a register number 0 to 65535";
        return out;
    }
    SetRequest r;
    r.dataId = dataId;
    r.start = reg.asInt();
    r.correlation = out.correlation;
    out.error = read_values(v, r);
    if (out.error.empty()) out.request = r;
    return out;
}

// Every register of the run must be on the list, not just the first: 3 values from 100 with 100
// and 101 allowed are refused for register 102. An empty list allows no register. An empty text
// means the write may go ahead.
std::string refusal(const SetRequest& r, bool writes, const std::vector<int>& allowed) {
    if (!writes) return "writes by topic are off";
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        int reg = r.start + static_cast<int>(i);
        if (std::find(allowed.begin(), allowed.end(), reg) == allowed.end())
            return "register " + std::to_string(reg) + " may not be written";
    }
    return {};
}

const char* outcome_text(SetOutcome o) {
    switch (o) {
    case SetOutcome::Confirmed: return "confirmed";
    case SetOutcome::NotConfirmed: return "not confirmed";
    case SetOutcome::Exception: return "exception";
    case SetOutcome::NoReply: return "no reply";
    case SetOutcome::Refused: return "refused";
    case SetOutcome::Malformed: return "malformed";
    }
    // Reached only by a value outside the cases above.
    return "malformed";
}

Message set_result_message(const std::string& prefix, unsigned dataId, const SetResult& res) {
    Json::Value out(Json::objectValue);
    out["result"] = outcome_text(res.outcome);
    out["correlation_id"] = res.correlation;
    // A malformed message has no request, so its result carries no register or values.
    if (res.request) {
        out["register"] = res.request->start;
        Json::Value values(Json::arrayValue);
        for (auto w : res.request->values) values.append(w);
        out["values"] = values;
    }
    if (!res.detail.empty()) out[res.outcome == SetOutcome::Exception ? "exception" : "error"] = res.detail;
    return {set_topic(prefix, dataId) + "/result", json_text(out), false, Message::Kind::Event};
}

}  // namespace mqtt
