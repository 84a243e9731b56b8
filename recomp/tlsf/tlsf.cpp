/*
 * Allocates from memory pools with two-level segregated free lists, so that finding a block takes
 * a few bit operations instead of a list search. A size maps to a first-level class (a power of
 * two) and one of its 32 subdivisions, and two levels of bitmaps tell which lists hold blocks.
 * Allocation takes the head of a suitable list, splits off the excess and puts it back; freeing
 * merges a block with its free neighbours before listing it again. The control structure at the
 * start of the host's memory holds all shared state, and nothing here locks it.
 */
#include "tlsf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned ALIGN_SIZE_LOG2 = 3;
constexpr size_t ALIGN_SIZE = size_t{1} << ALIGN_SIZE_LOG2;
constexpr unsigned SL_INDEX_COUNT_LOG2 = 5;
constexpr unsigned FL_INDEX_MAX = 32;
constexpr unsigned SL_INDEX_COUNT = 1u << SL_INDEX_COUNT_LOG2;
// With 8-byte alignment and 32 subdivisions the shift is 8, so sizes below 256 share class 0 in
// steps of 8 bytes. Above that each power of two has its own class, giving 32 - 8 + 1 = 25
// classes.
constexpr unsigned FL_INDEX_SHIFT = SL_INDEX_COUNT_LOG2 + ALIGN_SIZE_LOG2;
constexpr unsigned FL_INDEX_COUNT = FL_INDEX_MAX - FL_INDEX_SHIFT + 1;
constexpr size_t SMALL_BLOCK_SIZE = size_t{1} << FL_INDEX_SHIFT;

// A block header. The previous-block link lives in the last word of the previous block and is only
// valid while that block is free; a used block costs only its size word.
struct block_header {
    block_header* prev_phys_block;
    // Sizes are multiples of 8, which leaves the low bits spare for the two flags. The size counts
    // the payload only, not this word.
    size_t size; // bit 0: this block is free; bit 1: the previous block is free
    // The two list links occupy the first 16 bytes of the payload, so they hold good only while
    // the block is free and are overwritten by the user's data afterwards.
    block_header* next_free;
    block_header* prev_free;
};

constexpr size_t BLOCK_HEADER_FREE_BIT = 1;
constexpr size_t BLOCK_HEADER_PREV_FREE_BIT = 2;
constexpr size_t BLOCK_HEADER_OVERHEAD = sizeof(size_t);
constexpr size_t BLOCK_START_OFFSET = offsetof(block_header, size) + sizeof(size_t);
// A free block must hold both list links and, in its last word, the next block's back link: 32 - 8
// = 24 bytes.
constexpr size_t BLOCK_SIZE_MIN = sizeof(block_header) - sizeof(block_header*);
constexpr size_t BLOCK_SIZE_MAX = size_t{1} << FL_INDEX_MAX;
constexpr size_t POOL_OVERHEAD = 2 * BLOCK_HEADER_OVERHEAD;

static_assert(BLOCK_SIZE_MIN == 24, "smallest block");
static_assert(FL_INDEX_COUNT == 25, "first-level classes");

struct control {
    // Stands for the end of every free list in place of a null pointer, so that linking and
    // unlinking need no null checks. Its own links get overwritten in passing, but no code here
    // follows them.
    block_header block_null;
    uint32_t fl_bitmap;
    uint32_t sl_bitmap[FL_INDEX_COUNT];
    // Heads of the free lists. A list's bit in sl_bitmap is set exactly when its head is not
    // block_null, and a class's bit in fl_bitmap exactly when its sl_bitmap word is nonzero.
    block_header* blocks[FL_INDEX_COUNT][SL_INDEX_COUNT];
};

int ffs32(uint32_t word) {
    // The builtin is undefined for 0, so an empty word gets -1 instead.
    return word ? __builtin_ctz(word) : -1;
}
int fls_size(size_t size) {
    return size ? 63 - __builtin_clzll(size) : -1;
}

