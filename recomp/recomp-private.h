// Internal records shared by the recompiler's units: the state, the block record and the small
// address helpers. Generated code addresses the state's members by offset, so the layout of
// recomp_state is part of the contract with the emitter.
#pragma once

#include "recomp.h"

#include <cstdint>
#include <cstring>

struct block_cache;
struct compiler_state;
struct opcode;
struct jit_state;
typedef void* tlsf_t;

// Code lookup table: one entry per guest word of 2 MiB of RAM followed by 512 KiB of BIOS.
constexpr uint32_t RECOMP_LUT_RAM_WORDS = 0x80000;
constexpr uint32_t RECOMP_LUT_BIOS_WORDS = 0x20000;
constexpr uint32_t RECOMP_LUT_ENTRIES = RECOMP_LUT_RAM_WORDS + RECOMP_LUT_BIOS_WORDS;

// A block's instruction scan never takes more words than its 16-bit count holds (a longer run would wrap
// the count, leaving words run but neither hashed nor covered by invalidation); the 16-bit instruction
// offsets handed to the C wrappers hold them too.
constexpr uint32_t RECOMP_BLOCK_MAX_OPS = 0xFFFF;

constexpr uint32_t RECOMP_MAX_OBSERVED_STORES = 8;

// Block flags.
enum : uint8_t {
    BLOCK_NEVER_COMPILE = 0x01,
    BLOCK_SHOULD_RECOMPILE = 0x02,
    BLOCK_FULLY_TAGGED = 0x04,
    BLOCK_IS_DEAD = 0x08,
    BLOCK_IS_MEMSET = 0x10,
    BLOCK_NO_OPCODE_LIST = 0x20,
    BLOCK_PRELOAD_PC = 0x40,
};

struct block {
    struct jit_state* jit_state; // held as long as the block's code
    opcode* opcode_list;         // a 16-bit count sits 4 bytes before the list
    void* function;              // compiled code; empty until compiled
    const uint32_t* code;        // guest instruction words in host memory
    block* next;                 // next block in the same hash bucket
    block* next_in_page;         // next block in the same 4 KiB page list
    uint32_t pc;                 // guest address as first requested
    uint32_t hash;
    uint32_t precompile_date;
    uint32_t code_size;
    uint16_t nb_ops;
    uint8_t flags;
};
static_assert(sizeof(block) == 72, "the block record is 72 bytes");

struct recomp_repeat_entry {
    uint32_t pc;
    uint32_t ra;
    uint32_t epoch;
    uint32_t store_gate;
    uint32_t key[RECOMP_REPEAT_KEY_WORDS];
    // The name of (epoch, key) (recomp_key_id), which the dispatcher's checks compare instead of the epoch and
    // the key words; and the name of the key the entry's writes leave (the same for an entry without words).
    uint32_t key_id;
    uint32_t key_id_after;
};
static_assert(sizeof(recomp_repeat_entry) == 56, "the dispatcher indexes repeatable entries by slot * 56");

// A key's name: every (epoch, key words) the checks met gets a number of its own, never given to another
// while the tables hold entries of it, so one compare of the state's key_id stands for the epoch and all the
// key words. RECOMP_KEY_ID_NONE names no key: no entry holds it, so every check misses until the next rekey.
struct recomp_key_name {
    uint32_t epoch;
    uint32_t id; // 0: empty
    uint32_t key[RECOMP_REPEAT_KEY_WORDS];
};
constexpr uint32_t RECOMP_KEY_NAMES = 4096;
constexpr uint32_t RECOMP_KEY_ID_NONE = 0xFFFFFFFFu;

// An entry of the second table: the same head, then the words the dispatcher compares and writes.
struct recomp_replay_entry {
    recomp_repeat_entry head;
    recomp_replay replay;
};
static_assert(offsetof(recomp_replay_entry, replay) == 56 && offsetof(recomp_replay, words) == 8 &&
                  sizeof(recomp_replay_word) == 16 && offsetof(recomp_replay_word, value) == 8,
              "the dispatcher walks the replay words at 16 bytes each");

