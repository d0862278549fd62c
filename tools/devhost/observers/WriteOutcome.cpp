/*
 * Turns a write's outcome into one line of text: the kind picks the sentence and which of the
 * outcome's numbers goes into it.
 */
#include "devhost/observers/WriteOutcome.h"

namespace devhost {

namespace {

struct ExceptionName {
    int code;
    const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

}  // namespace

// Codes that the table leaves out, such as 7 or 9, fall through to the numbered text.
std::string exception_name(int code) {
    for (const auto& row : kExceptionNames)
        if (row.code == code) return row.name;
    return "exception " + std::to_string(code);
}

std::string describe(const WriteOutcome& o) {
    switch (o.kind) {
    case WriteOutcome::Confirmed:
        return "confirmed";
    case WriteOutcome::NotConfirmed:
        return "not confirmed (the sensor echoed " + std::to_string(o.echoed) + ")";
    case WriteOutcome::Exception:
    {
        const std::string name = exception_name(o.exception);
        const std::string head = "exception " + std::to_string(o.exception);
        // For a code without a name both strings are equal, so the brackets are dropped: 9 gives
        // "exception 9", while 6 gives "exception 6 (server device busy)".
        return name == head ? head : head + " (" + name + ")";
    }
    case WriteOutcome::NoReply:
        return "no reply within " + std::to_string(o.timeoutMs) + " ms";
    case WriteOutcome::Refused:
        return "refused by the driver (" + std::to_string(o.exception) + ")";
    }
    // Reached only when kind holds none of the enumerators.
    return "unknown";
}

}  // namespace devhost
