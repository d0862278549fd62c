#include "devhost/Runner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "commission/bus_health.h"
#include "commission/plot.h"
#include "common/pty.h"
#include "devhost/Controller.h"
#include "devhost/History.h"
#include "devhost/Record.h"
#include "quelvar/live_values.h"
#include "quelvar/quelvar_Data.h"
#include "sim/SimSensor.h"
#include "smd/Provider.h"
#include "smd/SPModbus.h"

namespace devhost {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The outcome query after a write: any code the driver does not serve itself answers with the
// outcome of the last command.
constexpr int kQueryCode = 802;

struct ExitError {
    int code;
    std::string message;
};

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string beside_executable(const std::string& name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string dir(self, static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

Json::Value read_settings(const std::string& file) {
    if (file.empty()) return Json::Value(Json::objectValue);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ExitError{2, "cannot read settings " + file + ": " + std::strerror(errno)};
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    if (!Json::parseFromStream(b, in, &v, &errs))
        throw ExitError{2, "settings " + file + " is not a JSON text: " + errs};
    if (!v.isObject()) throw ExitError{2, "settings " + file + " must be a JSON object"};
    return v;
}


// A serial port in raw 8-bit mode at the given speed and parity, one stop bit, no flow control.
int open_serial(const std::string& path, int baud, char parity) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ExitError{1, "cannot open port " + path + ": " + std::strerror(errno)};
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw ExitError{1, "port " + path + " is not a serial line: " + why};
    }
    cfmakeraw(&t);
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
        throw ExitError{1, "cannot set up port " + path + ": " + why};
    }
    return fd;
}

std::string local_time_text(const boost::posix_time::ptime& t) {
    std::string s = boost::posix_time::to_iso_extended_string(t);
    const auto pos = s.find('T');
    if (pos != std::string::npos) s[pos] = ' ';
    return s;
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

class Runner : private DevhostController::Watcher {
public:
    Runner(const RunOptions& o) : o_(o), t35_(qtools::silent_interval_us(o.baud, o.parityLetter())) {}
    ~Runner();
    int run();

private:
    enum class Phase { Idle, Round, Command };
    enum class Fed { Waiting, Continued, Ended, Stray };
    struct IoResult {
        int result = 0;
        int used = 0;
        std::string text;  // 801's text or the live values behind 803's address
        std::vector<unsigned char> out;
    };

    void setup();
    void open_line();
    void init_device();
    void load_cache();

    void show(const std::string& line);
    bool recording() const { return controller_->recording(); }

    // What the controller hands on (DevhostController::Watcher).
    void event(const Json::Value& e, const unsigned char* data, unsigned size) override;
    void request(int fc, int start, int count) override;
    void reset() override;
    void error(const char* reason, int detail) override;
    void published(int kind) override;
    void history(const unsigned char* data, unsigned size) override;
    bool send_data(const unsigned char* data, unsigned len);

    void arm_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    Fed feed(unsigned char* data, unsigned len);
    void kick_tx();
    void discard_input();
    void arm_reply_timer();
    void on_reply_timer(const boost::system::error_code& ec);
    void on_reply_timeout();
    void exchange_end();

    void begin_round();
    void round_end();
    void next_or_stop();
    void show_round();
    void finish();

    IoResult io_control(int code, const std::vector<unsigned char>& in, int outLen);
    void worker_loop();
    void run_command(const Command& c, unsigned endedBefore);
    void command_done();

    const RunOptions& o_;
    const long t35_;  // silent interval, microseconds
    std::FILE* display_ = stdout;
    int displayFd_ = -1;
    std::mutex displayMutex_;

    std::unique_ptr<EventLog> log_;
    std::unique_ptr<History> history_;
    bool historyFailed_ = false;
    Json::Value settings_;
    std::string pluginPath_;
    std::string historyPath_;
    void* plugin_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    std::shared_ptr<DevhostController> controller_;
    SMDSPDevice* dev_ = nullptr;
    SPModbus* modbus_ = nullptr;
    int slave_ = 1;

    std::unique_ptr<qsim::SimSensor> sim_;
    // One thread runs it: what that thread posts to itself needs no wake-up of the reactor.
    asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_1};
    asio::posix::stream_descriptor line_{io_};
    asio::steady_timer txTimer_{io_};
    asio::steady_timer replyTimer_{io_};
    asio::steady_timer roundTimer_{io_};
    asio::signal_set signals_{io_, SIGINT, SIGTERM};

    // One call into the plug-in at a time: the request path waits for the polling path.
    std::mutex driverMutex_;

    std::mutex txMutex_;
    std::vector<unsigned char> txFrame_;
    std::vector<unsigned char> txOut_;  // the frame being written; both keep their capacity
    std::atomic<bool> txPending_{false};
    std::atomic<unsigned> requests_{0};
    bool reading_ = false;
    std::array<unsigned char, 4096> rxBuf_{};
    bool awaiting_ = false;
    // The reply timer is not moved for every request: it waits for a moment no later than
    // replyDue_ and, if an exchange is still outstanding then, waits on until replyDue_.
    SteadyClock::time_point replyDue_{};
    bool replyTimerArmed_ = false;
    SteadyClock::time_point quietFrom_{};
    bool lineFailed_ = false;

    Phase phase_ = Phase::Idle;
    SteadyClock::time_point roundStart_{};
    bool published_ = false;
    std::string lastError_;
    unsigned completed_ = 0;
    unsigned failed_ = 0;
    unsigned failedStreak_ = 0;
    std::size_t nextCommand_ = 0;
    std::atomic<bool> stopRequested_{false};
    bool finished_ = false;
    int lastKind_ = 0;
    std::map<std::string, bool> alarmStates_;
    commission::BusHealth bus_;
    std::unique_ptr<Json::CharReader> reader_{Json::CharReaderBuilder().newCharReader()};
    std::string shownText_;    // the 801 text of the last round line shown, empty if none
    std::string shownValues_;  // that line after "round N:"

    std::thread worker_;
    std::mutex workMutex_;
    std::condition_variable workCv_;
    std::condition_variable exchangeCv_;  // a command waiting for its exchange; notified per exchange
    std::optional<Command> job_;
    bool quit_ = false;
    unsigned exchangesEnded_ = 0;
};