// Consecutive values of the first key word move an entry's slot by this many: far enough apart that the
// blocks of one function at neighbouring depths do not meet; ra moves it by its word index times the other.
constexpr uint32_t RECOMP_REPEAT_KEY_STRIDE = 97;
constexpr uint32_t RECOMP_REPEAT_RA_STRIDE = 29;

// key0: the key's name when the state names keys (key_named), else the first key word.
inline uint32_t recomp_repeat_slot(uint32_t pc, uint32_t ra, uint32_t key0) {
    return ((pc >> 2) + (ra >> 2) * RECOMP_REPEAT_RA_STRIDE + key0 * RECOMP_REPEAT_KEY_STRIDE) &
           (RECOMP_REPEAT_ENTRIES - 1);
}

// The second table's slots also take the further key words (without names), each a quarter of it times its
// own stride, and fold the high bits down: one block entered at one depth with several callers below or
// several call words remembered (a recursion's calls and returns) keeps one entry for each.
constexpr uint32_t RECOMP_REPLAY_KEY_STRIDES[RECOMP_REPEAT_KEY_WORDS] = {0, 7, 13, 19, 23, 37, 41, 43};
constexpr int RECOMP_REPLAY_FOLD = 11;
inline uint32_t recomp_replay_slot(uint32_t pc, uint32_t ra, const uint32_t* key, uint32_t key_words) {
    uint32_t h = (pc >> 2) + (ra >> 2) * RECOMP_REPEAT_RA_STRIDE + (key_words ? key[0] : 0) * RECOMP_REPEAT_KEY_STRIDE;
    for (uint32_t k = 1; k < key_words && k < RECOMP_REPEAT_KEY_WORDS; ++k)
        h += (key[k] >> 2) * RECOMP_REPLAY_KEY_STRIDES[k];
    h ^= h >> RECOMP_REPLAY_FOLD;
    return h & (RECOMP_REPLAY_ENTRIES - 1);
}

// The name of (the state's epoch, key) for the key_words words at key (none when key is null), naming it
// anew when the names have forgotten it. May start the tables over (a new epoch) when the numbers run out.
uint32_t recomp_key_id(recomp_state* state, const uint32_t* key);
// The state's key_id made the name of its epoch and the client's key words as they are now (only while the
// state names keys: key_named). Host code that may change the key words while generated code runs is followed
// by this (the hook, the dispatcher's calls into C) or by the C-call wrapper's own test of the words.
void recomp_rekey(recomp_state* state);

// The return-address stack generated code keeps (hook and linked exits only): a block's exit that writes a
// link pushes its return site (one that owns a lookup-table entry; an exit through the load-delay entry
// pushes none), a `jr` whose target is the top pops it and goes to the entry through the site's lookup-table
// entry, which is read when the return happens, so a rewritten or released return block is never entered
// stale. Every entry is only a guess checked in full at its use: the target is compared with the pushed pc,
// and the return's entry is checked as the dispatcher checks it, so an entry left over from a restore, a
// replay, the interpreter or an earlier run can only miss. A ring: calls deeper than it overwrite the oldest
// sites, whose returns then miss.
struct recomp_return_entry {
    uint32_t pc;
    uint32_t memo; // the offset in the state of the site's pair memo (that of its cell in replay_hints)
    void* lut_entry;
};
static_assert(sizeof(recomp_return_entry) == 16, "the dispatcher indexes the return stack by slot * 16");
constexpr uint32_t RECOMP_RETURN_ENTRIES = 16;
constexpr uint32_t RECOMP_RETURN_RING_MASK = (RECOMP_RETURN_ENTRIES - 1) * sizeof(recomp_return_entry);

