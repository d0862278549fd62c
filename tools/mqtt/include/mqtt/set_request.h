// Register writes by topic. A message on <prefix>/<data id>/set
//   {"register": 9, "value": 360}              becomes command 206 (one register)
//   {"register": 8, "values": [60, 340]}       becomes command 210 (a run of registers)
// with an optional "correlation_id" (any JSON value) that the result echoes. Writes are off
// unless the settings turn them on, and then only to the allowed registers. Every message gets
// one result on <prefix>/<data id>/set/result:
//   {"result": "confirmed"|"not confirmed"|"exception"|"no reply"|"refused"|"malformed",
//    "correlation_id", "register", "values", "exception" (its name) or "error" (why)}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "mqtt/message.h"

namespace mqtt {

struct SetRequest {
    unsigned dataId = 0;
    int code = 0;    // 206 or 210
    int start = 0;   // first register
    std::vector<std::uint16_t> values;
    Json::Value correlation;  // null when none was given

    bool operator==(const SetRequest& o) const {
        return dataId == o.dataId && code == o.code && start == o.start && values == o.values &&
               correlation == o.correlation;
    }
};

// The data id of a set topic of this prefix; none for any other topic.
std::optional<unsigned> set_topic_data_id(const std::string& prefix, const std::string& topic);
std::string set_topic(const std::string& prefix, unsigned dataId);

// A parsed payload, or why it is not one (request unset, error set). The correlation id is
// kept even for a malformed payload when it could be read.
struct SetParse {
    std::optional<SetRequest> request;
    std::string error;
    Json::Value correlation;
};
// A payload longer than kMaxSetBytes or nested deeper than kMaxSetDepth is malformed: a
// request needs a few hundred bytes and two levels, a correlation id a few more.
constexpr std::size_t kMaxSetBytes = 16384;
constexpr unsigned kMaxSetDepth = 32;
SetParse parse_set(unsigned dataId, const std::string& payload);

// Empty when the request may be written; else why not.
std::string refusal(const SetRequest& request, bool writes, const std::vector<int>& allowedRegisters);

enum class SetOutcome { Confirmed, NotConfirmed, Exception, NoReply, Refused, Malformed };
const char* outcome_text(SetOutcome outcome);

struct SetResult {
    SetOutcome outcome = SetOutcome::NoReply;
    Json::Value correlation;
    std::optional<SetRequest> request;  // absent for a malformed payload
    std::string detail;                 // the exception's name, or why refused or malformed
};
Message set_result_message(const std::string& prefix, unsigned dataId, const SetResult& result);

}  // namespace mqtt
