// e2e_compare: devhost side by side with the lean reference master (quelvar_lean_master), with
// and without its silent interval, each against the same external quelvar-sim on a
// pseudo-terminal, in paired runs whose order turns from pair to pair, so that a change in the
// machine's load falls on all three alike.
//
//   e2e_compare [--rounds 2000] [--pairs 5] [--baud 9600] [--baud 115200] [--wire-rounds 100]
//               [--settings FILE] [--together 1]
//
// CPU per round: user and system time of the master process alone (wait4), from a run of N rounds
// minus a run of one, so that start-up does not count. With --together 1 the three masters of a
// pair run at the same time, each against a sensor of its own, so that a change in the machine's
// load falls on them at once rather than in turn (on a shared machine it moves single runs by a
// half). Wire: the sensor keeps real character
// timing (--wire-timing), and the wall time per round is set against the wire limit, the round's
// characters and one silent interval before each request and each reply; and against that limit
// plus what the sensor itself adds to every exchange on this machine, measured by a probe with no
// master's work in it (a request written, the whole reply read, the wire's part taken away).
// Medians over the pairs, of the per-pair ratios.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/modbus_rtu.h"
#include "common/pty.h"
#include "quelvar/read_plan.h"

namespace {

struct Args {
    unsigned rounds = 2000;
    unsigned pairs = 5;
    unsigned wireRounds = 100;
    std::vector<int> bauds;
    std::string settings = QUELVAR_EXAMPLES "/settings/mode5.json";
    bool together = false;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The wire limit of one round in seconds: every request and reply of the read plan on the wire,
// and the silent interval before each.
double wire_limit(int baud) {
    long chars = 0;
    for (const auto& step : quelvar_plan::kPlan) chars += 8 + 5 + 2 * step.count;
    const double charTime = static_cast<double>(qtools::bits_per_char('N')) / baud;
    const double silence = static_cast<double>(qtools::silent_interval_us(baud, 'N')) / 1e6;
    const auto exchanges = static_cast<double>(std::size(quelvar_plan::kPlan));
    return static_cast<double>(chars) * charTime + 2 * exchanges * silence;
}

// What the sensor adds to an exchange beyond the wire, in seconds (the median over `rounds`
// rounds of the read plan): from a request written to its whole reply read, less both frames'
// time on the wire and the silent interval the sensor keeps before its reply. The rest is its
// wake-up on the request, its reply's lateness and the pseudo-terminal's hand-over both ways,
// and a master's wake-up on the reply, which any master pays.
double sensor_excess(const std::string& dev, int baud, unsigned rounds) {
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(dev + ": " + std::strerror(errno));
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, qtools::speed_of(baud));
    cfsetospeed(&t, qtools::speed_of(baud));
    tcsetattr(fd, TCSANOW, &t);
    const double charTime = static_cast<double>(qtools::bits_per_char('N')) / baud;
    const long silentUs = qtools::silent_interval_us(baud, 'N');
    using Clock = std::chrono::steady_clock;
    std::vector<double> excess;
    for (unsigned r = 0; r < rounds; ++r)
        for (const auto& step : quelvar_plan::kPlan) {
            ::usleep(static_cast<useconds_t>(silentUs));
            std::uint8_t q[8] = {1, 3, static_cast<std::uint8_t>(step.start >> 8), static_cast<std::uint8_t>(step.start),
                                 0, static_cast<std::uint8_t>(step.count), 0, 0};
            const unsigned crc = qtools::rtu::crc16(q, 6);
            q[6] = static_cast<std::uint8_t>(crc & 0xFF);
            q[7] = static_cast<std::uint8_t>(crc >> 8);
            const std::size_t need = 5 + 2 * static_cast<std::size_t>(step.count);
            const auto sent = Clock::now();
            if (::write(fd, q, sizeof q) != static_cast<ssize_t>(sizeof q)) throw std::runtime_error("probe: write failed");
            std::uint8_t rx[64];
            std::size_t got = 0;
            while (got < need) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) throw std::runtime_error("probe: no reply from the sensor");
                const ssize_t n = ::read(fd, rx + got, sizeof rx - got);
                if (n <= 0) throw std::runtime_error("probe: read failed");
                got += static_cast<std::size_t>(n);
            }
            const double took = std::chrono::duration<double>(Clock::now() - sent).count();
            excess.push_back(took - static_cast<double>(sizeof q + need) * charTime - static_cast<double>(silentUs) / 1e6);
        }
    ::close(fd);
    return median(excess);
}

struct Master {
    const char* name;
    std::function<std::vector<std::string>(const std::string& device, int baud, unsigned rounds)> args;
};

std::vector<Master> masters(const Args& a) {
    return {
        {"devhost",
         [&a](const std::string& dev, int baud, unsigned rounds) {
             return std::vector<std::string>{QUELVAR_DEVHOST, "--port", dev, "--baud", std::to_string(baud),
                                             "--settings", a.settings, "--interval-ms", "0", "--rounds",
                                             std::to_string(rounds), "--history", "none", "--trace", "/dev/null"};
         }},
        {"lean",
         [](const std::string& dev, int baud, unsigned rounds) {
             return std::vector<std::string>{QUELVAR_LEAN_MASTER, "--port", dev, "--baud", std::to_string(baud),
                                             "--rounds", std::to_string(rounds)};
         }},
        {"bare",
         [](const std::string& dev, int baud, unsigned rounds) {
             return std::vector<std::string>{QUELVAR_LEAN_MASTER, "--port", dev, "--baud", std::to_string(baud),
                                             "--rounds", std::to_string(rounds), "--no-interval"};
         }},
    };
}

