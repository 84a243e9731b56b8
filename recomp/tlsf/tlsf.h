// Two-level segregated-fit allocator for generated code placed in a host-supplied buffer: constant-time
// allocation and release, 8-byte alignment, 8 bytes of overhead per block.
#pragma once

#include <cstddef>

typedef void* tlsf_t;
typedef void* pool_t;

tlsf_t tlsf_create(void* mem);
tlsf_t tlsf_create_with_pool(void* mem, size_t bytes);
void tlsf_destroy(tlsf_t tlsf);
pool_t tlsf_get_pool(tlsf_t tlsf);

pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes);
void tlsf_remove_pool(tlsf_t tlsf, pool_t pool);

void* tlsf_malloc(tlsf_t tlsf, size_t bytes);
void* tlsf_memalign(tlsf_t tlsf, size_t align, size_t bytes);
void* tlsf_realloc(tlsf_t tlsf, void* ptr, size_t size);
void tlsf_free(tlsf_t tlsf, void* ptr);
size_t tlsf_block_size(void* ptr);

size_t tlsf_size(void);
size_t tlsf_align_size(void);
size_t tlsf_block_size_min(void);
size_t tlsf_block_size_max(void);
size_t tlsf_pool_overhead(void);
size_t tlsf_alloc_overhead(void);

typedef void (*tlsf_walker)(void* ptr, size_t size, int used, void* user);
// Visits every block of the pool; without a walker each block is printed on standard output.
void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user);

// Number of inconsistencies found (0 when sound): tlsf_check in the free lists and bitmaps, tlsf_check_pool
// in the free bits of a pool's chain of blocks.
int tlsf_check(tlsf_t tlsf);
int tlsf_check_pool(pool_t pool);
