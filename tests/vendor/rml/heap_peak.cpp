#include "heap_peak.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// Names of their own: a batched build compiles this file together with test files.
std::atomic<std::size_t> heap_live{0}; // bytes live through operator new
std::atomic<std::size_t> heap_base{0}; // bytes live at the start of the measurement
std::atomic<std::size_t> heap_peak{0}; // the most bytes live at once since then

void* HeapTake(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    // Counted by the block's usable size, which delete finds again without being told the size.
    const std::size_t bytes = malloc_usable_size(p);
    const std::size_t now = heap_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t seen = heap_peak.load(std::memory_order_relaxed);
    while (now > seen && !heap_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}

void* HeapTakeOrThrow(std::size_t size) {
    void* p = HeapTake(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void HeapGive(void* p) noexcept {
    if (p == nullptr) return;
    heap_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

} // namespace

namespace rml_test {

void StartHeapPeak() {
    const std::size_t now = heap_live.load(std::memory_order_relaxed);
    heap_base.store(now, std::memory_order_relaxed);
    heap_peak.store(now, std::memory_order_relaxed);
}

std::size_t HeapPeak() {
    const std::size_t top = heap_peak.load(std::memory_order_relaxed), from = heap_base.load(std::memory_order_relaxed);
    return top > from ? top - from : 0;
}

} // namespace rml_test

// Every replaceable form but the aligned ones, so that each block goes back to the allocator it came from.
void* operator new(std::size_t size) { return HeapTakeOrThrow(size); }
void* operator new[](std::size_t size) { return HeapTakeOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return HeapTake(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return HeapTake(size); }
void operator delete(void* p) noexcept { HeapGive(p); }
void operator delete[](void* p) noexcept { HeapGive(p); }
void operator delete(void* p, std::size_t) noexcept { HeapGive(p); }
void operator delete[](void* p, std::size_t) noexcept { HeapGive(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { HeapGive(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { HeapGive(p); }