Runner::~Runner() {
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        quit_ = true;
    }
    workCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (dev_ != nullptr) {
        delete dev_;
        dev_ = nullptr;
        if (controller_) controller_->note(make_event("delete"));
    }
    if (sim_) sim_->stop();
    providers_.clear();
    controller_.reset();
    if (log_) log_->flush();
    if (plugin_ != nullptr) dlclose(plugin_);
    if (displayFd_ >= 0) std::fclose(display_);
}

void Runner::show(const std::string& line) {
    std::lock_guard<std::mutex> lock(displayMutex_);
    std::fputs(line.c_str(), display_);
    std::fputc('\n', display_);
    std::fflush(display_);
}

// Everything that can be refused before the first call into the plug-in: files, directories, the
// plug-in itself. Relative paths given on the command line are taken from where devhost started.
void Runner::setup() {
    settings_ = read_settings(o_.settingsFile);

    std::FILE* events = nullptr;
    bool ownEvents = false;
    if (o_.events == "-") {
        events = stderr;
    } else if (!o_.events.empty()) {
        events = std::fopen(o_.events.c_str(), "w");
        if (events == nullptr) throw ExitError{2, "cannot write events " + o_.events + ": " + std::strerror(errno)};
        ownEvents = true;
    }
    log_ = std::make_unique<EventLog>(events, ownEvents);

    if (!o_.trace.empty()) {
        const int fd = ::open(o_.trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw ExitError{2, "cannot write trace " + o_.trace + ": " + std::strerror(errno)};
        // The plug-in writes its trace lines to standard output; the display keeps the terminal.
        std::cout.flush();
        std::fflush(stdout);
        displayFd_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        ::close(fd);
        display_ = fdopen(displayFd_, "w");
    }

    pluginPath_ = o_.plugin.empty() ? beside_executable("quelvar.so") : absolute(o_.plugin);
    if (o_.history != "none" && !o_.history.empty()) historyPath_ = absolute(o_.history);
    if (!o_.workdir.empty() && chdir(o_.workdir.c_str()) != 0)
        throw ExitError{2, "cannot use working directory " + o_.workdir + ": " + std::strerror(errno)};
    if (o_.history.empty()) historyPath_ = absolute("devhost-history.sqlite");
    if (!historyPath_.empty()) {
        try {
            history_ = std::make_unique<History>(historyPath_, false);
        } catch (const HistoryError& e) {
            throw ExitError{2, e.what()};
        }
    }

    plugin_ = dlopen(pluginPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin_ == nullptr) throw ExitError{2, "cannot load plug-in " + pluginPath_ + ": " + dlerror()};
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(plugin_, "get_providers"));
    if (entry == nullptr) throw ExitError{2, "plug-in " + pluginPath_ + " has no get_providers"};
    providers_ = entry();
    std::shared_ptr<SMDSPDeviceProvider> provider;
    for (const auto& p : providers_)
        if ((provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(p))) break;
    if (!provider) throw ExitError{2, "plug-in " + pluginPath_ + " offers no serial device provider"};

    // --slave names the sensor for the master and for the simulated sensor alike.
    slave_ = o_.slave;
    if (o_.slaveGiven) {
        settings_["modbus"]["slave"] = o_.slave;
    } else {
        // Const lookups: indexing the settings would add the keys, and the host reads a key that
        // is present but null as a bad value.
        const Json::Value& settings = settings_;
        const Json::Value& modbus = settings["modbus"];
        if (modbus.isObject() && modbus["slave"].isIntegral()) slave_ = modbus["slave"].asInt();
    }

    DevhostController::Watcher& watcher = *this;
    controller_ = std::make_shared<DevhostController>(*log_, watcher);
    controller_->onSendData = [this](const unsigned char* d, unsigned n) { return send_data(d, n); };
    dev_ = provider->create();
    controller_->note(make_event("create"));
    modbus_ = dynamic_cast<SPModbus*>(dev_);
    if (modbus_ == nullptr) throw ExitError{2, "plug-in " + pluginPath_ + ": the device is not a Modbus device"};
}

