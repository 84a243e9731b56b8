// Accounting of the recompiler's memory in four process-wide categories: what the states keep (the
// states, their blocks, opcode lists, links and generated code) and the guest bytes the blocks cover. The
// counts feed the usage report and the average code expansion; the scratch of a compilation is not counted.
#pragma once

#include "recomp.h"

#include <cstddef>
#include <cstdint>
#include <new>

void* recomp_malloc(recomp_state* state, recomp_mem_type type, size_t size);
void* recomp_calloc(recomp_state* state, recomp_mem_type type, size_t size);
// The caller supplies the size it allocated; the layer trusts it.
void recomp_free(recomp_state* state, recomp_mem_type type, size_t size, void* ptr);

// Counts what is not allocated here: generated code and the guest bytes blocks cover.
void recomp_register(recomp_mem_type type, uint32_t size);
void recomp_unregister(recomp_mem_type type, uint32_t size);

// An allocator for the standard containers the recompiler keeps, counting what they hold in one category
// as it grows and shrinks.
template <class T, recomp_mem_type Type>
struct recomp_counted_allocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = recomp_counted_allocator<U, Type>;
    };

    recomp_counted_allocator() = default;
    template <class U>
    recomp_counted_allocator(const recomp_counted_allocator<U, Type>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(UINT32_MAX) / sizeof(T)) throw std::bad_alloc();
        void* p = recomp_malloc(nullptr, Type, n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { recomp_free(nullptr, Type, n * sizeof(T), p); }

    template <class U>
    bool operator==(const recomp_counted_allocator<U, Type>&) const noexcept {
        return true;
    }
};
