// Accounting of the recompiler's memory: every allocation is counted in one of four process-wide
// categories, which feed the usage report and the average code expansion.
#pragma once

#include "recomp.h"

#include <cstddef>
#include <cstdint>

void* recomp_malloc(recomp_state* state, recomp_mem_type type, size_t size);
void* recomp_calloc(recomp_state* state, recomp_mem_type type, size_t size);
// The caller supplies the size it allocated; the layer trusts it.
void recomp_free(recomp_state* state, recomp_mem_type type, size_t size, void* ptr);

// Counts memory allocated elsewhere (the state itself, generated code, guest bytes).
void recomp_register(recomp_mem_type type, uint32_t size);
void recomp_unregister(recomp_mem_type type, uint32_t size);