void Runner::init_device() {
    std::lock_guard<std::mutex> lock(driverMutex_);
    Json::Value e = make_event("Init");
    e["dataId"] = o_.dataId;
    e["result"] = dev_->Init(controller_, o_.dataId, settings_);
    controller_->note(e);
    e = make_event("InitV");
    e["dataId"] = o_.dataId;
    e["result"] = dev_->InitV(nullptr, o_.dataId, settings_);
    controller_->note(e);
    e = make_event("InitSetting");
    try {
        e["result"] = dev_->InitSetting(settings_);
        controller_->note(e);
    } catch (const std::exception& ex) {
        e["error"] = ex.what();
        controller_->note(e);
        std::cout.flush();
        throw ExitError{2, std::string("InitSetting failed: ") + ex.what()};
    } catch (...) {
        e["error"] = "unknown exception";
        controller_->note(e);
        std::cout.flush();
        throw ExitError{2, "InitSetting failed with an exception that is not a std::exception"};
    }
}

void Runner::load_cache() {
    if (!history_) return;
    std::optional<std::string> cached;
    try {
        cached = history_->newest(o_.dataId);
    } catch (const HistoryError& e) {
        throw ExitError{2, e.what()};
    }
    if (!cached) return;
    std::lock_guard<std::mutex> lock(driverMutex_);
    published_ = false;
    Json::Value e = make_event("LoadFromCache");
    e["size"] = static_cast<Json::UInt64>(cached->size());
    e["result"] = dev_->LoadFromCache(*cached);
    controller_->note(e);
    show("cached record loaded (" + std::to_string(cached->size()) + " bytes): " + describe(*cached));
}

