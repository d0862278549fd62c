// Soak: a million in-process polling rounds (half in mode 1, half in mode 5) with changing
// register values, and the live values requested as text and by address every tenth round.
// Resident memory and the bytes live on the heap are sampled every tenth of the run; after the
// first tenth (warm-up) neither may grow: the program prints the samples and exits 1 if they do.
//
//   quelvar_soak [--rounds N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <json/value.h>

#include "alloc_counter.h"
#include "bench_device.h"

using namespace bench_support;

namespace {

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Growth allowed after warm-up: none on the heap beyond allocator rounding of a few blocks, and
// no more resident memory than the allocator may keep in its free lists.
constexpr long kHeapSlackBytes = 1024;
constexpr long kResidentSlackKib = 512;

}  // namespace

int main(int argc, char** argv) {
    long rounds = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 10) rounds = 10;

    NullBuffer null;
    auto controller = std::make_shared<SMDController>();
    unidata::ManualClock clock = testing_support::test_clock();
    BenchQuelvar mode1, mode5;
    for (BenchQuelvar* dev : {&mode1, &mode5}) {
        dev->Init(controller, 12, Json::Value());
        dev->SetClock(clock);
    }
    configure(mode1, 1);
    configure(mode5, 5);
    auto frames = varying_rounds(1024);

    std::printf("%10s %14s %14s %12s\n", "rounds", "resident KiB", "heap bytes", "allocations");
    long warmResident = 0, warmHeap = 0, lastResident = 0, lastHeap = 0;
    const long step = rounds / 10;
    {
        CoutTo quiet(&null);
        char out[4096];
        int used = 0;
        for (long r = 1; r <= rounds; ++r) {
            clock.advance(1);
            BenchQuelvar& dev = (r % 2) ? mode1 : mode5;
            run_round(dev, frames[static_cast<std::size_t>(r) % frames.size()]);
            if (r % 10 == 0) {
                dev.DeviceIoControl(801, nullptr, 0, out, sizeof out, used);
                dev.DeviceIoControl(803, nullptr, 0, out, sizeof out, used);
            }
            if (r % step == 0) {
                const bench_alloc::Counts c = bench_alloc::counts();
                lastResident = resident_kib();
                lastHeap = static_cast<long>(c.liveBytes);
                std::printf("%10ld %14ld %14ld %12llu\n", r, lastResident, lastHeap,
                             static_cast<unsigned long long>(c.allocations));
                if (r == step) {
                    warmResident = lastResident;
                    warmHeap = lastHeap;
                }
            }
        }
    }
    const long heapGrowth = lastHeap - warmHeap;
    const long residentGrowth = lastResident - warmResident;
    std::printf("after warm-up: heap %+ld bytes, resident %+ld KiB over %ld rounds\n", heapGrowth, residentGrowth,
                rounds - step);
    if (heapGrowth > kHeapSlackBytes || residentGrowth > kResidentSlackKib) {
        std::printf("soak: memory grew\n");
        return 1;
    }
    std::printf("soak: memory flat\n");
    return 0;
}