size_t block_size(const block_header* b) {
    return b->size & ~(BLOCK_HEADER_FREE_BIT | BLOCK_HEADER_PREV_FREE_BIT);
}
void block_set_size(block_header* b, size_t size) {
    // Keeps the flags already in the word, so a header made in raw memory must have its size word
    // zeroed first.
    b->size = size | (b->size & (BLOCK_HEADER_FREE_BIT | BLOCK_HEADER_PREV_FREE_BIT));
}
bool block_is_last(const block_header* b) {
    return block_size(b) == 0;
}
bool block_is_free(const block_header* b) {
    return b->size & BLOCK_HEADER_FREE_BIT;
}
void block_set_free(block_header* b) {
    b->size |= BLOCK_HEADER_FREE_BIT;
}
void block_set_used(block_header* b) {
    b->size &= ~BLOCK_HEADER_FREE_BIT;
}
bool block_is_prev_free(const block_header* b) {
    return b->size & BLOCK_HEADER_PREV_FREE_BIT;
}
void block_set_prev_free(block_header* b) {
    b->size |= BLOCK_HEADER_PREV_FREE_BIT;
}
void block_set_prev_used(block_header* b) {
    b->size &= ~BLOCK_HEADER_PREV_FREE_BIT;
}

block_header* block_from_ptr(const void* ptr) {
    return reinterpret_cast<block_header*>(const_cast<char*>(static_cast<const char*>(ptr)) -
                                           BLOCK_START_OFFSET);
}
void* block_to_ptr(const block_header* b) {
    return const_cast<char*>(reinterpret_cast<const char*>(b)) + BLOCK_START_OFFSET;
}
block_header* offset_to_block(const void* ptr, ptrdiff_t offset) {
    return reinterpret_cast<block_header*>(const_cast<char*>(static_cast<const char*>(ptr)) + offset);
}

block_header* block_prev(const block_header* b) {
    return b->prev_phys_block;
}
block_header* block_next(const block_header* b) {
    // Steps back one word from the end of the payload, because the next header begins with its
    // back link, which overlaps this block's last 8 bytes.
    return offset_to_block(block_to_ptr(b), static_cast<ptrdiff_t>(block_size(b) - BLOCK_HEADER_OVERHEAD));
}
block_header* block_link_next(block_header* b) {
    block_header* next = block_next(b);
    // This writes into the last word of b's payload, so b must not be holding user data there.
    next->prev_phys_block = b;
    return next;
}
void block_mark_as_free(block_header* b) {
    // The back link is written before the flag that declares it valid. Both sides of the boundary
    // must change together: b's own free bit and the previous-free bit of its successor.
    block_header* next = block_link_next(b);
    block_set_prev_free(next);
    block_set_free(b);
}
void block_mark_as_used(block_header* b) {
    block_header* next = block_next(b);
    block_set_prev_used(next);
    block_set_used(b);
}

size_t align_up(size_t x, size_t align) {
    // Works only for a power of two, since the mask relies on align - 1 being all ones below that
    // bit.
    return (x + (align - 1)) & ~(align - 1);
}
size_t align_down(size_t x, size_t align) {
    return x - (x & (align - 1));
}
void* align_ptr(const void* ptr, size_t align) {
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(ptr) + (align - 1)) & ~(align - 1);
    return reinterpret_cast<void*>(aligned);
}

// Rounds a request up to the alignment and the smallest block; 0 when nothing can be allocated.
size_t adjust_request_size(size_t size, size_t align) {
    if (!size) return 0;
    // Tested before rounding as well as after, because rounding up a size near the top of size_t
    // would wrap round to a small number.
    if (size > BLOCK_SIZE_MAX) return 0;
    size_t aligned = align_up(size, align);
    if (aligned >= BLOCK_SIZE_MAX) return 0;
    return aligned < BLOCK_SIZE_MIN ? BLOCK_SIZE_MIN : aligned;
}

