#include "blockcache.h"

#include "memmanager.h"

#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

uint32_t bucket_of(uint32_t pc) {
    return (kunseg(pc) >> 2) & (RECOMP_CACHE_BUCKETS - 1);
}

uint32_t page_of_word(uint32_t word) {
    return word >> 10;
}

void set_bit(block_cache* cache, uint32_t word) {
    cache->code_bitmap[word >> 3] |= uint8_t(1u << (word & 7));
}
void clear_bit(block_cache* cache, uint32_t word) {
    cache->code_bitmap[word >> 3] &= uint8_t(~(1u << (word & 7)));
}

void mark_translated_words(block_cache* cache, uint32_t first, uint32_t count) {
    count = recomp_clamp_word_run(first, count);
    for (uint32_t w = first; w < first + count; ++w)
        set_bit(cache, w);
}

void clear_translated_words(block_cache* cache, uint32_t first, uint32_t count) {
    count = recomp_clamp_word_run(first, count);
    for (uint32_t w = first; w < first + count; ++w)
        clear_bit(cache, w);
}

bool any_translated_word(const block_cache* cache, uint32_t first, uint32_t count) {
    count = recomp_clamp_word_run(first, count);
    for (uint32_t w = first; w < first + count; ++w)
        if (recomp_word_is_translated(cache, w)) return true;
    return false;
}

void page_chain_add(block_cache* cache, block* blk) {
    uint32_t page = page_of_word(recomp_block_word_index(blk));
    blk->next_in_page = cache->pages[page];
    cache->pages[page] = blk;
}

void page_chain_remove(block_cache* cache, block* blk) {
    uint32_t page = page_of_word(recomp_block_word_index(blk));
    for (block** link = &cache->pages[page]; *link; link = &(*link)->next_in_page) {
        if (*link == blk) {
            *link = blk->next_in_page;
            break;
        }
    }
    blk->next_in_page = nullptr;
}

// Calls fn for every block on the pages that can hold a block overlapping [first, last] word indices,
// reaching back by the longest block ever registered.
template <typename Fn>
void for_each_candidate_block(block_cache* cache, uint32_t first, uint32_t last, Fn&& fn) {
    int64_t start = static_cast<int64_t>(first) - cache->max_block_len;
    uint32_t first_page = start < 0 ? 0 : page_of_word(static_cast<uint32_t>(start));
    uint32_t last_page = page_of_word(last);
    if (last_page >= RECOMP_CACHE_PAGES) last_page = RECOMP_CACHE_PAGES - 1;
    for (uint32_t page = first_page; page <= last_page; ++page) {
        for (block* blk = cache->pages[page]; blk;) {
            block* next = blk->next_in_page;
            fn(blk);
            blk = next;
        }
    }
}

// Sets the bits of the words that blocks other than `freed` still cover within [first, first+count).
void remark_overlapping_words(block_cache* cache, const block* freed, uint32_t first, uint32_t count) {
    if (!count) return;
    uint32_t last = first + count - 1;
    for_each_candidate_block(cache, first, last, [&](block* blk) {
        if (blk == freed) return;
        uint32_t b_first = recomp_block_word_index(blk);
        uint32_t b_count = recomp_clamp_word_run(b_first, blk->nb_ops);
        uint32_t lo = b_first > first ? b_first : first;
        uint32_t hi = b_first + b_count < first + count ? b_first + b_count : first + count;
        for (uint32_t w = lo; w < hi; ++w)
            set_bit(cache, w);
    });
}

void release_translated_words(block_cache* cache, const block* blk) {
    uint32_t first = recomp_block_word_index(blk);
    uint32_t count = recomp_clamp_word_run(first, blk->nb_ops);
    clear_translated_words(cache, first, count);
    remark_overlapping_words(cache, blk, first, count);
}

// Compared by word index, so that a block built at a RAM mirror address is found by a write through
// any other mirror.
bool block_overlaps_words(const block* blk, uint32_t first, uint32_t words) {
    uint32_t start = recomp_block_word_index(blk);
    return start < first + words && first < start + blk->nb_ops;
}

void recomp_revoke_block(block_cache* cache, block* blk) {
    recomp_remove_from_code_lut(cache, blk);
    cache->state->stats.blocks_unlinked++;
}

// A block is revoked when written over while its entry would take the dispatcher straight to it. The
// entry of a block without code holds the slow-path stub, and the slow path trusts a non-empty entry,
// so such blocks are revoked too: otherwise an interpreted block would keep running words that were
// overwritten. A block of a view that owns no entry is compared with its words at every entry instead.
void revoke_if_overlapping(block_cache* cache, block* blk, uint32_t first, uint32_t words) {
    cache->state->stats.blocks_scanned++;
    if (!block_overlaps_words(blk, first, words)) return;
    recomp_state* state = cache->state;
    if (!recomp_pc_owns_entry(state, blk->pc) || !lut_read(state, lut_offset(kunseg(blk->pc)))) return;
    recomp_revoke_block(cache, blk);
}