void Runner::open_line() {
    int fd = -1;
    if (o_.port.empty()) {
        qtools::Pty pty;
        try {
            pty = qtools::open_pty();
            qtools::make_raw(pty.master);
            qsim::Options so = o_.sim;
            so.slave = slave_;
            so.baud = o_.baud;
            so.parity = o_.parityLetter();
            sim_ = std::make_unique<qsim::SimSensor>(so);
            sim_->open_path(pty.slavePath);
        } catch (const std::exception& e) {
            if (pty.master >= 0) ::close(pty.master);
            throw ExitError{1, std::string("cannot start the simulated sensor: ") + e.what()};
        }
        sim_->start();
        fd = pty.master;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        show("simulated sensor on " + pty.slavePath + ", slave " + std::to_string(slave_));
    } else {
        fd = open_serial(o_.port, o_.baud, o_.parityLetter());
        show("serial line " + o_.port + " at " + std::to_string(o_.baud) + " baud, 8" + std::string(1, o_.parityLetter()) +
             "1, slave " + std::to_string(slave_) + ", response timeout " + std::to_string(o_.responseTimeoutMs()) + " ms");
    }
    line_.assign(fd);
}

// --- events -------------------------------------------------------------------------------------

void Runner::event(const Json::Value& e, const unsigned char* data, unsigned size) {
    const std::string op = e["op"].asString();
    if (op == "request") {
        request(e["fc"].asInt(), e["start"].asInt(), e["count"].asInt());
    } else if (op == "Reset") {
        reset();
    } else if (op == "SendSP") {
        published(e["kind"].asInt());
    } else if (op == "SaveDeviceHistory") {
        history(data, size);
    } else if (op == "CheckThresholdBool") {
        const std::string key = e["alarmId"].asString() + "\x1f" + e["label"].asString();
        const bool active = e["active"].asBool();
        bool& state = alarmStates_[key];
        if (active != state) {
            if (active)
                show("alarm raised: " + e["label"].asString() + " " + e["alarmId"].asString() + " level " +
                     std::to_string(e["level"].asInt()) + ": " + e["desc"].asString());
            else
                show("alarm cleared: " + e["label"].asString() + " " + e["alarmId"].asString() + " at " +
                     e["value"].asString());
            state = active;
        }
    } else if (op == "on_error") {
        error(e["reason"].asString().c_str(), e["detail"].asInt());
    }
}

void Runner::request(int fc, int start, int count) {
    bus_.request(fc, start, count, SteadyClock::now());
    ++requests_;
}

void Runner::reset() { bus_.reset(SteadyClock::now()); }

void Runner::error(const char* reason, int detail) {
    bus_.error(reason, SteadyClock::now());
    lastError_ = reason;
    if (detail != 0) lastError_ += " " + std::to_string(detail);
}

void Runner::published(int kind) {
    published_ = true;
    lastKind_ = kind;
}

void Runner::history(const unsigned char* data, unsigned size) {
    if (!history_ || data == nullptr || historyFailed_) return;
    try {
        const auto now = boost::posix_time::second_clock::local_time();
        history_->store(o_.dataId, lastKind_, data, size, std::time(nullptr), local_time_text(now));
    } catch (const HistoryError& ex) {
        historyFailed_ = true;
        show(std::string("history not stored from here on: ") + ex.what());
    }
}

// --- the line -----------------------------------------------------------------------------------

// The driver's request, from either path. It is written once the line has been quiet for the
// silent interval.
bool Runner::send_data(const unsigned char* data, unsigned len) {
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txFrame_.assign(data, data + len);
        txPending_ = true;
    }
    // On the polling thread the caller sends it once the driver has returned (after_driver);
    // a round trip through the queue would cost another turn of the reactor.
    if (!io_.get_executor().running_in_this_thread()) asio::post(io_, [this] { kick_tx(); });
    return true;
}

