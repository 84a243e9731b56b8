// Executable code arenas: one read-write-execute mapping each, carved by a best-fit allocator that
// merges neighbouring free ranges. Blocks of generated code are small and short-lived relative to the
// process, so one mapping serves thousands of them instead of a mapping (and a TLB entry) per block.
// The mapping is read-write-execute because code is written in place and may be patched later.
#include "jit_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

struct jit_arena {
    mutable std::mutex mutex;
    uint8_t* base = nullptr;
    size_t size = 0;
    std::map<size_t, size_t> free_by_offset;            // offset -> length
    std::set<std::pair<size_t, size_t>> free_by_length; // (length, offset)
    size_t used = 0;
    size_t allocations = 0;
    size_t users = 0; // states bound to the arena
};

namespace {

std::mutex g_default_mutex;
jit_arena* g_default_arena = nullptr;
size_t g_default_size = size_t{256} << 20;

size_t round_up(size_t value, size_t to) {
    return (value + to - 1) / to * to;
}

// Places the mapping near this library's code when the address space allows, so that calls from
// generated code into the program's C functions fit a 32-bit displacement. Any other placement works
// too (such calls then go through an inline address).
void* map_near_code(size_t bytes) {
    const auto here = reinterpret_cast<uintptr_t>(&jit_arena_create);
    const uintptr_t gap = uintptr_t{512} << 20;
    uintptr_t hint = 0;
    if (here > gap + bytes + (uintptr_t{1} << 30)) {
        hint = (here - gap - bytes) & ~(uintptr_t{0x1FFFFF});
    } else {
        hint = (here + gap) & ~(uintptr_t{0x1FFFFF});
    }
    void* p = mmap(reinterpret_cast<void*>(hint), bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void insert_free(jit_arena* a, size_t offset, size_t length) {
    // Merge with the free range that ends where this one starts and the one that starts where it ends.
    auto next = a->free_by_offset.lower_bound(offset);
    if (next != a->free_by_offset.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            a->free_by_length.erase({prev->second, prev->first});
            offset = prev->first;
            length += prev->second;
            a->free_by_offset.erase(prev);
        }
    }
    if (next != a->free_by_offset.end() && offset + length == next->first) {
        a->free_by_length.erase({next->second, next->first});
        length += next->second;
        a->free_by_offset.erase(next);
    }
    a->free_by_offset.emplace(offset, length);
    a->free_by_length.emplace(length, offset);
}

} // namespace

jit_arena_t* jit_arena_create(size_t bytes) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (bytes == 0 || bytes > (size_t{1} << 40)) return nullptr;
    bytes = round_up(bytes, page);
    void* memory = map_near_code(bytes);
    if (memory == nullptr) return nullptr;
    auto* arena = new (std::nothrow) jit_arena;
    if (arena == nullptr) {
        munmap(memory, bytes);
        return nullptr;
    }
    arena->base = static_cast<uint8_t*>(memory);
    arena->size = bytes;
    try {
        insert_free(arena, 0, bytes);
    } catch (const std::bad_alloc&) {
        munmap(memory, bytes);
        delete arena;
        return nullptr;
    }
    return arena;
}

int jit_arena_destroy(jit_arena_t* arena) {
    if (arena == nullptr) return -22;
    {
        // Both locks: a state binding the shared arena as it emits takes them in the same order.
        std::lock_guard default_lock(g_default_mutex);
        std::lock_guard lock(arena->mutex);
        if (arena->allocations != 0 || arena->users != 0) return -16;
        if (arena == g_default_arena) g_default_arena = nullptr;
    }
    munmap(arena->base, arena->size);
    delete arena;
    return 0;
}

jit_arena_t* jit_default_arena() {
    std::lock_guard lock(g_default_mutex);
    if (g_default_arena == nullptr) g_default_arena = jit_arena_create(g_default_size);
    return g_default_arena;
}

jit_arena* jit_acquire_default_arena() {
    std::lock_guard default_lock(g_default_mutex);
    if (g_default_arena == nullptr) g_default_arena = jit_arena_create(g_default_size);
    if (g_default_arena != nullptr) {
        std::lock_guard lock(g_default_arena->mutex);
        g_default_arena->users += 1;
    }
    return g_default_arena;
}

int jit_set_default_arena_size(size_t bytes) {
    std::lock_guard lock(g_default_mutex);
    if (g_default_arena != nullptr) return -16;
    if (bytes == 0) return -22;
    g_default_size = bytes;
    return 0;
}

void jit_release_default_arena() {
    jit_arena* arena = nullptr;
    {
        std::lock_guard lock(g_default_mutex);
        arena = g_default_arena;
    }
    if (arena != nullptr) jit_arena_destroy(arena); // refused (and kept) while a state is bound to it
}

void jit_arena_query(const jit_arena_t* arena, jit_arena_info* info) {
    if (info == nullptr) return;
    *info = {};
    if (arena == nullptr) return;
    const jit_arena* a = arena;
    std::lock_guard lock(a->mutex);
    info->size = a->size;
    info->used = a->used;
    info->allocations = a->allocations;
    info->largest_free = a->free_by_length.empty() ? 0 : a->free_by_length.rbegin()->first;
}

void* jit_arena_alloc(jit_arena* a, size_t bytes) {
    if (bytes == 0 || bytes > a->size) return nullptr;
    bytes = round_up(bytes, JIT_ARENA_GRANULE);
    std::lock_guard lock(a->mutex);
    auto fit = a->free_by_length.lower_bound({bytes, 0});
    if (fit == a->free_by_length.end()) return nullptr;
    const size_t length = fit->first;
    const size_t offset = fit->second;
    try {
        a->free_by_length.erase(fit);
        a->free_by_offset.erase(offset);
        if (length > bytes) {
            a->free_by_offset.emplace(offset + bytes, length - bytes);
            a->free_by_length.emplace(length - bytes, offset + bytes);
        }
    } catch (const std::bad_alloc&) {
        return nullptr; // the range stays unrecorded: a leak of address space, not of correctness
    }
    a->used += bytes;
    a->allocations += 1;
    return a->base + offset;
}

void jit_arena_shrink(jit_arena* a, void* block, size_t old_bytes, size_t new_bytes) {
    old_bytes = round_up(old_bytes, JIT_ARENA_GRANULE);
    new_bytes = round_up(new_bytes, JIT_ARENA_GRANULE);
    if (new_bytes == 0 || new_bytes >= old_bytes) return;
    const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - a->base);
    std::lock_guard lock(a->mutex);
    try {
        insert_free(a, offset + new_bytes, old_bytes - new_bytes);
        a->used -= old_bytes - new_bytes;
    } catch (const std::bad_alloc&) {
        // Keeping the tail allocated is harmless; the whole range is returned by jit_arena_free.
    }
}

void jit_arena_free(jit_arena* a, void* block, size_t bytes) {
    if (block == nullptr) return;
    bytes = round_up(bytes, JIT_ARENA_GRANULE);
    const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - a->base);
    std::lock_guard lock(a->mutex);
    try {
        insert_free(a, offset, bytes);
    } catch (const std::bad_alloc&) {
    }
    a->used -= bytes;
    a->allocations -= 1;
}

void jit_arena_retain(jit_arena* a) {
    std::lock_guard lock(a->mutex);
    a->users += 1;
}

void jit_arena_release(jit_arena* a) {
    std::lock_guard lock(a->mutex);
    a->users -= 1;
}
