/*
 * Plays the sensor's side of a polling round from a table of registers, either as prepared replies
 * in plan order or as an answer to one request.
 */
#include "support/round.h"

#include "quelvar/read_plan.h"

namespace testing_support {

Registers default_registers() {
    return {253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 0, 0, 128, 0x1234, 0x5678, 1, 2};
}

std::vector<Bytes> round_replies(const Registers& regs) {
    std::vector<Bytes> replies;
    for (const quelvar_plan::Step& row : quelvar_plan::kPlan) {
        // Every row's start plus count must lie within regs, as nothing here checks it.
        const auto first = regs.begin() + row.start;
        replies.push_back(read_reply(1, std::vector<std::uint16_t>(first, first + row.count)));
    }
    return replies;
}

// With the default registers, 01 03 00 00 00 02 is answered with the words 253 and 456. Registers
// past the table read as 0, and a request under six bytes makes at() throw.
Bytes sensor_answer(const Registers& regs, const std::vector<std::uint8_t>& request) {
    const unsigned fc = request.at(1);
    const unsigned start = (unsigned(request.at(2)) << 8) | request.at(3);
    const unsigned count = (unsigned(request.at(4)) << 8) | request.at(5);
    if (fc == 3 || fc == 4) {
        std::vector<std::uint16_t> words;
        for (unsigned r = start; r < start + count; ++r) words.push_back(r < regs.size() ? regs[r] : 0);
        return read_reply(1, words, static_cast<std::uint8_t>(fc));
    }
    // Any other function gets its first six bytes echoed under a fresh CRC.
    return with_crc(Bytes(request.begin(), request.begin() + 6));
}

void run_round(quelvar& dev, std::vector<Bytes>& replies) {
    dev.RefreshStatus();
    for (Bytes& f : replies) dev.process(f.data(), static_cast<unsigned>(f.size()));
}

}  // namespace testing_support
