// quelvar-sim: the simulated sensor as a program of its own, on a serial line or on a new
// pseudo-terminal. Prints "ready <device>" on standard output once requests can be served.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/pty.h"
#include "sim/SimSensor.h"

namespace {

qsim::SimSensor* g_sim = nullptr;

extern "C" void on_signal(int) {
    if (g_sim != nullptr) g_sim->request_stop();
}

char parity_letter(const std::string& p) { return p == "even" ? 'E' : p == "odd" ? 'O' : 'N'; }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated Modbus-RTU temperature and humidity sensor"};
    std::string port;
    bool pty = false;
    std::string parity = "none";
    std::vector<std::string> regs;
    qsim::Options o;
    auto* portOpt = app.add_option("--port", port, "Serial device to serve on");
    app.add_flag("--pty", pty, "Create a pseudo-terminal and serve on it")->excludes(portOpt);
    app.add_option("--baud", o.baud, "Line speed")->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    app.add_option("--parity", parity, "none, even or odd")->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--slave", o.slave, "Slave address")->check(CLI::Range(1, 247));
    app.add_option("--reg", regs, "ADDR=VALUE, set a register at start (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--drift", o.drift, "Temperature and humidity wander, one step per round");
    app.add_option("--drop-every", o.dropEvery, "Leave every K-th request unanswered");
    app.add_option("--corrupt-every", o.corruptEvery, "Answer every K-th request with a bad CRC");
    app.add_option("--exception-every", o.exceptionEvery, "Answer every K-th request with an exception");
    app.add_option("--delay-ms", o.delayMs, "Delay before every reply");
    try {
        app.parse(argc, argv);
        if (port.empty() && !pty) throw CLI::RequiredError("--port or --pty");
        for (const auto& r : regs) o.regs.push_back(qsim::parse_reg(r));
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    }
    o.parity = parity_letter(parity);

    try {
        qsim::SimSensor sim(o);
        int heldSlave = -1;
        std::string device = port;
        if (pty) {
            qtools::Pty p = qtools::open_pty();
            // Keeping the slave side open ourselves means the line never hangs up while the
            // host closes and reopens it, and it is raw before anyone else opens it.
            heldSlave = ::open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (heldSlave < 0) throw std::runtime_error(p.slavePath + ": cannot open");
            qtools::make_raw(heldSlave);
            sim.adopt_fd(p.master);
            device = p.slavePath;
        } else {
            sim.open_path(port);
        }
        g_sim = &sim;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);

        std::cout << "ready " << device << std::endl;
        sim.serve();
        g_sim = nullptr;
        std::cerr << "quelvar-sim: served " << sim.requests() << " requests" << std::endl;
        if (heldSlave >= 0) ::close(heldSlave);
    } catch (const std::exception& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
