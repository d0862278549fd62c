// The observer interfaces: own nothing; call nothing. HostOperations is what the plug-in calls on
// its host, RunEvents what devhost did with a device and what came of it.
//
// What happens to a device under devhost, typed, in two interfaces: HostOperations, what the
// plug-in calls on its host (the controller tells them), and RunEvents, what devhost did with the
// device and what came of it (calls into the plug-in, discarded input, rounds, commands). Every
// notification carries the data id of its device; every member does nothing by default. An
// Observer hears both; the event log, the display, bus health and the history each watch what
// they need.
//
// Notifications come from the polling path and from the command path; an observer that keeps
// state between them guards it.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "common/plugin_session.h"
#include "devhost/Backoff.h"
#include "devhost/observers/WriteOutcome.h"
#include "smd/Types.h"

namespace commission {
class BusHealth;
}

namespace devhost {

struct Command;

// A rule state the driver reported (CheckThresholdBool).
struct ThresholdState {
    int level = 0;
    const std::string& label;
    const std::string& alarmId;
    const std::string& value;
    const std::string& desc;
    bool active = false;
    unsigned short arg = 0;
};

// DeviceIoControl as devhost called it; text is 801's text or what 803's address points to.
struct IoResult {
    int result = 0;
    int used = 0;
    std::string text;
    std::vector<unsigned char> out;
    bool fits(int outLen) const { return used > 0 && used <= outLen; }
};

// The end of a polling round.
struct RoundEnd {
    bool completed = false;         // a record was published
    unsigned number = 0;            // completed rounds so far
    std::string error;              // why it failed, empty if no reason was given
    // The round's own record as live values (RoundValues.h); null when no whole record came.
    const Json::Value* live = nullptr;
    const commission::BusHealth& bus;
    const std::string* record = nullptr;  // the one the round published; null when none
    // What the round changed of the device's back-off, as the scheduler decided it: the one rule
    // that says when a device is down.
    Backoff::Change change = Backoff::Change::None;
};

// The host operations the plug-in called, in its order.
class HostOperations {
public:
    virtual ~HostOperations() = default;

    virtual void sent_sp(unsigned /*dataId*/, int /*kind*/, const unsigned char* /*data*/, unsigned /*size*/, bool /*flag*/) {}
    virtual void saved_history(unsigned /*dataId*/, const unsigned char* /*data*/, unsigned /*size*/) {}
    virtual void threshold_checked(unsigned /*dataId*/, const std::string& /*id*/, const std::string& /*name*/,
                                   float /*value*/, int /*arg*/) {}
    virtual void threshold_state(unsigned /*dataId*/, const ThresholdState& /*state*/) {}
    virtual void ao_reported(unsigned /*dataId*/, const std::string& /*id*/, float /*value*/) {}
    virtual void batch_checked(unsigned /*dataId*/, const std::vector<rule_value>& /*rules*/, bool /*result*/) {}
    virtual void host_io_control(unsigned /*dataId*/, int /*code*/, const void* /*in*/, int /*inLen*/, int /*outLen*/,
                                 int /*result*/) {}
    virtual void port_opened(unsigned /*dataId*/) {}
    virtual void port_closed(unsigned /*dataId*/) {}
    virtual void reset(unsigned /*dataId*/) {}
    virtual void request(unsigned /*dataId*/, int /*fc*/, int /*start*/, int /*count*/, const unsigned short* /*values*/) {}
    virtual void error(unsigned /*dataId*/, const char* /*reason*/, int /*detail*/) {}
};

// What devhost did with a device and what came of it.
class RunEvents {
public:
    virtual ~RunEvents() = default;

    // Calls devhost made into the plug-in, each once it has returned.
    virtual void created(unsigned /*dataId*/) {}
    virtual void started(unsigned /*dataId*/, qtools::StartUp::Step /*step*/, const qtools::StartUp& /*so far*/) {}
    virtual void restored(unsigned /*dataId*/, const std::string& /*record*/, int /*result*/) {}
    virtual void refreshed(unsigned /*dataId*/, int /*result*/) {}
    virtual void processed(unsigned /*dataId*/, const unsigned char* /*data*/, unsigned /*len*/, int /*result*/) {}
    virtual void timed_out(unsigned /*dataId*/) {}
    virtual void io_controlled(unsigned /*dataId*/, int /*code*/, const std::vector<unsigned char>& /*in*/, int /*outLen*/,
                               const IoResult& /*r*/) {}
    virtual void deleted(unsigned /*dataId*/) {}

    // Bytes on the line that came before a request and were not taken as its reply.
    virtual void discarded(unsigned /*dataId*/, unsigned /*size*/) {}

    // Rounds and commands.
    virtual void round_ended(unsigned /*dataId*/, const RoundEnd& /*end*/) {}
    virtual void command_answered(unsigned /*dataId*/, const Command& /*command*/, const IoResult& /*r*/) {}
    // What became of a write (206, 210), once its exchange is over or the driver refused it.
    virtual void write_outcome(unsigned /*dataId*/, const Command& /*command*/, const WriteOutcome& /*outcome*/) {}
    // Nothing runs on the device until the next round or command: a moment to flush.
    virtual void idle(unsigned /*dataId*/) {}

    // Whether this observer wants to know how many bytes were discarded.
    virtual bool counts_discarded() const { return false; }
    // Whether this observer reads a round's live values (RoundEnd::live): with none that does,
    // they are not made.
    virtual bool reads_live() const { return false; }
};

class Observer : public HostOperations, public RunEvents {};

}  // namespace devhost
