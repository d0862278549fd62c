/*
 * Supplies the descriptor of a line, either from a real serial device or from the master side of a
 * pseudo-terminal whose slave side the simulated sensor opens. Both are set non-blocking and
 * close-on-exec.
 */
#include "devhost/Line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pty.h"

namespace devhost {

int open_serial(const std::string& path, int baud, char parity) {
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK also keeps open
    // from waiting for a carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw LineError("cannot open port " + path + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        // Taken before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw LineError("port " + path + " is not a serial line: " + why);
    }
    cfmakeraw(&t);
    // CSIZE is a mask, so its bits have to be cleared before CS8 is set. Clearing PARENB and
    // PARODD here leaves parity 'N' with nothing more to do.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    if (parity != 'N') {
        t.c_cflag |= PARENB | (parity == 'O' ? PARODD : 0);
        t.c_iflag |= INPCK;  // check the parity of what arrives, as libmodbus does
    }
    // With VMIN 0 a read of an empty line returns 0, which reads as the line closed; with 1 it
    // reports EAGAIN, as the reactor expects of a non-blocking descriptor.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, qtools::speed_of(baud));
    cfsetospeed(&t, qtools::speed_of(baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw LineError("cannot set up port " + path + ": " + why);
    }
    return fd;
}

SimulatedLine::SimulatedLine(const qsim::Options& options) {
    qtools::Pty pty;
    try {
        pty = qtools::open_pty();
        qtools::make_raw(pty.master);
        sim_ = std::make_unique<qsim::SimSensor>(options);
        sim_->open_path(pty.slavePath);
    } catch (const std::exception& e) {
        // The destructor does not run when the constructor throws, so the master is closed here.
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