bool recomp_block_is_old(const recomp_state* state, const block* blk) {
    return state->current_cycle_count - blk->precompile_date > RECOMP_OLD_BLOCK_CYCLES;
}

bool recomp_block_is_reclaimable(recomp_state* state, block* blk) {
    return recomp_block_is_old(state, blk) || recomp_block_is_outdated(state, blk);
}

template <typename Fn>
void recomp_walk_blocks(block_cache* cache, Fn&& fn) {
    for (uint32_t i = 0; i < RECOMP_CACHE_BUCKETS; ++i) {
        for (block* blk = cache->buckets[i]; blk;) {
            block* next = blk->next;
            fn(blk);
            blk = next;
        }
    }
}

} // namespace

uint32_t recomp_block_word_index(const block* blk) {
    return lut_offset(kunseg(blk->pc));
}

uint32_t recomp_clamp_word_run(uint32_t first, uint32_t count) {
    if (first >= RECOMP_LUT_ENTRIES) return 0;
    return count > RECOMP_LUT_ENTRIES - first ? RECOMP_LUT_ENTRIES - first : count;
}

bool recomp_word_is_translated(const block_cache* cache, uint32_t word) {
    return word < RECOMP_LUT_ENTRIES && (cache->code_bitmap[word >> 3] & (1u << (word & 7)));
}

block_cache* recomp_blockcache_init(recomp_state* state) {
    block_cache* cache = static_cast<block_cache*>(recomp_calloc(state, MEM_RECOMP, sizeof(block_cache)));
    if (cache) cache->state = state;
    return cache;
}

void recomp_free_block_cache(block_cache* cache) {
    if (!cache) return;
    recomp_free_all_blocks(cache);
    recomp_free(cache->state, MEM_RECOMP, sizeof(block_cache), cache);
}

// A block is found by its own pc: the other views of its words (another segment, a RAM mirror) have
// blocks of their own, whose links and jump targets stay in their view (the bucket is the same).
block* recomp_find_block(block_cache* cache, uint32_t pc) {
    for (block* blk = cache->buckets[bucket_of(pc)]; blk; blk = blk->next)
        if (blk->pc == pc) return blk;
    return nullptr;
}

block* recomp_find_block_from_lut(block_cache* cache, uint32_t bucket, uint32_t pc) {
    if (bucket >= RECOMP_CACHE_BUCKETS) return nullptr;
    // The block of pc's own view first, then one of another view of the same words.
    for (block* blk = cache->buckets[bucket]; blk; blk = blk->next)
        if (pc - blk->pc < 4u * blk->nb_ops) return blk;
    uint32_t kpc = kunseg(pc);
    for (block* blk = cache->buckets[bucket]; blk; blk = blk->next) {
        uint32_t start = kunseg(blk->pc);
        if (kpc >= start && kpc < start + 4u * blk->nb_ops) return blk;
    }
    return nullptr;
}

uint32_t recomp_get_lut_entry(const block* blk) {
    return bucket_of(blk->pc);
}

void recomp_remove_from_code_lut(block_cache* cache, block* blk) {
    recomp_state* state = cache->state;
    // A block of a view that owns no entry has none to empty: the entries of its words are another block's.
    if (!recomp_pc_owns_entry(state, blk->pc)) return;
    uint32_t first = recomp_block_word_index(blk);
    uint32_t count = recomp_clamp_word_run(first, blk->nb_ops);
    for (uint32_t w = first; w < first + count; ++w)
        lut_write(state, w, nullptr);
}

void recomp_register_block(block_cache* cache, block* blk) {
    uint32_t bucket = bucket_of(blk->pc);
    blk->next = cache->buckets[bucket];
    cache->buckets[bucket] = blk;
    page_chain_add(cache, blk);

    if (blk->nb_ops > cache->max_block_len) cache->max_block_len = blk->nb_ops;

    mark_translated_words(cache, recomp_block_word_index(blk), blk->nb_ops);

    if (blk->function) recomp_remove_from_code_lut(cache, blk);
}

void recomp_unregister_block(block_cache* cache, block* blk) {
    block** link = &cache->buckets[bucket_of(blk->pc)];
    while (*link && *link != blk)
        link = &(*link)->next;
    if (!*link) {
        recomp_pr_err("Block at PC 0x%08x is not in cache\n", blk->pc);
        return;
    }
    *link = blk->next;
    blk->next = nullptr;

    page_chain_remove(cache, blk);
    release_translated_words(cache, blk);
}

