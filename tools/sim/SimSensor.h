// The simulated temperature and humidity sensor: a Modbus-RTU slave on libmodbus serving the
// nineteen registers, keeping what is written to them, with optional drift and faults for tests
// and demonstrations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace qsim {

constexpr int kRegisters = 19;
using Registers = std::array<std::uint16_t, kRegisters>;

struct Options {
    int slave = 1;
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    // Registers set at start, after the defaults: (address, value).
    std::vector<std::pair<int, int>> regs;
    // Temperature and humidity wander up and down, one step per round (each read of register 0).
    bool drift = false;
    // Every K-th request (counting all requests addressed to this slave) is answered wrongly;
    // 0 turns the fault off. Drop wins over corrupt, corrupt over exception.
    unsigned dropEvery = 0;
    unsigned corruptEvery = 0;
    unsigned exceptionEvery = 0;
    // Delay before every reply.
    unsigned delayMs = 0;
};

// The baud code register value for a line speed: 1200..19200 give 1..5, anything else 0.
int baud_code(int baud);
// Dew point in tenths of a degree (Magnus formula) for tenths of a degree and of %RH.
std::uint16_t dew_point_tenths(std::uint16_t temperatureTenths, std::uint16_t humidityTenths);
// The registers a fresh sensor holds: 25.3 degC, 45.6 %RH, its address, the baud code, alarms
// normal, limits, no offsets, the dew point, identity and version words.
Registers default_registers(int slave, int baud);
// Parses "ADDR=VALUE" (decimal or 0x hex); throws std::invalid_argument naming the problem.
std::pair<int, int> parse_reg(const std::string& text);

class SimSensor {
public:
    explicit SimSensor(const Options& options);
    ~SimSensor();
    SimSensor(const SimSensor&) = delete;
    SimSensor& operator=(const SimSensor&) = delete;

    // Opens a device path (a serial port or a pseudo-terminal's slave side) with the line
    // settings of the options, in raw mode. Throws std::runtime_error.
    void open_path(const std::string& path);
    // Serves on a descriptor that is already open (a pseudo-terminal's master side); the
    // simulator owns it from then on. A terminal gets the sensor's own speed and parity.
    void adopt_fd(int fd);

    // Serves requests on the calling thread until stop().
    void serve();
    // Serves on a thread of its own.
    void start();
    // Ends serve() (from any thread, or a signal handler) and joins the thread if there is one.
    void stop();
    // Async-signal-safe part of stop(): wakes serve() so that it returns.
    void request_stop();

    Registers registers() const;
    unsigned requests() const { return requests_; }

private:
    // False when the line is set to another speed or parity than the sensor's own.
    bool line_matches() const;
    void handle(const std::uint8_t* query, int length);
    void drift_step();
    void send_corrupted(const std::uint8_t* query);

    Options options_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int fd_ = -1;
    bool adopted_ = false;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;  // guards the register mapping
    Registers base_{};
    unsigned driftPhase_ = 0;
    std::atomic<unsigned> requests_{0};
    std::thread thread_;
};

}  // namespace qsim
