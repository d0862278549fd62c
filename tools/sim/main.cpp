// quelvar-sim: the simulated sensor as a program of its own, on a serial line, on a new
// pseudo-terminal or behind a TCP server (RTU over TCP or Modbus TCP), serving one or several
// slave addresses. Prints "ready <device>" on standard output once requests can be served
// ("ready tcp://HOST:PORT" or "ready modbus-tcp://HOST:PORT" with the port bound).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/pty.h"
#include "net/PortSpec.h"
#include "net/ServerBridge.h"
#include "sim/SimOptions.h"
#include "sim/SimSensor.h"

namespace {

qsim::SimSensor* g_sim = nullptr;

extern "C" void on_signal(int) {
    if (g_sim != nullptr) g_sim->request_stop();
}

char parity_letter(const std::string& p) { return p == "even" ? 'E' : p == "odd" ? 'O' : 'N'; }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated Modbus-RTU temperature and humidity sensors on one line"};
    std::string port;
    bool pty = false;
    std::string parity = "none";
    std::string frameLog;
    std::vector<int> slaves;
    qsim::SlaveArguments args;
    qsim::LineOptions line;
    std::string listenRtu, listenMbap;
    qnet::Endpoint listenAt;
    auto* portOpt = app.add_option("--port", port, "Serial device to serve on");
    auto* ptyOpt = app.add_flag("--pty", pty, "Create a pseudo-terminal and serve on it")->excludes(portOpt);
    auto* listenOpt = app.add_option("--listen", listenRtu, "HOST:PORT, serve RTU over TCP there (one client at a time)")
                          ->excludes(portOpt)
                          ->excludes(ptyOpt);
    app.add_option("--listen-modbus-tcp", listenMbap, "HOST:PORT, serve Modbus TCP there (one client at a time)")
        ->excludes(portOpt)
        ->excludes(ptyOpt)
        ->excludes(listenOpt);
    app.add_option("--close-every", line.closeEvery,
                   "K, with --listen or --listen-modbus-tcp: close the client's connection on every K-th request instead of answering it");
    app.add_option("--baud", line.baud, "Line speed")->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    app.add_option("--parity", parity, "none, even or odd")->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--stop-bits", line.stopBits, "1 or 2")->check(CLI::IsMember({1, 2}));
    app.add_option("--slave", slaves, "Slave address served (repeatable; default 1)")
        ->check(CLI::Range(1, 247))
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Each option below takes an optional "SLAVE:" prefix; without one it is for every slave.
    auto many = [&app](const char* name, std::vector<std::string>& into, const char* what) {
        app.add_option(name, into, what)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    many("--reg", args.regs, "[SLAVE:]ADDR=VALUE, set a register at start (repeatable)");
    many("--drift-slave", args.drift, "SLAVE, only this slave's temperature and humidity wander (repeatable)");
    many("--drop-every", args.dropEvery, "[SLAVE:]K, leave every K-th request unanswered");
    many("--corrupt-every", args.corruptEvery, "[SLAVE:]K, answer every K-th request with a bad CRC");
    many("--exception-every", args.exceptionEvery, "[SLAVE:]K, answer every K-th request with an exception");
    many("--delay-ms", args.delayMs, "[SLAVE:]MS, delay before every reply");
    app.add_flag("--wire-timing", line.wireTiming,
                 "Hold each reply back by the request's and the reply's time on the wire plus the silent interval");
    app.add_flag("--drift", args.driftAll, "Temperature and humidity of every slave wander, one step per round");
    app.add_option("--frame-log", frameLog,
                   "File getting a line per frame heard: its slave, function, the silence before it and whether it was answered");
    try {
        app.parse(argc, argv);
        if (port.empty() && !pty && listenRtu.empty() && listenMbap.empty())
            throw CLI::RequiredError("--port, --pty, --listen or --listen-modbus-tcp");
        if (slaves.empty()) slaves.push_back(1);
        line.parity = parity_letter(parity);
        if (!listenRtu.empty() || !listenMbap.empty()) listenAt = qnet::parse_endpoint(listenRtu.empty() ? listenMbap : listenRtu);
        else if (line.closeEvery != 0) throw CLI::ValidationError("--close-every", "is for --listen or --listen-modbus-tcp");
        line.slaves = qsim::slave_options(slaves, args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    }

    std::ofstream log;
    if (!frameLog.empty()) {
        log.open(frameLog, std::ios::out | std::ios::trunc);
        if (!log) {
            std::cerr << "quelvar-sim: cannot write " << frameLog << "\n";
            return 2;
        }
        line.onFrame = [&log](const qsim::FrameSeen& f) { log << qsim::frame_line(f) << std::endl; };
    }

    try {
        std::unique_ptr<qnet::ServerBridge> server;
        if (!listenRtu.empty() || !listenMbap.empty()) {
            const qnet::Framing framing = listenRtu.empty() ? qnet::Framing::Mbap : qnet::Framing::Rtu;
            server = std::make_unique<qnet::ServerBridge>(
                framing, listenAt,
                [](const std::string& what) { std::cerr << "quelvar-sim: " << what << std::endl; });
            auto logged = line.onFrame;
            line.onFrame = [logged, s = server.get()](const qsim::FrameSeen& f) {
                if (logged) logged(f);
                s->handled(f.answered);
            };
            line.onClose = [s = server.get()] { s->close_client(); };
        }
        qsim::SimSensor sim(line);
        int heldSlave = -1;
        std::string device = port;
        if (server) {
            sim.adopt_fd(server->take_sim_end());
            server->start();
            device = qnet::NetPort{listenRtu.empty() ? qnet::Framing::Mbap : qnet::Framing::Rtu, server->bound()}.text();
        } else if (pty) {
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
        if (server) server->stop();
        std::cerr << "quelvar-sim: served " << sim.requests() << " requests" << std::endl;
        if (heldSlave >= 0) ::close(heldSlave);
    } catch (const std::exception& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
