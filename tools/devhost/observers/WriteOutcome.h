// What became of a register write (206 or 210), as devhost tells it: on the display, in the exit
// code and to MQTT's set/result.
//
// Owns: the vocabulary of write outcomes and their text. Calls: nothing.
#pragma once

#include <string>

namespace devhost {

struct WriteOutcome {
    enum Kind { Confirmed, NotConfirmed, Exception, NoReply, Refused } kind = NoReply;
    int echoed = 0;     // NotConfirmed: the value (206) or quantity (210) the sensor echoed
    int exception = 0;  // Exception: the Modbus exception code; Refused: the driver's result
    int timeoutMs = 0;  // NoReply: the response timeout waited
};

// "confirmed", "not confirmed (the sensor echoed V)", "exception 2 (illegal data address)",
// "no reply within T ms" or "refused by the driver (R)".
std::string describe(const WriteOutcome& outcome);

// The standard name of a Modbus exception code, "exception N" for a code without one.
std::string exception_name(int code);

}  // namespace devhost
