/*
 * Turns what the run reports (rounds, alarm changes, command answers, write outcomes, totals) into
 * text lines on one stdio stream. Each line ends up in show(level, line), which drops it by level,
 * has it formatted for the journal or not, then writes and flushes it under mutex_. Device names
 * have a lock of their own, so prefix() never contends with output. The settings made by
 * configure() are read without a lock, so it has to run before other threads show lines.
 */
#include "devhost/observers/Display.h"

#include <sys/stat.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <json/value.h>

#include "commission/bus_health.h"
#include "common/utf8.h"
#include "devhost/Command.h"
#include "quelvar/commands.h"
#include "quelvar/live_values.h"
#include "quelvar/quelvar_Data.h"
#include "smd/JsonEventController.h"

namespace devhost {

namespace qc = quelvar_commands;

namespace {

// "%.1f" as printf writes it.
std::string one_decimal(double v) {
    // The longest finite double takes 312 characters here (sign, 309 digits, point, one decimal),
    // so the conversion always fits and r.ec needs no check.
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

// The main values on a round line, by the record fields they come from.
constexpr std::size_t kShown[] = {
    offsetof(quelvar_Data_t, temperature),     offsetof(quelvar_Data_t, humidity),
    offsetof(quelvar_Data_t, dew_point),       offsetof(quelvar_Data_t, temp_low_alarm),
    offsetof(quelvar_Data_t, temp_high_alarm), offsetof(quelvar_Data_t, humi_high_alarm),
    offsetof(quelvar_Data_t, humi_low_alarm),  offsetof(quelvar_Data_t, update_year)};

}  // namespace

namespace {

// Compares device numbers, not paths, so a redirected stdout is recognised too. If either stat
// fails the answer is false and rounds are still shown.
bool is_null_device(std::FILE* f) {
    struct stat out {}, null {};
    return fstat(fileno(f), &out) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
           out.st_rdev == null.st_rdev;
}

}  // namespace

Display::Display(std::FILE* out, bool owned) : out_(out), owned_(owned), showRounds_(!is_null_device(out)) {}

Display::~Display() {
    if (owned_) std::fclose(out_);
}

void Display::configure(service::Level threshold, bool journal, bool quietRounds) {
    threshold_ = threshold;
    journal_ = journal;
    roundLevel_ = quietRounds ? service::Level::Debug : service::Level::Info;
    // Only ever switches rounds off: output to the null device stays off whatever the threshold.
    // round_ended() then returns before it formats anything.
    if (static_cast<int>(roundLevel_) > static_cast<int>(threshold_)) showRounds_ = false;
}

void Display::show(const std::string& line) { show(service::Level::Info, line); }

void Display::show(service::Level level, const std::string& line) {
    if (static_cast<int>(level) > static_cast<int>(threshold_)) return;
    // Formatted before the lock is taken, so other threads wait only for the write itself.
    const std::string text = service::journal_text(level, line, journal_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void Display::name(unsigned dataId, const std::string& name) {
    std::lock_guard<std::mutex> lock(namesMutex_);
    names_[dataId] = name;
}

// A device without a name gets an empty prefix, so its lines start directly with their text.
std::string Display::prefix(unsigned dataId) const {
    std::lock_guard<std::mutex> lock(namesMutex_);
    const auto it = names_.find(dataId);
    return it == names_.end() ? std::string() : it->second + ": ";
}

void Display::summary(unsigned dataId, unsigned completed, unsigned failed, bool gaveUp, const commission::BusHealth& bus) {
    std::ostringstream counts;
    counts << "devhost: " << prefix(dataId) << completed << " rounds completed, " << failed << " failed"
           << (gaveUp ? ", gave up" : "");
    show(counts.str());
    std::string table = bus.summary();
    if (!table.empty() && table.back() == '\n') table.pop_back();
    show(table);
}

void Display::summary(unsigned completed, unsigned failed, const commission::BusHealth& bus) {
    std::ostringstream counts;
    counts << "devhost: " << completed << " rounds completed, " << failed << " failed";
    show(counts.str());
    std::string table = bus.summary();
    if (!table.empty() && table.back() == '\n') table.pop_back();
    show(table);
}

void Display::threshold_state(unsigned dataId, const ThresholdState& s) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A key seen for the first time starts as false: a first inactive report prints nothing, a
        // first active one prints "alarm raised". The level is not part of the key, so a level
        // that changes while the alarm stays active prints no new line.
        bool& state = alarms_[std::make_tuple(dataId, s.alarmId, s.label)];
        changed = state != s.active;
        state = s.active;
    }
    // mutex_ is released by now, as it must be: show() locks it again, and a std::mutex locked
    // twice by one thread deadlocks.
    if (!changed) return;
    // Labels and ids come from the settings, the texts through the driver: one line each, whatever
    // they hold.
    const std::string p = prefix(dataId);
    const std::string who = qtools::printable(s.label) + " " + qtools::printable(s.alarmId);
    if (s.active)
        show(p + "alarm raised: " + who + " level " + std::to_string(s.level) + ": " + qtools::printable(s.desc));
    else
        show(p + "alarm cleared: " + who + " at " + qtools::printable(s.value));
}

std::string Display::values_line(const Json::Value& values) {
    // Labels and kinds from the driver's live-value table.
    std::string line;
    bool first = true;
    for (const std::size_t offset : kShown) {
        // The outer loop sets the order of the values; a field with no row in the table is left
        // out.
        for (const auto& row : quelvar_live::kLiveValues) {
            if (row.offset != offset) continue;
            line += first ? " " : ", ";
            line += row.label;
            line += ' ';
            first = false;
            // A label absent from the object yields a null value, printed as "-". A scaled 21.46
            // prints as "21.5", an unscaled 3 as "3".
            const Json::Value& x = values[row.label];
            if (x.isNumeric())
                line += row.conversion == quelvar_live::Conversion::Scaled ? one_decimal(x.asDouble())
                                                                           : std::to_string(x.asLargestInt());
            else if (x.isString())
                line += x.asString();
            else
                line += '-';
        }
    }
    return line;
}

void Display::round_ended(unsigned dataId, const RoundEnd& end) {
    if (!showRounds_) return;
    // Hides the member show() so that the lines below go out at roundLevel_ rather than Info.
    auto show = [this](const std::string& line) { this->show(roundLevel_, line); };
    const std::string p = prefix(dataId);
    if (!end.completed) {
        show(p + "round failed: " + (end.error.empty() ? std::string("no record") : end.error));
    } else {
        const std::string head = p + "round " + std::to_string(end.number) + ":";
        show(head + (end.live != nullptr ? values_line(*end.live) : std::string(" live values not available (no whole record)")));
    }
    // Printed after failed rounds as well as completed ones.
    show(p + end.bus.line());
}

void Display::command_answered(unsigned dataId, const Command& c, const IoResult& r) {
    std::ostringstream line;
    line << prefix(dataId) << "command " << c.text << ": result " << r.result << ", outUsed " << r.used;
    // The specific codes are tried first, then a plain four-byte result, then hex. With none
    // matching, the line ends after outUsed.
    if (c.code == qc::kValuesText && !r.text.empty()) {
        std::string t = r.text;
        if (t.back() == '\n') t.pop_back();
        line << ", output " << t;
    } else if (c.code == qc::kValuesAddress && r.used == static_cast<int>(sizeof(void*))) {
        const void* address = nullptr;
        std::memcpy(&address, r.out.data(), sizeof address);
        line << ", output address " << address;
        if (!r.text.empty()) line << " -> " << r.text;
    } else if (r.used == 4 && !c.isWrite()) {
        std::int32_t v;
        // Copied in the host's byte order: on a little-endian machine the bytes 2a 00 00 00 print
        // as 42.
        std::memcpy(&v, r.out.data(), 4);
        line << ", output " << v;
    } else if (r.fits(static_cast<int>(r.out.size()))) {
        line << ", output " << to_hex(r.out.data(), static_cast<unsigned>(r.used));
    }
    show(line.str());
}

// Starts with the same prefix and command text as the line from command_answered(), so the two can
// be matched.
void Display::write_outcome(unsigned dataId, const Command& c, const WriteOutcome& outcome) {
    show(prefix(dataId) + "command " + c.text + ": " + describe(outcome));
}

}  // namespace devhost
