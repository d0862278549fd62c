// Counts the program's heap allocations: every operator new and delete of the process (the host
// library and jsoncpp included) goes through the replacements in alloc_counter.cpp.
#pragma once

#include <cstdint>

namespace bench_alloc {

struct Counts {
    std::uint64_t allocations;  // operator new calls so far
    std::int64_t liveBytes;     // bytes allocated and not yet freed
};

Counts counts();

}  // namespace bench_alloc
