/*
 * Parses one command text into a code plus either JSON text or 16-bit words, and checks write
 * commands before handing them back. Bad input leaves as std::invalid_argument, with the offending
 * text in the message.
 */
#include "devhost/Command.h"

#include <stdexcept>

#include "common/whole_number.h"
#include "smd/SPModbus.h"

namespace devhost {

namespace {

constexpr int kMaxWriteValues = SPModbus::kMaxWriteRegisters;  // what one FC16 request carries

long to_number(const std::string& s, long min, long max, const std::string& what) {
    const auto v = qtools::whole_number(s, 0);
    if (!v || *v < min || *v > max)
        throw std::invalid_argument(what + " \"" + s + "\" must be a number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    return *v;
}

// The driver refuses a write whose input does not fit its code, and would answer for it with the
// outcome of an earlier write; such a command is refused before anything starts.
void check_write(const Command& c) {
    const std::size_t n = c.words.size();
    if (c.code == quelvar_commands::kWriteOne && n != 2)
        throw std::invalid_argument("command " + c.text + ": 206 needs an address and a value (206:ADDRESS,VALUE)");
    if (c.code == quelvar_commands::kWriteRun) {
        // n < 2 is tested first, because n - 1 would wrap around for an empty list.
        if (n < 2 || n - 1 > static_cast<std::size_t>(kMaxWriteValues))
            throw std::invalid_argument("command " + c.text + ": 210 needs an address and 1 to " +
                                        std::to_string(kMaxWriteValues) + " values (210:ADDRESS,VALUE,...)");
        // The sum is one past the last register: 210:65534,1,2 gives 65536 and passes, while a
        // third value gives 65537 and is refused.
        if (c.words[0] + (n - 1) > 0x10000)
            throw std::invalid_argument("command " + c.text + ": 210 registers run past address 65535");
    }
}

}  // namespace

Command parse_command(const std::string& text) {
    Command c;
    c.text = text;
    const auto colon = text.find(':');
    // Without a colon, substr takes the whole text as the code.
    c.code = static_cast<int>(to_number(text.substr(0, colon), -2147483647L - 1, 2147483647L, "command code"));
    if (colon == std::string::npos) {
        check_write(c);
        return c;
    }
    const std::string args = text.substr(colon + 1);
    if (c.code == quelvar_commands::kJsonRequest || c.code == quelvar_commands::kJsonRequestByMode) {
        // JSON has commas of its own, so the text is kept whole.
        c.json = args;
        return c;
    }
    std::size_t pos = 0;
    // The <= lets an empty last word through to to_number, which refuses it: in "206:1," pos
    // becomes 2, equal to the size, and the word is empty.
    while (pos <= args.size()) {
        const auto comma = args.find(',', pos);
        const std::string word = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        c.words.push_back(static_cast<std::uint16_t>(to_number(word, 0, 0xFFFF, "input word of " + text)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    check_write(c);
    return c;
}

}  // namespace devhost
