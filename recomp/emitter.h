// The emitter: turns a block's optimised opcode list into code of the emission layer. The block
// compiler (recomp.cpp) walks the list and calls recomp_rec_opcode per record; the handlers keep guest
// registers in the register cache, account cycles and instructions in bulk at control-flow points, and
// leave the block through the dispatcher's entries, or for a known target straight into its code through a
// direct link.
#pragma once

#include "jit/jit.h"
#include "recomp-private.h"
#include "regcache.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t RECOMP_MAX_LOCAL_BRANCHES = 512;
constexpr uint32_t RECOMP_MAX_TARGETS = 512;
constexpr uint32_t RECOMP_MAX_LINK_SITES = 256;
constexpr uint32_t RECOMP_MAX_SHARED_ROUTINES = 256;

// A map entry that generated code may reach as plain host memory.
struct recomp_inline_region {
    bool ok;         // present, with host memory, not a mirror
    bool has_ops;    // accesses are meant to go through callbacks
    bool foldable;   // length is a power of two and the start is aligned to it
    uint32_t pc;     // first guest address
    uint32_t length; // bytes
    uintptr_t host;  // host address of the first byte
};

enum : uint32_t {
    RECOMP_REGION_RAM = 0,
    RECOMP_REGION_BIOS = 1,
    RECOMP_REGION_SCRATCH = 2,
    RECOMP_REGION_HW = 3,
};

struct recomp_local_branch {
    jit_node_t* branch;
    uint32_t target;
};

struct recomp_branch_target {
    jit_node_t* label;
    uint32_t offset;
    // With the hook: where a back edge to this target goes once its entry check passed (unless a versioned
    // loop goes on in its fast body), past the target's block count (a loop entry counts itself); none
    // elsewhere.
    jit_node_t* counted;
};

// A routine out of line that the blocks of one compiler call instead of each carrying its own copy
// (emitter-io.cpp): what it does and in which host registers (key), its code, and the generated block that
// owns that code until the compiler is freed.
struct recomp_shared_routine {
    uint32_t key;
    void* entry;
    block* owner;
};

// A direct link of the block being emitted: the label right after its jump, and its target's entry.
struct recomp_link_site_node {
    jit_node_t* after_jump;
    uint32_t target_index;
};

constexpr uint32_t RECOMP_MAX_VERSIONED_LOADS = 16;
// Calls into C one store's emission makes at most (inline invalidation, the operations).
constexpr uint32_t RECOMP_MAX_OWN_WRITES = 4;

struct compiler_state {
    recomp_state* state;
    jit_state_t* _jit; // the block being compiled
    recomp_local_branch local_branches[RECOMP_MAX_LOCAL_BRANCHES];
    // "struct": a function of the interpreter has the same name.
    struct recomp_branch_target targets[RECOMP_MAX_TARGETS];
    uint16_t movi_upper[32];
    recomp_link_site_node link_sites[RECOMP_MAX_LINK_SITES];
    uint32_t nb_local_branches;
    uint32_t nb_targets;
    uint32_t nb_link_sites;
    int32_t cycles;       // cycles charged by emitted instructions, not yet subtracted
    int32_t instructions; // instructions emitted, not yet added to compiled_instructions
    // Inline accesses emitted, not yet added to the statistics (inline_loads, inline_ram_stores,
    // inline_scratch_stores): charged with the instructions, so that the counts are as exact as theirs.
    int32_t inline_accesses[3];
    regcache* reg_cache;
    uint8_t no_load_delay;
    uint8_t in_delay_slot;
    // Non-zero once the block is not to be emitted: -12 when a list of the block overflowed or no register
    // could be had, -22 when a versioned loop's fast body could not be made.
    int error;
    recomp_inline_region regions[4];
    uint32_t ram_limit; // RAM and its mirrors: addresses below this fold onto RAM
    bool inline_access; // RAM and scratchpad entries with operations are reached inline behind the gates
    uintptr_t ram_tags; // the client's tag word per RAM word (0: none)
    // The loop being emitted whose head keeps guest registers in host registers: its head record, its
    // last record (the last back edge's delay slot, or that back edge when its slot was moved ahead of it)
    // and the label its back edges jump to (none: no such loop).
    uint32_t loop_first;
    uint32_t loop_last;
    jit_node_t* loop_head;
    // Loop versioning: a loop of register instructions and loads whose back edge needs only the remembered
    // entry check gets a second copy of its body (the fast body) that no gate is tested in. The back edge of
    // the checked body enters it once the check passed and, when a load of the loop tests the load gate, that
    // gate is open; only host code changes a gate or what the check reads, and the fast body never calls
    // into C: each of its loads leaves its inline path into the checked body's own paths off it, where the
    // register cache is the same, so the rest of that pass runs checked.
    bool version_loop;   // the loop being emitted qualifies (set at its head)
    bool version_bad;    // the checked body emitted something the fast body could not mirror
    bool fast_body;      // the fast body is being emitted
    bool version_gated;  // a load of the loop tests the load gate
    uint32_t nb_version_loads; // loads of the checked body that noted their paths
    uint32_t version_cursor;   // the next load of the fast body
    // Per load of the checked body: where its other-address path and its C path begin.
    jit_node_t* version_paths[RECOMP_MAX_VERSIONED_LOADS][2];
    jit_node_t* fast_entry;    // the checked back edge's jump into the fast body (none: not versioned)
    // A versioned loop whose one branch is its back edge: its fast body adds no statistics per pass but
    // derives them from the cycles charged since its entry (fast_mark) wherever it is left, what one pass
    // charges being known once the checked body's back edge is emitted.
    bool version_settle;
    int32_t pass_cycles;
    int32_t pass_instructions;
    int32_t pass_inline[3];
    // The fast body's jumps into the checked body's load paths, and where each leads: the jumps to one path
    // go through one count of the passes on the way.
    uint32_t nb_fast_exits;
    jit_node_t* fast_exits[4 * RECOMP_MAX_VERSIONED_LOADS][2];
    jit_node_t* fast_head;     // the fast body's first instruction
    regcache_saved head_cache; // the register cache at the loop head
    uint16_t head_movi_upper[32];
    jit_node_t* block_start; // the block's first instruction, where the lookup table's entry points
    // A GTE command was emitted since the last point control can enter the block at: the client's screen
    // records in the watch are those of this pass, made after the block's latch was current.
    bool gte_ran;
    recomp_shared_routine shared[RECOMP_MAX_SHARED_ROUTINES];
    uint32_t nb_shared;
    // The block's own words (recomp_state::own_first), and the branches of the record being emitted that its
    // calls into C take when its store wrote one of them: the record then leaves the block after it.
    uint32_t own_first;
    uint32_t own_words;
    jit_node_t* own_writes[RECOMP_MAX_OWN_WRITES];
    uint32_t nb_own_writes;
    // The branch being emitted leaves the block on both its paths (a store before it wrote the block's words).
    bool leave_branches;
};

