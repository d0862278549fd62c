// End to end over a pseudo-terminal: devhost polling quelvar-sim back to back (--interval-ms 0),
// beside a plain libmodbus client that makes the same ten reads per round against another
// quelvar-sim: the least a master can do. Reported per benchmark: rounds per second (wall time)
// and CPU per round of the master alone (the simulated sensor's CPU is not counted); the
// libmodbus benchmark also gives the ratio of devhost's CPU per round to its own.
//
// devhost's CPU per round is taken from two runs, of N rounds and of one round, so that its
// start-up (loading the plug-in, opening the line) does not count. BM_E2E_DevhostMqtt is the same
// with publishing to a mosquitto broker of its own on (the broker's CPU not counted), run paired
// with publishing off so that the machine's load moves both alike.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker.h"
#include "child_process.h"

namespace {

constexpr int kBaud = 115200;

using e2e::Run;

// quelvar-sim on a new pseudo-terminal at the benchmarks' speed, stopped by its own pid.
struct Sensor : e2e::Sensor {
    Sensor() : e2e::Sensor(QUELVAR_SIM, {"--baud", std::to_string(kBaud)}) {}
};

// devhost for the given rounds against the sensor; its trace lines and output are discarded.
Run devhost(const Sensor& sensor, unsigned rounds, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{QUELVAR_DEVHOST,  "--port",    sensor.device(), "--baud",
                                  std::to_string(kBaud), "--interval-ms", "0", "--rounds",
                                  std::to_string(rounds), "--history", "none", "--trace", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::run(args);
}

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double g_devhostCpuPerRound = 0;

void BM_E2E_Devhost(benchmark::State& state) {
    const unsigned rounds = static_cast<unsigned>(state.range(0));
    Sensor sensor;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const Run one = devhost(sensor, 1);
        const Run many = devhost(sensor, rounds);
        wall = many.wall - one.wall;
        cpu = many.cpu - one.cpu;
        state.SetIterationTime(many.wall);
    }
    const double perRound = cpu / (rounds - 1);
    g_devhostCpuPerRound = perRound;
    state.counters["rounds_per_s"] = (rounds - 1) / wall;
    state.counters["cpu_us_per_round"] = perRound * 1e6;
}
BENCHMARK(BM_E2E_Devhost)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU per round of N rounds less one round.
double cpu_per_round(const Sensor& sensor, unsigned rounds, const std::vector<std::string>& extra, double& wall) {
    const Run one = devhost(sensor, 1, extra);
    const Run many = devhost(sensor, rounds, extra);
    wall = many.wall - one.wall;
    return (many.cpu - one.cpu) / (rounds - 1);
}

void BM_E2E_DevhostMqtt(benchmark::State& state) {
    const unsigned rounds = static_cast<unsigned>(state.range(0));
    Sensor sensor;
    mqtt_test::Broker broker;
    const std::vector<std::string> mqtt{"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(broker.port()),
                                        "--mqtt-prefix", "bench/unit"};
    double off = 0, on = 0, wallOff = 0, wallOn = 0;
    for (auto _ : state) {
        off = cpu_per_round(sensor, rounds, {}, wallOff);
        on = cpu_per_round(sensor, rounds, mqtt, wallOn);
        state.SetIterationTime(wallOn);
    }
    state.counters["off_cpu_us_per_round"] = off * 1e6;
    state.counters["on_cpu_us_per_round"] = on * 1e6;
    state.counters["mqtt_cpu_us_per_round"] = (on - off) * 1e6;
    state.counters["on_rounds_per_s"] = (rounds - 1) / wallOn;
}
BENCHMARK(BM_E2E_DevhostMqtt)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_E2E_LibmodbusClient(benchmark::State& state) {
    const unsigned rounds = static_cast<unsigned>(state.range(0));
    Sensor sensor;
    modbus_t* ctx = modbus_new_rtu(sensor.device().c_str(), kBaud, 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus cannot open the line");
        if (ctx) modbus_free(ctx);
        return;
    }
    static const int plan[10][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 2}, {10, 2}, {12, 1}, {13, 1}, {14, 1}, {15, 4}};
    std::uint16_t regs[19];
    double wall = 0, cpu = 0;
    unsigned failed = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu();
        const auto start = std::chrono::steady_clock::now();
        for (unsigned r = 0; r < rounds; ++r)
            for (const auto& p : plan)
                if (modbus_read_registers(ctx, p[0], p[1], regs + p[0]) != p[1]) ++failed;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = thread_cpu() - cpu0;
        state.SetIterationTime(wall);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    const double perRound = cpu / rounds;
    state.counters["rounds_per_s"] = rounds / wall;
    state.counters["cpu_us_per_round"] = perRound * 1e6;
    state.counters["failed_reads"] = failed;
    if (g_devhostCpuPerRound > 0) state.counters["devhost_cpu_ratio"] = g_devhostCpuPerRound / perRound;
}
BENCHMARK(BM_E2E_LibmodbusClient)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