void mapping_insert(size_t size, int* fli, int* sli) {
    int fl, sl;
    if (size < SMALL_BLOCK_SIZE) {
        fl = 0;
        sl = static_cast<int>(size / (SMALL_BLOCK_SIZE / SL_INDEX_COUNT));
    } else {
        fl = fls_size(size);
        // The shift keeps the leading bit and the five bits below it, and the exclusive or removes
        // the leading one. For 1000 the top bit is 9, 1000 >> 4 is 62, and 62 ^ 32 gives
        // subdivision 30; the class is 9 - 7 = 2. That list covers 992 to 1007.
        sl = static_cast<int>(size >> (fl - static_cast<int>(SL_INDEX_COUNT_LOG2))) ^
             (1 << SL_INDEX_COUNT_LOG2);
        fl -= static_cast<int>(FL_INDEX_SHIFT - 1);
    }
    *fli = fl;
    *sli = sl;
}

// Rounds up to the next second-level boundary so that any block of the mapped list is large enough.
void mapping_search(size_t size, int* fli, int* sli) {
    if (size >= SMALL_BLOCK_SIZE) {
        // Adds one less than the width of a subdivision. A request of 1000 becomes 1015 and maps
        // to list 31 of class 2, whose blocks have at least 1008 bytes; list 30 could hold one of
        // only 992. The price is that a free block of exactly 1000 is passed over.
        size_t round = (size_t{1} << (fls_size(size) - static_cast<int>(SL_INDEX_COUNT_LOG2))) - 1;
        size += round;
    }
    mapping_insert(size, fli, sli);
}

block_header* search_suitable_block(control* c, int* fli, int* sli) {
    int fl = *fli, sl = *sli;
    // Masks off the subdivisions below sl, whose blocks may be too small. What is left can be used
    // at once, lowest bit first for the closest fit.
    uint32_t sl_map = c->sl_bitmap[fl] & (~0u << sl);
    if (!sl_map) {
        // In a higher class every block is large enough, so the lowest set bit of any higher class
        // will do. The test avoids a shift by 32, which is undefined.
        uint32_t fl_map = fl + 1 < 32 ? c->fl_bitmap & (~0u << (fl + 1)) : 0;
        if (!fl_map) return nullptr;
        fl = ffs32(fl_map);
        *fli = fl;
        // Cannot be 0, because a class's bit is cleared as soon as its last list empties.
        sl_map = c->sl_bitmap[fl];
    }
    sl = ffs32(sl_map);
    *sli = sl;
    return c->blocks[fl][sl];
}

void remove_free_block(control* c, block_header* b, int fl, int sl) {
    block_header* prev = b->prev_free;
    block_header* next = b->next_free;
    next->prev_free = prev;
    prev->next_free = next;
    if (c->blocks[fl][sl] == b) {
        c->blocks[fl][sl] = next;
        // When the last block leaves the list, its bit must go, and the class's bit with it if no
        // other list is in use; a stale bit would make the search return block_null.
        if (next == &c->block_null) {
            c->sl_bitmap[fl] &= ~(1u << sl);
            if (!c->sl_bitmap[fl]) c->fl_bitmap &= ~(1u << fl);
        }
    }
}

void insert_free_block(control* c, block_header* b, int fl, int sl) {
    block_header* current = c->blocks[fl][sl];
    b->next_free = current;
    b->prev_free = &c->block_null;
    current->prev_free = b;
    // New blocks go in at the head, so the block freed last is the first to be reused.
    c->blocks[fl][sl] = b;
    c->fl_bitmap |= 1u << fl;
    c->sl_bitmap[fl] |= 1u << sl;
}

void block_remove(control* c, block_header* b) {
    int fl, sl;
    // The list is recomputed from the size, so a block has to be removed before its size changes;
    // afterwards the wrong list head and bitmap bits could be updated.
    mapping_insert(block_size(b), &fl, &sl);
    remove_free_block(c, b, fl, sl);
}

void block_insert(control* c, block_header* b) {
    int fl, sl;
    mapping_insert(block_size(b), &fl, &sl);
    insert_free_block(c, b, fl, sl);
}