// Cells naming the second table's entry a call site or a return site found last, by (pc, ra): a call's
// chosen when the site is compiled (its target and the link it writes), a return's computed when it runs
// from its target, taken for ra as well (a `jr ra` returns with ra holding it), so that a call or a return
// that finds its entry there skips the tables' slot arithmetic.
// A cell points at some entry of the table at all times: an entry found through a cell is compared as the
// table's check compares it, and an entry that matches is the one in the slot the check computes (one slot
// per pc, ra and key), so a cell can be stale, never wrong.
constexpr uint32_t RECOMP_REPLAY_HINTS = 1024;
inline uint32_t recomp_replay_hint(uint32_t pc, uint32_t ra) {
    return ((pc >> 2) + (ra >> 2) * RECOMP_REPEAT_RA_STRIDE) & (RECOMP_REPLAY_HINTS - 1);
}

// Cells naming the first table's entry a direct link to a pc found last, by the target pc chosen when the
// link is compiled, so that a link that finds its entry there (a loop's back edge to another block, a return
// site's branch back to its call) skips the slot arithmetic. As replay_hints: a cell always points at some
// entry of the first table (or at link_hint_none) and is compared in full, so a cell can be stale, never
// wrong.
constexpr uint32_t RECOMP_LINK_HINTS = 1024;
inline uint32_t recomp_link_hint(uint32_t pc) {
    return (pc >> 2) & (RECOMP_LINK_HINTS - 1);
}
// A cell whose entry was found in the table after a miss more than this many times names link_hint_none until
// the tables start over: its target is entered under ra and keys that change by turns (a function called from
// two sites, a recursion), so its hits and misses would alternate in the one branch every link shares, which
// the host's predictor cannot follow, while a cell that always misses costs only its compare before the
// table's check.
constexpr uint64_t RECOMP_LINK_HINT_REFILLS = 8;

// A call's writes held back until something could see them, and what a return that pops the call does then. A
// call through its site's cell (names only: no key word is compared in generated code) compares its
// conditions and leaves its writes to state->deferred; whatever could read the client's words first makes
// them: every call into C (the C-call wrapper, the dispatcher's calls but recomp_fill_pair_memo, which reads
// no client word, the hook), every other replay (a nested call's, a return the pair below does not cover) and
// the end of each dispatcher run. A return the return stack predicts, whose entry is found while a call's
// writes are still held back, makes both entries' writes at once, or in the fixed forms below holds them back
// as one in recomp_state::held_pair (which call it was does not matter: nothing saw the words between the
// two): the words the call and the return write, each with its last value, less those key words that end as
// the call found them (the name it was entered with stands for every key word), with the return's conditions
// on words the call does not write (one the call writes is decided here: equal, it is dropped; different, the
// return would miss and the pair is not kept). Memos by the return site's cell, each for one call entry, one
// return entry and the state of the second table they were made for (replay_stamp).
struct recomp_pair_memo {
    recomp_replay_entry merged; // the return's head, then the conditions and writes of the pair
    recomp_replay_entry* call;
    recomp_replay_entry* ret;
    uint32_t stamp;
    // 0: the pair's words do not fit, or the return would miss: its entry goes on as usual. 1: kept, its
    // counts tested as an entry's are. 2 and 3: exactly RECOMP_PAIR_FAST_CONDITIONS conditions and
    // RECOMP_PAIR_FAST_WRITES writes, those the pair lacks made up by words that compare and write
    // recomp_state::replay_pad_word, so that no count is tested; 2 when every condition is such a word (the
    // dispatcher compares none).
    uint32_t kept;
};
constexpr uint32_t RECOMP_PAIR_MEMOS = 256;
constexpr uint32_t RECOMP_PAIR_FAST_CONDITIONS = 2, RECOMP_PAIR_FAST_WRITES = 4;
static_assert(RECOMP_PAIR_FAST_CONDITIONS + RECOMP_PAIR_FAST_WRITES <= RECOMP_REPLAY_WORDS, "a padded memo fits");
static_assert(offsetof(recomp_pair_memo, merged) == 0, "the dispatcher reads a memo's words as an entry's");

