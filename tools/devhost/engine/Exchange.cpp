/*
 * Translates the master's textual reasons to ExchangeError and back through one table, and words a
 * result for people to read. Exception replies take their wording from WriteOutcome instead.
 */
#include "devhost/engine/Exchange.h"

#include <cstring>

#include "devhost/observers/WriteOutcome.h"

namespace devhost {

namespace {

struct Name {
    ExchangeError error;
    const char* text;
};

// The master's reasons, as it words them.
constexpr Name kNames[] = {
    {ExchangeError::Timeout, "timeout"},         {ExchangeError::Exception, "exception"},
    {ExchangeError::Crc, "crc"},                 {ExchangeError::Slave, "slave"},
    {ExchangeError::Function, "function"},       {ExchangeError::ByteCount, "byte count"},
    {ExchangeError::Oversized, "oversized"},     {ExchangeError::Unsolicited, "unsolicited"},
};

}  // namespace

// The match is exact and case-sensitive, so "crc" gives Crc but "CRC" gives Other.
ExchangeError exchange_error(const char* reason) {
    if (reason == nullptr) return ExchangeError::Other;
    for (const Name& n : kNames)
        if (std::strcmp(n.text, reason) == 0) return n.error;
    return ExchangeError::Other;
}

// Other has no table entry, so an unknown reason comes back as "error", not as its original text.
const char* reason_text(ExchangeError e) {
    if (e == ExchangeError::None) return "";
    for (const Name& n : kNames)
        if (n.error == e) return n.text;
    return "error";
}

std::string ExchangeResult::describe() const {
    if (error == ExchangeError::None) return {};
    // An exception reply is named as the write outcomes name it.
    if (error == ExchangeError::Exception) {
        WriteOutcome e;
        e.kind = WriteOutcome::Exception;
        e.exception = detail;
        // Qualified because the member describe() hides the free function of that name.
        return devhost::describe(e);
    }
    // A zero detail counts as none: Crc with 0 reads "crc".
    std::string text = reason_text(error);
    if (detail != 0) text += " " + std::to_string(detail);
    return text;
}

}  // namespace devhost
