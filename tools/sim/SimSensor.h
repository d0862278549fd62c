// The simulated temperature and humidity sensor: Modbus-RTU slaves on one line, each serving the
// nineteen registers, keeping what is written to them, with optional drift and faults for tests
// and demonstrations. Frames for an address it does not serve go unanswered, as on a real bus.
// Owns the slaves, the line and its thread; calls libmodbus, the frame cutter and common/.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/FrameCutter.h"
#include "sim/Registers.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace qsim {

// One simulated sensor at one slave address.
struct SlaveOptions {
    int slave = 1;
    // Registers set at start, after the defaults: (address, value).
    std::vector<std::pair<int, int>> regs;
    // Temperature and humidity wander up and down, one step per round (each read of register 0).
    bool drift = false;
    // Every K-th request (counting all requests addressed to this slave) is answered wrongly;
    // 0 turns the fault off. Drop wins over corrupt, corrupt over exception. Dropping every
    // request (1) makes a dead sensor.
    unsigned dropEvery = 0;
    unsigned corruptEvery = 0;
    unsigned exceptionEvery = 0;
    // Delay before every reply.
    unsigned delayMs = 0;
};

// A frame the simulator heard on the line, well formed (its CRC right), for any address.
struct FrameSeen {
    int slave = 0;
    int function = 0;
    // Silence before its first byte since the previous frame on the line ended, either direction
    // (a reply ends when its write begins, on a serial line proper its time on the wire later);
    // -1 for the first frame.
    std::int64_t gapUs = -1;
    bool answered = false;
};

// Several sensors sharing one line.
struct LineOptions {
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stopBits = 1;   // 1 or 2
    std::vector<SlaveOptions> slaves;  // at least one, each address once
    // Keep a real line's character timing on a line that has none (a pseudo-terminal): a reply
    // is held back by the request's and its own time on the wire plus the silent interval, so
    // that its last byte arrives when it would on the wire.
    bool wireTiming = false;
    // Called on the serving thread for every frame heard, before the next one is read.
    std::function<void(const FrameSeen&)> onFrame;
    // Every K-th frame heard is left unanswered and onClose is called instead, on the serving
    // thread: a server over the network closes its client's connection mid-round. 0: never.
    unsigned closeEvery = 0;
    std::function<void()> onClose;
};

// The single-sensor form: one slave on its own line.
struct Options : SlaveOptions {
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'

    // The line of this one slave.
    LineOptions line() const;
};

// Parses "ADDR=VALUE" (decimal or 0x hex); throws std::invalid_argument naming the problem.
std::pair<int, int> parse_reg(const std::string& text);

// An option value with an optional slave prefix, "SLAVE:REST" or "REST".
struct SlavePrefixed {
    int slave = 0;  // 0: no prefix, every slave
    std::string rest;
};
// Splits off a prefix of 1..247; throws std::invalid_argument for another number before a colon.
SlavePrefixed parse_slave_prefix(const std::string& text);

class SimSensor {
public:
    explicit SimSensor(const Options& options);
    // Throws std::invalid_argument for no slaves, an address outside 1..247 or given twice, or
    // stop bits other than 1 or 2.
    explicit SimSensor(const LineOptions& options);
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

    // The first slave's registers and the requests addressed to any slave.
    Registers registers() const;
    unsigned requests() const { return requests_; }
    // One slave's; throws std::out_of_range for an address not served.
    Registers registers(int slave) const;
    unsigned requests(int slave) const;

private:
    struct Slave;

    Slave& slave_at(int address) const;
    // False when the line is set to another speed, parity or stop bits than the sensor's own.
    bool line_matches() const;
    void handle_frame(const std::uint8_t* frame, int length, std::int64_t gapUs);
    bool answer(Slave& s, const std::uint8_t* query, int length);
    // A plain read under wire timing: its reply made at once, written when its hold ends.
    bool answer_on_time(Slave& s, const std::uint8_t* query, int length);
    // A read from register 0 is a new round for a drifting sensor; under the register lock.
    void drift_on_read(Slave& s, const std::uint8_t* query);
    // The bytes sent; 0 when the request leaves nothing to damage and nothing is sent.
    int send_corrupted(Slave& s, const std::uint8_t* query);
    // A reply of that many bytes was written from startUs on (0 or less: none went out whole).
    void wrote_reply(std::int64_t startUs, int bytes);
    // With wireTiming: waits until the reply to query, written now, ends when it would on the wire.
    void keep_wire_time(const std::uint8_t* query, int length);
    // modbus_t contexts with this line's settings, one per slave; the first opens the port.
    void make_contexts(const char* device);

    LineOptions options_;
    std::vector<std::unique_ptr<Slave>> slaves_;
    modbus_t* port_ = nullptr;  // the context that opened the port, when open_path did
    int fd_ = -1;
    bool onWire_ = false;  // a serial line proper, not a pseudo-terminal or socket
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;  // guards the register mappings
    std::atomic<unsigned> requests_{0};
    unsigned heard_ = 0;  // frames heard, for closeEvery
    long silentUs_ = 0;
    std::int64_t heardUs_ = 0;  // when the line's last bytes were read
    FrameCutter cutter_;
    std::thread thread_;
};

}  // namespace qsim