bool block_can_split(const block_header* b, size_t size) {
    // What remains after size and one header word must itself be a valid block: 32 + size leaves
    // at least 24 bytes. A request of 40 therefore splits only blocks of 72 or more.
    return block_size(b) >= sizeof(block_header) + size;
}

block_header* block_split(block_header* b, size_t size) {
    block_header* remaining =
        offset_to_block(block_to_ptr(b), static_cast<ptrdiff_t>(size - BLOCK_HEADER_OVERHEAD));
    // The new header word comes out of the old payload: 128 bytes split at 40 leave 128 - 48 = 80.
    size_t remain_size = block_size(b) - (size + BLOCK_HEADER_OVERHEAD);
    // The memory held payload until now, so stray low bits would otherwise be taken for flags by
    // block_set_size.
    remaining->size = 0;
    block_set_size(remaining, remain_size);
    block_set_size(b, size);
    block_mark_as_free(remaining);
    return remaining;
}

block_header* block_absorb(block_header* prev, block_header* b) {
    // Both numbers added are multiples of 8, so prev's flags survive. The swallowed header word
    // becomes payload, and the block after it must then point back to prev.
    prev->size += block_size(b) + BLOCK_HEADER_OVERHEAD;
    block_link_next(prev);
    return prev;
}

block_header* block_merge_prev(control* c, block_header* b) {
    if (block_is_prev_free(b)) {
        // The back link may be read only after the flag test, since in front of a used block that
        // word is user data.
        block_header* prev = block_prev(b);
        block_remove(c, prev);
        b = block_absorb(prev, b);
    }
    return b;
}

block_header* block_merge_next(control* c, block_header* b) {
    block_header* next = block_next(b);
    // The zero-sized block at the end of a pool is marked used, which stops merging there.
    if (block_is_free(next)) {
        block_remove(c, next);
        b = block_absorb(b, next);
    }
    return b;
}

void block_trim_free(control* c, block_header* b, size_t size) {
    if (block_can_split(b, size)) {
        block_header* remaining = block_split(b, size);
        // b is still marked free here, so the link and flag describe it as such until
        // block_mark_as_used clears the flag.
        block_link_next(b);
        block_set_prev_free(remaining);
        block_insert(c, remaining);
    }
}

void block_trim_used(control* c, block_header* b, size_t size) {
    if (block_can_split(b, size)) {
        block_header* remaining = block_split(b, size);
        block_set_prev_used(remaining);
        // The block behind the tail may already be free, and two free neighbours must never stay
        // unmerged.
        remaining = block_merge_next(c, remaining);
        block_insert(c, remaining);
    }
}

block_header* block_trim_free_leading(control* c, block_header* b, size_t size) {
    block_header* remaining = b;
    if (block_can_split(b, size)) {
        // Here size is the distance from the old payload to the new one. Taking off a header word
        // puts the second payload exactly there: a gap of 32 gives a leading block of 24 bytes.
        remaining = block_split(b, size - BLOCK_HEADER_OVERHEAD);
        block_set_prev_free(remaining);
        block_link_next(b);
        block_insert(c, b);
    }
    return remaining;
}

block_header* block_locate_free(control* c, size_t size) {
    if (!size) return nullptr;
    int fl = 0, sl = 0;
    mapping_search(size, &fl, &sl);
    // Rounding up in mapping_search can carry a request just under 4 GiB into class 25, one past
    // the last.
    if (fl < 0 || fl >= static_cast<int>(FL_INDEX_COUNT)) return nullptr;
    block_header* b = search_suitable_block(c, &fl, &sl);
    if (!b || b == &c->block_null) return nullptr;
    remove_free_block(c, b, fl, sl);
    return b;
}

void* block_prepare_used(control* c, block_header* b, size_t size) {
    if (!b) return nullptr;
    // Trimming comes first, while b is free and off its list; the flags are then switched to used
    // on both sides.
    block_trim_free(c, b, size);
    block_mark_as_used(b);
    return block_to_ptr(b);
}