// The reactor reads what arrives as it arrives. Unlike a wait for readiness, arming a read does
// not register the line with epoll again (which polls the tty each time).
void Runner::arm_read() {
    if (reading_ || finished_) return;
    reading_ = true;
    line_.async_read_some(asio::buffer(rxBuf_),
                          [this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void Runner::on_read(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (ec == asio::error::operation_aborted || finished_) return;
    if (ec) {
        show(std::string("line failed: ") + (ec == asio::error::eof ? std::string("closed") : ec.message()));
        lineFailed_ = true;
        finish();
        return;
    }
    // A request is about to go out: what came now came before it and is discarded, not taken
    // as its reply. kick_tx reads on once the request is written.
    if (txPending_) {
        if (recording()) {
            Json::Value e = make_event("discarded");
            e["size"] = static_cast<unsigned>(n);
            controller_->note(e);
        }
        return;
    }
    quietFrom_ = SteadyClock::now();
    switch (feed(rxBuf_.data(), static_cast<unsigned>(n))) {
        case Fed::Ended: exchange_end(); break;
        case Fed::Continued: awaiting_ = false; break;
        case Fed::Waiting:
        case Fed::Stray: break;
    }
    arm_read();
    kick_tx();  // the next request, if the reply brought one
}

Runner::Fed Runner::feed(unsigned char* data, unsigned len) {
    std::lock_guard<std::mutex> lock(driverMutex_);
    if (txPending_) {
        // Read just before the request path queued a request: these bytes came before it.
        if (recording()) {
            Json::Value e = make_event("discarded");
            e["size"] = len;
            controller_->note(e);
        }
        return Fed::Stray;
    }
    const unsigned before = requests_;
    const int r = dev_->process(data, len);
    if (recording()) {
        Json::Value e = make_event("process");
        e["size"] = len;
        e["data"] = to_hex(data, len);
        e["result"] = r;
        controller_->note(e);
    }
    if (!awaiting_) return Fed::Stray;  // the master has reported them as unsolicited
    if (r == SPModbus::kIncomplete && requests_ == before) return Fed::Waiting;
    return requests_ != before ? Fed::Continued : Fed::Ended;
}

void Runner::discard_input() {
    const int fd = line_.native_handle();
    if (!recording()) {
        // Nobody is told how much was pending: no need to read it first.
        tcflush(fd, TCIFLUSH);
        return;
    }
    unsigned char buf[4096];
    unsigned total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<unsigned>(n);
    tcflush(fd, TCIFLUSH);
    if (total > 0 && recording()) {
        Json::Value e = make_event("discarded");
        e["size"] = total;
        controller_->note(e);
    }
}

void Runner::kick_tx() {
    if (finished_ || !txPending_) return;
    const auto now = SteadyClock::now();
    const auto due = quietFrom_ + std::chrono::microseconds(t35_);
    if (now < due) {
        txTimer_.expires_at(due);
        txTimer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) kick_tx();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        txOut_.swap(txFrame_);
        txPending_ = false;
    }
    const std::vector<unsigned char>& frame = txOut_;
    discard_input();
    const int fd = line_.native_handle();
    std::size_t off = 0;
    while (off < frame.size()) {
        const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            show(std::string("line failed: ") + std::strerror(errno));
            lineFailed_ = true;
            finish();
            return;
        }
    }
    // write() returns once the bytes are queued; on a real line they still take their time.
    const auto onWire = std::chrono::microseconds(static_cast<long long>(frame.size()) *
                                                  qtools::bits_per_char(o_.parityLetter()) * 1000000LL / o_.baud);
    const auto sent = SteadyClock::now();
    quietFrom_ = sent + onWire;
    awaiting_ = true;
    replyDue_ = sent + onWire + std::chrono::milliseconds(o_.responseTimeoutMs());
    // Armed for a later moment, the timer is moved to this one; armed for an earlier one, it
    // waits on from there (on_reply_timer).
    if (!replyTimerArmed_ || replyTimer_.expiry() > replyDue_) arm_reply_timer();
    arm_read();
}

void Runner::arm_reply_timer() {
    replyTimer_.expires_at(replyDue_);
    replyTimerArmed_ = true;
    replyTimer_.async_wait([this](const boost::system::error_code& ec) { on_reply_timer(ec); });
}

void Runner::on_reply_timer(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        // Moved by arm_reply_timer, which has armed it again, or stopped by finish.
        return;
    }
    replyTimerArmed_ = false;
    if (finished_ || !awaiting_) return;  // nothing outstanding: the next request arms it
    if (SteadyClock::now() < replyDue_) return arm_reply_timer();
    on_reply_timeout();
}

