// One exchange as a device took it: how a reply or a timeout ended, why it failed, whether it
// completed the round. The master tells its errors as text; they are read into ExchangeError
// once, where the controller hears them, and compared as values from there on.
//
// Owns: the vocabulary of exchange results. Calls: nothing.
#pragma once

#include <string>

namespace devhost {

enum class ExchangeError { None, Timeout, Exception, Crc, Slave, Function, ByteCount, Oversized, Unsolicited, Other };

// The master's reason ("timeout", "crc", "byte count", ...); Other for one it does not name.
ExchangeError exchange_error(const char* reason);
// The master's own word for it.
const char* reason_text(ExchangeError e);

struct ExchangeResult {
    // Refused: the master did not take the bytes as a reply (an exception reply is an answer).
    enum class Kind { Incomplete, Complete, Refused } kind = Kind::Incomplete;
    ExchangeError error = ExchangeError::None;
    int detail = 0;          // the exception code, the slave or function heard, ...
    bool published = false;  // the call completed the round: its record went out
    std::string record;      // that record

    // "exception 4 (server device failure)", "crc", "slave 9"; empty without an error.
    std::string describe() const;
};

// What a device's controller hears from the plug-in that the line's engine needs, typed; called
// on the thread that called into the plug-in.
class ExchangeSink {
public:
    virtual ~ExchangeSink() = default;
    virtual void requested(int fc) = 0;
    virtual void published(const unsigned char* record, unsigned size) = 0;
    virtual void failed(ExchangeError error, int detail) = 0;
};

}  // namespace devhost