struct recomp_state {
    recomp_registers regs;       // first: a state pointer is also a register-file pointer
    uint32_t delayed_load_value; // word 130 counted from regs
    uint8_t load_result_direct;
    uint32_t next_pc;
    uint32_t current_cycle_count;
    uint32_t target_cycle_count;
    uint32_t exit_flags;
    // The branch whose delay slot held the BREAK, SYSCALL or undefined word that raised
    // RECOMP_EXIT_IN_DELAY_SLOT, and where that branch leads (BREAK and SYSCALL only): its target when taken,
    // else the word after the slot.
    uint32_t exception_branch_pc;
    uint32_t exception_resume_pc;
    // The guest address of the instruction whose store operation runs now (see recomp_access_pc); the
    // interpreter writes it for its loads too.
    uint32_t access_pc;
    // The storing register's whole value while a byte or halfword store's operation runs (recomp_store_data).
    uint32_t store_data;
    // Where the C path of a store keeps the host register it lends to write access_pc and the block's own
    // words.
    uint64_t store_spill;
    // The words of the block whose store goes through C now (the first word's index, as
    // recomp_block_word_index gives it, and the count): an invalidation over any of them sets own_words to 0,
    // and the block is left right after the store, since the words after it were translated before it. A
    // store's C path writes both (generated code in one doubleword) before its call.
    uint32_t own_first;
    uint32_t own_words;
    uint32_t last_reported_epoch;
    uint32_t cycles_per_opcode;
    uint32_t inline_gates[3]; // load gate, RAM store gate, scratchpad store gate (see recomp_inline_access)
    recomp_inline_watch inline_watch;
    // Repeatable block entries (see recomp_mark_repeatable_entry): an entry holds only while its epoch is
    // the state's; forgetting all of them advances the state's epoch.
    uint32_t repeat_epoch;
    // Whether the checks compare the key's name (a hook is installed and the client has key words, outside
    // guest memory, so that only host code changes them) instead of the epoch and every key word.
    bool key_named;
    // Whether no word a loop's entry check reads or writes lies in guest memory (key words, pc sinks): a
    // guest store inside the loop then changes none of them, and only host code can.
    bool checks_outside_guest_memory;
    uint32_t key_id;      // the name of the epoch and the key words now (RECOMP_KEY_ID_NONE: not known)
    uint32_t next_key_id; // the next name to give, from 1
    recomp_repeat_entry repeat_entries[RECOMP_REPEAT_ENTRIES];
    // The head of the loop whose back edge last passed the repeatable-entry check: until host code runs (the
    // C-call wrapper forgets it after every call) or the loop is entered anew (its head forgets it), the same
    // back edge passes it again (a loop that writes ra, or that stores while a word the check reads or writes
    // lies in guest memory, always makes the whole check).
    uint32_t loop_hit_pc; // 1 (no block's pc) when none
    // A versioned loop whose fast body counts its passes at its exits: the cycle register when the fast body
    // was entered (its passes are the cycles charged since, over the cycles of one pass), and the host
    // registers its exits borrow to add them to the statistics.
    int64_t fast_mark;
    uint64_t fast_spill[3];
    // Entries with words, and entries without words that another pushed out of the first table (same epoch).
    recomp_replay_entry replay_entries[RECOMP_REPLAY_ENTRIES];
    // The return stack: return_top is the top slot's byte offset in return_stack, stepped by a slot and wrapped
    // by a mask at each push and pop, so generated code indexes the slot without scaling it.
    uint32_t return_top;
    recomp_return_entry return_stack[RECOMP_RETURN_ENTRIES];
    recomp_replay_entry* replay_hints[RECOMP_REPLAY_HINTS];
    recomp_repeat_entry* link_hints[RECOMP_LINK_HINTS];
    // Each cell's refills since the tables started over (a link reaches it at its cell's address plus the
    // size of link_hints), and the entry of no pc that a cell past RECOMP_LINK_HINT_REFILLS names.
    uint64_t link_hint_refills[RECOMP_LINK_HINTS];
    recomp_repeat_entry link_hint_none;
    // The cell a check of the second table writes what it found into: a site whose own cell missed sets it
    // before the table's check (stale when nothing was found; a cell only costs a miss when wrong).
    recomp_replay_entry** hint_to_fill;
    recomp_replay_entry* hint_sink;
    // The call whose writes are held back (null: none; see recomp_pair_memo).
    recomp_replay_entry* deferred;
    // The pair memo whose writes a predicted return held back (null: none), made before the call held back in
    // deferred, which came after it, wherever that call's are. A return of the same pair holding the same memo
    // again leaves it: its words and values are the same, and writing them twice leaves what once does. A memo
    // is made anew only after its writes (recomp_fill_pair_memo makes them first).
    recomp_replay_entry* held_pair;
    uint32_t replay_stamp; // changes whenever an entry of the second table may have
    uint32_t replay_pad_word; // the pair memos' padding words compare and write it; always 0
    bool defer_calls; // names, the hook and linked exits: calls hold their writes back
    // The pc of the last block entered without the hook, not yet written to the client's repeat_pc_sinks
    // (RECOMP_NO_HELD_PC: none). An entry that skips the hook writes its pc here alone; the sinks take it
    // where host code could read them (every call into C but recomp_fill_pair_memo, the end of each
    // dispatcher run), so that an entry stores one word instead of one per sink. Only while no sink lies in
    // guest memory (hold_pc), where a guest store written after the entry must not be overwritten later.
    uint32_t held_pc;
    bool hold_pc;
    recomp_pair_memo pair_memos[RECOMP_PAIR_MEMOS];
    recomp_key_name key_names[RECOMP_KEY_NAMES];