void control_construct(control* c) {
    c->block_null.prev_phys_block = nullptr;
    c->block_null.size = 0;
    c->block_null.next_free = &c->block_null;
    c->block_null.prev_free = &c->block_null;
    c->fl_bitmap = 0;
    for (unsigned i = 0; i < FL_INDEX_COUNT; ++i) {
        c->sl_bitmap[i] = 0;
        for (unsigned j = 0; j < SL_INDEX_COUNT; ++j)
            c->blocks[i][j] = &c->block_null;
    }
}

void default_walker(void* ptr, size_t size, int used, void*) {
    std::printf("\t%p %s size: %x (%p)\n", ptr, used ? "used" : "free", static_cast<unsigned>(size),
                static_cast<void*>(block_from_ptr(ptr)));
}

} // namespace

size_t tlsf_size(void) {
    return sizeof(control);
}
size_t tlsf_align_size(void) {
    return ALIGN_SIZE;
}
size_t tlsf_block_size_min(void) {
    return BLOCK_SIZE_MIN;
}
size_t tlsf_block_size_max(void) {
    return BLOCK_SIZE_MAX;
}
size_t tlsf_pool_overhead(void) {
    return POOL_OVERHEAD;
}
size_t tlsf_alloc_overhead(void) {
    return BLOCK_HEADER_OVERHEAD;
}

tlsf_t tlsf_create(void* mem) {
    if (reinterpret_cast<uintptr_t>(mem) % ALIGN_SIZE) {
        std::printf("tlsf_create: Memory must be aligned to %u bytes.\n", static_cast<unsigned>(ALIGN_SIZE));
        return nullptr;
    }
    control_construct(static_cast<control*>(mem));
    return mem;
}

tlsf_t tlsf_create_with_pool(void* mem, size_t bytes) {
    // The control structure would be written past the end of a smaller buffer.
    if (!mem || bytes < tlsf_size()) return nullptr;
    tlsf_t tlsf = tlsf_create(mem);
    if (!tlsf) return nullptr;
    // The pool starts directly behind the control structure, and the handle is simply the address
    // of mem.
    if (!tlsf_add_pool(tlsf, static_cast<char*>(mem) + tlsf_size(), bytes - tlsf_size())) return nullptr;
    return tlsf;
}

// The memory belongs to the host; there is nothing to release.
void tlsf_destroy(tlsf_t) {}

pool_t tlsf_get_pool(tlsf_t tlsf) {
    // Gives the right address only for a pool made by tlsf_create_with_pool, as others may lie
    // anywhere.
    return static_cast<char*>(tlsf) + tlsf_size();
}

pool_t tlsf_add_pool(tlsf_t tlsf, void* mem, size_t bytes) {
    if (reinterpret_cast<uintptr_t>(mem) % ALIGN_SIZE) {
        std::printf("tlsf_add_pool: Memory must be aligned by %u bytes.\n",
                    static_cast<unsigned>(ALIGN_SIZE));
        return nullptr;
    }
    // One header word goes to the first block and one to the end marker. Of 1024 bytes, 1008 are
    // left as payload, and the marker's size word fills the last 8.
    size_t pool_bytes = bytes > POOL_OVERHEAD ? align_down(bytes - POOL_OVERHEAD, ALIGN_SIZE) : 0;
    if (pool_bytes < BLOCK_SIZE_MIN || pool_bytes > BLOCK_SIZE_MAX) {
        std::printf("tlsf_add_pool: Memory size must be between 0x%x and 0x%x00 bytes.\n",
                    static_cast<unsigned>(POOL_OVERHEAD + BLOCK_SIZE_MIN),
                    static_cast<unsigned>((POOL_OVERHEAD + BLOCK_SIZE_MAX) / 256));
        return nullptr;
    }

    // The first block's previous-block link would lie before the pool; it is never read because the
    // block is marked as having a used predecessor.
    control* c = static_cast<control*>(tlsf);
    block_header* b = offset_to_block(mem, -static_cast<ptrdiff_t>(BLOCK_HEADER_OVERHEAD));
    b->size = 0;
    block_set_size(b, pool_bytes);
    block_set_free(b);
    block_set_prev_used(b);
    block_insert(c, b);

    block_header* next = block_link_next(b);
    // A size of 0 marks the end of the pool for walks, and only this size word lies beyond the
    // first block's payload.
    next->size = 0;
    block_set_used(next);
    block_set_prev_free(next);
    return mem;
}

