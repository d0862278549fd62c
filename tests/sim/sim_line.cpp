/*
 * Joins a simulated sensor to the master end of a pseudo-terminal and opens the slave end twice,
 * once through libmodbus and once as a plain descriptor. start() has to run first, since the
 * reads, writes and raw exchanges use what it opens. Requests go out through one of those two
 * openings, while the sensor's report of each frame comes back separately through the hook into
 * frames_, which mutex_ guards and told_ announces.
 */
#include "sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/pty.h"

// start() can end early at a failed assertion, so the handles are checked before they are closed.
// The sensor is stopped here because sim_ is declared before mutex_, told_ and frames_ and so is
// destroyed after them, while its hook uses all three.
SimLine::~SimLine() {
    if (master_ != nullptr) {
        modbus_close(master_);
        modbus_free(master_);
    }
    if (raw_ >= 0) ::close(raw_);
    if (sim_) sim_->stop();
}

void SimLine::start(qsim::LineOptions options) {
    // Replaces a hook the caller may have put in the options, and has to be set before the sensor
    // is built from them.
    options.onFrame = [this](const qsim::FrameSeen& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(f);
        told_.notify_all();
    };
    options_ = options;
    sim_ = std::make_unique<qsim::SimSensor>(options);
    const qtools::Pty pty = qtools::open_pty();
    sim_->adopt_fd(pty.master);
    sim_->start();
    path_ = pty.slavePath;
    master_ = modbus_new_rtu(path_.c_str(), options.baud, options.parity, 8, options.stopBits);
    ASSERT_NE(master_, nullptr);
    ASSERT_EQ(modbus_connect(master_), 0) << modbus_strerror(errno);
    // The timeout is 0 s plus 300000 us, so a read from a silent slave costs a test 0.3 s.
    modbus_set_response_timeout(master_, 0, 300000);
    raw_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(raw_, 0);
    qtools::make_raw(raw_);
}

std::vector<std::uint16_t> SimLine::read(int slave, int count) {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    modbus_set_slave(master_, slave);
    const int n = modbus_read_registers(master_, 0, count, words.data());
    if (n != count) return {};
    return words;
}

int SimLine::write(int slave, int address, std::uint16_t value) {
    modbus_set_slave(master_, slave);
    return modbus_write_register(master_, address, value);
}

testing_support::Bytes SimLine::exchange_raw(const testing_support::Bytes& bytes, std::size_t expected, int timeoutMs) {
    EXPECT_EQ(::write(raw_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    testing_support::Bytes got;
    pollfd p{raw_, POLLIN, 0};
    // The timeout starts again with each poll, so it limits the quiet between pieces and not the
    // whole exchange. A read takes up to 256 bytes, so the result can be longer than expected.
    while (got.size() < expected && ::poll(&p, 1, timeoutMs) > 0) {
        std::uint8_t buf[256];
        const ssize_t n = ::read(raw_, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

std::vector<qsim::FrameSeen> SimLine::frames(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout is not reported: the caller gets the frames there are, fewer or more than count,
    // and has to check the size.
    told_.wait_for(lock, std::chrono::seconds(2), [&] { return frames_.size() >= count; });
    return frames_;
}

void SimLine::keep_silent_interval() const {
    std::this_thread::sleep_for(std::chrono::microseconds(qtools::silent_interval_us(options_.baud, options_.parity)));
}