    // Generated entry points and the C functions generated code calls; filled by code generation.
    block* dispatcher;
    void* dispatcher_entry;
    block* c_wrapper_block;
    void* c_wrapper;
    // The same for the coprocessor 2 callbacks, which change no repeat key word (see recomp_ops): it
    // compares only the epoch around the call.
    block* c_wrapper_cop2_block;
    void* c_wrapper_cop2;
    void* eob_entry;
    void* unsupported_cf_entry;
    void* load_delay_entry;
    void* memset_entry;
    void* slow_path_stub;
    void* table_load_entry;
    void* linked_entry; // null without a block-boundary hook, or with unlinked_exits
    // The head's checks past its budget test and next_pc store (hook only): where an exit to the linked entry,
    // a direct link or a predicted return goes on when its own checks missed.
    void* replay_entry;
    // Where a direct link's jump leads while its target has no code: uncounts the dispatch the link
    // counted and goes on to the table load.
    void* link_fallback_entry;
    // The direct links' check of both tables (hook and linked exits only), run inside a link's call (a call's
    // check goes on here when its cell misses): PC holds the target; a hit counts the entry (a second-table
    // hit makes its writes) and the dispatch and returns; a miss drops the call's return address and goes on
    // at replay_entry without returning. Clobbers TEMP1, TEMP2, TARGET, V3, A4 and A5.
    void* link_check_entry;
    // The same, JIT_V2 holding the address of the link's cell in link_hints, whose entry is checked first
    // (a hit of the table's check is written to the cell, link_hint_none once the cell was refilled more than
    // RECOMP_LINK_HINT_REFILLS times).
    void* link_cell_check_entry;
    // The same for a call (hook and linked exits only): JIT_V2 holds the address of the site's cell in
    // replay_hints, whose entry is checked first.
    void* call_check_entry;
    // Where a `jr` leaves (hook and linked exits only): PC holds the target; the top of the return stack
    // predicts it.
    void* return_entry;
    void* c_wrappers[5];

    struct block_cache* block_cache;
    struct recomp_links* links; // direct block links by target entry (see blockcache.h)
    struct compiler_state* compiler_state;
    tlsf_t code_pool;