void Runner::on_reply_timeout() {
    awaiting_ = false;
    {
        std::lock_guard<std::mutex> lock(driverMutex_);
        modbus_->on_timeout();
        if (recording()) controller_->note(make_event("on_timeout"));
    }
    exchange_end();
    kick_tx();  // a request the timeout brought
}

void Runner::exchange_end() {
    awaiting_ = false;
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        ++exchangesEnded_;
    }
    exchangeCv_.notify_all();
    if (phase_ == Phase::Round) round_end();
}

// --- rounds -------------------------------------------------------------------------------------

void Runner::begin_round() {
    if (finished_) return;
    phase_ = Phase::Round;
    published_ = false;
    lastError_.clear();
    roundStart_ = SteadyClock::now();
    const unsigned before = requests_;
    {
        std::lock_guard<std::mutex> lock(driverMutex_);
        const int result = dev_->RefreshStatus();
        if (recording()) {
            Json::Value e = make_event("RefreshStatus");
            e["result"] = result;
            controller_->note(e);
        }
    }
    if (requests_ == before) return round_end();  // nothing asked for, nothing to wait for
    kick_tx();
}

void Runner::round_end() {
    phase_ = Phase::Idle;
    if (published_) {
        ++completed_;
        failedStreak_ = 0;
        show_round();
    } else {
        ++failed_;
        ++failedStreak_;
        show("round failed: " + (lastError_.empty() ? std::string("no record") : lastError_));
    }
    show(bus_.line());
    if (recording()) controller_->note(bus_.to_json());
    log_->flush();
    if (published_ && nextCommand_ < o_.commands.size() && !stopRequested_) {
        phase_ = Phase::Command;
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            job_ = o_.commands[nextCommand_++];
        }
        workCv_.notify_all();
        return;
    }
    next_or_stop();
}

void Runner::next_or_stop() {
    if (stopRequested_) return finish();
    if (o_.rounds != 0 && completed_ >= o_.rounds && nextCommand_ >= o_.commands.size()) return finish();
    if (o_.maxFailedRounds != 0 && failedStreak_ >= o_.maxFailedRounds) return finish();
    const auto at = roundStart_ + std::chrono::milliseconds(o_.intervalMs);
    roundTimer_.expires_at(std::max(at, SteadyClock::now()));
    roundTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) begin_round();
    });
}

void Runner::show_round() {
    IoResult r = io_control(801, {}, 4096);
    if (r.result != 0 && r.used > 4096) r = io_control(801, {}, r.used);
    const std::string head = "round " + std::to_string(completed_) + ":";
    // Rounds within the same second usually bring the same text: its line is shown again
    // without parsing it again.
    if (r.result == 0 && !shownText_.empty() && r.text == shownText_) return show(head + shownValues_);
    Json::Value v;
    std::ostringstream line;
    if (r.result != 0 || !reader_->parse(r.text.data(), r.text.data() + r.text.size(), &v, nullptr) || !v.isObject()) {
        shownText_.clear();
        line << " live values not available (801 result " << r.result << ")";
        show(head + line.str());
        return;
    }
    // The main values, by the record fields they come from; labels and kinds from the driver's
    // live-value table.
    static const std::size_t shown[] = {
        offsetof(quelvar_Data_t, temperature),     offsetof(quelvar_Data_t, humidity),
        offsetof(quelvar_Data_t, dew_point),       offsetof(quelvar_Data_t, temp_low_alarm),
        offsetof(quelvar_Data_t, temp_high_alarm), offsetof(quelvar_Data_t, humi_high_alarm),
        offsetof(quelvar_Data_t, humi_low_alarm),  offsetof(quelvar_Data_t, update_year)};
    bool first = true;
    for (const std::size_t offset : shown) {
        for (const auto& row : quelvar_live::kLiveValues) {
            if (row.offset != offset) continue;
            line << (first ? " " : ", ") << row.label << ' ';
            first = false;
            const Json::Value& x = v[row.label];
            if (x.isNumeric())
                line << (row.conversion == quelvar_live::Conversion::Scaled ? one_decimal(x.asDouble())
                                                                             : std::to_string(x.asLargestInt()));
            else if (x.isString())
                line << x.asString();
            else
                line << '-';
        }
    }
    shownText_ = r.text;
    shownValues_ = line.str();
    show(head + shownValues_);
}

