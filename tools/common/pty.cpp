/*
 * Opens pseudo-terminal masters, puts descriptors into raw mode and works out serial line timing.
 * Failed system calls end in fail(), which builds the exception from errno.
 */
#include "common/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qtools {

speed_t speed_of(int baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B0;
    }
}

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

Pty open_pty() {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) fail("posix_openpt");
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        // close() may overwrite errno, which fail() reads, so the first error is kept across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        fail("ptsname");
    }
    Pty p;
    p.master = fd;
    p.slavePath = name;
    return p;
}

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) fail("tcgetattr");
    // The speeds are read first and put back after cfmakeraw, so the line keeps its rate.
    const speed_t in = cfgetispeed(&t);
    const speed_t out = cfgetospeed(&t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, in);
    cfsetospeed(&t, out);
    if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

int bits_per_char(char parity) { return parity == 'N' ? 10 : 11; }

long silent_interval_us(int baud, char parity) {
    if (baud > 19200) return 1750;
    // 3.5 characters, rounded up to the next microsecond.
    const long bits35 = 35L * bits_per_char(parity);  // tenths of a character's bits
    // The rate must be above zero, as it divides. At 9600 baud without parity bits35 is 350, and
    // 350000000 / 96000 = 3645.8 gives 3646; with parity 385 gives 4011.
    return (bits35 * 1000000L + 10L * baud - 1) / (10L * baud);
}

}  // namespace qtools