    recomp_ops ops;
    const recomp_memory_region* maps;
    uint32_t nb_maps;

    int64_t region_offsets[4]; // RAM, BIOS, scratchpad, hardware registers
    uint8_t mirrors_mapped;

    uint32_t unsafe_opt_flags;

    recomp_execution_stats stats;
    // stats.loop_entries as it was when its entries were last added to compiled_entries and lut_dispatches
    // (recomp_fold_loop_entries).
    uint64_t loop_entries_folded;
    uint32_t current_fallback_reason;

    recomp_store_observer_cb store_observer;
    void* store_observer_user;
    uint32_t observed_pcs[RECOMP_MAX_OBSERVED_STORES];
    uint32_t nb_observed_pcs;

    uint8_t in_execute;
    uint8_t lut_is_32bit;

    // The pcs that own lookup-table entries (recomp_pc_owns_entry): less than lut_ram_limit bytes into RAM
    // through KSEG0, or less than lut_bios_limit bytes into the BIOS through KSEG1. Any other pc is looked up
    // through the slow path, so that it never reaches code of another address sharing its entry.
    uint32_t lut_ram_limit;
    uint32_t lut_bios_limit;

    alignas(8) unsigned char code_lut[]; // RECOMP_LUT_ENTRIES entries of 4 or 8 bytes
};
static_assert(offsetof(recomp_state, delayed_load_value) == 130 * 4,
              "delayed_load_value directly follows the register file");

// Unsafe optimisation flags.
enum : uint32_t {
    RECOMP_UNSAFE_NO_INVALIDATE = 1u << 0,
    RECOMP_UNSAFE_STACK_IS_RAM = 1u << 1,
};

// Kseg-stripping: KSEG1 and above lose 0xA0000000, everything else loses bit 31.
inline uint32_t kunseg(uint32_t addr) {
    if (addr >= 0xA0000000u) return addr + 0x60000000u;
    return addr & ~0x80000000u;
}

// Word index of a kseg-stripped address in the code lookup table; RAM mirrors share entries, and so
// do BIOS mirrors.
inline uint32_t lut_offset(uint32_t pc) {
    if (pc & (1u << 28)) return RECOMP_LUT_RAM_WORDS + ((pc >> 2) & (RECOMP_LUT_BIOS_WORDS - 1));
    return (pc >> 2) & (RECOMP_LUT_RAM_WORDS - 1);
}

// Translated code carries the pc its block was built for (links, jump targets, the pcs it leaves to), so a
// block serves its own pc only, not the other views of the same word (KUSEG, KSEG0 and KSEG1, the RAM
// mirrors). One view of each word owns its lookup-table entry, the one the console runs code through: RAM
// through KSEG0 (its first 2 MiB) and the BIOS through KSEG1. Code run through any other view has blocks of
// its own, found through the slow path each time it is entered, and is never linked into.
constexpr uint32_t RECOMP_LUT_RAM_VIEW = 0x80000000u;
constexpr uint32_t RECOMP_LUT_BIOS_VIEW = 0xbfc00000u;

inline bool recomp_pc_owns_entry(const recomp_state* state, uint32_t pc) {
    return !(pc & 3) && (pc - RECOMP_LUT_RAM_VIEW < state->lut_ram_limit ||
                         pc - RECOMP_LUT_BIOS_VIEW < state->lut_bios_limit);
}

// With a block-boundary hook and linked exits, a block may loop back to an earlier instruction of its own
// without leaving (a back edge is a block entry: it does the dispatcher's repeatable-entry check of its
// target itself and leaves on a miss). Only back edges: a forward branch would skip an entry the hook sees. A
// target inside the block owns a lookup-table entry of its own, so the hook sees the same entries as when the
// loop was a block of its own.
inline bool recomp_hook_loops(const recomp_state* state) {
    return state->ops.block_boundary != nullptr && !state->ops.unlinked_exits;
}

