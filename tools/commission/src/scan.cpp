#include "commission/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <algorithm>
#include <memory>
#include <sstream>

#include <modbus/modbus.h>

#include "common/pty.h"
#include "net/ClientBridge.h"
#include "net/PortAddress.h"
#include "net/Tcp.h"
#include "sim/SimSensor.h"

namespace commission {

namespace {

std::string duration_text(long long ms) {
    const long long s = (ms + 999) / 1000;
    std::ostringstream out;
    if (s >= 60) out << s / 60 << "m" << std::setw(2) << std::setfill('0') << s % 60 << "s";
    else out << s << "s";
    return out.str();
}

// A server on the network stands between the scan and the line, reached with the connect timeout
// and the socket options a line over the network has. Modbus TCP is libmodbus's own, on the
// connection made here; for RTU over TCP a bridge carries the frames between the server and a
// pseudo-terminal, which libmodbus then opens as a serial device.
struct Server {
    Server(const qnet::NetPort& p, int connectTimeoutMs) : port(p) {
        connect.timeoutMs = connectTimeoutMs;
        if (port.framing == qnet::Framing::Rtu) {
            qtools::Pty pty = qtools::open_pty();
            qtools::make_raw(pty.master);
            path = pty.slavePath;
            auto told = std::make_shared<std::string>();
            bridge = std::make_unique<qnet::ClientBridge>(port, connect,
                                                          [told](const std::string& s) { *told = s; }, pty.master);
            bridge->start();
            // Its first attempt is made in start(): a server that is not there ends the scan, so
            // the bridge's word on trying again does not hold here.
            if (bridge->counts().connects == 0) {
                bridge.reset();
                throw ScanError(told->substr(0, told->find("; trying again")));
            }
        }
    }
    // Modbus TCP: a new connection to the gateway, for libmodbus to take over.
    int dial() const {
        std::string why;
        const int fd = qnet::connect_to(port.at, connect, -1, why);
        if (fd < 0) throw ScanError(port.text() + ": cannot connect: " + why);
        return fd;
    }
    qnet::NetPort port;
    qnet::ConnectOptions connect;
    std::string path;  // RTU over TCP: the pseudo-terminal
    std::unique_ptr<qnet::ClientBridge> bridge;
};

modbus_t* new_context(const std::string& port, const Server* server, int baud, char parity) {
    if (server == nullptr) return modbus_new_rtu(port.c_str(), baud, parity, 8, 1);
    if (server->port.framing == qnet::Framing::Mbap)
        return modbus_new_tcp_pi(server->port.at.host.c_str(), server->port.at.service.c_str());
    return modbus_new_rtu(server->path.c_str(), baud, parity, 8, 1);
}

// One speed and parity on the line, for the tries at every address.
class Line {
public:
    Line(const std::string& port, const Server* server, int baud, char parity, int timeoutMs)
        : ctx_(new_context(port, server, baud, parity)) {
        if (ctx_ == nullptr) throw ScanError(port + ": " + modbus_strerror(errno));
        if (server != nullptr && server->port.framing == qnet::Framing::Mbap) {
            try {
                modbus_set_socket(ctx_, server->dial());
            } catch (...) {
                modbus_free(ctx_);
                throw;
            }
        } else if (modbus_connect(ctx_) != 0) {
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
    const int bits = qtools::bits_per_char(parity);
    // An 8-byte request and a 7-byte reply.
    return 50 + (15 * bits * 1000 + baud - 1) / baud;
}

namespace {

// One scan: the line's settings tried in turn, the addresses on each, the progress shown as it goes.
class Scan {
public:
    Scan(const ScanOptions& o, std::ostream& progress, bool interactive)
        : o_(o), progress_(progress), interactive_(interactive), port_(o.port), bauds_(o.bauds), parities_(o.parities) {}

    ScanResult run() {
        std::unique_ptr<BuiltInSensor> builtIn;
        if (port_.empty()) {
            builtIn = std::make_unique<BuiltInSensor>(o_);
            port_ = builtIn->path();
            progress_ << "simulated sensor on " << port_ << '\n';
        }
        through_server();
        count_tries();
        for (int baud : bauds_) {
            for (char parity : parities_) {
                const int timeoutMs = scan_timeout_ms(baud, parity, o_.timeoutMs);
                Line line(port_, server_.get(), baud, parity, timeoutMs);
                if (!interactive_) show_progress(baud, parity, o_.firstSlave);
                for (int slave = o_.firstSlave; slave <= o_.lastSlave; ++slave) {
                    if (interactive_) show_progress(baud, parity, slave);
                    ++result_.tried;
                    leftMs_ -= timeoutMs;
                    if (try_slave(line, baud, parity, slave) && !o_.all) return std::move(result_);
                }
            }
        }
        end_progress_line();
        return std::move(result_);
    }

private:
    // Through a server the line's speed and parity are the server's: one pass over the addresses.
    void through_server() {
        try {
            if (auto net = qnet::parse_port(port_)) {
                server_ = std::make_unique<Server>(*net, o_.connectTimeoutMs);
                // The speed only sets the gaps the master keeps: devhost's default when it is listed.
                const bool has9600 = std::find(bauds_.begin(), bauds_.end(), 9600) != bauds_.end();
                bauds_.resize(std::min<std::size_t>(bauds_.size(), 1));
                if (has9600) bauds_ = {9600};
                parities_.resize(std::min<std::size_t>(parities_.size(), 1));
                progress_ << "through "
                          << (net->framing == qnet::Framing::Mbap ? "the Modbus TCP gateway " : "the serial device server ")
                          << net->text() << ": slave addresses only, at the server's speed and parity\n";
            }
        } catch (const qnet::PortAddressError& e) {
            throw ScanError(std::string("port ") + e.what());
        }
    }

    void count_tries() {
        const unsigned perLine =
            o_.lastSlave >= o_.firstSlave ? static_cast<unsigned>(o_.lastSlave - o_.firstSlave + 1) : 0;
        result_.total = static_cast<unsigned>(bauds_.size() * parities_.size()) * perLine;
        // Time left: every try still to come waiting for its whole timeout, at most.
        for (int baud : bauds_)
            for (char parity : parities_)
                leftMs_ += static_cast<long long>(perLine) * scan_timeout_ms(baud, parity, o_.timeoutMs);
    }

    void show_progress(int baud, char parity, int slave) {
        std::ostringstream line;
        line << "tried " << result_.tried << '/' << result_.total << ", at " << baud << ' '
             << qtools::parity_name(parity) << " slave " << slave << ", at most " << duration_text(leftMs_) << " left";
        if (interactive_)
            progress_ << '\r' << line.str() << "\x1b[K" << std::flush;
        else
            progress_ << line.str() << '\n';
    }

    void end_progress_line() {
        if (interactive_) progress_ << "\r\x1b[K";
    }

    // Asks one address; true when a sensor there confirmed itself.
    bool try_slave(Line& line, int baud, char parity, int slave) {
        std::uint16_t reg0 = 0;
        const int rc = line.read(slave, 0, 1, &reg0);
        const int err = errno;
        if (rc != 1) {
            // A garbled or refusing answer still says something lives there.
            if (err == ETIMEDOUT || err == EMBBADSLAVE) return false;
            ScanHit hit{baud, parity, slave, false,
                        std::string("answered, but not with register 0: ") + modbus_strerror(err)};
            end_progress_line();
            progress_ << "answer at " << baud << ' ' << qtools::parity_name(parity) << " slave " << slave << ": "
                      << hit.detail << '\n';
            result_.hits.push_back(hit);
            return false;
        }
        ScanHit hit{baud, parity, slave, false, {}};
        std::uint16_t own[2] = {0, 0};
        std::ostringstream detail;
        if (line.read(slave, 2, 2, own) != 2) {
            detail << "register 0 read " << reg0 << ", but registers 2 and 3 could not be read: "
                   << modbus_strerror(errno);
        } else {
            const int code = qsim::baud_code(baud);
            // Through a server the speed is the server's: the baud code is told, not checked.
            hit.confirmed = own[0] == slave && (server_ || own[1] == code);
            detail << "register 0 read " << reg0 << ", registers 2 and 3 read address " << own[0] << " and baud code "
                   << own[1];
            if (!hit.confirmed && server_)
                detail << " (expected " << slave << ")";
            else if (!hit.confirmed)
                detail << " (expected " << slave << " and " << code << ")";
        }
        hit.detail = detail.str();
        end_progress_line();
        progress_ << (hit.confirmed ? "found" : "unconfirmed answer") << " at " << baud << ' '
                  << qtools::parity_name(parity) << " slave " << slave << ": " << hit.detail << '\n';
        result_.hits.push_back(hit);
        return hit.confirmed;
    }

    const ScanOptions& o_;
    std::ostream& progress_;
    const bool interactive_;
    std::string port_;
    std::vector<int> bauds_;
    std::vector<char> parities_;
    std::unique_ptr<Server> server_;
    ScanResult result_;
    long long leftMs_ = 0;
};

}  // namespace

ScanResult scan_bus(const ScanOptions& o, std::ostream& progress, bool interactive) {
    return Scan(o, progress, interactive).run();
}

}  // namespace commission
