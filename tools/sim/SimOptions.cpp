/*
 * Turns command-line texts into one SlaveOptions per simulated slave, and a single-slave Options
 * into a line of one. slave_options first builds the complete list, then an Applier hands each
 * text, stripped of its prefix, to the slaves it is for. Number and range checks happen while the
 * values are applied, so a bad text throws std::invalid_argument and no list is returned.
 */
#include "sim/SimOptions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/whole_number.h"

namespace qsim {

namespace {

unsigned to_count(const std::string& value, const std::string& text) {
    std::size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(value, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoul stops quietly at the first non-digit and wraps a negative number, so both are checked
    // here: "12x" uses 2 of 3 characters and is refused.
    if (value.empty() || used != value.size() || value[0] == '-' || v > std::numeric_limits<unsigned>::max())
        throw std::invalid_argument("\"" + text + "\" is not [SLAVE:]NUMBER");
    return static_cast<unsigned>(v);
}

class Applier {
public:
    Applier(std::vector<SlaveOptions>& slaves) : slaves_(slaves) {}

    // Calls set(slave options, value without its prefix) for the slaves each text is for: the
    // unprefixed texts first, so that a slave's own value wins.
    template <typename Set>
    void each(const std::vector<std::string>& texts, Set set) const {
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& text : texts) {
                const SlavePrefixed p = parse_slave_prefix(text);
                // Pass 0 takes only unprefixed texts, pass 1 only prefixed ones. With "2:5" and
                // "10" in either order, slave 2 gets 10 first and then 5.
                if ((p.slave != 0) != (pass == 1)) continue;
                if (p.slave == 0) {
                    for (auto& s : slaves_) set(s, p.rest, text);
                } else {
                    set(find(p.slave, text), p.rest, text);
                }
            }
    }

    SlaveOptions& find(int slave, const std::string& text) const {
        for (auto& s : slaves_)
            if (s.slave == slave) return s;
        throw std::invalid_argument("\"" + text + "\" is for slave " + std::to_string(slave) +
                                    ", which is not simulated");
    }

private:
    // Refers to the caller's vector, which must outlive this object.
    std::vector<SlaveOptions>& slaves_;
};

}  // namespace

std::vector<SlaveOptions> slave_options(const std::vector<int>& slaves, const SlaveArguments& args) {
    std::vector<SlaveOptions> out;
    for (int address : slaves) {
        // A second entry for an address would never get its own values, since find stops at the
        // first match.
        if (std::any_of(out.begin(), out.end(), [address](const SlaveOptions& s) { return s.slave == address; }))
            throw std::invalid_argument("slave " + std::to_string(address) + " is given twice");
        SlaveOptions s;
        s.slave = address;
        s.drift = args.driftAll;
        out.push_back(s);
    }
    const Applier apply(out);
    apply.each(args.regs, [](SlaveOptions& s, const std::string& rest, const std::string&) {
        s.regs.push_back(parse_reg(rest));
    });
    // Here the whole text is the slave number. This only switches drift on, so it adds to
    // driftAll.
    for (const auto& text : args.drift) apply.find(static_cast<int>(to_count(text, text)), text).drift = true;
    // The member pointer lets one lambda fill all four counters; the full text goes along for the
    // error message.
    auto count = [&apply](const std::vector<std::string>& texts, unsigned SlaveOptions::*field) {
        apply.each(texts, [field](SlaveOptions& s, const std::string& rest, const std::string& text) {
            s.*field = to_count(rest, text);
        });
    };
    count(args.dropEvery, &SlaveOptions::dropEvery);
    count(args.corruptEvery, &SlaveOptions::corruptEvery);
    count(args.exceptionEvery, &SlaveOptions::exceptionEvery);
    count(args.delayMs, &SlaveOptions::delayMs);
    return out;
}

std::string frame_line(const FrameSeen& f) {
    return "slave=" + std::to_string(f.slave) + " function=" + std::to_string(f.function) +
           " gap_us=" + std::to_string(f.gapUs) + " answered=" + (f.answered ? "1" : "0");
}

std::pair<int, int> parse_reg(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("register setting \"" + text + "\" is not ADDR=VALUE");
    auto number = [&](const std::string& s, int max, const char* what) {
        // A malformed number becomes -1 and fails the same range check.
        const long v = qtools::whole_number(s, 0).value_or(-1);
        if (v < 0 || v > max)
            throw std::invalid_argument(std::string(what) + " in \"" + text + "\" must be 0 to " + std::to_string(max));
        return static_cast<int>(v);
    };
    // "18=0x10" gives {18, 16}; "19=1" throws, 18 being the last register.
    return {number(text.substr(0, eq), kRegisters - 1, "the address"), number(text.substr(eq + 1), 0xFFFF, "the value")};
}

SlavePrefixed parse_slave_prefix(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {0, text};
    const std::string prefix = text.substr(0, colon);
    // Text that is no number becomes 0 and is refused like an explicit "0:", which keeps 0 free to
    // mean no prefix.
    const long v = qtools::whole_number(prefix, 10).value_or(0);
    if (v < 1 || v > 247)
        throw std::invalid_argument("the slave in \"" + text + "\" must be 1 to 247");
    return {static_cast<int>(v), text.substr(colon + 1)};
}

LineOptions Options::line() const {
    LineOptions l;
    l.baud = baud;
    l.parity = parity;
    // The cast copies just the per-slave part; line settings not set here keep their LineOptions
    // defaults.
    l.slaves.push_back(static_cast<const SlaveOptions&>(*this));
    return l;
}

}  // namespace qsim