void recomp_invalidate_blocks(block_cache* cache, uint32_t address, uint32_t length) {
    recomp_state* state = cache->state;
    if (length > 0x200000) length = 0x200000;
    uint32_t first = lut_offset(address);
    uint32_t words = recomp_clamp_word_run(first, (length + 3) / 4);
    // The running block's store over one of its own words: the block ends after it (recomp_state::own_first).
    if (words && first < state->own_first + state->own_words && state->own_first < first + words)
        state->own_words = 0;

    state->stats.invalidations++;
    state->stats.invalidated_words += words;

    if (!length || !words || !any_translated_word(cache, first, words)) {
        state->stats.invalidations_without_code++;
        return;
    }

    for_each_candidate_block(cache, first, first + words - 1,
                             [&](block* blk) { revoke_if_overlapping(cache, blk, first, words); });
}

void recomp_invalidate(recomp_state* state, uint32_t address, uint32_t length) {
    address = kunseg(address) & ~3u;
    uint32_t idx = recomp_get_map_idx(state, address);
    switch (idx) {
    case RECOMP_MAP_MIRROR1:
    case RECOMP_MAP_MIRROR2:
    case RECOMP_MAP_MIRROR3:
        address &= 0x1fffff;
        break;
    case RECOMP_MAP_RAM:
        break;
    default:
        return;
    }
    recomp_invalidate_blocks(state->block_cache, address, length);
}

void recomp_invalidate_all(recomp_state* state) {
    std::memset(state->code_lut, 0, static_cast<size_t>(RECOMP_LUT_ENTRIES) * lut_entry_size(state));
    recomp_links_reset_all(state);
}

uint32_t recomp_calculate_block_hash(const block* blk) {
    uint32_t hash = 0xffffffffu;
    for (uint32_t i = 0; i < blk->nb_ops; ++i) {
        uint32_t word;
        std::memcpy(&word, blk->code + i, sizeof(word));
        hash += word;
        hash += hash << 10;
        hash ^= hash >> 6;
    }
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}

bool recomp_block_is_outdated(recomp_state* state, block* blk) {
    uint32_t kpc = kunseg(blk->pc);
    if (!recomp_pc_owns_entry(state, blk->pc)) {
        // No entry of its own tells whether the words changed: they are compared each time.
        return recomp_calculate_block_hash(blk) != blk->hash;
    }
    uint32_t index = lut_offset(kpc);
    if (lut_read(state, index)) return false;
    if (recomp_calculate_block_hash(blk) != blk->hash) return true;
    // Same words as when the block was built: give it its entry back.
    lut_write(state, index, blk->function ? blk->function : state->slow_path_stub);
    return false;
}

void recomp_reclaim_block(block_cache* cache, block* blk) {
    if (blk->flags & BLOCK_IS_DEAD) return;
    blk->flags |= BLOCK_IS_DEAD;
    if (blk->function) recomp_remove_from_code_lut(cache, blk);
    recomp_unregister_block(cache, blk);
    recomp_free_block(cache->state, blk);
}

void recomp_free_blocks(block_cache* cache, const block* spared, bool all) {
    recomp_state* state = cache->state;
    recomp_walk_blocks(cache, [&](block* blk) {
        if (!all && (blk == spared || !recomp_block_is_reclaimable(state, blk))) return;
        recomp_reclaim_block(cache, blk);
    });
}

void recomp_remove_outdated_blocks(block_cache* cache, const block* spared) {
    recomp_pr_info("Running out of code space. Cleaning block cache...\n");
    recomp_free_blocks(cache, spared, false);
}

void recomp_free_all_blocks(block_cache* cache) {
    recomp_free_blocks(cache, nullptr, true);
}

// ---------------------------------------------------------------------------------------------------
// Direct block links.

struct recomp_link_site {
    uint8_t* rel;
    const block* source;
};

// The record counts in the category of the block cache it belongs to, its containers as they grow.
template <class T>
using recomp_links_allocator = recomp_counted_allocator<T, MEM_RECOMP>;
template <class T>
using recomp_links_vector = std::vector<T, recomp_links_allocator<T>>;
template <class K, class V>
using recomp_links_map =
    std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, recomp_links_allocator<std::pair<const K, V>>>;

struct recomp_links {
    recomp_links_map<uint32_t, recomp_links_vector<recomp_link_site>> by_target;
    recomp_links_map<const block*, recomp_links_vector<uint32_t>> targets_of;
    uint8_t targeted[RECOMP_LUT_ENTRIES / 8];     // one bit per entry: some site targets it
    uint8_t host_service[RECOMP_LUT_ENTRIES / 8]; // one bit per entry: never linked into
};

