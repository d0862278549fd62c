// devhost: the reference host runner. See README for the options and the events format.
#include "devhost/cli/HistoryCommand.h"
#include "devhost/cli/Options.h"
#include "devhost/cli/ReplayClock.h"
#include "devhost/run/Runner.h"

int main(int argc, char** argv) {
    devhost::preload_replay_clock(argv);
    const devhost::Parsed p = devhost::parse_options(argc, argv);
    switch (p.mode) {
        case devhost::Parsed::Run: return devhost::run(p.run);
        case devhost::Parsed::History: return devhost::list_history(p.history);
        case devhost::Parsed::Exit: break;
    }
    return p.exitCode;
}
