#include "sim/SimSensor.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/crc.hpp>
#include <modbus/modbus.h>

#include "common/pty.h"

namespace qsim {

namespace {

using Crc16 = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

unsigned get16(const std::uint8_t* p) { return (unsigned(p[0]) << 8) | p[1]; }

void put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

void write_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the line is gone; the peer will see a timeout
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int baud_code(int baud) {
    switch (baud) {
        case 1200: return 1;
        case 2400: return 2;
        case 4800: return 3;
        case 9600: return 4;
        case 19200: return 5;
        default: return 0;
    }
}

std::uint16_t dew_point_tenths(std::uint16_t temperatureTenths, std::uint16_t humidityTenths) {
    const double t = temperatureTenths / 10.0;
    const double rh = humidityTenths / 10.0;
    if (rh <= 0.0) return 0;
    const double b = 17.62, c = 243.12;
    const double g = std::log(rh / 100.0) + b * t / (c + t);
    const double dp = c * g / (b - g);
    // The register is unsigned: a dew point below zero reads as 0.
    return dp <= 0.0 ? 0 : static_cast<std::uint16_t>(std::lround(dp * 10.0));
}

Registers default_registers(int slave, int baud) {
    Registers r{};
    r[0] = 253;   // 25.3 degC
    r[1] = 456;   // 45.6 %RH
    r[2] = static_cast<std::uint16_t>(slave);
    r[3] = static_cast<std::uint16_t>(baud_code(baud));
    // 4..7: the four alarm states, normal
    r[8] = 50;    // temperature low limit 5.0
    r[9] = 350;   // temperature high limit 35.0
    r[10] = 200;  // humidity low limit 20.0
    r[11] = 800;  // humidity high limit 80.0
    // 12, 13: offsets 0
    r[14] = dew_point_tenths(r[0], r[1]);
    r[15] = 0x0017;  // identity
    r[16] = 0x2A5C;
    r[17] = 1;       // program version 1.3
    r[18] = 3;
    return r;
}

std::pair<int, int> parse_reg(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("register setting \"" + text + "\" is not ADDR=VALUE");
    auto number = [&](const std::string& s, int max, const char* what) {
        std::size_t used = 0;
        long v = -1;
        try {
            v = std::stol(s, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != s.size() || s.empty() || v < 0 || v > max)
            throw std::invalid_argument(std::string(what) + " in \"" + text + "\" must be 0 to " + std::to_string(max));
        return static_cast<int>(v);
    };
    return {number(text.substr(0, eq), kRegisters - 1, "the address"), number(text.substr(eq + 1), 0xFFFF, "the value")};
}

SimSensor::SimSensor(const Options& options) : options_(options) {
    map_ = modbus_mapping_new(0, 0, kRegisters, kRegisters);
    if (map_ == nullptr) throw std::runtime_error("modbus_mapping_new failed");
    const Registers regs = default_registers(options_.slave, options_.baud);
    std::memcpy(map_->tab_registers, regs.data(), sizeof regs);
    for (const auto& r : options_.regs) map_->tab_registers[r.first] = static_cast<std::uint16_t>(r.second);
    std::memcpy(base_.data(), map_->tab_registers, sizeof base_);
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        modbus_mapping_free(map_);
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
}

SimSensor::~SimSensor() {
    stop();
    if (ctx_ != nullptr) {
        // modbus_close restores the settings the port had before modbus_connect; a descriptor
        // that was adopted has none saved, so it is closed directly.
        if (adopted_) {
            ::close(fd_);
        } else {
            modbus_close(ctx_);
        }
        modbus_free(ctx_);
    }
    modbus_mapping_free(map_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void SimSensor::open_path(const std::string& path) {
    ctx_ = modbus_new_rtu(path.c_str(), options_.baud, options_.parity, 8, 1);
    if (ctx_ == nullptr) throw std::runtime_error(path + ": " + modbus_strerror(errno));
    modbus_set_slave(ctx_, options_.slave);
    modbus_set_response_timeout(ctx_, 0, 1);  // see serve()
    if (modbus_connect(ctx_) != 0) {
        const std::string why = modbus_strerror(errno);
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error(path + ": " + why);
    }
    fd_ = modbus_get_socket(ctx_);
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
        t.c_cflag &= ~(PARENB | PARODD);
        t.c_iflag &= ~INPCK;
        if (options_.parity != 'N') {
            t.c_cflag |= PARENB;
            t.c_iflag |= INPCK;
            if (options_.parity == 'O') t.c_cflag |= PARODD;
        }
        tcsetattr(fd, TCSANOW, &t);
    }
    ctx_ = modbus_new_rtu("adopted", options_.baud, options_.parity, 8, 1);
    if (ctx_ == nullptr) throw std::runtime_error(std::string("modbus_new_rtu: ") + modbus_strerror(errno));
    modbus_set_slave(ctx_, options_.slave);
    modbus_set_response_timeout(ctx_, 0, 1);  // see serve()
    modbus_set_socket(ctx_, fd);
    fd_ = fd;
    adopted_ = true;
}

Registers SimSensor::registers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Registers r{};
    std::memcpy(r.data(), map_->tab_registers, sizeof r);
    return r;
}

void SimSensor::serve() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The other end of the line is gone: nothing more can arrive, wait for the stop.
            fds[0].fd = -1;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            const int rc = modbus_receive(ctx_, query);
            // 0: a request for another slave; below 0: a broken frame. Neither gets a reply.
            if (rc > 0) {
                handle(query, rc);
            } else if (rc == 0) {
                // After a request for another slave libmodbus takes the next frame for that
                // slave's reply and drops it. Alone on the line (a scan trying addresses) no such
                // reply comes and the next frame is a request, maybe for this sensor: the ignoring
                // pass is run at once, with no wait (the response timeout is 1 us), so it ends
                // before the next frame can arrive.
                modbus_receive(ctx_, query);
            }
        }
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

void SimSensor::drift_step() {
    // A triangle over twenty rounds: temperature up by 0.7 degC a round for ten rounds and back,
    // humidity down by 0.8 %RH a round and back. From the defaults that crosses 30 degC and
    // 40 %RH on the seventh round and comes back below them.
    const unsigned k = driftPhase_++ % 20;
    const int t = static_cast<int>(k <= 10 ? k : 20 - k);
    const int temperature = base_[0] + 7 * t;
    const int humidity = base_[1] - 8 * t;
    map_->tab_registers[0] = static_cast<std::uint16_t>(temperature < 0 ? 0 : temperature > 0xFFFF ? 0xFFFF : temperature);
    map_->tab_registers[1] = static_cast<std::uint16_t>(humidity < 0 ? 0 : humidity);
    map_->tab_registers[14] = dew_point_tenths(map_->tab_registers[0], map_->tab_registers[1]);
}

void SimSensor::send_corrupted(const std::uint8_t* q) {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    std::size_t n = 0;
    const int fc = q[1];
    const unsigned start = get16(q + 2);
    const unsigned count = get16(q + 4);
    frame[n++] = q[0];
    frame[n++] = q[1];
    if ((fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) && count >= 1 &&
        count <= MODBUS_MAX_READ_REGISTERS && start + count <= kRegisters) {
        frame[n++] = static_cast<std::uint8_t>(2 * count);
        for (unsigned i = 0; i < count; ++i, n += 2) put16(frame + n, map_->tab_registers[start + i]);
    } else if (fc == MODBUS_FC_WRITE_SINGLE_REGISTER && start < kRegisters) {
        map_->tab_registers[start] = static_cast<std::uint16_t>(count);
        std::memcpy(frame + n, q + 2, 4);
        n += 4;
    } else if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && count >= 1 && start + count <= kRegisters &&
               q[6] == 2 * count) {
        for (unsigned i = 0; i < count; ++i) map_->tab_registers[start + i] = static_cast<std::uint16_t>(get16(q + 7 + 2 * i));
        std::memcpy(frame + n, q + 2, 4);
        n += 4;
    } else {
        return;  // nothing sensible to damage: no reply at all
    }
    Crc16 crc;
    crc.process_bytes(frame, n);
    const unsigned bad = crc.checksum() ^ 0xFFFFu;
    frame[n++] = static_cast<std::uint8_t>(bad & 0xFF);
    frame[n++] = static_cast<std::uint8_t>(bad >> 8);
    write_all(fd_, frame, n);
}

void SimSensor::handle(const std::uint8_t* query, int length) {
    if (!line_matches()) return;  // noise to a real sensor: no reply, not counted
    const unsigned n = ++requests_;
    auto every = [n](unsigned k) { return k != 0 && n % k == 0; };
    if (every(options_.dropEvery)) return;
    if (options_.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    const bool corrupt = every(options_.corruptEvery);
    if (!corrupt && every(options_.exceptionEvery)) {
        modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    const int fc = query[1];
    if (options_.drift && (fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) &&
        get16(query + 2) == 0)
        drift_step();
    if (corrupt && query[0] != MODBUS_BROADCAST_ADDRESS) {
        send_corrupted(query);
        return;
    }
    // Input registers mirror the holding registers, so either table reads the same sensor.
    std::memcpy(map_->tab_input_registers, map_->tab_registers, kRegisters * sizeof(std::uint16_t));
    modbus_reply(ctx_, query, length, map_);
    std::memcpy(map_->tab_input_registers, map_->tab_registers, kRegisters * sizeof(std::uint16_t));
}

}  // namespace qsim