void tlsf_remove_pool(tlsf_t tlsf, pool_t pool) {
    control* c = static_cast<control*>(tlsf);
    // Takes just the first block off its list, so the pool must be wholly free, with everything
    // merged back into that one block.
    block_header* b = offset_to_block(pool, -static_cast<ptrdiff_t>(BLOCK_HEADER_OVERHEAD));
    int fl = 0, sl = 0;
    mapping_insert(block_size(b), &fl, &sl);
    remove_free_block(c, b, fl, sl);
}

void* tlsf_malloc(tlsf_t tlsf, size_t size) {
    control* c = static_cast<control*>(tlsf);
    // A size of 0 or one too large becomes 0, which passes through the next two calls as a null
    // result.
    size_t adjust = adjust_request_size(size, ALIGN_SIZE);
    return block_prepare_used(c, block_locate_free(c, adjust), adjust);
}

void* tlsf_memalign(tlsf_t tlsf, size_t align, size_t size) {
    control* c = static_cast<control*>(tlsf);
    if (align == 0 || (align & (align - 1))) return nullptr;
    size_t adjust = adjust_request_size(size, ALIGN_SIZE);
    if (!adjust) return nullptr;
    // Room for a leading gap that can itself become a free block.
    const size_t gap_minimum = sizeof(block_header);
    // For 100 bytes at alignment 64, adjust is 104, and 104 + 64 + 32 = 200 rounds up to 256.
    size_t size_with_gap = adjust_request_size(adjust + align + gap_minimum, align);
    size_t aligned_size = align <= ALIGN_SIZE ? adjust : size_with_gap;
    if (!aligned_size) return nullptr;

    block_header* b = block_locate_free(c, aligned_size);
    if (b) {
        void* ptr = block_to_ptr(b);
        void* aligned = align_ptr(ptr, align);
        size_t gap = static_cast<size_t>(static_cast<char*>(aligned) - static_cast<char*>(ptr));
        // A gap under 32 bytes cannot become a block, so the address moves on to a later boundary.
        // With alignment 64, a gap of 16 moves on by 64 to 80, and 80 + 104 still fits in the 256
        // bytes.
        if (gap && gap < gap_minimum) {
            size_t gap_remain = gap_minimum - gap;
            size_t offset = gap_remain > align ? gap_remain : align;
            aligned = align_ptr(static_cast<char*>(aligned) + offset, align);
            gap = static_cast<size_t>(static_cast<char*>(aligned) - static_cast<char*>(ptr));
        }
        if (gap) b = block_trim_free_leading(c, b, gap);
    }
    return block_prepare_used(c, b, adjust);
}

void tlsf_free(tlsf_t tlsf, void* ptr) {
    if (!ptr) return;
    control* c = static_cast<control*>(tlsf);
    block_header* b = block_from_ptr(ptr);
    // Marking first writes the back link and flag that the successor needs. The block is listed
    // only after both merges, so its list matches its final size.
    block_mark_as_free(b);
    b = block_merge_prev(c, b);
    b = block_merge_next(c, b);
    block_insert(c, b);
}