namespace {

bool link_bit(const uint8_t* bits, uint32_t index) {
    return index < RECOMP_LUT_ENTRIES && (bits[index >> 3] & (1u << (index & 7)));
}

void set_link_bit(uint8_t* bits, uint32_t index, bool on) {
    if (on)
        bits[index >> 3] |= uint8_t(1u << (index & 7));
    else
        bits[index >> 3] &= uint8_t(~(1u << (index & 7)));
}

// The code a site targeting the entry at index may jump into, or null (the fallback).
uint8_t* link_destination(recomp_state* state, uint32_t index) {
    if (link_bit(state->links->host_service, index)) return nullptr;
    void* entry = lut_read(state, index);
    if (!entry || entry == state->slow_path_stub || entry == state->memset_entry) return nullptr;
    return static_cast<uint8_t*>(entry);
}

void point_site(recomp_state* state, const recomp_link_site& site, uint8_t* destination) {
    uint8_t* next = site.rel + 4; // the fallback: the instruction after the jump
    int64_t displacement = destination ? destination - next : 0;
    if (displacement != static_cast<int32_t>(displacement)) displacement = 0;
    int32_t old;
    std::memcpy(&old, site.rel, 4);
    auto value = static_cast<int32_t>(displacement);
    if (old == value) return;
    std::memcpy(site.rel, &value, 4);
    if (value)
        state->stats.links_pointed++;
    else
        state->stats.links_reset++;
}

} // namespace

bool recomp_links_init(recomp_state* state) {
    void* memory = recomp_calloc(state, MEM_RECOMP, sizeof(recomp_links));
    if (!memory) return false;
    state->links = new (memory) recomp_links();
    return true;
}

void recomp_links_release(recomp_state* state) {
    if (!state->links) return;
    state->links->~recomp_links();
    recomp_free(state, MEM_RECOMP, sizeof(recomp_links), state->links);
    state->links = nullptr;
}

void recomp_link_add(recomp_state* state, const block* source, uint8_t* rel, uint32_t target_index) {
    recomp_links* links = state->links;
    if (!links || target_index >= RECOMP_LUT_ENTRIES) return;
    try {
        links->by_target[target_index].push_back({rel, source});
        recomp_links_vector<uint32_t>& targets = links->targets_of[source];
        if (targets.empty() || targets.back() != target_index) targets.push_back(target_index);
    } catch (...) {
        return; // the site keeps leading to the table load
    }
    set_link_bit(links->targeted, target_index, true);
    point_site(state, {rel, source}, link_destination(state, target_index));
}

void recomp_links_drop_source(recomp_state* state, const block* source) {
    recomp_links* links = state->links;
    if (!links) return;
    auto found = links->targets_of.find(source);
    if (found == links->targets_of.end()) return;
    for (uint32_t index : found->second) {
        auto sites = links->by_target.find(index);
        if (sites == links->by_target.end()) continue;
        recomp_links_vector<recomp_link_site>& list = sites->second;
        for (size_t k = 0; k < list.size();) {
            if (list[k].source == source) {
                list[k] = list.back();
                list.pop_back();
            } else {
                ++k;
            }
        }
        if (list.empty()) {
            links->by_target.erase(sites);
            set_link_bit(links->targeted, index, false);
        }
    }
    links->targets_of.erase(found);
}

void recomp_links_entry_changed(recomp_state* state, uint32_t index) {
    recomp_links* links = state->links;
    if (!link_bit(links->targeted, index)) return;
    auto sites = links->by_target.find(index);
    if (sites == links->by_target.end()) return;
    uint8_t* destination = link_destination(state, index);
    for (const recomp_link_site& site : sites->second)
        point_site(state, site, destination);
}

void recomp_links_reset_all(recomp_state* state) {
    recomp_links* links = state->links;
    if (!links) return;
    for (const auto& [index, list] : links->by_target) {
        uint8_t* destination = link_destination(state, index);
        for (const recomp_link_site& site : list)
            point_site(state, site, destination);
    }
}

void recomp_mark_host_service(recomp_state* state, uint32_t pc) {
    recomp_links* links = state->links;
    if (!links || !recomp_pc_owns_entry(state, pc)) return;
    uint32_t index = lut_offset(kunseg(pc));
    if (link_bit(links->host_service, index)) return;
    set_link_bit(links->host_service, index, true);
    recomp_links_entry_changed(state, index);
}

size_t recomp_links_site_count(const recomp_state* state) {
    size_t count = 0;
    if (state->links)
        for (const auto& [index, list] : state->links->by_target)
            count += list.size();
    return count;
}

bool recomp_is_host_service(const recomp_state* state, uint32_t pc) {
    const recomp_links* links = state->links;
    return links && recomp_pc_owns_entry(state, pc) && link_bit(links->host_service, lut_offset(kunseg(pc)));
}
