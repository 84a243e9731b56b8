// The block cache: every block of a state findable by its start address, a bitmap of the guest words
// covered by some block, and lazy invalidation through the code lookup table.
#pragma once

#include "recomp-private.h"

#include <cstdint>

constexpr uint32_t RECOMP_CACHE_BUCKETS = 16384;
constexpr uint32_t RECOMP_CACHE_PAGES = RECOMP_LUT_ENTRIES >> 10; // 640 pages of 1024 words
constexpr uint32_t RECOMP_OLD_BLOCK_CYCLES = 0x8000000;

struct block_cache {
    recomp_state* state;
    block* buckets[RECOMP_CACHE_BUCKETS];
    block* pages[RECOMP_CACHE_PAGES];
    uint32_t max_block_len;
    uint8_t code_bitmap[RECOMP_LUT_ENTRIES / 8];
};

block_cache* recomp_blockcache_init(recomp_state* state);
void recomp_free_block_cache(block_cache* cache);

block* recomp_find_block(block_cache* cache, uint32_t pc);
block* recomp_find_block_from_lut(block_cache* cache, uint32_t bucket, uint32_t pc);
uint32_t recomp_get_lut_entry(const block* blk);

void recomp_register_block(block_cache* cache, block* blk);
void recomp_unregister_block(block_cache* cache, block* blk);

void recomp_invalidate_blocks(block_cache* cache, uint32_t address, uint32_t length);

uint32_t recomp_calculate_block_hash(const block* blk);
bool recomp_block_is_outdated(recomp_state* state, block* blk);

void recomp_free_blocks(block_cache* cache, const block* spared, bool all);
void recomp_remove_outdated_blocks(block_cache* cache, const block* spared);
void recomp_free_all_blocks(block_cache* cache);

// Empties the lookup-table entries of every word the block covers; a block of a view that owns no entry
// (recomp_pc_owns_entry) has none to empty.
void recomp_remove_from_code_lut(block_cache* cache, block* blk);
// Marks a block dead, empties its entries when it has code, unregisters and frees it (once).
void recomp_reclaim_block(block_cache* cache, block* blk);

// Word index range helpers.
uint32_t recomp_block_word_index(const block* blk);
uint32_t recomp_clamp_word_run(uint32_t first, uint32_t count);
bool recomp_word_is_translated(const block_cache* cache, uint32_t word);

// Direct block links: a block's exit to a known target ends, unless unlinked_exits is set or the block's
// RECOMP_MAX_LINK_SITES sites are taken, in a `jmp rel32` (the site) that leads straight into the code the
// target's lookup-table entry holds, or, while that entry holds no code (empty, the slow-path stub, the
// memset entry), marks a host service or holds code beyond the jump's reach, to the instruction after the
// jump (the fallback to the table load). Sites are kept by the entry they target, so that every write of an
// entry (lut_write) re-points them before the code they led to can be released, and by source block, so that
// releasing a block's code drops its sites.
bool recomp_links_init(recomp_state* state);
void recomp_links_release(recomp_state* state);
// Registers a site of source whose 32-bit displacement is at rel (the jump's last four bytes) and points it.
void recomp_link_add(recomp_state* state, const block* source, uint8_t* rel, uint32_t target_index);
// Forgets every site of source (before its code is released).
void recomp_links_drop_source(recomp_state* state, const block* source);
// The number of sites registered (of blocks whose code is alive).
size_t recomp_links_site_count(const recomp_state* state);
// Points every site back at its fallback (the whole table was emptied).
void recomp_links_reset_all(recomp_state* state);
