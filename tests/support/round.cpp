#include "support/round.h"

#include "quelvar/read_plan.h"

namespace testing_support {

Registers default_registers() {
    return {253, 456, 1, 4, 0, 0, 0, 0, 50, 350, 200, 800, 0, 0, 128, 0x1234, 0x5678, 1, 2};
}

std::vector<Bytes> round_replies(const Registers& regs) {
    std::vector<Bytes> replies;
    for (const quelvar_plan::Step& row : quelvar_plan::kPlan) {
        const auto first = regs.begin() + row.start;
        replies.push_back(read_reply(1, std::vector<std::uint16_t>(first, first + row.count)));
    }
    return replies;
}

void run_round(quelvar& dev, std::vector<Bytes>& replies) {
    dev.RefreshStatus();
    for (Bytes& f : replies) dev.process(f.data(), static_cast<unsigned>(f.size()));
}

}  // namespace testing_support
