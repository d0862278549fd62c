// quelvar_lean_master: the least a Modbus-RTU master can do for one polling round, the yardstick
// devhost is measured against. A plain blocking libmodbus client makes the driver's ten reads per
// round; before each request it keeps the line quiet for the silent interval with one usleep, as
// the line asks of every master, unless --no-interval says not to.
//
//   quelvar_lean_master --port DEVICE [--baud 9600] [--parity N] [--slave 1] --rounds N [--no-interval]
//
// Exits 0 when every read got its registers, 1 when any failed, 2 on a bad command line or a line
// that cannot be opened.
#include <modbus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/pty.h"
#include "quelvar/read_plan.h"

namespace {

struct Args {
    std::string port;
    int baud = 9600;
    char parity = 'N';
    int slave = 1;
    unsigned long rounds = 1;
    bool interval = true;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--no-interval") {
            a.interval = false;
        } else if (arg == "--port" && hasValue) {
            a.port = argv[++i];
        } else if (arg == "--baud" && hasValue) {
            a.baud = std::atoi(argv[++i]);
        } else if (arg == "--parity" && hasValue) {
            a.parity = argv[++i][0];
        } else if (arg == "--slave" && hasValue) {
            a.slave = std::atoi(argv[++i]);
        } else if (arg == "--rounds" && hasValue) {
            a.rounds = std::strtoul(argv[++i], nullptr, 10);
        } else {
            return false;
        }
    }
    return !a.port.empty() && a.baud > 0 && a.rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "usage: %s --port DEVICE [--baud B] [--parity N|E|O] [--slave S] --rounds N [--no-interval]\n",
                     argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(a.port.c_str(), a.baud, a.parity, 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, a.slave) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], a.port.c_str(), modbus_strerror(errno));
        if (ctx != nullptr) modbus_free(ctx);
        return 2;
    }
    const useconds_t silence = a.interval ? static_cast<useconds_t>(qtools::silent_interval_us(a.baud, a.parity)) : 0;
    std::uint16_t regs[32];
    unsigned long failed = 0;
    for (unsigned long r = 0; r < a.rounds; ++r)
        for (const auto& step : quelvar_plan::kPlan) {
            if (silence != 0) usleep(silence);
            if (modbus_read_registers(ctx, step.start, step.count, regs + step.start) != step.count) ++failed;
        }
    modbus_close(ctx);
    modbus_free(ctx);
    if (failed != 0) std::fprintf(stderr, "%s: %lu reads failed\n", argv[0], failed);
    return failed == 0 ? 0 : 1;
}