void Runner::finish() {
    if (finished_) return;
    finished_ = true;
    phase_ = Phase::Idle;
    boost::system::error_code ignored;
    roundTimer_.cancel();
    txTimer_.cancel();
    replyTimer_.cancel();
    signals_.cancel(ignored);
    line_.cancel(ignored);
    io_.stop();
}

// --- the request path ---------------------------------------------------------------------------

Runner::IoResult Runner::io_control(int code, const std::vector<unsigned char>& in, int outLen) {
    IoResult r;
    r.out.assign(static_cast<std::size_t>(outLen), 0);
    std::lock_guard<std::mutex> lock(driverMutex_);
    r.result = dev_->DeviceIoControl(code, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), r.out.data(),
                                     outLen, r.used);
    const bool fits = r.used > 0 && r.used <= outLen;
    if (code == 801 && r.result == 0 && fits) {
        r.text.assign(reinterpret_cast<const char*>(r.out.data()), static_cast<std::size_t>(r.used));
    } else if (fits && code == 803 && r.result == 0 && r.used == static_cast<int>(sizeof(void*))) {
        // The host reads the live values through the address, here while no round runs.
        const Json::Value* values = nullptr;
        std::memcpy(&values, r.out.data(), sizeof values);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        w["emitUTF8"] = true;
        if (values != nullptr) r.text = Json::writeString(w, *values);
    }
    if (!recording()) return r;
    Json::Value e = make_event("DeviceIoControl");
    e["code"] = code;
    e["inLen"] = static_cast<int>(in.size());
    if (!in.empty()) e["in"] = to_hex(in.data(), static_cast<unsigned>(in.size()));
    e["outLen"] = outLen;
    e["result"] = r.result;
    e["outUsed"] = r.used;
    if (code == 801 && r.result == 0 && fits)
        e["out"] = r.text;
    else if (fits)
        e["out"] = to_hex(r.out.data(), static_cast<unsigned>(r.used));
    controller_->note(e);
    return r;
}

void Runner::worker_loop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(workMutex_);
        workCv_.wait(lock, [this] { return job_.has_value() || quit_; });
        if (!job_) return;
        const Command c = *job_;
        job_.reset();
        const unsigned ended = exchangesEnded_;
        lock.unlock();
        run_command(c, ended);
        asio::post(io_, [this] { command_done(); });
    }
}

void Runner::run_command(const Command& c, unsigned endedBefore) {
    std::vector<unsigned char> in;
    if (c.code == 310 || c.code == 320) {
        in.assign(c.json.begin(), c.json.end());
    } else {
        in.resize(c.words.size() * 2);
        if (!in.empty()) std::memcpy(in.data(), c.words.data(), in.size());
    }
    const unsigned requestsBefore = requests_;
    IoResult r = io_control(c.code, in, 4096);
    if (c.code == 801 && r.result != 0 && r.used > 4096) r = io_control(c.code, in, r.used);

    std::ostringstream line;
    line << "command " << c.text << ": result " << r.result << ", outUsed " << r.used;
    if (c.code == 801 && !r.text.empty()) {
        std::string t = r.text;
        if (!t.empty() && t.back() == '\n') t.pop_back();
        line << ", output " << t;
    } else if (c.code == 803 && r.used == static_cast<int>(sizeof(void*))) {
        const void* address = nullptr;
        std::memcpy(&address, r.out.data(), sizeof address);
        line << ", output address " << address;
        if (!r.text.empty()) line << " -> " << r.text;
    } else if (r.used == 4 && c.code != 206 && c.code != 210) {
        std::int32_t v;
        std::memcpy(&v, r.out.data(), 4);
        line << ", output " << v;
    } else if (r.used > 0 && r.used <= 4096) {
        line << ", output " << to_hex(r.out.data(), static_cast<unsigned>(r.used));
    }
    show(line.str());
    if (!c.isWrite()) return;

    // The write's reply comes on the polling path. The outcome is asked for at once and again
    // each time an exchange ends, until it leaves -1 or the write's exchange is over (reply,
    // bad reply or response timeout).
    const bool sent = requests_ != requestsBefore;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(2 * o_.responseTimeoutMs() + 1000);
    int outcome = -1;
    unsigned seen = endedBefore;
    for (;;) {
        const IoResult q = io_control(kQueryCode, {}, 4);
        if (q.used == 4) std::memcpy(&outcome, q.out.data(), 4);
        if (outcome != -1 || !sent || seen != endedBefore || stopRequested_) break;
        std::unique_lock<std::mutex> lock(workMutex_);
        if (!exchangeCv_.wait_until(lock, deadline, [&] { return exchangesEnded_ != endedBefore || stopRequested_; })) break;
        seen = exchangesEnded_;
    }
    show("command " + c.text + ": " +
         (outcome == 1 ? std::string("confirmed") : outcome == 3 ? std::string("not confirmed") : std::string("no reply")) +
         " (outcome " + std::to_string(outcome) + ")");
}

