#include "commission/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <modbus/modbus.h>

#include "common/pty.h"
#include "sim/SimSensor.h"

namespace commission {

namespace {

std::string parity_name(char p) { return p == 'E' ? "even" : p == 'O' ? "odd" : "none"; }

std::string duration_text(long long ms) {
    const long long s = (ms + 999) / 1000;
    std::ostringstream out;
    if (s >= 60) out << s / 60 << "m" << std::setw(2) << std::setfill('0') << s % 60 << "s";
    else out << s << "s";
    return out.str();
}

// One speed and parity on the line, for the tries at every address.
class Line {
public:
    Line(const std::string& port, int baud, char parity, int timeoutMs)
        : ctx_(modbus_new_rtu(port.c_str(), baud, parity, 8, 1)) {
        if (ctx_ == nullptr) throw ScanError(port + ": " + modbus_strerror(errno));
        if (modbus_connect(ctx_) != 0) {
            const std::string why = modbus_strerror(errno);
            modbus_free(ctx_);
            throw ScanError("cannot open port " + port + ": " + why);
        }
        const long us = 1000L * timeoutMs;
        modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
        modbus_set_byte_timeout(ctx_, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
    }
    ~Line() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Registers read, or -1 with errno set. A late reply to an earlier try is thrown away first.
    int read(int slave, int start, int count, std::uint16_t* out) {
        modbus_flush(ctx_);
        modbus_set_slave(ctx_, slave);
        return modbus_read_registers(ctx_, start, count, out);
    }

private:
    modbus_t* ctx_;
};

// The simulated sensor on a new pseudo-terminal, for a scan without a port.
class BuiltInSensor {
public:
    explicit BuiltInSensor(const ScanOptions& o) {
        qsim::Options so;
        so.slave = o.simSlave;
        so.baud = o.simBaud;
        so.parity = o.simParity;
        sim_ = std::make_unique<qsim::SimSensor>(so);
        qtools::Pty pty = qtools::open_pty();
        // Held open so that the line stays up while the scan closes and reopens its side.
        held_ = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held_ < 0) {
            ::close(pty.master);
            throw ScanError(pty.slavePath + ": cannot open");
        }
        sim_->adopt_fd(pty.master);
        sim_->start();
        path_ = pty.slavePath;
    }
    ~BuiltInSensor() {
        sim_->stop();
        sim_.reset();
        ::close(held_);
    }
    BuiltInSensor(const BuiltInSensor&) = delete;
    BuiltInSensor& operator=(const BuiltInSensor&) = delete;
    const std::string& path() const { return path_; }

private:
    std::unique_ptr<qsim::SimSensor> sim_;
    int held_ = -1;
    std::string path_;
};

}  // namespace

bool ScanResult::confirmed() const {
    for (const ScanHit& h : hits)
        if (h.confirmed) return true;
    return false;
}

int scan_timeout_ms(int baud, char parity, int given) {
    if (given > 0) return given;
    const int bits = parity == 'N' ? 10 : 11;
    // An 8-byte request and a 7-byte reply.
    return 50 + (15 * bits * 1000 + baud - 1) / baud;
}

ScanResult scan_bus(const ScanOptions& o, std::ostream& progress, bool interactive) {
    std::unique_ptr<BuiltInSensor> builtIn;
    std::string port = o.port;
    if (port.empty()) {
        builtIn = std::make_unique<BuiltInSensor>(o);
        port = builtIn->path();
        progress << "simulated sensor on " << port << '\n';
    }

    ScanResult result;
    const unsigned perLine = o.lastSlave >= o.firstSlave ? static_cast<unsigned>(o.lastSlave - o.firstSlave + 1) : 0;
    result.total = static_cast<unsigned>(o.bauds.size() * o.parities.size()) * perLine;
    // Time left: every try still to come waiting for its whole timeout, at most.
    long long leftMs = 0;
    for (int baud : o.bauds)
        for (char parity : o.parities) leftMs += static_cast<long long>(perLine) * scan_timeout_ms(baud, parity, o.timeoutMs);

    auto show_progress = [&](int baud, char parity, int slave) {
        std::ostringstream line;
        line << "tried " << result.tried << '/' << result.total << ", at " << baud << ' ' << parity_name(parity)
             << " slave " << slave << ", at most " << duration_text(leftMs) << " left";
        if (interactive)
            progress << '\r' << line.str() << "\x1b[K" << std::flush;
        else
            progress << line.str() << '\n';
    };
    auto end_progress_line = [&] {
        if (interactive) progress << "\r\x1b[K";
    };

    for (int baud : o.bauds) {
        for (char parity : o.parities) {
            const int timeoutMs = scan_timeout_ms(baud, parity, o.timeoutMs);
            Line line(port, baud, parity, timeoutMs);
            if (!interactive) show_progress(baud, parity, o.firstSlave);
            for (int slave = o.firstSlave; slave <= o.lastSlave; ++slave) {
                if (interactive) show_progress(baud, parity, slave);
                std::uint16_t reg0 = 0;
                const int rc = line.read(slave, 0, 1, &reg0);
                const int err = errno;
                ++result.tried;
                leftMs -= timeoutMs;
                if (rc != 1) {
                    // A garbled or refusing answer still says something lives there.
                    if (err == ETIMEDOUT || err == EMBBADSLAVE) continue;
                    ScanHit hit{baud, parity, slave, false, std::string("answered, but not with register 0: ") + modbus_strerror(err)};
                    end_progress_line();
                    progress << "answer at " << baud << ' ' << parity_name(parity) << " slave " << slave << ": " << hit.detail
                             << '\n';
                    result.hits.push_back(hit);
                    continue;
                }
                ScanHit hit{baud, parity, slave, false, {}};
                std::uint16_t own[2] = {0, 0};
                std::ostringstream detail;
                if (line.read(slave, 2, 2, own) != 2) {
                    detail << "register 0 read " << reg0 << ", but registers 2 and 3 could not be read: " << modbus_strerror(errno);
                } else {
                    const int code = qsim::baud_code(baud);
                    hit.confirmed = own[0] == slave && own[1] == code;
                    detail << "register 0 read " << reg0 << ", registers 2 and 3 read address " << own[0] << " and baud code "
                           << own[1];
                    if (!hit.confirmed) detail << " (expected " << slave << " and " << code << ")";
                }
                hit.detail = detail.str();
                end_progress_line();
                progress << (hit.confirmed ? "found" : "unconfirmed answer") << " at " << baud << ' ' << parity_name(parity)
                         << " slave " << slave << ": " << hit.detail << '\n';
                result.hits.push_back(hit);
                if (hit.confirmed && !o.all) return result;
            }
        }
    }
    end_progress_line();
    return result;
}

namespace {

void parse_slaves(const std::string& text, int& first, int& last) {
    const auto dash = text.find('-');
    try {
        std::size_t used = 0;
        first = std::stoi(text.substr(0, dash), &used);
        if (used != (dash == std::string::npos ? text.size() : dash)) throw std::invalid_argument(text);
        if (dash == std::string::npos) {
            last = first;
        } else {
            const std::string b = text.substr(dash + 1);
            last = std::stoi(b, &used);
            if (used != b.size()) throw std::invalid_argument(text);
        }
    } catch (const std::exception&) {
        throw CLI::ValidationError("--slaves", "\"" + text + "\" is not A-B");
    }
    if (first < 1 || last > 247 || first > last) throw CLI::ValidationError("--slaves", "addresses run from 1 to 247, A not above B");
}

char parity_letter(const std::string& name) { return name == "even" ? 'E' : name == "odd" ? 'O' : 'N'; }

}  // namespace

CLI::App* add_scan_command(CLI::App& app) {
    struct Args {
        ScanOptions o;
        std::vector<int> bauds;
        std::vector<std::string> parities;
        std::string slaves;
        std::string simParity = "none";
    };
    auto a = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("scan", "Find the sensor: sweep speeds, parities and slave addresses");
    cmd->add_option("--port", a->o.port, "Serial device (default: the built-in simulated sensor)");
    cmd->add_option("--bauds", a->bauds, "Speeds to try, in this order (default 1200,2400,4800,9600,19200)")
        ->delimiter(',')
        ->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200}));
    cmd->add_option("--parities", a->parities, "Parities to try, in this order (default none,even,odd)")
        ->delimiter(',')
        ->check(CLI::IsMember({"none", "even", "odd"}));
    cmd->add_option("--slaves", a->slaves, "Slave addresses A-B (default 1-247)");
    cmd->add_option("--timeout-ms", a->o.timeoutMs, "Response timeout per try (default: from the speed)")->check(CLI::Range(1, 10000));
    cmd->add_flag("--all", a->o.all, "Go on after the first confirmed hit");
    auto* sim = cmd->add_option_group("Simulated sensor", "The built-in simulated sensor, used without --port");
    sim->add_option("--sim-slave", a->o.simSlave, "Its slave address")->check(CLI::Range(1, 247));
    sim->add_option("--sim-baud", a->o.simBaud, "Its speed")->check(CLI::IsMember({1200, 2400, 4800, 9600, 19200}));
    sim->add_option("--sim-parity", a->simParity, "Its parity")->check(CLI::IsMember({"none", "even", "odd"}));
    cmd->callback([a] {
        ScanOptions o = a->o;
        if (!a->bauds.empty()) o.bauds = a->bauds;
        if (!a->parities.empty()) {
            o.parities.clear();
            for (const auto& p : a->parities) o.parities.push_back(parity_letter(p));
        }
        if (!a->slaves.empty()) parse_slaves(a->slaves, o.firstSlave, o.lastSlave);
        o.simParity = parity_letter(a->simParity);
        ScanResult r;
        try {
            r = scan_bus(o, std::cerr, isatty(STDERR_FILENO) != 0);
        } catch (const std::exception& e) {
            std::cerr << "devhost scan: " << e.what() << std::endl;
            throw CLI::RuntimeError(2);
        }
        std::cout << "tried " << r.tried << " of " << r.total << " combinations\n";
        for (const ScanHit& h : r.hits) {
            if (!h.confirmed) continue;
            std::cout << "sensor at slave " << h.slave << ", " << h.baud << " baud, parity " << parity_name(h.parity)
                      << "\n  devhost" << (o.port.empty() ? "" : " --port " + o.port) << " --baud " << h.baud
                      << " --parity " << parity_name(h.parity) << " --slave " << h.slave
                      << "\n  settings: {\"modbus\": {\"slave\": " << h.slave << "}}\n";
        }
        std::cout.flush();
        if (!r.confirmed()) {
            std::cout << "no sensor found" << std::endl;
            throw CLI::RuntimeError(1);
        }
    });
    return cmd;
}

}  // namespace commission