void* tlsf_realloc(tlsf_t tlsf, void* ptr, size_t size) {
    control* c = static_cast<control*>(tlsf);
    if (ptr && size == 0) {
        tlsf_free(tlsf, ptr);
        return nullptr;
    }
    if (!ptr) return tlsf_malloc(tlsf, size);

    block_header* b = block_from_ptr(ptr);
    block_header* next = block_next(b);
    size_t cursize = block_size(b);
    size_t combined = cursize + block_size(next) + BLOCK_HEADER_OVERHEAD;
    size_t adjust = adjust_request_size(size, ALIGN_SIZE);
    // The old block is left untouched and still belongs to the caller, as it is when the
    // allocation below fails.
    if (!adjust) return nullptr;

    // Moves only if the block cannot grow in place. With 40 bytes and a free successor of 80,
    // combined is 40 + 80 + 8 = 128, enough for a request of 100 without copying.
    if (adjust > cursize && (!block_is_free(next) || adjust > combined)) {
        void* p = tlsf_malloc(tlsf, size);
        if (p) {
            std::memcpy(p, ptr, cursize < size ? cursize : size);
            tlsf_free(tlsf, ptr);
        }
        return p;
    }
    if (adjust > cursize) {
        block_merge_next(c, b);
        // After the merge, the block behind still carries the flag for a free predecessor; this
        // clears it.
        block_mark_as_used(b);
    }
    block_trim_used(c, b, adjust);
    return ptr;
}

size_t tlsf_block_size(void* ptr) {
    // Gives the usable size, which may exceed the request: asking for 1 byte yields at least 24.
    return ptr ? block_size(block_from_ptr(ptr)) : 0;
}

void tlsf_walk_pool(pool_t pool, tlsf_walker walker, void* user) {
    if (!walker) walker = default_walker;
    block_header* b = offset_to_block(pool, -static_cast<ptrdiff_t>(BLOCK_HEADER_OVERHEAD));
    while (b && !block_is_last(b)) {
        walker(block_to_ptr(b), block_size(b), !block_is_free(b), user);
        // The step is taken after the callback returns, so the walker must not free or resize the
        // block it is given.
        b = block_next(b);
    }
}

int tlsf_check(tlsf_t tlsf) {
    control* c = static_cast<control*>(tlsf);
    // Adds up failed tests, not separate faults, since one bad link or bit can fail several; 0
    // means that the lists and bitmaps agree.
    int problems = 0;
    for (unsigned i = 0; i < FL_INDEX_COUNT; ++i) {
        for (unsigned j = 0; j < SL_INDEX_COUNT; ++j) {
            bool fl_set = c->fl_bitmap & (1u << i);
            bool sl_set = c->sl_bitmap[i] & (1u << j);
            const block_header* b = c->blocks[i][j];
            if (!fl_set && c->sl_bitmap[i]) ++problems; // second-level bits without their first-level bit
            if (!sl_set) {
                if (b != &c->block_null) ++problems; // a list the bitmap says is empty
                continue;
            }
            if (b == &c->block_null) ++problems; // the bitmap says the list holds blocks
            for (; b != &c->block_null; b = b->next_free) {
                if (!block_is_free(b)) ++problems;
                if (block_is_prev_free(b)) ++problems; // two neighbouring free blocks were not merged
                if (block_is_free(block_next(b))) ++problems;
                if (!block_is_prev_free(block_next(b))) ++problems;
                if (block_size(b) < BLOCK_SIZE_MIN) ++problems;
                int fli, sli;
                mapping_insert(block_size(b), &fli, &sli);
                if (fli != static_cast<int>(i) || sli != static_cast<int>(j)) ++problems;
            }
        }
    }
    return problems;
}

int tlsf_check_pool(pool_t pool) {
    struct integrity {
        // Starts as false because the first block of a pool is marked as having a used
        // predecessor. After that, each block's flag must match the state of the one visited
        // before it.
        bool prev_free = false;
        int problems = 0;
    } state;
    tlsf_walk_pool(
        pool,
        [](void* ptr, size_t size, int used, void* user) {
            integrity* s = static_cast<integrity*>(user);
            block_header* b = block_from_ptr(ptr);
            if (block_is_prev_free(b) != s->prev_free) ++s->problems;
            if (size != block_size(b)) ++s->problems;
            s->prev_free = !used;
        },
        &state);
    return state.problems;
}
