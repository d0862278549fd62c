/*
 * Replaces the global operator new and delete: the forms defined here end in allocate() or
 * release(), which keep two process-wide atomic counters. Callers subtract two counts() snapshots.
 * The counters are loaded separately, so a snapshot taken while other threads allocate may mix two
 * moments.
 */
#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::int64_t> g_liveBytes{0};

void* allocate(std::size_t size) {
    // malloc(0) may return null, which the next line would take for exhausted memory; asking for
    // one byte avoids that.
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // The usable size, which is also what release() sees: the two always match.
    g_liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    // The size has to be read before free(), after which the block may no longer be queried.
    g_liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace bench_alloc {

Counts counts() { return {g_allocations.load(), g_liveBytes.load()}; }

}  // namespace bench_alloc