// Per round, start-up taken out: {CPU seconds, wall seconds}.
std::pair<double, double> per_round(const Master& m, const std::string& dev, int baud, unsigned rounds) {
    const e2e::Run one = e2e::run(m.args(dev, baud, 1));
    const e2e::Run many = e2e::run(m.args(dev, baud, rounds));
    const double n = rounds - 1;
    return {(many.cpu - one.cpu) / n, (many.wall - one.wall) / n};
}

void cpu_table(const Args& a, int baud) {
    const auto all = masters(a);
    e2e::Sensor sensor(QUELVAR_SIM, {"--baud", std::to_string(baud)});
    std::printf("\nCPU per round at %d baud, %u rounds (us): devhost, lean master, lean master without interval\n",
                baud, a.rounds);
    std::printf("%-6s %10s %10s %10s %14s %14s\n", "pair", "devhost", "lean", "bare", "devhost/lean", "devhost/bare");
    std::vector<std::unique_ptr<e2e::Sensor>> own;  // one each when the masters run together
    if (a.together)
        for (std::size_t i = 0; i < all.size(); ++i)
            own.push_back(std::make_unique<e2e::Sensor>(QUELVAR_SIM, std::vector<std::string>{"--baud", std::to_string(baud)}));
    std::vector<double> dev, lean, bare, rLean, rBare;
    for (unsigned p = 0; p < a.pairs; ++p) {
        double cpu[3] = {0, 0, 0};
        if (a.together) {
            std::vector<std::thread> runs;
            std::exception_ptr failed;
            std::mutex m;
            for (std::size_t i = 0; i < all.size(); ++i)
                runs.emplace_back([&, i] {
                    try {
                        cpu[i] = per_round(all[i], own[i]->device(), baud, a.rounds).first;
                    } catch (...) {
                        std::lock_guard<std::mutex> lock(m);
                        failed = std::current_exception();
                    }
                });
            for (auto& t : runs) t.join();
            if (failed) std::rethrow_exception(failed);
        } else {
            for (std::size_t k = 0; k < all.size(); ++k) {
                const std::size_t i = (k + p) % all.size();
                cpu[i] = per_round(all[i], sensor.device(), baud, a.rounds).first;
            }
        }
        dev.push_back(cpu[0] * 1e6);
        lean.push_back(cpu[1] * 1e6);
        bare.push_back(cpu[2] * 1e6);
        rLean.push_back(cpu[0] / cpu[1]);
        rBare.push_back(cpu[0] / cpu[2]);
        std::printf("%-6u %10.1f %10.1f %10.1f %14.2f %14.2f\n", p + 1, dev.back(), lean.back(), bare.back(),
                    rLean.back(), rBare.back());
        std::fflush(stdout);
    }
    std::printf("%-6s %10.1f %10.1f %10.1f %14.2f %14.2f\n", "median", median(dev), median(lean), median(bare),
                median(rLean), median(rBare));
}

void wire_table(const Args& a, int baud) {
    const auto all = masters(a);
    e2e::Sensor sensor(QUELVAR_SIM, {"--baud", std::to_string(baud), "--wire-timing"});
    const double limit = wire_limit(baud);
    const auto exchanges = static_cast<double>(std::size(quelvar_plan::kPlan));
    std::printf("\nRound time at %d baud with wire timing, %u rounds: wire limit %.2f ms; sensor: what the sensor "
                "adds per exchange, and the limit with it\n",
                baud, a.wireRounds, limit * 1e3);
    std::printf("%-6s %12s %12s %14s %14s %11s %16s %16s\n", "pair", "devhost ms", "lean ms", "devhost/wire",
                "lean/wire", "sensor us", "devhost/w+sensor", "lean/w+sensor");
    std::vector<double> rDev, rLean, excess, rDevS, rLeanS;
    for (unsigned p = 0; p < a.pairs; ++p) {
        excess.push_back(sensor_excess(sensor.device(), baud, 20));
        const double withSensor = limit + exchanges * excess.back();
        double wall[2] = {0, 0};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t i = (k + p) % 2;
            wall[i] = per_round(all[i], sensor.device(), baud, a.wireRounds).second;
        }
        rDev.push_back(wall[0] / limit);
        rLean.push_back(wall[1] / limit);
        rDevS.push_back(wall[0] / withSensor);
        rLeanS.push_back(wall[1] / withSensor);
        std::printf("%-6u %12.2f %12.2f %14.3f %14.3f %11.1f %16.3f %16.3f\n", p + 1, wall[0] * 1e3, wall[1] * 1e3,
                    rDev.back(), rLean.back(), excess.back() * 1e6, rDevS.back(), rLeanS.back());
        std::fflush(stdout);
    }
    std::printf("%-6s %12s %12s %14.3f %14.3f %11.1f %16.3f %16.3f\n", "median", "", "", median(rDev), median(rLean),
                median(excess) * 1e6, median(rDevS), median(rLeanS));
}

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--rounds") a.rounds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (opt == "--pairs") a.pairs = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (opt == "--wire-rounds") a.wireRounds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (opt == "--baud") a.bauds.push_back(std::atoi(v));
        else if (opt == "--settings") a.settings = v;
        else if (opt == "--together") a.together = std::atoi(v) != 0;
        else return false;
    }
    if (argc % 2 == 0) return false;
    if (a.bauds.empty()) a.bauds = {9600, 115200};
    return a.rounds > 1 && a.wireRounds > 1 && a.pairs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--pairs P] [--baud B]... [--wire-rounds N] [--settings FILE] [--together 0|1]\n", argv[0]);
        return 2;
    }
    try {
        for (const int baud : a.bauds) cpu_table(a, baud);
        for (const int baud : a.bauds) wire_table(a, baud);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
