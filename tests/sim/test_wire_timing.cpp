// The sensor keeping a real line's character timing on a pseudo-terminal: each reply is the same
// bytes as without it, and its last byte comes no sooner than the request's and the reply's time
// on the wire plus the silent interval after the request was written.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "common/pty.h"
#include "sim/SimSensor.h"
#include "support/frames.h"

using testing_support::Bytes;
using testing_support::hex;
using testing_support::with_crc;

namespace {

// One sensor on a pseudo-terminal, spoken to in raw bytes.
class RawSensor {
public:
    RawSensor(int baud, bool wireTiming, unsigned corruptEvery) {
        qsim::LineOptions o;
        o.baud = baud;
        o.wireTiming = wireTiming;
        qsim::SlaveOptions s;
        s.slave = 1;
        s.corruptEvery = corruptEvery;
        s.regs = {{3, 0x1234}, {18, 0xBEEF}};
        o.slaves = {s};
        sim_ = std::make_unique<qsim::SimSensor>(o);
        const qtools::Pty pty = qtools::open_pty();
        sim_->adopt_fd(pty.master);
        sim_->start();
        fd_ = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        qtools::make_raw(fd_);
    }
    ~RawSensor() {
        sim_->stop();
        if (fd_ >= 0) ::close(fd_);
    }
    RawSensor(const RawSensor&) = delete;
    RawSensor& operator=(const RawSensor&) = delete;

    // The request written; what came back until expected bytes or a second of quiet, and how long
    // after the write the last of them was read.
    Bytes exchange(const Bytes& request, std::size_t expected, std::chrono::microseconds& took) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(::write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        Bytes got;
        pollfd p{fd_, POLLIN, 0};
        while (got.size() < expected && ::poll(&p, 1, 1000) > 0) {
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        return got;
    }

private:
    std::unique_ptr<qsim::SimSensor> sim_;
    int fd_ = -1;
};

}  // namespace

TEST(SimWireTiming, RepliesAreTheSameBytesAndNoSoonerThanTheWireAllows) {
    const struct {
        const char* what;
        int baud;
        unsigned corruptEvery;
        Bytes request;
        std::size_t replyBytes;
    } cases[] = {
        {"every register", 115200, 0, with_crc(hex("01 03 00 00 00 13")), 5 + 2 * 19},
        {"input registers from the middle", 9600, 0, with_crc(hex("01 04 00 03 00 02")), 5 + 2 * 2},
        {"the last register", 115200, 0, with_crc(hex("01 03 00 12 00 01")), 5 + 2},
        {"past the registers: an exception", 115200, 0, with_crc(hex("01 03 00 12 00 02")), 5},
        {"a write, echoed", 115200, 0, with_crc(hex("01 06 00 05 00 07")), 8},
        {"a corrupted read", 115200, 1, with_crc(hex("01 03 00 00 00 02")), 5 + 2 * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::chrono::microseconds took{};
        RawSensor plain(c.baud, false, c.corruptEvery);
        const Bytes expected = plain.exchange(c.request, c.replyBytes, took);
        ASSERT_EQ(expected.size(), c.replyBytes);
        RawSensor timed(c.baud, true, c.corruptEvery);
        EXPECT_EQ(hex(timed.exchange(c.request, c.replyBytes, took)), hex(expected));
        const long bits = qtools::bits_per_char('N');
        const long wire = static_cast<long>(c.request.size() + c.replyBytes) * bits * 1000000L / c.baud +
                          qtools::silent_interval_us(c.baud, 'N');
        EXPECT_GE(took.count(), wire);
    }
}
