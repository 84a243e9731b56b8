#include "memmanager.h"

#include <cstdlib>

namespace {

// Plain process-wide counters: the recompiler runs on one host thread at a time (a coroutine's body and
// its resumer hand over through one mutex) and states are created and destroyed under the executor's
// lifecycle lock.
uint32_t mem_usage[MEM_TYPE_END];

} // namespace

void recomp_register(recomp_mem_type type, uint32_t size) {
    mem_usage[type] += size;
}

void recomp_unregister(recomp_mem_type type, uint32_t size) {
    mem_usage[type] -= size;
}

void* recomp_malloc(recomp_state*, recomp_mem_type type, size_t size) {
    void* ptr = std::malloc(size);
    if (ptr) recomp_register(type, static_cast<uint32_t>(size));
    return ptr;
}

void* recomp_calloc(recomp_state*, recomp_mem_type type, size_t size) {
    void* ptr = std::calloc(1, size);
    if (ptr) recomp_register(type, static_cast<uint32_t>(size));
    return ptr;
}

void recomp_free(recomp_state*, recomp_mem_type type, size_t size, void* ptr) {
    recomp_unregister(type, static_cast<uint32_t>(size));
    std::free(ptr);
}

uint32_t recomp_get_mem_usage(recomp_mem_type type) {
    return type < MEM_TYPE_END ? mem_usage[type] : 0;
}

uint32_t recomp_get_total_mem_usage(void) {
    uint32_t total = 0;
    for (uint32_t usage : mem_usage)
        total += usage;
    return total;
}

float recomp_get_average_ipi(void) {
    uint32_t code = mem_usage[MEM_CODE], mips = mem_usage[MEM_MIPS];
    return mips ? static_cast<float>(code) / static_cast<float>(mips) : 0.0f;
}
