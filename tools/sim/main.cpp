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
#include "net/PortAddress.h"
#include "net/ServerBridge.h"
#include "sim/SimOptions.h"
#include "sim/SimSensor.h"

namespace {

qsim::SimSensor* g_sim = nullptr;

extern "C" void on_signal(int) {
    if (g_sim != nullptr) g_sim->request_stop();
}

char parity_letter(const std::string& p) { return p == "even" ? 'E' : p == "odd" ? 'O' : 'N'; }

// What the command line says.
struct Cli {
    std::string port;
    bool pty = false;
    std::string parity = "none";
    std::string frameLog;
    std::vector<int> slaves;
    qsim::SlaveArguments args;
    qsim::LineOptions line;
    std::string listenRtu, listenMbap;
    qnet::Endpoint listenAt;

    bool listens() const { return !listenRtu.empty() || !listenMbap.empty(); }
};

void add_options(CLI::App& app, Cli& c) {
    auto* portOpt = app.add_option("--port", c.port, "Serial device to serve on");
    auto* ptyOpt = app.add_flag("--pty", c.pty, "Create a pseudo-terminal and serve on it")->excludes(portOpt);
    auto* listenOpt = app.add_option("--listen", c.listenRtu, "HOST:PORT, serve RTU over TCP there (one client at a time)")
                          ->excludes(portOpt)
                          ->excludes(ptyOpt);
    app.add_option("--listen-modbus-tcp", c.listenMbap, "HOST:PORT, serve Modbus TCP there (one client at a time)")
        ->excludes(portOpt)
        ->excludes(ptyOpt)
        ->excludes(listenOpt);
    app.add_option("--close-every", c.line.closeEvery,
                   "K, with --listen or --listen-modbus-tcp: close the client's connection on every K-th request instead of answering it");
    app.add_option("--baud", c.line.baud, "Line speed")->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    app.add_option("--parity", c.parity, "none, even or odd")->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--stop-bits", c.line.stopBits, "1 or 2")->check(CLI::IsMember({1, 2}));
    app.add_option("--slave", c.slaves, "Slave address served (repeatable; default 1)")
        ->check(CLI::Range(1, 247))
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Each option below takes an optional "SLAVE:" prefix; without one it is for every slave.
    auto many = [&app](const char* name, std::vector<std::string>& into, const char* what) {
        app.add_option(name, into, what)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    many("--reg", c.args.regs, "[SLAVE:]ADDR=VALUE, set a register at start (repeatable)");
    many("--drift-slave", c.args.drift, "SLAVE, only this slave's temperature and humidity wander (repeatable)");
    many("--drop-every", c.args.dropEvery, "[SLAVE:]K, leave every K-th request unanswered");
    many("--corrupt-every", c.args.corruptEvery, "[SLAVE:]K, answer every K-th request with a bad CRC");
    many("--exception-every", c.args.exceptionEvery, "[SLAVE:]K, answer every K-th request with an exception");
    many("--delay-ms", c.args.delayMs, "[SLAVE:]MS, delay before every reply");
    app.add_flag("--wire-timing", c.line.wireTiming,
                 "Hold each reply back by the request's and the reply's time on the wire plus the silent interval");
    app.add_flag("--drift", c.args.driftAll, "Temperature and humidity of every slave wander, one step per round");
    app.add_option("--frame-log", c.frameLog,
                   "File getting a line per frame heard: its slave, function, the silence before it and whether it was answered");
}

// -1 when the command line is good, else the exit code after saying why.
int parse(CLI::App& app, Cli& c, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        if (c.port.empty() && !c.pty && c.listenRtu.empty() && c.listenMbap.empty())
            throw CLI::RequiredError("--port, --pty, --listen or --listen-modbus-tcp");
        if (c.slaves.empty()) c.slaves.push_back(1);
        c.line.parity = parity_letter(c.parity);
        if (c.listens()) c.listenAt = qnet::parse_endpoint(c.listenRtu.empty() ? c.listenMbap : c.listenRtu);
        else if (c.line.closeEvery != 0) throw CLI::ValidationError("--close-every", "is for --listen or --listen-modbus-tcp");
        c.line.slaves = qsim::slave_options(c.slaves, c.args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "quelvar-sim: " << e.what() << "\n";
        return 2;
    }
    return -1;
}

// Opens the frame log the command line asks for, false after saying why it cannot.
bool open_frame_log(Cli& c, std::ofstream& log) {
    if (c.frameLog.empty()) return true;
    log.open(c.frameLog, std::ios::out | std::ios::trunc);
    if (!log) {
        std::cerr << "quelvar-sim: cannot write " << c.frameLog << "\n";
        return false;
    }
    c.line.onFrame = [&log](const qsim::FrameSeen& f) { log << qsim::frame_line(f) << std::endl; };
    return true;
}

// A TCP server for the sensor when the command line asks for one; the sensor's frames tell it
// when a request was handled, and closeEvery closes its client.
std::unique_ptr<qnet::ServerBridge> make_server(Cli& c) {
    if (!c.listens()) return nullptr;
    const qnet::Framing framing = c.listenRtu.empty() ? qnet::Framing::Mbap : qnet::Framing::Rtu;
    auto server = std::make_unique<qnet::ServerBridge>(
        framing, c.listenAt, [](const std::string& what) { std::cerr << "quelvar-sim: " << what << std::endl; });
    auto logged = c.line.onFrame;
    c.line.onFrame = [logged, s = server.get()](const qsim::FrameSeen& f) {
        if (logged) logged(f);
        s->handled(f.answered);
    };
    c.line.onClose = [s = server.get()] { s->close_client(); };
    return server;
}

// Puts the sensor on its line and names the line; heldSlave gets a pseudo-terminal's slave side.
std::string open_line(const Cli& c, qsim::SimSensor& sim, qnet::ServerBridge* server, int& heldSlave) {
    if (server) {
        sim.adopt_fd(server->take_sim_end());
        server->start();
        return qnet::NetPort{c.listenRtu.empty() ? qnet::Framing::Mbap : qnet::Framing::Rtu, server->bound()}.text();
    }
    if (c.pty) {
        qtools::Pty p = qtools::open_pty();
        // Keeping the slave side open ourselves means the line never hangs up while the
        // host closes and reopens it, and it is raw before anyone else opens it.
        heldSlave = ::open(p.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (heldSlave < 0) throw std::runtime_error(p.slavePath + ": cannot open");
        qtools::make_raw(heldSlave);
        sim.adopt_fd(p.master);
        return p.slavePath;
    }
    sim.open_path(c.port);
    return c.port;
}

void stop_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int serve(Cli& c) {
    try {
        std::unique_ptr<qnet::ServerBridge> server = make_server(c);
        qsim::SimSensor sim(c.line);
        int heldSlave = -1;
        const std::string device = open_line(c, sim, server.get(), heldSlave);
        g_sim = &sim;
        stop_on_signals();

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated Modbus-RTU temperature and humidity sensors on one line"};
    Cli c;
    add_options(app, c);
    const int refused = parse(app, c, argc, argv);
    if (refused >= 0) return refused;
    std::ofstream log;
    if (!open_frame_log(c, log)) return 2;
    return serve(c);
}
