#include "devhost/engine/Line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pty.h"
#include "sim/SimOptions.h"

namespace devhost {

namespace {

[[noreturn]] void refuse(int fd, const std::string& what) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw LineError(what + ": " + why);
}

}  // namespace

int open_serial(const site::LineSettings& line, const std::function<void(const std::string&)>& warn) {
    const std::string& path = line.port;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) throw PortInUse("port in use: " + path);
    if (fd < 0) throw LineError("cannot open port " + path + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(fd, &t) != 0) refuse(fd, "port " + path + " is not a serial line");
    // Two masters on one line corrupt each other's exchanges. The flock keeps out another devhost
    // (and any program that asks), whoever runs it; TIOCEXCL keeps out any later open() but
    // root's.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) throw PortInUse("port in use: " + path);
        throw LineError("cannot lock port " + path + ": " + std::strerror(err));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) refuse(fd, "cannot take port " + path + " exclusively");
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    if (line.parity != 'N') {
        t.c_cflag |= PARENB | (line.parity == 'O' ? PARODD : 0);
        t.c_iflag |= INPCK;  // check the parity of what arrives, as libmodbus does
    }
    // With VMIN 0 a read of an empty line returns 0, which reads as the line closed; with 1 it
    // reports EAGAIN, as the reactor expects of a non-blocking descriptor.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, qtools::speed_of(line.baud));
    cfsetospeed(&t, qtools::speed_of(line.baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) refuse(fd, "cannot set up port " + path);
    if (line.rs485) {
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        if (::ioctl(fd, TIOCSRS485, &rs) != 0)
            warn("rs485 ignored: " + path + " is not an RS-485 serial port (" + std::strerror(errno) + ")");
    }
    return fd;
}

SimulatedLine::SimulatedLine(qsim::LineOptions options, const std::string& frameLog) {
    if (!frameLog.empty()) {
        frameLog_.open(frameLog, std::ios::out | std::ios::trunc);
        if (!frameLog_) throw LineError("cannot write the frame log " + frameLog + ": " + std::strerror(errno));
        options.onFrame = [this](const qsim::FrameSeen& f) { frameLog_ << qsim::frame_line(f) << '\n' << std::flush; };
    }
    std::unique_ptr<qsim::SimSensor> sim;
    try {
        sim = std::make_unique<qsim::SimSensor>(options);
    } catch (const std::exception& e) {
        throw LineError(std::string("cannot start the simulated sensor: ") + e.what());
    }
    open(std::move(sim));
}

void SimulatedLine::open(std::unique_ptr<qsim::SimSensor> sim) {
    qtools::Pty pty;
    try {
        pty = qtools::open_pty();
        qtools::make_raw(pty.master);
        sim_ = std::move(sim);
        sim_->open_path(pty.slavePath);
    } catch (const std::exception& e) {
        if (pty.master >= 0) ::close(pty.master);
        throw LineError(std::string("cannot start the simulated sensor: ") + e.what());
    }
    sim_->start();
    master_ = pty.master;
    slavePath_ = pty.slavePath;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

SimulatedLine::~SimulatedLine() { sim_->stop(); }

}  // namespace devhost
