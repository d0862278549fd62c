// Storing one round in a history of a given size, with retention: nothing old enough to prune,
// and a backlog pruned a batch per stored round, as devhost's recorder does. A round must never
// wait long on its history.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "common/history.h"

namespace {

constexpr unsigned kBatch = 100;  // rows looked at per stored record

std::string scratch(const char* name) { return "/tmp/quelvar-history-bench-" + std::to_string(getpid()) + name; }

void remove_db(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// rows rows, all stored ageDays days ago.
void fill(qtools::History& h, long long rows, int ageDays) {
    const unsigned char record[49] = {1};
    const std::time_t at = std::time(nullptr) - static_cast<std::time_t>(ageDays) * 86400;
    for (long long i = 0; i < rows; ++i) h.store(1, 5156, record, sizeof record, at, "2026-01-01 00:00:00");
}

void store_and_prune(benchmark::State& state, int ageDays, bool prune = true) {
    const std::string path = scratch(ageDays > 30 ? "-old.sqlite" : "-young.sqlite");
    remove_db(path);
    {
        qtools::History h(path, qtools::History::Access::ReadWrite);
        fill(h, state.range(0), ageDays);
        const unsigned char record[49] = {2};
        const std::time_t cutoff = std::time(nullptr) - 30 * 86400;
        for (auto _ : state) {
            h.store(1, 5156, record, sizeof record, std::time(nullptr), "2026-12-21 09:00:00");
            if (prune) benchmark::DoNotOptimize(h.prune(cutoff, kBatch));
        }
    }
    remove_db(path);
}

// --history-keep 0: the store alone.
void BM_StoreWithoutRetention(benchmark::State& state) { store_and_prune(state, 1, false); }
// Nothing is old enough: the cost retention adds to every round.
void BM_StoreWithNothingToPrune(benchmark::State& state) { store_and_prune(state, 1); }
// Every row is old: each round also deletes a batch.
void BM_StorePruningABacklog(benchmark::State& state) { store_and_prune(state, 40); }

BENCHMARK(BM_StoreWithoutRetention)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreWithNothingToPrune)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorePruningABacklog)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