void Runner::command_done() {
    phase_ = Phase::Idle;
    log_->flush();
    next_or_stop();
}

int Runner::run() {
    try {
        setup();
        init_device();
        load_cache();
        open_line();
    } catch (const ExitError& e) {
        std::cout.flush();
        std::cerr << "devhost: " << e.message << std::endl;
        return e.code;
    }
    worker_ = std::thread([this] { worker_loop(); });
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        {
            // Under the lock, so that a command about to wait for its exchange sees it.
            std::lock_guard<std::mutex> lock(workMutex_);
            stopRequested_ = true;
        }
        workCv_.notify_all();
        exchangeCv_.notify_all();
        show("stopping");
        if (phase_ == Phase::Idle) finish();
    });
    asio::post(io_, [this] { begin_round(); });
    io_.run();

    std::cout.flush();
    std::ostringstream summary;
    summary << "devhost: " << completed_ << " rounds completed, " << failed_ << " failed";
    show(summary.str());
    std::string health = bus_.summary();
    if (!health.empty() && health.back() == '\n') health.pop_back();
    show(health);
    if (lineFailed_) return 1;
    if (completed_ == 0) {
        std::cerr << "devhost: no round completed" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int run(const RunOptions& options) {
    Runner r(options);
    return r.run();
}

int list_history(const HistoryOptions& o) {
    if (!o.plot.plotFile.empty()) {
        try {
            std::optional<unsigned> id;
            if (o.dataId >= 0) id = static_cast<unsigned>(o.dataId);
            commission::plot_history(o.file, id, o.plot);
            std::cout << "plot written to " << o.plot.plotFile << std::endl;
        } catch (const commission::PlotError& e) {
            std::cerr << "devhost: " << e.what() << std::endl;
            return 2;
        }
        return 0;
    }
    try {
        History h(o.file, true);
        std::optional<unsigned> id;
        if (o.dataId >= 0) id = static_cast<unsigned>(o.dataId);
        if (o.csv) {
            std::cout << "row,stored_at,device_data_id,kind,size";
            for (const auto& f : record_fields()) std::cout << ',' << f.name;
            std::cout << '\n';
        }
        h.each(id, [&](const HistoryRow& r) {
            if (o.csv) {
                std::cout << r.row << ',' << r.storedAt << ',' << r.dataId << ',' << r.kind << ',' << r.record.size();
                const auto values = decode(r.record);
                for (std::size_t i = 0; i < record_fields().size(); ++i) {
                    std::cout << ',';
                    if (i < values.size()) std::cout << values[i];
                }
                std::cout << '\n';
            } else {
                std::cout << '#' << r.row << ' ' << r.storedAt << " data id " << r.dataId << " kind " << r.kind << ": "
                          << describe(r.record) << '\n';
            }
        });
    } catch (const HistoryError& e) {
        std::cerr << "devhost: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}

}  // namespace devhost
