// In-process benchmarks of the driver: a whole polling round per mode, the live values on
// request, the regeneration after a round, InitSetting with signal files, and the heap
// allocations of a round in the steady state (counted, as "allocs/round" and "bytes/round").
//
// The host controller is the stand-in's idle one, so what is measured is the driver and the
// host's Modbus master. The driver's trace lines go to a buffer that discards them, except in the
// *_trace benchmarks, where they go to /dev/null through a real file, as on the unit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "alloc_counter.h"
#include "bench_device.h"
#include "quelvar/json_text.h"

using namespace bench_support;

namespace {

void round_benchmark(benchmark::State& state, int mode, bool trace) {
    NullBuffer null;
    std::filebuf devnull;
    devnull.open("/dev/null", std::ios::out);
    CoutTo quiet(trace ? static_cast<std::streambuf*>(&devnull) : &null);

    Device d(mode);
    auto rounds = varying_rounds(64);
    // Warm-up: maps, the live values object and the report entries reach their steady size.
    for (auto& r : rounds) {
        d.clock.advance(1);
        run_round(d.dev, r);
    }
    const bench_alloc::Counts before = bench_alloc::counts();
    std::size_t i = 0;
    for (auto _ : state) {
        // A new second per round, as rounds on the line are: the live values are rebuilt each time.
        d.clock.advance(1);
        run_round(d.dev, rounds[i++ % rounds.size()]);
    }
    const bench_alloc::Counts after = bench_alloc::counts();
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/round"] = static_cast<double>(after.allocations - before.allocations) / n;
    state.counters["live_bytes_growth"] = static_cast<double>(after.liveBytes - before.liveBytes);
}

void BM_Round_Mode1(benchmark::State& s) { round_benchmark(s, 1, false); }
void BM_Round_Mode3(benchmark::State& s) { round_benchmark(s, 3, false); }
void BM_Round_Mode5(benchmark::State& s) { round_benchmark(s, 5, false); }
void BM_Round_Mode5_trace(benchmark::State& s) { round_benchmark(s, 5, true); }
BENCHMARK(BM_Round_Mode1);
BENCHMARK(BM_Round_Mode3);
BENCHMARK(BM_Round_Mode5);
BENCHMARK(BM_Round_Mode5_trace);

// 801 between two rounds, the common case: the stamps compare equal, the text is written.
void command_801(benchmark::State& state, bool trace) {
    NullBuffer null;
    std::filebuf devnull;
    devnull.open("/dev/null", std::ios::out);
    CoutTo quiet(trace ? static_cast<std::streambuf*>(&devnull) : &null);
    Device d(5);
    d.first_round();
    char out[4096];
    int used = 0;
    const bench_alloc::Counts before = bench_alloc::counts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
        benchmark::ClobberMemory();
    }
    const bench_alloc::Counts after = bench_alloc::counts();
    state.counters["allocs/call"] =
        static_cast<double>(after.allocations - before.allocations) / static_cast<double>(state.iterations());
    state.counters["text_bytes"] = used;
}
void BM_801_NoNewRound(benchmark::State& s) { command_801(s, false); }
void BM_801_NoNewRound_trace(benchmark::State& s) { command_801(s, true); }
BENCHMARK(BM_801_NoNewRound);
BENCHMARK(BM_801_NoNewRound_trace);

// jsoncpp's FastWriter alone on the same live values: the part of 801 that the text itself costs.
void BM_FastWriter_LiveValues(benchmark::State& state) {
    Device d(5);
    d.first_round();
    Json::FastWriter writer;
    const bench_alloc::Counts before = bench_alloc::counts();
    for (auto _ : state) benchmark::DoNotOptimize(writer.write(d.dev.values_));
    const bench_alloc::Counts after = bench_alloc::counts();
    state.counters["allocs/call"] =
        static_cast<double>(after.allocations - before.allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FastWriter_LiveValues);

// The driver's own writer on the same live values: the same bytes, in the buffer it keeps.
void BM_JsonTextWriter_LiveValues(benchmark::State& state) {
    Device d(5);
    d.first_round();
    quelvar_text::JsonTextWriter writer;
    std::size_t size = 0;
    const bench_alloc::Counts before = bench_alloc::counts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer.write(d.dev.values_, size));
        benchmark::ClobberMemory();
    }
    const bench_alloc::Counts after = bench_alloc::counts();
    state.counters["allocs/call"] =
        static_cast<double>(after.allocations - before.allocations) / static_cast<double>(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JsonTextWriter_LiveValues);

// GenJsonData after a new round: every iteration brings a new stamp, so all twenty values are
// set again.
void BM_GenJsonData_NewRound(benchmark::State& state) {
    Device d(3);
    d.first_round();
    for (auto _ : state) {
        d.dev.lastUpdate_ += boost::posix_time::seconds(1);
        d.dev.GenJsonData();
    }
}
BENCHMARK(BM_GenJsonData_NewRound);

// InitSetting in mode 1 with the signal file found and read, in each form.
const char kIni[] =
    "[AI]\n温度=TEMPSIG01,温度\n湿度=HUMISIG01,湿度\n露点温度=DEWPSIG01,露点温度\n"
    "[ALARM]\n温度过低告警=TEMPALM02,温度过低告警\n温度过高告警=TEMPALM01,温度过高告警\n"
    "湿度过高告警=HUMIALM01,湿度过高告警\n湿度过低告警=HUMIALM02,湿度过低告警\n";
const char kYaml[] =
    "AI:\n  温度: TEMPSIG01,温度\n  湿度: HUMISIG01,湿度\n  露点温度: DEWPSIG01,露点温度\n"
    "ALARM:\n  温度过低告警: TEMPALM02,温度过低告警\n  温度过高告警: TEMPALM01,温度过高告警\n"
    "  湿度过高告警: HUMIALM01,湿度过高告警\n  湿度过低告警: HUMIALM02,湿度过低告警\n";

// A working directory of its own holding ./ini/quelvar.<form>, for the benchmark's run.
class SignalFolder {
public:
    SignalFolder(const char* name, const char* text) {
        char tmpl[] = "/tmp/quelvar-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir_ = tmpl;
        saved_ = getcwd(nullptr, 0);
        if (chdir(dir_.c_str()) != 0 || mkdir("ini", 0700) != 0) std::abort();
        file_ = std::string("ini/") + name;
        std::ofstream(file_) << text;
    }
    ~SignalFolder() {
        std::remove(file_.c_str());
        rmdir("ini");
        if (chdir(saved_) != 0) std::abort();
        rmdir(dir_.c_str());
        free(saved_);
    }

private:
    std::string dir_, file_;
    char* saved_;
};

void init_setting(benchmark::State& state, const char* name, const char* text) {
    SignalFolder folder(name, text);
    NullBuffer null;
    CoutTo quiet(&null);
    const Json::Value settings(Json::objectValue);
    for (auto _ : state) {
        BenchQuelvar dev;
        dev.Init(controller(), 12, Json::Value());
        benchmark::DoNotOptimize(dev.InitSetting(settings));
    }
}
void BM_InitSetting_Ini(benchmark::State& s) { init_setting(s, "quelvar.ini", kIni); }
void BM_InitSetting_Yaml(benchmark::State& s) { init_setting(s, "quelvar.yaml", kYaml); }
BENCHMARK(BM_InitSetting_Ini);
BENCHMARK(BM_InitSetting_Yaml);

}  // namespace

BENCHMARK_MAIN();