inline size_t lut_entry_size(const recomp_state* state) {
    return state->lut_is_32bit ? 4 : 8;
}

inline void* lut_address(recomp_state* state, uint32_t index) {
    return state->code_lut + static_cast<size_t>(index) * lut_entry_size(state);
}

inline void* lut_read(recomp_state* state, uint32_t index) {
    if (state->lut_is_32bit) {
        uint32_t v;
        std::memcpy(&v, lut_address(state, index), 4);
        return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
    }
    uint64_t v;
    std::memcpy(&v, lut_address(state, index), 8);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

// Points every direct link whose target is the entry at index where the entry now leads.
void recomp_links_entry_changed(recomp_state* state, uint32_t index);

inline void lut_write(recomp_state* state, uint32_t index, void* value) {
    if (state->lut_is_32bit) {
        uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        std::memcpy(lut_address(state, index), &v, 4);
    } else {
        uint64_t v = reinterpret_cast<uintptr_t>(value);
        std::memcpy(lut_address(state, index), &v, 8);
    }
    // Every change of an entry goes past its links, so that a link never outlives the code it leads to.
    if (state->links) recomp_links_entry_changed(state, index);
}

inline size_t recomp_state_size(bool lut_is_32bit) {
    return offsetof(recomp_state, code_lut) +
           static_cast<size_t>(RECOMP_LUT_ENTRIES) * (lut_is_32bit ? 4 : 8);
}

// Error lines on standard error begin "ERROR: " (bold red on a terminal); informational lines go to
// standard output.
void recomp_pr_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void recomp_pr_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Map lookup: the index of the first entry holding the kseg-stripped address, or RECOMP_MAP_NONE.
uint32_t recomp_get_map_idx(const recomp_state* state, uint32_t kaddr);
// A kseg-stripped address resolved through the map: the entry first matched, the last entry of its
// mirror chain, the host pointer of the address and the bytes left to the end of the last entry.
struct recomp_map_resolution {
    const recomp_memory_region* first;
    const recomp_memory_region* final;
    uint32_t first_idx;
    uint32_t final_idx; // RECOMP_MAP_NONE when the chain leaves the map array
    unsigned char* host;
    uint32_t avail;
};
// False when no entry holds the address, when the mirror chain loops, or when its offset lies beyond the last
// entry of the chain or that entry has no host memory.
bool recomp_resolve_map(const recomp_state* state, uint32_t kaddr, recomp_map_resolution* r);
// The entry first matched and the host pointer, or null when unmapped.
const recomp_memory_region* recomp_get_map(const recomp_state* state, uint32_t kaddr, void** host);

// Reads the guest word at pc through the map, as the recompiler holds it (insn_guest_word: never one of the
// optimiser's own records); false when pc is unaligned or not mapped.
bool recomp_fetch_opcode(const recomp_state* state, uint32_t pc, uint32_t* word);
uint32_t recomp_read_opcode(const recomp_state* state, uint32_t pc);
inline uint32_t recomp_cycles_of_opcode(const recomp_state* state, uint32_t /*word*/) {
    return state->cycles_per_opcode;
}

constexpr uint32_t RECOMP_NO_HELD_PC = 1; // no block's pc

// Makes the writes of the entry held back at *held, if any, and empties it.
inline void recomp_make_held_writes(recomp_replay_entry** held) {
    recomp_replay_entry* entry = *held;
    if (entry == nullptr) return;
    *held = nullptr;
    const recomp_replay& r = entry->replay;
    for (uint32_t i = r.conditions; i < r.conditions + r.writes; ++i)
        *r.words[i].address = r.words[i].value;
}

// Makes the writes held back (a pair memo's, recomp_state::held_pair, then those of the call after it,
// recomp_state::deferred), if any, and writes the held pc to the client's sinks.
inline void recomp_make_deferred_writes(recomp_state* state) {
    if (state->held_pc != RECOMP_NO_HELD_PC) {
        for (uint32_t* sink : state->ops.repeat_pc_sinks)
            if (sink != nullptr) *sink = state->held_pc;
        state->held_pc = RECOMP_NO_HELD_PC;
    }
    recomp_make_held_writes(&state->held_pair);
    recomp_make_held_writes(&state->deferred);
}

// The offset in the state of the pair memo of a return site's cell (replay_hints[recomp_replay_hint(pc, pc)]).
inline uint32_t recomp_pair_memo_offset(uint32_t site) {
    static_assert(offsetof(recomp_state, pair_memos) + sizeof(recomp_state::pair_memos) < (1u << 31),
                  "a memo's offset is pushed as a 32-bit word");
    return static_cast<uint32_t>(offsetof(recomp_state, pair_memos) +
                                 (recomp_replay_hint(site, site) & (RECOMP_PAIR_MEMOS - 1)) * sizeof(recomp_pair_memo));
}

// Empties the return stack: every slot holds the site of pc 0 as a push of it would, a guess checked at its
// use like any other; a target that is no word's address matches no slot.
inline void recomp_drop_return_stack(recomp_state* state) {
    for (recomp_return_entry& e : state->return_stack)
        e = recomp_return_entry{0, recomp_pair_memo_offset(0), lut_address(state, 0)};
}

// Blocks.
block* recomp_get_block(recomp_state* state, uint32_t pc);
// Allocates a block for pc and decodes its instructions without optimising or registering it;
// *error receives -12 or -14 on failure.
block* recomp_scan_block(recomp_state* state, uint32_t pc, int* error);
void recomp_free_block(recomp_state* state, block* blk);
void recomp_free_opcode_list(recomp_state* state, opcode* list);
bool recomp_block_is_fully_tagged(const block* blk);

// Usage report at most once per 2^28 cycles.
void recomp_report_mem_usage(recomp_state* state);

static_assert(offsetof(recomp_state, own_words) == offsetof(recomp_state, own_first) + 4,
              "a store's C path writes the block's own words as one doubleword");

// A store of the block of `words` words from word index `first` goes through C next (see own_first).
inline void recomp_note_own_words(recomp_state* state, uint32_t first, uint32_t words) {
    state->own_first = first;
    state->own_words = words;
}
// After that store: whether it wrote one of the block's words.
inline bool recomp_own_words_written(const recomp_state* state, uint32_t words) {
    return state->own_words != words;
}

// Adds the loop entries counted since the last call to compiled_entries and lut_dispatches, each of which
// such an entry also is.
inline void recomp_fold_loop_entries(recomp_state* state) {
    const uint64_t fresh = state->stats.loop_entries - state->loop_entries_folded;
    state->stats.compiled_entries += fresh;
    state->stats.lut_dispatches += fresh;
    state->loop_entries_folded = state->stats.loop_entries;
}

// Exit flags: raising any ends the run at the next check of the dispatcher.
inline void recomp_add_exit_flags(recomp_state* state, uint32_t flags) {
    state->exit_flags |= flags;
    state->target_cycle_count = state->current_cycle_count;
}

// Compilation and the dispatcher's C side.
int recomp_compile_block(compiler_state* cs, block* blk);
void* recomp_emit_code(recomp_state* state, block* blk, jit_state* jit, uint32_t* size);
void* get_next_block_func(recomp_state* state, uint32_t pc);
bool recomp_run_block_boundary(recomp_state* state, uint32_t pc);
// The memo of the return whose entry hint_to_fill's cell names and the call held back in deferred, made now.
recomp_pair_memo* recomp_fill_pair_memo(recomp_state* state);
uint32_t recomp_memset_entry_cb(recomp_state* state, uint32_t pc);
uint32_t recomp_check_load_delay_cb(recomp_state* state, uint32_t pc, uint32_t reg);

// Releases a block's generated code (to the code pool when there is one) and uncounts it.
void recomp_free_block_code(recomp_state* state, block* blk);