compiler_state* recomp_create_cstate(recomp_state* state);
void recomp_free_cstate(compiler_state* cs);
// Clears the per-block fields (counts, cycles, marks) and resets the register cache.
void recomp_cstate_begin_block(compiler_state* cs, jit_state_t* jit);

// Emits record i (an emulated branch becomes a jump to the interpreter). Returns the number of records
// consumed: 2 when the record's delay slot went with it (emitted with it, or left to the interpreter with an
// emulated branch), else 1.
uint32_t recomp_rec_opcode(compiler_state* cs, block* blk, uint32_t i);
void recomp_emit_jump_to_interpreter(compiler_state* cs, block* blk, uint32_t i);
// Leaves the block at the branch or jump at record i. pc_reg 255 means the immediate pc_imm.
void recomp_emit_end_of_block(compiler_state* cs, block* blk, uint32_t i, uint16_t pc_reg, uint32_t pc_imm,
                              uint16_t link_reg, uint32_t link_value, bool charge_cycles);
void recomp_do_early_unload(compiler_state* cs, block* blk, uint32_t i);
// The exit that follows the last record when control falls off the end of the list.
void recomp_emit_fall_through(compiler_state* cs, block* blk);

// Subtracts the pending cycles and adds the pending instructions and inline accesses (no code when all
// are 0).
void recomp_emit_charge(compiler_state* cs);
// Adds the pending instructions and inline accesses, times sign, to the statistics without clearing them:
// for a call into C on a path that only sometimes runs (sign 1 before it, -1 after it).
void recomp_emit_pending_counts(compiler_state* cs, int32_t sign);
// Emits a 64-bit increment of one counter of the statistics.
void recomp_emit_increment_counter(compiler_state* cs, jit_state_t* jit, size_t counter_offset,
                                   int32_t value);

// The two halves of the cycle sync around a call into C (temp is a scratch register).
void recomp_update_cycle_counter_before_c(jit_state_t* jit, jit_gpr_t temp);
void recomp_update_cycle_counter_after_c(jit_state_t* jit, jit_gpr_t temp);
// Drops the cycles left: the count is brought up to date and the target lowered to it, so that the run ends
// at the current count (temp is a scratch register).
void recomp_emit_drop_cycles(jit_state_t* jit, jit_gpr_t temp);

// PC's slot (the constant *const_pc when given) in a table of repeatable entries of `stride` bytes and
// `slots` slots: the state's address plus the slot's offset in the table, left in T1 (T2 is scratch; the
// caller adds the table's offset). The hash of pc, ra and the key's name (without names, the first key
// word), and with all_keys (the replay table) the further key words (without names) and the high bits folded
// in.
void recomp_emit_repeat_slot(jit_state_t* jit, const recomp_state* state, jit_gpr_t pc, const uint32_t* const_pc,
                             jit_gpr_t t1, jit_gpr_t t2, jit_word_t stride, uint32_t slots, bool all_keys);

// An entry that skipped the hook tells its pc (in PC) to the client's sinks: into held_pc when the state
// holds it (see recomp_state::held_pc), else into each sink (T1 is scratch).
void recomp_emit_pc_to_sinks(jit_state_t* jit, const recomp_state* state, jit_gpr_t pc, jit_gpr_t t1);

// The repeatable-entry check of the block entry whose pc is in PC (and is the constant *const_pc when
// given): branches to the returned nodes on a miss; on a hit the pc goes to the client's sinks, the store
// gate back to its value at the mark, and the counter at the given offset of the state is incremented.
// Uses the three scratch registers.
struct recomp_repeat_misses {
    jit_node_t* nodes[3 + RECOMP_REPEAT_KEY_WORDS];
    uint32_t count;
};
recomp_repeat_misses recomp_emit_repeat_check(jit_state_t* jit, const recomp_state* state, jit_gpr_t pc,
                                              const uint32_t* const_pc, const jit_gpr_t (&scratch)[3],
                                              std::size_t counter);

// Store observer: the call sequence for one phase around the observed instruction at index.
void recomp_rec_observed_store(compiler_state* cs, block* blk, uint32_t index, uint32_t phase);
bool recomp_store_observer_matches(const recomp_state* state, uint32_t pc);
