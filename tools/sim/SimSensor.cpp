#include "sim/SimSensor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <modbus/modbus.h>

#include "common/modbus_rtu.h"
#include "common/pty.h"
#include "common/write_all.h"
#include "sim/ReplyFrames.h"

namespace qsim {

namespace {


// A serial line proper: a reply written still takes its time on the wire. On a pseudo-terminal
// (Unix98 slaves are majors 136 to 143, the multiplexer 5:2) or a socket it is at the other end
// as soon as it is written.
bool keeps_wire_time(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return !(m >= 136 && m <= 143) && !(m == 5 && minor(st.st_rdev) == 2);
}

}  // namespace

struct SimSensor::Slave {
    SlaveOptions options;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    Registers base{};
    unsigned driftPhase = 0;
    std::atomic<unsigned> requests{0};

    explicit Slave(const SlaveOptions& o, int baud) : options(o) {
        map = modbus_mapping_new(0, 0, kRegisters, kRegisters);
        if (map == nullptr) throw std::runtime_error("modbus_mapping_new failed");
        const Registers regs = default_registers(o.slave, baud);
        std::memcpy(map->tab_registers, regs.data(), sizeof regs);
        for (const auto& r : o.regs) map->tab_registers[r.first] = static_cast<std::uint16_t>(r.second);
        std::memcpy(base.data(), map->tab_registers, sizeof base);
    }
    ~Slave() {
        if (ctx != nullptr) modbus_free(ctx);  // the descriptor is closed by the sensor
        modbus_mapping_free(map);
    }
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    void drift_step() {
        // A triangle over twenty rounds: temperature up by 0.7 degC a round for ten rounds and
        // back, humidity down by 0.8 %RH a round and back. From the defaults that crosses 30 degC
        // and 40 %RH on the seventh round and comes back below them.
        const unsigned k = driftPhase++ % 20;
        const int t = static_cast<int>(k <= 10 ? k : 20 - k);
        const int temperature = base[0] + 7 * t;
        const int humidity = base[1] - 8 * t;
        map->tab_registers[0] = static_cast<std::uint16_t>(temperature < 0 ? 0 : temperature > 0xFFFF ? 0xFFFF : temperature);
        map->tab_registers[1] = static_cast<std::uint16_t>(humidity < 0 ? 0 : humidity);
        map->tab_registers[14] = dew_point_tenths(map->tab_registers[0], map->tab_registers[1]);
    }
};

SimSensor::SimSensor(const Options& options) : SimSensor(options.line()) {}

SimSensor::SimSensor(const LineOptions& options) : options_(options) {
    if (options_.slaves.empty()) throw std::invalid_argument("the simulated sensor needs at least one slave");
    if (options_.stopBits != 1 && options_.stopBits != 2)
        throw std::invalid_argument("stop bits must be 1 or 2, not " + std::to_string(options_.stopBits));
    for (const auto& o : options_.slaves) {
        if (o.slave < 1 || o.slave > 247)
            throw std::invalid_argument("slave " + std::to_string(o.slave) + " must be 1 to 247");
        for (const auto& s : slaves_)
            if (s->options.slave == o.slave) throw std::invalid_argument("slave " + std::to_string(o.slave) + " given twice");
        for (const auto& r : o.regs)
            if (r.first < 0 || r.first >= kRegisters || r.second < 0 || r.second > 0xFFFF)
                throw std::invalid_argument("register " + std::to_string(r.first) + "=" + std::to_string(r.second) +
                                            " of slave " + std::to_string(o.slave) + " is out of range");
        slaves_.push_back(std::make_unique<Slave>(o, options_.baud));
    }
    silentUs_ = qtools::silent_interval_us(options_.baud, options_.parity);
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

SimSensor::~SimSensor() {
    stop();
    // modbus_close restores the settings the port had before modbus_connect; a descriptor that
    // was adopted has none saved, so it is closed directly.
    if (port_ != nullptr) {
        modbus_close(port_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    slaves_.clear();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void SimSensor::make_contexts(const char* device) {
    for (auto& s : slaves_) {
        s->ctx = modbus_new_rtu(device, options_.baud, options_.parity, 8, options_.stopBits);
        if (s->ctx == nullptr) throw std::runtime_error(std::string(device) + ": " + modbus_strerror(errno));
        modbus_set_slave(s->ctx, s->options.slave);
    }
}

void SimSensor::open_path(const std::string& path) {
    make_contexts(path.c_str());
    if (modbus_connect(slaves_.front()->ctx) != 0) throw std::runtime_error(path + ": " + modbus_strerror(errno));
    port_ = slaves_.front()->ctx;
    fd_ = modbus_get_socket(port_);
    for (auto& s : slaves_) modbus_set_socket(s->ctx, fd_);
    onWire_ = keeps_wire_time(fd_);
    // libmodbus sets speed, parity and raw input; make sure no output or input translation is
    // left either, since a frame may hold any byte value.
    qtools::make_raw(fd_);
}

// On a pseudo-terminal both ends share one set of line settings and nothing is slowed or
// garbled by them, so a request sent at another speed or parity would arrive intact where a real
// sensor would hear noise. The sensor answers only when the line is set as its own. The
// pseudo-terminal drops PARENB, so parity shows in INPCK (set by libmodbus and Boost.Asio
// alike for even and odd) and PARODD.
bool SimSensor::line_matches() const {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return true;  // not a terminal: nothing to compare
    if (cfgetospeed(&t) != qtools::speed_of(options_.baud)) return false;
    if (((t.c_cflag & CSTOPB) != 0) != (options_.stopBits == 2)) return false;
    const bool parity = (t.c_cflag & PARENB) != 0 || (t.c_iflag & INPCK) != 0;
    const char seen = !parity ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    return seen == options_.parity;
}

void SimSensor::adopt_fd(int fd) {
    // Whoever opens the other side without setting the line finds it set as the sensor's own.
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfsetispeed(&t, qtools::speed_of(options_.baud));
        cfsetospeed(&t, qtools::speed_of(options_.baud));
        t.c_cflag &= ~(PARENB | PARODD | CSTOPB);
        t.c_iflag &= ~INPCK;
        if (options_.parity != 'N') {
            t.c_cflag |= PARENB;
            t.c_iflag |= INPCK;
            if (options_.parity == 'O') t.c_cflag |= PARODD;
        }
        if (options_.stopBits == 2) t.c_cflag |= CSTOPB;
        tcsetattr(fd, TCSANOW, &t);
    }
    fd_ = fd;
    onWire_ = keeps_wire_time(fd_);
    make_contexts("adopted");
    for (auto& s : slaves_) modbus_set_socket(s->ctx, fd_);
}

SimSensor::Slave& SimSensor::slave_at(int address) const {
    for (const auto& s : slaves_)
        if (s->options.slave == address) return *s;
    throw std::out_of_range("slave " + std::to_string(address) + " is not simulated");
}

Registers SimSensor::registers() const { return registers(slaves_.front()->options.slave); }

Registers SimSensor::registers(int slave) const {
    const Slave& s = slave_at(slave);
    std::lock_guard<std::mutex> lock(mutex_);
    Registers r{};
    std::memcpy(r.data(), s.map->tab_registers, sizeof r);
    return r;
}

unsigned SimSensor::requests(int slave) const { return slave_at(slave).requests; }

namespace {

// How much of a reply's hold under wire timing is spun instead of slept.
constexpr std::int64_t kWireSpinUs = 200;

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void SimSensor::serve() {
    // The replies' timing is the point of this thread: the kernel's default slack of 50 us on
    // each of its waits would show in every exchange.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const timespec silence{silentUs_ / 1000000, (silentUs_ % 1000000) * 1000};
    for (;;) {
        const int r = ::ppoll(fds, 2, cutter_.waiting() ? &silence : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (r == 0) {
            if (auto frame = cutter_.silence())
                handle_frame(frame->bytes.data(), static_cast<int>(frame->bytes.size()), frame->gapUs);
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The other end of the line is gone: nothing more can arrive, wait for the stop.
            fds[0].fd = -1;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        std::uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) continue;
        heardUs_ = now_us();
        for (const Frame& f : cutter_.bytes(chunk, static_cast<std::size_t>(n), heardUs_))
            handle_frame(f.bytes.data(), static_cast<int>(f.bytes.size()), f.gapUs);
    }
}

void SimSensor::start() { thread_ = std::thread([this] { serve(); }); }

void SimSensor::request_stop() {
    const char b = 1;
    const ssize_t n = ::write(stopPipe_[1], &b, 1);
    (void)n;
}

void SimSensor::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

// The line is quiet from the end of the reply: the moment its write began, plus on a serial line
// its time on the wire. Taken after the write, that moment would come late by however long this
// thread waited for the processor meanwhile, and the master, which may have read the reply and
// begun its gap, would seem to have kept a shorter one.
void SimSensor::wrote_reply(std::int64_t startUs, int bytes) {
    const long long bits = qtools::bits_per_char(options_.parity) + (options_.stopBits - 1);
    cutter_.quiet_since(onWire_ && bytes > 0 ? startUs + bytes * bits * 1000000LL / options_.baud : startUs);
}

void SimSensor::keep_wire_time(const std::uint8_t* query, int length) {
    const long long bits = qtools::bits_per_char(options_.parity) + (options_.stopBits - 1);
    const long long us = (length + reply_size(query, length)) * bits * 1000000LL / options_.baud + silentUs_;
    // An absolute deadline from the moment the request's last bytes were read: the time since
    // (cutting the frame, checking the line's settings) is not added again. The last stretch is
    // spun rather than slept: a thread woken from sleep runs tens of microseconds late on a
    // loaded or virtual machine, ten times a round, which a real sensor's UART is not.
    const std::int64_t due = heardUs_ + us;
    const std::int64_t wakeUs = due - kWireSpinUs;
    timespec at{static_cast<time_t>(wakeUs / 1000000), static_cast<long>(wakeUs % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    while (now_us() < due) {
    }
}

void SimSensor::handle_frame(const std::uint8_t* frame, int length, std::int64_t gapUs) {
    FrameSeen seen;
    seen.slave = frame[0];
    seen.function = frame[1];
    seen.gapUs = gapUs;
    ++heard_;
    if (options_.closeEvery != 0 && heard_ % options_.closeEvery == 0 && options_.onClose) {
        options_.onClose();
        if (options_.onFrame) options_.onFrame(seen);
        return;
    }
    // A request at another speed or parity is noise to a real sensor: no reply, not counted.
    if (line_matches()) {
        if (frame[0] == MODBUS_BROADCAST_ADDRESS) {
            // Every sensor acts on a broadcast write; none answers it.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& s : slaves_) {
                ++s->requests;
                ++requests_;
                modbus_reply(s->ctx, frame, length, s->map);
            }
        } else {
            for (auto& s : slaves_)
                if (s->options.slave == frame[0]) seen.answered = answer(*s, frame, length);
        }
    }
    if (options_.onFrame) options_.onFrame(seen);
}

int SimSensor::send_corrupted(Slave& s, const std::uint8_t* q) {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    std::size_t n = 0;
    const int fc = q[1];
    const unsigned start = get16(q + 2);
    const unsigned count = get16(q + 4);
    std::uint16_t* regs = s.map->tab_registers;
    frame[n++] = q[0];
    frame[n++] = q[1];
    if (is_plain_read(q)) {
        n = read_reply_body(regs, q, frame);
    } else if (fc == MODBUS_FC_WRITE_SINGLE_REGISTER && start < kRegisters) {
        regs[start] = static_cast<std::uint16_t>(count);
        std::memcpy(frame + n, q + 2, 4);
        n += 4;
    } else if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && count >= 1 && start + count <= kRegisters &&
               q[6] == 2 * count) {
        for (unsigned i = 0; i < count; ++i) regs[start + i] = static_cast<std::uint16_t>(get16(q + 7 + 2 * i));
        std::memcpy(frame + n, q + 2, 4);
        n += 4;
    } else {
        return 0;  // nothing sensible to damage: no reply at all
    }
    const unsigned bad = qtools::rtu::crc16(frame, n) ^ 0xFFFFu;
    frame[n++] = static_cast<std::uint8_t>(bad & 0xFF);
    frame[n++] = static_cast<std::uint8_t>(bad >> 8);
    // A line that is gone or takes nothing for a second: the master sees a timeout.
    qtools::write_all(fd_, frame, n, 1000);
    return static_cast<int>(n);
}

bool SimSensor::answer(Slave& s, const std::uint8_t* query, int length) {
    const unsigned n = ++s.requests;
    ++requests_;
    auto every = [n](unsigned k) { return k != 0 && n % k == 0; };
    const SlaveOptions& o = s.options;
    if (every(o.dropEvery)) return false;
    const bool corrupt = every(o.corruptEvery);
    const bool exception = !corrupt && every(o.exceptionEvery);
    if (options_.wireTiming && !corrupt && !exception && is_plain_read(query)) return answer_on_time(s, query, length);
    if (options_.wireTiming) keep_wire_time(query, length);
    if (o.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    if (exception) {
        const std::int64_t startUs = now_us();
        wrote_reply(startUs, modbus_reply_exception(s.ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE));
        return true;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    drift_on_read(s, query);
    const std::int64_t startUs = now_us();
    if (corrupt) {
        const int sent = send_corrupted(s, query);
        if (sent == 0) return false;
        wrote_reply(startUs, sent);
        return true;
    }
    // Input registers mirror the holding registers, so either table reads the same sensor.
    std::memcpy(s.map->tab_input_registers, s.map->tab_registers, kRegisters * sizeof(std::uint16_t));
    const int sent = modbus_reply(s.ctx, query, length, s.map);
    std::memcpy(s.map->tab_input_registers, s.map->tab_registers, kRegisters * sizeof(std::uint16_t));
    wrote_reply(startUs, sent);
    return sent > 0;
}

void SimSensor::drift_on_read(Slave& s, const std::uint8_t* query) {
    const int fc = query[1];
    if (s.options.drift && (fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) &&
        get16(query + 2) == 0)
        s.drift_step();
}

// Under wire timing a read's reply is made before the hold and only written after it: made
// after, it would go out late by libmodbus's work on it, where a real sensor's last byte ends on
// time. The bytes are those modbus_reply would send.
bool SimSensor::answer_on_time(Slave& s, const std::uint8_t* query, int length) {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    std::size_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drift_on_read(s, query);
        n = read_reply_body(s.map->tab_registers, query, frame);
    }
    const unsigned crc = qtools::rtu::crc16(frame, n);
    frame[n++] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[n++] = static_cast<std::uint8_t>(crc >> 8);
    keep_wire_time(query, length);
    if (s.options.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.options.delayMs));
    const std::int64_t startUs = now_us();
    const qtools::WriteResult w = qtools::write_all(fd_, frame, n, 1000);
    wrote_reply(startUs, w.end == qtools::Written::All ? static_cast<int>(n) : 0);
    return w.end == qtools::Written::All;
}

}  // namespace qsim
