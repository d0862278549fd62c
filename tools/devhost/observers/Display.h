// What a person sees: owns the display's stream, its alarm states and device names; calls only
// the stream (a round's values come with the round's end).
//
// What a person watching devhost sees: one line per round (the main live values, or why the
// round failed), alarm lines as rule states change, bus health after each round, command
// results, devhost's own messages and the table at the end. Lines are whole even when both host
// paths show at once.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "devhost/observers/Observer.h"
#include "service/journal.h"

namespace devhost {

class Display final : public Observer {
public:
    // Lines go to out; an owned stream is closed at the end. Round lines are shown unless out is
    // /dev/null, where nobody reads them.
    Display(std::FILE* out, bool owned);
    ~Display() override;
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // Several devices: every line about a device starts with its name, "room 11: round 3: ...".
    // Before the first round; with no names given, lines have no prefix (one device).
    void name(unsigned dataId, const std::string& name);
    // "room 11: " with names given, else empty.
    std::string prefix(unsigned dataId) const;
    // Lines above threshold are left out; journal: each line with its priority prefix. With
    // quietRounds the round and bus lines are debug lines (a summary says how the rounds go).
    // Before the first round; by default every line at info is shown, plain.
    void configure(service::Level threshold, bool journal, bool quietRounds);
    // One line as it stands, at info, or at the level given.
    void show(const std::string& line);
    void show(service::Level level, const std::string& line);
    // Whether a line is built and shown for every round (with its bus line); before the first
    // round. Off, a unit that logs only what changes spends nothing on them.
    void show_rounds(bool on) { showRounds_ = on; }
    // The counts of the run and the bus health table (one device).
    void summary(unsigned completed, unsigned failed, const commission::BusHealth& bus);
    // The same for one device of several, under its name.
    void summary(unsigned dataId, unsigned completed, unsigned failed, bool gaveUp, const commission::BusHealth& bus);

    void threshold_state(unsigned dataId, const ThresholdState& s) override;
    void round_ended(unsigned dataId, const RoundEnd& end) override;
    bool reads_live() const override { return showRounds_; }
    void command_answered(unsigned dataId, const Command& c, const IoResult& r) override;
    void write_outcome(unsigned dataId, const Command& c, const WriteOutcome& outcome) override;

private:
    // " 温度 25.3, 湿度 ..." from a round's live values.
    static std::string values_line(const Json::Value& values);

    std::FILE* out_;
    bool owned_;
    bool showRounds_;
    service::Level threshold_ = service::Level::Info;
    service::Level roundLevel_ = service::Level::Info;
    bool journal_ = false;
    std::mutex mutex_;
    std::map<std::tuple<unsigned, std::string, std::string>, bool> alarms_;  // data id, alarm id, label
    mutable std::mutex namesMutex_;  // a reload names devices while lines run
    std::map<unsigned, std::string> names_;
};

}  // namespace devhost
