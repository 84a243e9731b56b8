// The per-instruction frame of the emitter, cycle and instruction accounting, block exits, branches
// with their delay slots, local branches and idle loops, and the register-to-register instructions.
//
// Accounting: each record adds its cost (cycles_per_opcode) and one instruction to the compiler's
// pending counts when its emission starts. The counts are charged (subtracted from the cycle
// register, added to compiled_instructions) at sync points, at conditional branches (together with
// the delay slot, which then runs on either path already paid for), at block exits, before a jump to
// the interpreter and around observed stores. Calls into C add the pending instruction count first,
// so that a callback sees the instructions run so far.
#include "emitter.h"

#include "blockcache.h"
#include "emitter-internal.h"
#include "memmanager.h"
#include "opcode.h"

#include <bit>
#include <cstring>
#include <initializer_list>

using namespace recomp_emit;

void emit_fast_counts(compiler_state* cs, bool end_of_pass);

namespace {

using rec_func = void (*)(compiler_state*, block*, uint32_t);

void add_local_branch(compiler_state* cs, jit_node_t* node, uint32_t target) {
    if (cs->nb_local_branches >= RECOMP_MAX_LOCAL_BRANCHES) {
        cs->error = -RECOMP_ENOMEM;
        return;
    }
    cs->local_branches[cs->nb_local_branches++] = {node, target};
}

void add_target(compiler_state* cs, jit_node_t* label, uint32_t offset) {
    if (cs->nb_targets >= RECOMP_MAX_TARGETS) {
        cs->error = -RECOMP_ENOMEM;
        return;
    }
    cs->targets[cs->nb_targets++] = {label, offset, nullptr};
}

// Whether the branch of op ends its idle loop by giving up the rest of the cycle budget. With the hook a
// loop's back edge is a block entry instead, and every pass costs its own cycles, as it would leaving the
// block each time: the loop then keeps its registers like any other.
bool gives_up_budget(const compiler_state* cs, const opcode* op) {
    return op_flag_idle_loop(op->flags) && !cs->state->ops.block_boundary;
}

void jump_to(jit_state_t* j, void* entry) {
    jit_patch_abs(j, jit_jmpi(j), entry);
}

// A direct link to the known target pc (PC holds it): the dispatcher's work for the entry (budget test,
// next_pc, with a hook the repeatable-entry check, shared out of line, the dispatch count), then a jump that
// the block cache points into the target's code while its lookup-table entry holds code, else at the
// fallback right after it (the table load of the entry, which uncounts the dispatch first). A spent budget
// goes to the dispatcher head; a check that missed both tables goes on at the head's checks past its budget
// test (replay_entry), which call the hook as an unlinked exit would.
// A call (link non-zero: the return site its exit wrote) checks its site's cell for the entry first, any other
// link the cell of its target.
void leave_direct(compiler_state* cs, uint32_t index, uint32_t pc, uint32_t link) {
    recomp_state* state = cs->state;
    jit_state_t* j = J(cs);
    jit_node_t* spent = jit_blei(j, RECOMP_REG_CYCLES, 0);
    jit_stxi_i(j, RECOMP_STATE_OFFSET(next_pc), RECOMP_REG_STATE, RECOMP_REG_PC);
    // A check that misses does not return here: it goes on at the head's other checks itself.
    if (link && state->call_check_entry) {
        recomp_replay_entry** cell = &state->replay_hints[recomp_replay_hint(pc, link)];
        jit_movi(j, JIT_V2, static_cast<jit_word_t>(reinterpret_cast<uintptr_t>(cell)));
        jit_calli(j, state->call_check_entry);
    } else if (state->link_cell_check_entry) {
        recomp_repeat_entry** cell = &state->link_hints[recomp_link_hint(pc)];
        jit_movi(j, JIT_V2, static_cast<jit_word_t>(reinterpret_cast<uintptr_t>(cell)));
        jit_calli(j, state->link_cell_check_entry);
    } else {
        jit_addmi_l(j, RECOMP_STATE_OFFSET(stats.lut_dispatches), RECOMP_REG_STATE, 1);
    }
    jit_node_t* site = jit_jmpi(j);
    // A jump to a label not yet placed is always encoded with a 32-bit displacement ending here.
    jit_node_t* after = jit_label(j);
    jit_patch_at(j, site, after);
    cs->link_sites[cs->nb_link_sites++] = {after, index};
    jit_movi(j, RECOMP_REG_TARGET,
             static_cast<jit_word_t>(reinterpret_cast<uintptr_t>(lut_address(state, index))));
    jit_live(j, RECOMP_REG_CYCLES);
    jump_to(j, state->link_fallback_entry);
    jit_patch(j, spent);
    jit_live(j, RECOMP_REG_CYCLES);
    jump_to(j, state->eob_entry);
}

// Pushes the return site link onto the return stack (see recomp_return_entry) when the state keeps one and
// the site owns a lookup-table entry. TEMP1 and TEMP2 are free at a block's exit.
void push_return(compiler_state* cs, uint32_t link) {
    recomp_state* state = cs->state;
    const uint32_t klink = kunseg(link);
    if (!state->return_entry || !recomp_pc_owns_entry(state, link)) return;
    jit_state_t* j = J(cs);
    const jit_gpr_t T1 = RECOMP_REG_TEMP1, T2 = RECOMP_REG_TEMP2;
    const auto stack = RECOMP_STATE_OFFSET(return_stack);
    jit_ldxi_ui(j, T1, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(return_top));
    jit_addi(j, T1, T1, sizeof(recomp_return_entry));
    jit_andi(j, T1, T1, RECOMP_RETURN_RING_MASK);
    jit_stxi_i(j, RECOMP_STATE_OFFSET(return_top), RECOMP_REG_STATE, T1);
    jit_addr(j, T1, T1, RECOMP_REG_STATE);
    // The pc and the memo in one store; a `jr ra` returns with ra holding the site.
    static_assert(offsetof(recomp_return_entry, memo) == offsetof(recomp_return_entry, pc) + 4,
                  "the site's pc and memo are pushed as one doubleword");
    const uint64_t site = link | static_cast<uint64_t>(recomp_pair_memo_offset(link)) << 32;
    jit_movi(j, T2, static_cast<jit_word_t>(site));
    jit_stxi_l(j, stack + offsetof(recomp_return_entry, pc), T1, T2);
    jit_movi(j, T2, static_cast<jit_word_t>(reinterpret_cast<uintptr_t>(lut_address(state, lut_offset(klink)))));
    jit_stxi_l(j, stack + offsetof(recomp_return_entry, lut_entry), T1, T2);
}

// Leaves for pc: directly (see leave_direct) when it is a known pc that owns a lookup-table entry and the
// block has a link site left, else for a `jr` (ret) through the return stack's entry, else for a known
// target through the linked entry (hook) or the table load (none), and otherwise through the dispatcher's
// head. unlinked_exits keeps the dispatcher's entries for every exit, as a reference for tests: the table
// load for a known target without a hook, the head with one (there is no linked entry then).
void leave_to(compiler_state* cs, bool immediate, uint32_t pc, uint32_t link = 0, bool ret = false) {
    recomp_state* state = cs->state;
    jit_state_t* j = J(cs);
    uint32_t kpc = kunseg(pc);
    const bool hook = state->ops.block_boundary != nullptr;
    const bool known = immediate && recomp_pc_owns_entry(state, pc);
    if (known && !state->ops.unlinked_exits && cs->nb_link_sites < RECOMP_MAX_LINK_SITES) {
        leave_direct(cs, lut_offset(kpc), pc, link);
        return;
    }
    if (!immediate && ret && state->return_entry) {
        jit_live(j, RECOMP_REG_CYCLES);
        jump_to(j, state->return_entry);
        return;
    }
    if (known && (!hook || state->linked_entry)) {
        // With a hook the linked entry checks the repeatable-entry table first and sends a miss on to
        // the head's other checks and the hook; the entry is read at run time, so code invalidation needs
        // no unlinking here.
        void* entry_point = hook ? state->linked_entry : state->table_load_entry;
        auto entry = reinterpret_cast<uintptr_t>(lut_address(state, lut_offset(kpc)));
        jit_movi(j, RECOMP_REG_TARGET, static_cast<jit_word_t>(entry));
        jit_live(j, RECOMP_REG_CYCLES);
        jump_to(j, entry_point);
        return;
    }
    jit_live(j, RECOMP_REG_CYCLES);
    jump_to(j, state->eob_entry);
}

// Adds the pending instructions and inline accesses to the statistics and clears them.
void flush_counts(compiler_state* cs) {
    recomp_emit_pending_counts(cs, 1);
    cs->instructions = 0;
    std::memset(cs->inline_accesses, 0, sizeof(cs->inline_accesses));
}

void write_link(compiler_state* cs, uint16_t reg, uint32_t value) {
    reg_lease r = recomp_lease_out(RC(cs), J(cs), reg, constant_flags(value));
    if (r.ok()) load_constant(J(cs), r, value);
}

void emit_record(compiler_state* cs, block* blk, uint32_t i);

// ---------------------------------------------------------------------------------------------------
// Loops that keep guest registers in host registers across their back edge.

void end_loop(compiler_state* cs) {
    recomp_regcache_set_pins(cs->reg_cache, nullptr, 0);
    cs->loop_head = nullptr;
    cs->version_loop = false;
    cs->version_settle = false;
    cs->fast_entry = nullptr;
}

// Whether the loop of records first..last may get a fast body: the hook makes its back edge an entry check
// that the loop can pass on the remembered compare (it neither stores nor writes ra), its one back edge
// closes it, and every record is a register instruction, a multiply, a load of a byte, halfword or word
// (none held for its next instruction) or a branch out of the loop: nothing whose code calls into C but a
// load's path off its inline one.
bool versionable(const compiler_state* cs, block* blk, uint32_t first, uint32_t last) {
    if (!cs->state->ops.block_boundary || !cs->inline_access) return false;
    uint32_t back_edges = 0;
    for (uint32_t k = first; k <= last; ++k) {
        const opcode* op = record(blk, k);
        const uint32_t c = op->c;
        if (op_flag_load_delay(op->flags) || should_emulate(op) || is_hazard_load(blk->opcode_list, k) ||
            recomp_store_observer_matches(cs->state, record_pc(blk, k)) || ((opcode_write_mask(c) >> 31) & 1))
            return false;
        bool branch = false;
        switch (op_code(c)) {
        case OP_SPECIAL:
            switch (op_funct(c)) {
            case OP_SPECIAL_SLL: case OP_SPECIAL_SRL: case OP_SPECIAL_SRA: case OP_SPECIAL_SLLV:
            case OP_SPECIAL_SRLV: case OP_SPECIAL_SRAV: case OP_SPECIAL_MFHI: case OP_SPECIAL_MTHI:
            case OP_SPECIAL_MFLO: case OP_SPECIAL_MTLO: case OP_SPECIAL_MULT: case OP_SPECIAL_MULTU:
            case OP_SPECIAL_ADD: case OP_SPECIAL_ADDU: case OP_SPECIAL_SUB: case OP_SPECIAL_SUBU:
            case OP_SPECIAL_AND: case OP_SPECIAL_OR: case OP_SPECIAL_XOR: case OP_SPECIAL_NOR:
            case OP_SPECIAL_SLT: case OP_SPECIAL_SLTU:
                break;
            default:
                return false;
            }
            break;
        case OP_META:
            switch (c & 0x1f) {
            case OP_META_MOV: case OP_META_EXTC: case OP_META_EXTS: case OP_META_COM:
                break;
            default:
                return false;
            }
            break;
        case OP_ADDI: case OP_ADDIU: case OP_SLTI: case OP_SLTIU: case OP_ANDI: case OP_ORI: case OP_XORI:
        case OP_LUI: case OP_LB: case OP_LBU: case OP_LH: case OP_LHU: case OP_LW:
            break;
        case OP_REGIMM:
            if (op_rt(c) != OP_REGIMM_BLTZ && op_rt(c) != OP_REGIMM_BGEZ) return false;
            branch = true;
            break;
        case OP_BEQ: case OP_BNE: case OP_BLEZ: case OP_BGTZ:
            branch = true;
            break;
        default:
            return false;
        }
        if (!branch || !op_flag_local_branch(op->flags)) continue;
        const bool no_ds = op_flag_no_ds(op->flags);
        const int32_t target = static_cast<int32_t>(k) + 1 - (no_ds ? 1 : 0) + op_simm(c);
        if (target != static_cast<int32_t>(first) || k + (no_ds ? 0 : 1) != last) return false;
        ++back_edges;
    }
    return back_edges == 1;
}

// At the sync point of record first: when it heads a loop of straight-line records closed by local
// branches back to it (no other branch target inside, so the only ways in are the head and the back
// edges), the guest registers the loop reads before writing are kept in host registers at the head, the
// most used first. The head loads them; each back edge brings them back to their entries.
void begin_loop(compiler_state* cs, block* blk, uint32_t first) {
    int32_t last = -1;
    for (uint32_t b = first; b < blk->nb_ops; ++b) {
        const opcode* op = record(blk, b);
        if (b > first && op_flag_sync(op->flags) && last < 0) return;
        if (!opcode_is_branch(op->c) || !op_flag_local_branch(op->flags) || should_emulate(op)) continue;
        bool no_ds = op_flag_no_ds(op->flags);
        int32_t target = static_cast<int32_t>(b) + 1 - (no_ds ? 1 : 0) + op_simm(op->c);
        if (target != static_cast<int32_t>(first)) continue;
        if (gives_up_budget(cs, op)) return;
        last = static_cast<int32_t>(b) + (no_ds ? 0 : 1);
    }
    if (last < 0 || last >= blk->nb_ops) return;
    // Nothing inside may be entered from elsewhere.
    for (uint32_t k = first + 1; k <= static_cast<uint32_t>(last); ++k)
        if (op_flag_sync(record(blk, k)->flags)) return;

    uint64_t written = 0, live_in = 0;
    uint32_t uses[34] = {};
    for (uint32_t k = first; k <= static_cast<uint32_t>(last); ++k) {
        uint32_t c = record(blk, k)->c;
        uint64_t reads = opcode_read_mask(c) & ~1ull, writes = opcode_write_mask(c) & ~1ull;
        live_in |= reads & ~written;
        written |= writes;
        for (uint64_t m = reads; m; m &= m - 1)
            ++uses[__builtin_ctzll(m)];
        for (uint64_t m = writes; m; m &= m - 1)
            ++uses[__builtin_ctzll(m)];
    }
    // With the hook the back edge's entry check reads ra from its home: ra stays there.
    if (cs->state->ops.block_boundary) live_in &= ~(1ull << 31);
    const uint32_t room = RECOMP_MAX_LOOP_PINS;
    static constexpr uint8_t kPinEntries[RECOMP_MAX_LOOP_PINS] = {1, 2, 3, 0, 4};
    loop_pin pins[RECOMP_MAX_LOOP_PINS];
    // What the loop reads before writing comes first; a register it writes before reading fills the room left,
    // so that its pass leaves it in a host register instead of writing it home at every back edge. The head
    // still loads it: a way out before the loop writes it writes back the value it had.
    uint64_t write_only = written & ~live_in;
    if (cs->state->ops.block_boundary) write_only &= ~(1ull << 31);
    uint32_t count = 0;
    for (uint64_t* set : {&live_in, &write_only}) {
        while (count < room) {
            uint32_t best = 0;
            for (uint32_t r = 1; r < 34; ++r)
                if (((*set >> r) & 1) && (!best || uses[r] > uses[best])) best = r;
            if (!best) break;
            *set &= ~(1ull << best);
            pins[count] = {static_cast<uint16_t>(best), kPinEntries[count], ((written >> best) & 1) != 0};
            ++count;
        }
    }
    // A store holds three host registers of its own besides the operands no pin holds, a multiply or divide
    // its operands and both results: where the last pin would leave one of them without a free register, the
    // loop keeps one register fewer, so that no pin is pushed out inside a pass.
    if (count == RECOMP_MAX_LOOP_PINS) {
        uint64_t kept = 0;
        for (uint32_t p = 0; p < count; ++p)
            kept |= 1ull << pins[p].guest;
        for (uint32_t k = first; k <= static_cast<uint32_t>(last); ++k) {
            uint32_t c = record(blk, k)->c;
            uint64_t reads = opcode_read_mask(c) & ~1ull & ~kept, writes = opcode_write_mask(c) & ~1ull;
            uint32_t need = count + static_cast<uint32_t>(std::popcount(reads));
            if (opcode_is_store(c))
                need += 3;
            else if ((writes & (3ull << REG_LO)) == (3ull << REG_LO))
                need += static_cast<uint32_t>(std::popcount(writes & ~kept));
            else
                continue;
            if (need > RECOMP_NUM_CACHED_REGS) {
                --count;
                break;
            }
        }
    }
    if (!count) return;
    recomp_regcache_set_pins(cs->reg_cache, pins, count);
    recomp_regcache_load_pins(cs->reg_cache, J(cs));
    cs->loop_first = first;
    cs->loop_last = static_cast<uint32_t>(last);
    cs->loop_head = jit_label(J(cs));
    cs->version_loop = versionable(cs, blk, first, static_cast<uint32_t>(last));
    // With no branch but the back edge, the back edge charges a whole pass and nothing else does.
    uint32_t branches = 0;
    for (uint32_t k = first; k <= static_cast<uint32_t>(last); ++k)
        branches += opcode_is_branch(record(blk, k)->c) ? 1 : 0;
    cs->version_settle = cs->version_loop && branches == 1;
    cs->nb_fast_exits = 0;
    cs->version_bad = false;
    cs->version_gated = false;
    cs->nb_version_loads = 0;
    cs->fast_entry = nullptr;
    std::memcpy(cs->head_cache.regs, cs->reg_cache->regs, sizeof(cs->head_cache.regs));
    std::memcpy(cs->head_movi_upper, cs->movi_upper, sizeof(cs->movi_upper));
}

// Where a record whose store wrote one of the block's own words goes on: the words after the store were
// translated before it, so the block is left for the dispatcher to find them as they are now.
enum class own_write_way : uint8_t {
    next_word,      // to the record's next word (an observed store makes its second call first)
    through_branch, // the branch of the next record first (the store ran ahead of it as its delay slot)
    to_pc,          // to a pc the caller knows (a delay slot: the branch's target, or the word after the slot)
    stay,           // on as usual (the block is left right after the record anyway)
};

// The way out of the store just emitted at record i (see own_write_way), out of line, for the branches its
// calls into C noted; the usual path's register cache and pending counts stay as they were.
void leave_after_own_write(compiler_state* cs, block* blk, uint32_t i, own_write_way way, uint32_t pc = 0) {
    if (!cs->nb_own_writes) return;
    jit_state_t* j = J(cs);
    if (way == own_write_way::stay) {
        for (uint32_t k = 0; k < cs->nb_own_writes; ++k)
            jit_patch(j, cs->own_writes[k]);
        cs->nb_own_writes = 0;
        return;
    }
    regcache* cache = RC(cs);
    regcache_saved regs;
    std::memcpy(regs.regs, cache->regs, sizeof(regs.regs));
    uint16_t movi_upper[32];
    std::memcpy(movi_upper, cs->movi_upper, sizeof(movi_upper));
    const int32_t cycles = cs->cycles, instructions = cs->instructions;
    int32_t inline_accesses[3];
    std::memcpy(inline_accesses, cs->inline_accesses, sizeof(inline_accesses));
    const uint8_t no_load_delay = cs->no_load_delay, in_delay_slot = cs->in_delay_slot;
    const bool gte_ran = cs->gte_ran;

    jit_node_t* cold = jit_cold_mark(j);
    for (uint32_t k = 0; k < cs->nb_own_writes; ++k)
        jit_patch(j, cs->own_writes[k]);
    cs->nb_own_writes = 0;
    cs->in_delay_slot = 0;
    cs->no_load_delay = 0;
    switch (way) {
    case own_write_way::next_word:
        if (recomp_store_observer_matches(cs->state, record_pc(blk, i)))
            recomp_rec_observed_store(cs, blk, i, RECOMP_STORE_OBSERVER_AFTER);
        emit_exit_imm(cs, blk, record_pc(blk, i) + 4);
        break;
    case own_write_way::through_branch: {
        // The branch decides and links as it would, and leaves the block whichever way it goes.
        const opcode* branch = record(blk, i + 1);
        cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, branch->c));
        cs->instructions += 1;
        cs->leave_branches = true;
        emit_record(cs, blk, i + 1);
        cs->leave_branches = false;
        break;
    }
    default:
        emit_exit_imm(cs, blk, pc);
        break;
    }
    jit_cold_move(j, cold);

    std::memcpy(cache->regs, regs.regs, sizeof(regs.regs));
    std::memcpy(cs->movi_upper, movi_upper, sizeof(movi_upper));
    cs->cycles = cycles;
    cs->instructions = instructions;
    std::memcpy(cs->inline_accesses, inline_accesses, sizeof(inline_accesses));
    cs->no_load_delay = no_load_delay;
    cs->in_delay_slot = in_delay_slot;
    cs->gte_ran = gte_ran;
}

// Emits the delay slot at record ds of the branch or jump being emitted. A precharged slot was paid
// for with its branch. A store there that writes one of the block's own words leaves the block as `way`
// and `pc` say.
void emit_delay_slot(compiler_state* cs, block* blk, uint32_t ds, bool precharged, bool no_load_delay,
                     own_write_way way, uint32_t pc = 0) {
    cs->in_delay_slot = 1;
    cs->no_load_delay = no_load_delay;
    if (!precharged) {
        cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, record(blk, ds)->c));
        cs->instructions += 1;
    }
    emit_record(cs, blk, ds);
    leave_after_own_write(cs, blk, ds, way, pc);
    cs->in_delay_slot = 0;
}

// Leaves the block to pc through the load-delay entry with reg's loaded value held back in
// delayed_load_value: the entry lands it, or runs the instruction at pc with the old value.
void emit_held_exit(compiler_state* cs, block* blk, uint32_t pc, uint32_t reg) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    recomp_load_next_pc_imm(cache, j, blk->pc, pc);
    recomp_clean_regs(cache, j);
    recomp_emit_charge(cs);
    jit_movi(j, RECOMP_REG_TARGET, reg);
    jit_live(j, RECOMP_REG_CYCLES);
    jump_to(j, cs->state->load_delay_entry);
    recomp_regcache_reset(cache);
}

// A load whose next instruction reads the loaded register in a way no rewrite could keep, or lies beyond
// the block: the block ends with the value held back, so that the load-delay entry runs that instruction
// with the old value where it reads the register.
void emit_hazard_load(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, op->c));
    cs->instructions += 1;
    cs->in_delay_slot = 1;
    cs->no_load_delay = 0;
    emit_record(cs, blk, i);
    cs->in_delay_slot = 0;
    emit_held_exit(cs, blk, op->address + 4, opcode_load_register(op->c));
}

// ---------------------------------------------------------------------------------------------------
// A back edge to an earlier record of the block while a block-boundary hook is installed: a block entry.

// The dispatcher's repeatable-entry check (generate_dispatcher) of the loop head's pc, done at a back edge
// with the pc known: a hit does what the dispatcher does for it on the way to this block through the lookup
// table (the pc into the client's sinks and next_pc, the store gate back to its value at the mark), counts the
// entry in loop_entries alone and goes on past the head's block count. Anything else branches to the returned
// nodes before any of that, and the caller leaves the block to pc as it would without the loop, so the
// dispatcher runs the same check again and calls the hook: every entry the hook sees, it sees. The lookup
// table must still lead to this very block (a store may have rewritten its words). Guest register r31 must be
// in its home. False when no scratch register could be had without giving up a kept register.
// When the loop writes no ra and stores nothing, or only where no word the check reads or writes lies
// (remember), nothing but host code can change what the check reads while the loop runs: the check is made
// whole once and then passes again until a call into C (every one goes through the C-call wrapper, which
// forgets the loop after it) or an entry of the loop from outside (its head forgets it) comes between; the
// hits on that shorter path jump to the nodes in hits.
bool emit_loop_entry(compiler_state* cs, uint32_t pc, jit_node_t* entry, bool remember,
                     NodeList& misses, NodeList& hits) {
    recomp_state* state = cs->state;
    jit_state_t* j = J(cs);
    regcache* cache = RC(cs);
    reg_lease t1 = recomp_lease_temp(cache, j), t2 = recomp_lease_temp(cache, j), t3 = recomp_lease_temp(cache, j);
    if (!leases_ok(t1, t2, t3)) return false;
    for (const reg_lease* t : {&t1, &t2, &t3})
        for (uint32_t k = 0; k < cache->nb_pins; ++k)
            if (recomp_regcache_reg_entry(*t) == cache->pins[k].entry) return false;
    if (remember) {
        jit_node_t* whole =
            jit_bnemi_i(j, RECOMP_STATE_OFFSET(loop_hit_pc), RECOMP_REG_STATE, static_cast<int32_t>(pc));
        recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.loop_entries), 1);
        hits.push_back(jit_jmpi(j));
        jit_patch(j, whole);
    }
    const auto entries = RECOMP_STATE_OFFSET(repeat_entries);
    const auto ra_home = RECOMP_STATE_OFFSET(regs.gpr) + 4 * 31;
    const uint32_t key_words = state->ops.repeat_key ? state->ops.repeat_key_words : 0;
    recomp_emit_repeat_slot(j, state, t1, &pc, t1, t2, sizeof(recomp_repeat_entry), RECOMP_REPEAT_ENTRIES, false);
    // The epoch (or the key's name, which stands for it and the key words both) first: it is what changes when
    // host code ran inside the loop.
    if (state->key_named) {
        jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, key_id));
        jit_ldxi_ui(j, t3, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(key_id));
    } else {
        jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, epoch));
        jit_ldxi_ui(j, t3, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(repeat_epoch));
    }
    misses.push_back(jit_bner(j, t2, t3));
    jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, pc));
    jit_movi(j, t3, static_cast<jit_word_t>(pc));
    misses.push_back(jit_bner(j, t2, t3));
    jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, ra));
    jit_ldxi_ui(j, t3, RECOMP_REG_STATE, ra_home);
    misses.push_back(jit_bner(j, t2, t3));
    for (uint32_t k = 0; !state->key_named && k < key_words && k < RECOMP_REPEAT_KEY_WORDS; ++k) {
        jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, key) + 4 * k);
        jit_ldi_ui(j, t3, const_cast<uint32_t*>(state->ops.repeat_key + k));
        misses.push_back(jit_bner(j, t2, t3));
    }
    void* lut_entry = lut_address(state, lut_offset(kunseg(pc)));
    if (state->lut_is_32bit)
        jit_ldi_ui(j, t2, lut_entry);
    else
        jit_ldi_l(j, t2, lut_entry);
    jit_patch_at(j, jit_movi(j, t3, 0), entry);
    misses.push_back(jit_bner(j, t2, t3));

    jit_ldxi_ui(j, t2, t1, entries + offsetof(recomp_repeat_entry, store_gate));
    jit_stxi_i(j, RECOMP_STATE_OFFSET(inline_gates) + 4, RECOMP_REG_STATE, t2);
    jit_movi(j, t2, static_cast<jit_word_t>(pc));
    recomp_emit_pc_to_sinks(j, state, t2, t1);
    jit_stxi_i(j, RECOMP_STATE_OFFSET(next_pc), RECOMP_REG_STATE, t2);
    if (remember) jit_stxi_i(j, RECOMP_STATE_OFFSET(loop_hit_pc), RECOMP_REG_STATE, t2);
    // One count for the dispatch and the block entry both (added to each by recomp_fold_loop_entries): the
    // hit goes on past the head's block count.
    recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.loop_entries), 1);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Jumps.

void rec_J(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t addr = branch_address(blk, op, i);
    uint32_t target = (addr & 0xf0000000u) | (op_target(op->c) << 2);
    uint32_t link = op_code(op->c) == OP_JAL ? addr + 8 : 0;
    recomp_emit_end_of_block(cs, blk, i, 255, target, 31, link, true);
}

void rec_special_JR(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t addr = branch_address(blk, op, i);
    uint16_t rd = 0;
    uint32_t link = 0;
    if (op_funct(op->c) == OP_SPECIAL_JALR && op_rd(op->c)) {
        rd = static_cast<uint16_t>(op_rd(op->c));
        link = addr + 8;
    }
    recomp_emit_end_of_block(cs, blk, i, static_cast<uint16_t>(op_rs(op->c)), 0, rd, link, true);
}

// ---------------------------------------------------------------------------------------------------
// Conditional branches.

enum br_cond { BR_EQ, BR_NE, BR_LE, BR_GT, BR_LT, BR_GE };

jit_node_t* emit_branch(jit_state_t* j, br_cond cond, jit_gpr_t a, jit_gpr_t b) {
    bool zero = b == RECOMP_NO_REG;
    switch (cond) {
    case BR_EQ:
        return zero ? jit_beqi_i(j, a, 0) : jit_beqr_i(j, a, b);
    case BR_NE:
        return zero ? jit_bnei_i(j, a, 0) : jit_bner_i(j, a, b);
    case BR_LE:
        return zero ? jit_blei(j, a, 0) : jit_bler(j, a, b);
    case BR_GT:
        return zero ? jit_bgti(j, a, 0) : jit_bgtr(j, a, b);
    case BR_LT:
        return zero ? jit_blti(j, a, 0) : jit_bltr(j, a, b);
    case BR_GE:
    default:
        return zero ? jit_bgei(j, a, 0) : jit_bger(j, a, b);
    }
}

// The common conditional-branch emitter: skip_cond branches around the taken path, jump_cond jumps
// straight to a local target.
void rec_b(compiler_state* cs, block* blk, uint32_t i, br_cond skip_cond, br_cond jump_cond,
           uint32_t link_value, bool unconditional, bool against_r0) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    bool no_ds = op_flag_no_ds(op->flags);
    uint32_t addr = branch_address(blk, op, i);
    uint32_t target_pc = addr + 4 + (static_cast<uint32_t>(op_simm(c)) << 2);
    int32_t target_idx = static_cast<int32_t>(i) + 1 - (no_ds ? 1 : 0) + op_simm(c);
    bool local = op_flag_local_branch(op->flags) && target_idx >= 0 && target_idx < blk->nb_ops &&
                 !cs->leave_branches;
    opcode* ds = !no_ds && i + 1 < blk->nb_ops ? record(blk, i + 1) : nullptr;

    if (!no_ds && !ds) {
        // The delay slot lies beyond the block: the next block starts at the branch.
        emit_exit_imm(cs, blk, addr);
        return;
    }
    bool ds_work = ds && ds->c != 0;
    if (ds) {
        cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, ds->c));
        cs->instructions += 1;
    }

    reg_lease lease_a, lease_b;
    if (!unconditional) {
        // Equality looks at the low halves alone, so its operands need no extension (a loop's pointer
        // steps then leave their registers as they are).
        const uint8_t want = skip_cond == BR_EQ || skip_cond == BR_NE ? 0 : WANT_SEXT;
        lease_a = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rs(c)), want);
        if (!against_r0) lease_b = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rt(c)), want);
        recomp_do_early_unload(cs, blk, i);
    }
    // The compared registers are given back before either path is emitted; a direct local branch
    // still compares them right after.
    const jit_gpr_t ra = lease_a, rb = lease_b;
    bool direct = local && target_idx > static_cast<int32_t>(i) && !ds_work && !link_value &&
                  !recomp_has_dirty_regs(cache);

    if (cs->fast_body && cs->version_settle) {
        // The fast body's back edge (its one branch): the pass's cycles only; its counts are derived at the
        // fast body's exits from the cycles charged.
        if (!local || target_idx != static_cast<int32_t>(cs->loop_first) || cs->cycles != cs->pass_cycles ||
            cs->instructions != cs->pass_instructions ||
            std::memcmp(cs->inline_accesses, cs->pass_inline, sizeof(cs->pass_inline)) != 0)
            cs->error = -RECOMP_EINVAL;
        if (cs->cycles) jit_subi(j, RECOMP_REG_CYCLES, RECOMP_REG_CYCLES, cs->cycles);
        cs->cycles = cs->instructions = 0;
        std::memset(cs->inline_accesses, 0, sizeof(cs->inline_accesses));
    } else {
        if (cs->version_settle && !cs->fast_body && local && target_idx == static_cast<int32_t>(cs->loop_first)) {
            // What one pass charges, for the fast body's exits.
            cs->pass_cycles = cs->cycles;
            cs->pass_instructions = cs->instructions;
            std::memcpy(cs->pass_inline, cs->inline_accesses, sizeof(cs->pass_inline));
        }
        recomp_emit_charge(cs);
    }

    jit_node_t* skip = nullptr;
    regcache_saved saved;
    if (!unconditional) {
        if (!direct) skip = emit_branch(j, skip_cond, ra, rb);
        lease_a.reset();
        lease_b.reset();
        std::memcpy(saved.regs, cache->regs, sizeof(saved.regs));
    }

    if (direct) {
        jit_node_t* n = unconditional ? jit_jmpi(j) : emit_branch(j, jump_cond, ra, rb);
        add_local_branch(cs, n, static_cast<uint32_t>(target_idx));
        if (unconditional) recomp_regcache_reset(cache);
    } else if (local) {
        if (link_value) write_link(cs, 31, link_value);
        if (ds_work) emit_delay_slot(cs, blk, i + 1, true, true, own_write_way::to_pc, target_pc);
        // The back edge of a loop whose head keeps registers: the cache is brought to the head's state, and
        // the exit below writes back what the loop keeps dirty.
        bool keeps = cs->loop_head && target_idx == static_cast<int32_t>(cs->loop_first) &&
                     !gives_up_budget(cs, op);
        if (keeps)
            recomp_regcache_reconcile_pins(cache, j);
        else
            recomp_clean_regs(cache, j);
        if (cs->fast_body && keeps && cs->state->ops.block_boundary && target_idx <= static_cast<int32_t>(i)) {
            // The fast body's back edge: only this body ran since the check passed (it calls no C), so the check
            // would pass again; the budget test and, unless the fast body's exits derive it, the entry's count
            // remain.
            jit_node_t* out = jit_blei(j, RECOMP_REG_CYCLES, 0);
            if (!cs->version_settle) recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.loop_entries), 1);
            jit_patch_at(j, jit_jmpi(j), cs->fast_head);
            jit_patch(j, out);
            if (cs->version_settle) emit_fast_counts(cs, true);
            emit_exit_imm(cs, blk, target_pc);
        } else if (cs->state->ops.block_boundary && target_idx <= static_cast<int32_t>(i)) {
            // With the hook the back edge is a block entry (recomp_hook_loops): the budget test the
            // dispatcher would make, then its repeatable-entry check; a miss leaves as a block exit does.
            // Between two passes only the loop's own records run (anything else leaves the block, and
            // every way in goes past the head's forgetting of the last loop that passed). A store of the
            // loop changes nothing the check reads unless a key word or a sink lies in guest memory: one over
            // translated code (the loop's own) goes through C, which forgets the loop.
            const bool stores_keep = cs->state->checks_outside_guest_memory;
            bool remember = true;
            for (uint32_t k = static_cast<uint32_t>(target_idx); k <= (ds ? i + 1 : i); ++k) {
                uint32_t w = record(blk, k)->c;
                remember = remember && (stores_keep || !opcode_is_store(w)) &&
                           !((opcode_write_mask(w) >> 31) & 1);
            }
            const recomp_branch_target* head = nullptr;
            for (uint32_t t = 0; t < cs->nb_targets && !head; ++t)
                if (cs->targets[t].offset == static_cast<uint32_t>(target_idx) && cs->targets[t].counted)
                    head = &cs->targets[t];
            // The lookup table's entry of the head: the block's code for its start, the head's label inside.
            jit_node_t* entry = target_idx == 0 ? cs->block_start : head ? head->label : nullptr;
            NodeList misses = {jit_blei(j, RECOMP_REG_CYCLES, 0)}, hits;
            if (!head || !entry || !emit_loop_entry(cs, target_pc, entry, remember, misses, hits))
                cs->error = -RECOMP_ENOMEM;
            const bool version = keeps && remember && head && cs->version_loop && !cs->version_bad &&
                                 target_idx == static_cast<int32_t>(cs->loop_first);
            if (version) {
                // A pass that passed the check goes on in the fast body while the load gate is open (1).
                jit_node_t* passed = jit_label(j);
                for (jit_node_t* n : hits)
                    jit_patch_at(j, n, passed);
                if (cs->version_gated)
                    jit_patch_at(j, jit_bnemi_i(j, RECOMP_STATE_OFFSET(inline_gates), RECOMP_REG_STATE, 1),
                                 head->counted);
                if (cs->version_settle)
                    jit_stxi_l(j, RECOMP_STATE_OFFSET(fast_mark), RECOMP_REG_STATE, RECOMP_REG_CYCLES);
                cs->fast_entry = jit_jmpi(j);
            } else {
                hits.push_back(jit_jmpi(j));
                for (jit_node_t* n : hits)
                    if (head) jit_patch_at(j, n, head->counted);
            }
            for (jit_node_t* n : misses)
                jit_patch(j, n);
            emit_exit_imm(cs, blk, target_pc);
        } else if (keeps) {
            jit_patch_at(j, jit_bgti(j, RECOMP_REG_CYCLES, 0), cs->loop_head);
            emit_exit_imm(cs, blk, target_pc);
        } else if (gives_up_budget(cs, op)) {
            // Waiting for memory or hardware to change: the remaining cycles are consumed.
            {
                reg_lease t = recomp_lease_temp(cache, j);
                jit_lti(j, t, RECOMP_REG_CYCLES, 0);
                jit_movzr(j, RECOMP_REG_CYCLES, t, t);
            }
            emit_exit_imm(cs, blk, target_pc);
        } else if (target_idx <= static_cast<int32_t>(i)) {
            // Loop while cycles remain; otherwise leave to the target through the dispatcher.
            add_local_branch(cs, jit_bgti(j, RECOMP_REG_CYCLES, 0), static_cast<uint32_t>(target_idx));
            emit_exit_imm(cs, blk, target_pc);
        } else {
            add_local_branch(cs, jit_jmpi(j), static_cast<uint32_t>(target_idx));
            recomp_regcache_reset(cache);
        }
    } else {
        cs->no_load_delay = 0;
        recomp_emit_end_of_block(cs, blk, i, 255, target_pc, 31, link_value, false);
    }

    if (!unconditional) {
        if (skip) jit_patch(j, skip);
        std::memcpy(cache->regs, saved.regs, sizeof(saved.regs));
        if (link_value) write_link(cs, 31, link_value);
        if (ds_work && op_flag_load_delay_not_taken(ds->flags) && opcode_has_load_delay(ds->c) &&
            op_flag_load_delay(ds->flags)) {
            // The instruction after the slot reads the loaded register: it runs in the load's delay.
            emit_delay_slot(cs, blk, i + 1, true, false, own_write_way::stay);
            emit_held_exit(cs, blk, addr + 8, opcode_load_register(ds->c));
        } else if (ds_work) {
            emit_delay_slot(cs, blk, i + 1, true, true, own_write_way::to_pc, addr + 8);
        }
        // A branch that must leave the block goes to the word after its slot when not taken.
        if (cs->leave_branches) emit_exit_imm(cs, blk, addr + 8);
    }
}

void rec_BEQ(compiler_state* cs, block* blk, uint32_t i) {
    uint32_t c = record(blk, i)->c;
    rec_b(cs, blk, i, BR_NE, BR_EQ, 0, op_rs(c) == op_rt(c), op_rt(c) == 0);
}

void rec_BNE(compiler_state* cs, block* blk, uint32_t i) {
    uint32_t c = record(blk, i)->c;
    rec_b(cs, blk, i, BR_EQ, BR_NE, 0, false, op_rt(c) == 0);
}

void rec_BLEZ(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_GT, BR_LE, 0, op_rs(record(blk, i)->c) == 0, true);
}

void rec_BGTZ(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_LE, BR_GT, 0, false, true);
}

uint32_t link_of(block* blk, uint32_t i) {
    return branch_address(blk, record(blk, i), i) + 8;
}

void rec_regimm_BLTZ(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_GE, BR_LT, 0, false, true);
}

void rec_regimm_BGEZ(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_LT, BR_GE, 0, op_rs(record(blk, i)->c) == 0, true);
}

void rec_regimm_BLTZAL(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_GE, BR_LT, link_of(blk, i), false, true);
}

void rec_regimm_BGEZAL(compiler_state* cs, block* blk, uint32_t i) {
    rec_b(cs, blk, i, BR_LT, BR_GE, link_of(blk, i), op_rs(record(blk, i)->c) == 0, true);
}

// ---------------------------------------------------------------------------------------------------
// Register-to-register instructions.

uint32_t src_regop(const opcode* op, uint32_t src) {
    if (op_rs(op->c) == src) return op_flag_rs_op(op->flags);
    if (op_rt(op->c) == src) return op_flag_rt_op(op->flags);
    return REG_OP_NONE;
}

// The source and destination of a one-input instruction. When the source dies here its host register
// becomes the destination, both leases then naming it, unless a loop keeps either register or the entry
// carries the next pc.
struct rs_rd_leases {
    reg_lease in, out;
    bool ok() const { return leases_ok(in, out); }
};

rs_rd_leases rec_alloc_rs_rd(compiler_state* cs, const opcode* op, uint16_t rs, uint16_t rd, uint8_t in_flags,
                             uint8_t out_flags) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    uint32_t regop = src_regop(op, rs);
    rs_rd_leases r;
    r.in = recomp_lease_in(cache, j, rs, in_flags);
    if (rs != 0 && rs != rd && rd != 0 && (regop == REG_OP_UNLOAD || regop == REG_OP_DISCARD) && r.in.ok() &&
        !recomp_reg_is_reserved(cache, r.in) && !recomp_reg_is_pinned(cache, rs) &&
        !recomp_reg_is_pinned(cache, rd)) {
        recomp_remap_reg(cache, j, r.in, rd, regop == REG_OP_DISCARD);
        recomp_set_reg_out_flags(cache, r.in, out_flags);
        r.out = reg_lease(cache, r.in);
        return r;
    }
    r.out = recomp_lease_out(cache, j, rd, out_flags);
    return r;
}

void rec_shift_imm(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint16_t rt = static_cast<uint16_t>(op_rt(c)), rd = static_cast<uint16_t>(op_rd(c));
    uint32_t sa = op_sa(c);
    if (!rd) return;
    uint8_t in_flags = 0, out_flags = 0;
    switch (op_funct(c)) {
    case OP_SPECIAL_SRL:
        in_flags = WANT_ZEXT;
        out_flags = sa ? WANT_SEXT | WANT_ZEXT : WANT_ZEXT;
        break;
    case OP_SPECIAL_SRA:
        in_flags = out_flags = WANT_SEXT;
        break;
    default:
        break;
    }
    rs_rd_leases r = rec_alloc_rs_rd(cs, op, rt, rd, in_flags, out_flags);
    const jit_gpr_t in = r.in, out = r.out;
    if (r.ok()) {
        switch (op_funct(c)) {
        case OP_SPECIAL_SLL:
            jit_lshi(J(cs), out, in, sa);
            break;
        case OP_SPECIAL_SRL:
            jit_rshi_u(J(cs), out, in, sa);
            break;
        default:
            jit_rshi(J(cs), out, in, sa);
            break;
        }
    }
}

void rec_shift_var(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    uint32_t c = record(blk, i)->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rt = static_cast<uint16_t>(op_rt(c));
    uint16_t rd = static_cast<uint16_t>(op_rd(c));
    if (!rd) return;
    uint8_t flags = op_funct(c) == OP_SPECIAL_SRLV   ? WANT_ZEXT
                    : op_funct(c) == OP_SPECIAL_SRAV ? WANT_SEXT
                                                     : 0;
    reg_lease amount = recomp_lease_in(cache, j, rs, 0);
    reg_lease value = recomp_lease_in(cache, j, rt, flags);
    reg_lease t = recomp_lease_temp(cache, j);
    if (leases_ok(amount, value, t)) jit_andi(j, t, amount, 31);
    reg_lease out = recomp_lease_out(cache, j, rd, flags);
    if (leases_ok(amount, value, t, out)) {
        switch (op_funct(c)) {
        case OP_SPECIAL_SLLV:
            jit_lshr(j, out, value, t);
            break;
        case OP_SPECIAL_SRLV:
            jit_rshr_u(j, out, value, t);
            break;
        default:
            jit_rshr(j, out, value, t);
            break;
        }
    }
}

void rec_alu(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    uint32_t c = record(blk, i)->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rt = static_cast<uint16_t>(op_rt(c));
    uint16_t rd = static_cast<uint16_t>(op_rd(c));
    if (!rd) return;
    uint32_t funct = op_funct(c);
    // Only the comparisons read the upper halves: a sum's or difference's low half is the operands' low halves'
    // (and its result is taken unextended).
    bool compares = funct == OP_SPECIAL_SLT || funct == OP_SPECIAL_SLTU;
    uint8_t in_flags = compares ? WANT_SEXT : 0;
    reg_lease a = recomp_lease_in(cache, j, rs, in_flags);
    reg_lease b = recomp_lease_in(cache, j, rt, in_flags);
    uint8_t fa = recomp_get_reg_in_flags(cache, a), fb = recomp_get_reg_in_flags(cache, b);
    bool both_s = (fa & fb & WANT_SEXT) != 0, both_z = (fa & fb & WANT_ZEXT) != 0;
    uint8_t out_flags = 0;
    switch (funct) {
    case OP_SPECIAL_SLT:
    case OP_SPECIAL_SLTU:
        out_flags = WANT_SEXT | WANT_ZEXT;
        break;
    case OP_SPECIAL_AND:
        // Zero upper bits in either input clear them in the result; a sign extension survives only
        // when both inputs are sign-extended.
        out_flags =
            static_cast<uint8_t>((((fa | fb) & WANT_ZEXT) ? WANT_ZEXT : 0) | (both_s ? WANT_SEXT : 0));
        break;
    case OP_SPECIAL_OR:
    case OP_SPECIAL_XOR:
        out_flags = static_cast<uint8_t>((both_s ? WANT_SEXT : 0) | (both_z ? WANT_ZEXT : 0));
        break;
    case OP_SPECIAL_NOR:
        out_flags = both_s ? WANT_SEXT : 0;
        break;
    default:
        break;
    }
    reg_lease d = recomp_lease_out(cache, j, rd, out_flags);
    if (leases_ok(a, b, d)) {
        switch (funct) {
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
            jit_addr(j, d, a, b);
            break;
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
            jit_subr(j, d, a, b);
            break;
        case OP_SPECIAL_AND:
            jit_andr(j, d, a, b);
            break;
        case OP_SPECIAL_OR:
            jit_orr(j, d, a, b);
            break;
        case OP_SPECIAL_XOR:
            jit_xorr(j, d, a, b);
            break;
        case OP_SPECIAL_NOR:
            jit_orr(j, d, a, b);
            jit_comr(j, d, d);
            break;
        case OP_SPECIAL_SLT:
            jit_ltr(j, d, a, b);
            break;
        default:
            jit_ltr_u(j, d, a, b);
            break;
        }
    }
}

void rec_movi_pair(compiler_state* cs, uint16_t rt, uint32_t value) {
    reg_lease r = recomp_lease_out(RC(cs), J(cs), rt, constant_flags(value));
    if (r.ok()) load_constant(J(cs), r, value);
}

void rec_ADDIU(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rt = static_cast<uint16_t>(op_rt(c));
    if (!rt) return;
    uint32_t simm = static_cast<uint32_t>(op_simm(c));
    if (op_flag_movi(op->flags)) {
        rec_movi_pair(cs, rt, (static_cast<uint32_t>(cs->movi_upper[rt]) << 16) + simm);
        return;
    }
    if (rs == 0) {
        rec_movi_pair(cs, rt, simm);
        return;
    }
    // The 64-bit sum of a sign-extended value and the immediate may leave the 32-bit range, so the
    // result carries no extension.
    rs_rd_leases r = rec_alloc_rs_rd(cs, op, rs, rt, 0, 0);
    if (r.ok()) jit_addi(J(cs), r.out, r.in, op_simm(c));
}

void rec_SLTI(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rt = static_cast<uint16_t>(op_rt(c));
    if (!rt) return;
    rs_rd_leases r = rec_alloc_rs_rd(cs, op, rs, rt, WANT_SEXT, WANT_SEXT | WANT_ZEXT);
    if (r.ok()) {
        if (op_code(c) == OP_SLTI)
            jit_lti(J(cs), r.out, r.in, op_simm(c));
        else
            jit_lti_u(J(cs), r.out, r.in, op_simm(c));
    }
}

void rec_logic_imm(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rt = static_cast<uint16_t>(op_rt(c));
    uint32_t imm = op_imm(c);
    if (!rt) return;
    if (op_code(c) == OP_ORI && op_flag_movi(op->flags)) {
        rec_movi_pair(cs, rt, (static_cast<uint32_t>(cs->movi_upper[rt]) << 16) | imm);
        return;
    }
    regcache* cache = RC(cs);
    reg_lease probe = recomp_lease_in(cache, J(cs), rs, 0);
    uint8_t flags = op_code(c) == OP_ANDI ? WANT_SEXT | WANT_ZEXT : recomp_get_reg_in_flags(cache, probe);
    probe.reset();
    rs_rd_leases r = rec_alloc_rs_rd(cs, op, rs, rt, 0, flags);
    const jit_gpr_t in = r.in, out = r.out;
    if (r.ok()) {
        jit_state_t* j = J(cs);
        switch (op_code(c)) {
        case OP_ANDI:
            if (imm == 0xffff)
                jit_extr_us(j, out, in);
            else if (imm == 0xff)
                jit_extr_uc(j, out, in);
            else
                jit_andi(j, out, in, imm);
            break;
        case OP_ORI:
            jit_ori(j, out, in, imm);
            break;
        default:
            jit_xori(j, out, in, imm);
            break;
        }
    }
}

void rec_LUI(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint16_t rt = static_cast<uint16_t>(op_rt(op->c));
    if (!rt) return;
    if (op_flag_movi(op->flags)) {
        // The register is written whole by the instruction this one pairs with.
        cs->movi_upper[rt] = static_cast<uint16_t>(op_imm(op->c));
        return;
    }
    rec_movi_pair(cs, rt, op_imm(op->c) << 16);
}

void rec_mfhilo(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint16_t rd = static_cast<uint16_t>(op_rd(op->c));
    if (!rd) return;
    uint16_t src = op_funct(op->c) == OP_SPECIAL_MFHI ? REG_HI : REG_LO;
    regcache* cache = RC(cs);
    reg_lease in = recomp_lease_in(cache, J(cs), src, 0);
    reg_lease out = recomp_lease_out(cache, J(cs), rd, WANT_SEXT);
    if (leases_ok(in, out)) jit_extr_i(J(cs), out, in);
}

void rec_mthilo(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint16_t rs = static_cast<uint16_t>(op_rs(op->c));
    uint16_t dst = op_funct(op->c) == OP_SPECIAL_MTHI ? REG_HI : REG_LO;
    regcache* cache = RC(cs);
    reg_lease in = recomp_lease_in(cache, J(cs), rs, 0);
    reg_lease out = recomp_lease_out(cache, J(cs), dst, WANT_SEXT);
    if (leases_ok(in, out)) jit_extr_i(J(cs), out, in);
}

// Destinations of the low and high results of MULT, DIV and their meta forms; 0 when not written.
// When both name one register the high result, written last, is the one kept.
void mult_div_dests(const opcode* op, uint16_t* lo, uint16_t* hi) {
    uint32_t c = op->c;
    *lo = op_flag_no_lo(op->flags) ? 0 : static_cast<uint16_t>(op_rd(c) ? op_rd(c) : REG_LO);
    *hi = op_flag_no_hi(op->flags) ? 0 : static_cast<uint16_t>(op_sa(c) ? op_sa(c) : REG_HI);
    if (*lo == *hi) *lo = 0;
}

void rec_mult(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint8_t flags = op_funct(c) == OP_SPECIAL_MULT ? WANT_SEXT : WANT_ZEXT;
    uint16_t lo_dst, hi_dst;
    mult_div_dests(op, &lo_dst, &hi_dst);
    if (!lo_dst && !hi_dst) return;
    reg_lease a = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rs(c)), flags);
    reg_lease b = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rt(c)), flags);
    reg_lease lo, hi;
    if (lo_dst) {
        lo = recomp_lease_out(cache, j, lo_dst, 0);
        if (leases_ok(a, b, lo)) jit_mulr(j, lo, a, b);
        if (hi_dst) {
            hi = recomp_lease_out(cache, j, hi_dst, WANT_SEXT);
            if (leases_ok(lo, hi)) jit_rshi(j, hi, lo, 32);
        }
    } else {
        hi = recomp_lease_out(cache, j, hi_dst, WANT_SEXT);
        if (leases_ok(a, b, hi)) {
            jit_mulr(j, hi, a, b);
            jit_rshi(j, hi, hi, 32);
        }
    }
}

void rec_div(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    bool is_signed = op_funct(c) == OP_SPECIAL_DIV;
    uint8_t flags = is_signed ? WANT_SEXT : WANT_ZEXT;
    uint16_t lo_dst, hi_dst;
    mult_div_dests(op, &lo_dst, &hi_dst);
    if (!lo_dst && !hi_dst) return;
    reg_lease a = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rs(c)), flags);
    reg_lease b = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rt(c)), flags);
    reg_lease lo = lo_dst ? recomp_lease_out(cache, j, lo_dst, 0) : reg_lease();
    reg_lease hi = hi_dst ? recomp_lease_out(cache, j, hi_dst, 0) : reg_lease();
    if (!leases_ok(a, b) || (lo_dst && !lo.ok()) || (hi_dst && !hi.ok())) return;
    // The emission layer's division never traps: x / 0 gives all ones and remainder x, which is
    // what DIVU gives. DIV by 0 gives 1 instead for a negative dividend.
    jit_node_t* zero = nullptr;
    if (is_signed && !op_flag_no_div_check(op->flags)) zero = jit_beqi(j, b, 0);
    auto divide = [&] {
        if (lo_dst && hi_dst) {
            if (is_signed)
                jit_qdivr(j, lo, hi, a, b);
            else
                jit_qdivr_u(j, lo, hi, a, b);
        } else if (lo_dst) {
            if (is_signed)
                jit_divr(j, lo, a, b);
            else
                jit_divr_u(j, lo, a, b);
        } else {
            if (is_signed)
                jit_remr(j, hi, a, b);
            else
                jit_remr_u(j, hi, a, b);
        }
    };
    divide();
    if (zero) {
        jit_node_t* done = jit_jmpi(j);
        jit_patch(j, zero);
        // HI = the dividend, then LO = 1 for a negative dividend, else -1. HI is written first:
        // when LO shares the dividend's register it reads it before writing.
        if (hi_dst) jit_movr(j, hi, a);
        if (lo_dst) {
            jit_lti(j, lo, a, 0);
            jit_lshi(j, lo, lo, 1);
            jit_subi(j, lo, lo, 1);
        }
        jit_patch(j, done);
    }
}

void rec_meta_MULT2(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    bool is_signed = op_code(c) == OP_META_MULT2;
    uint32_t count = c & 0x3f;
    uint16_t lo_dst, hi_dst;
    mult_div_dests(op, &lo_dst, &hi_dst);
    if (!lo_dst && !hi_dst) return;
    uint8_t in_flags = (count >= 32 || !hi_dst) ? 0 : is_signed ? WANT_SEXT : WANT_ZEXT;
    reg_lease a = recomp_lease_in(cache, j, static_cast<uint16_t>(op_rs(c)), in_flags);
    // HI first when LO would overwrite the multiplicand's register before HI reads it.
    reg_lease hi, lo, t;
    if (hi_dst) {
        uint8_t hi_flags = count >= 32 ? 0 : is_signed ? WANT_SEXT : WANT_SEXT | WANT_ZEXT;
        hi = recomp_lease_out(cache, j, hi_dst, hi_flags);
        t = recomp_lease_temp(cache, j);
        if (leases_ok(a, hi, t)) {
            if (count >= 32)
                jit_lshi(j, t, a, count - 32);
            else if (is_signed)
                jit_rshi(j, t, a, count ? 32 - count : 31);
            else if (count)
                jit_rshi_u(j, t, a, 32 - count);
            else
                jit_movi(j, t, 0);
        }
        if (lo_dst) {
            lo = recomp_lease_out(cache, j, lo_dst, 0);
            if (leases_ok(a, lo)) {
                if (count >= 32)
                    jit_movi(j, lo, 0);
                else
                    jit_lshi(j, lo, a, count);
            }
        }
        if (leases_ok(hi, t)) jit_movr(j, hi, t);
    } else {
        lo = recomp_lease_out(cache, j, lo_dst, 0);
        if (leases_ok(a, lo)) {
            if (count >= 32)
                jit_movi(j, lo, 0);
            else
                jit_lshi(j, lo, a, count);
        }
    }
}

void rec_meta(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint16_t rs = static_cast<uint16_t>(op_rs(c)), rd = static_cast<uint16_t>(op_rd(c));
    if (!rd) return;
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    uint32_t sub = c & 0x1f;
    if (sub == OP_META_MOV && rs == 0) {
        rec_movi_pair(cs, rd, 0);
        return;
    }
    uint8_t out_flags = WANT_SEXT;
    if (sub == OP_META_COM) {
        reg_lease probe = recomp_lease_in(cache, j, rs, 0);
        out_flags = recomp_get_reg_in_flags(cache, probe) & WANT_SEXT;
    }
    rs_rd_leases r = rec_alloc_rs_rd(cs, op, rs, rd, 0, out_flags);
    const jit_gpr_t in = r.in, out = r.out;
    if (r.ok()) {
        switch (sub) {
        case OP_META_MOV:
            jit_extr_i(j, out, in);
            break;
        case OP_META_EXTC:
            jit_extr_c(j, out, in);
            break;
        case OP_META_EXTS:
            jit_extr_s(j, out, in);
            break;
        default:
            jit_comr(j, out, in);
            break;
        }
    }
}

void rec_special_exception(compiler_state* cs, block* blk, uint32_t i) {
    uint32_t c = record(blk, i)->c;
    uint32_t flags = op_funct(c) == OP_SPECIAL_SYSCALL ? RECOMP_EXIT_SYSCALL : RECOMP_EXIT_BREAK;
    if (cs->in_delay_slot) flags |= RECOMP_EXIT_IN_DELAY_SLOT;
    rec_exit_early(cs, blk, i, flags, record_pc(blk, i));
}

void rec_unknown(compiler_state* cs, block* blk, uint32_t i) {
    rec_exit_early(cs, blk, i, RECOMP_EXIT_UNKNOWN_OP, record_pc(blk, i));
}

void rec_partial_word(compiler_state* cs, block* blk, uint32_t i) {
    uint32_t code = op_code(record(blk, i)->c);
    bool load = code == OP_LWL || code == OP_LWR;
    rec_io(cs, blk, i, true, load);
}

// ---------------------------------------------------------------------------------------------------
// Dispatch tables.

constexpr rec_func kRowHandler[] = {
#define RECOMP_INSN_HANDLER(id, mn, key, value, fmt, reads, writes, facts, width, interp, emit) rec_##emit,
    RECOMP_INSN_TABLE(RECOMP_INSN_HANDLER)
#undef RECOMP_INSN_HANDLER
};

struct tables {
    rec_func standard[64] = {};
    rec_func special[64] = {};
    rec_func regimm[32] = {};
    rec_func meta[32] = {};

    tables() {
        standard[OP_SPECIAL] = [](compiler_state* cs, block* blk, uint32_t i) {
            rec_func f = instance().special[op_funct(blk->opcode_list[i].c)];
            (f ? f : rec_unknown)(cs, blk, i);
        };
        standard[OP_REGIMM] = [](compiler_state* cs, block* blk, uint32_t i) {
            rec_func f = instance().regimm[op_rt(blk->opcode_list[i].c)];
            (f ? f : rec_unknown)(cs, blk, i);
        };
        standard[OP_META] = [](compiler_state* cs, block* blk, uint32_t i) {
            rec_func f = instance().meta[blk->opcode_list[i].c & 0x1f];
            (f ? f : rec_unknown)(cs, blk, i);
        };
        // Each row's handler goes in the slot of its key; a key's INSN_ANY row fills the slots first.
        for (uint32_t pass = 0; pass < 2; ++pass) {
            for (uint32_t i = 0; i < INSN_COUNT; ++i) {
                const insn_info& r = kInsnTable[i];
                if ((r.value == INSN_ANY) != (pass == 0)) continue;
                rec_func f = kRowHandler[i];
                switch (r.key) {
                case KEY_PRIMARY:
                    if (r.value != INSN_ANY) {
                        standard[r.value] = f;
                        break;
                    }
                    for (uint32_t code = 0; code < 64; ++code)
                        if (!standard[code]) standard[code] = f;
                    break;
                case KEY_SPECIAL:
                case KEY_REGIMM:
                case KEY_META: {
                    rec_func* slots = r.key == KEY_SPECIAL ? special : r.key == KEY_REGIMM ? regimm : meta;
                    uint32_t size = r.key == KEY_SPECIAL ? 64 : 32;
                    if (r.value != INSN_ANY) slots[r.value] = f;
                    else
                        for (uint32_t v = 0; v < size; ++v)
                            slots[v] = f;
                    break;
                }
                default:
                    // The coprocessors decode their own fields.
                    standard[kInsnKeyPrimary[r.key]] = f;
                    break;
                }
            }
        }
    }

    static const tables& instance() {
        static const tables t;
        return t;
    }
};

void emit_record(compiler_state* cs, block* blk, uint32_t i) {
    uint32_t c = record(blk, i)->c;
    if (c == 0) return;
    rec_func f = tables::instance().standard[op_code(c)];
    (f ? f : rec_unknown)(cs, blk, i);
}

} // namespace

namespace recomp_emit {

namespace {

// The callee sees the instructions and inline accesses run so far counted. On the block's straight path
// (flush) they are added and no longer pending; on a path that only sometimes runs they are added before the
// call and taken back after it, so that every path leaves the same counts pending.
void count_before_call(compiler_state* cs, bool flush) {
    if (flush)
        flush_counts(cs);
    else
        recomp_emit_pending_counts(cs, 1);
}

void count_after_call(compiler_state* cs, bool flush) {
    if (!flush) recomp_emit_pending_counts(cs, -1);
}

void call_through(compiler_state* cs, void* wrapper, const void* fn, uint32_t arg, bool flush) {
    jit_state_t* j = J(cs);
    if (cs->fast_body) cs->error = -RECOMP_EINVAL; // the fast body never calls into C
    count_before_call(cs, flush);
    recomp_regcache_mark_live(RC(cs), j);
    jit_prepare(j);
    jit_pushargi(j, reinterpret_cast<jit_word_t>(fn));
    jit_pushargi(j, arg);
    jit_finishi(j, wrapper);
    jit_retval(j, RECOMP_REG_CYCLES);
    recomp_regcache_mark_live(RC(cs), j);
    count_after_call(cs, flush);
}

} // namespace

void emit_c_call(compiler_state* cs, const void* fn, uint32_t arg, bool flush) {
    call_through(cs, cs->state->c_wrapper, fn, arg, flush);
}

void emit_cop2_call(compiler_state* cs, const void* fn, uint32_t arg, bool flush) {
    call_through(cs, cs->state->c_wrapper_cop2, fn, arg, flush);
}

void emit_c_call_reg(compiler_state* cs, const void* fn, jit_gpr_t arg, bool flush) {
    jit_state_t* j = J(cs);
    if (cs->fast_body) cs->error = -RECOMP_EINVAL;
    count_before_call(cs, flush);
    recomp_regcache_mark_live(RC(cs), j);
    jit_prepare(j);
    jit_pushargi(j, reinterpret_cast<jit_word_t>(fn));
    jit_pushargr(j, arg);
    jit_finishi(j, cs->state->c_wrapper);
    jit_retval(j, RECOMP_REG_CYCLES);
    recomp_regcache_mark_live(RC(cs), j);
    count_after_call(cs, flush);
}

void emit_exit_imm(compiler_state* cs, block* blk, uint32_t pc) {
    regcache* cache = RC(cs);
    recomp_load_next_pc_imm(cache, J(cs), blk->pc, pc);
    recomp_clean_regs(cache, J(cs));
    recomp_emit_charge(cs);
    leave_to(cs, true, pc);
    recomp_regcache_reset(cache);
}

void rec_exit_early(compiler_state* cs, block* blk, uint32_t, uint32_t flags, uint32_t pc) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    // An undefined word in a delay slot (the record after its branch's) ends the run at itself, the branch
    // having run and written its link; the exit names the branch as it does for an exception there.
    if ((flags & RECOMP_EXIT_UNKNOWN_OP) && cs->in_delay_slot) flags |= RECOMP_EXIT_IN_DELAY_SLOT;
    reg_lease t = recomp_lease_temp(cache, j);
    if (t.ok()) {
        // The flags join those already raised; the run ends at the current count.
        jit_ldxi_ui(j, t, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(exit_flags));
        jit_ori(j, t, t, flags);
        jit_stxi_i(j, RECOMP_STATE_OFFSET(exit_flags), RECOMP_REG_STATE, t);
        if (flags & RECOMP_EXIT_IN_DELAY_SLOT) {
            jit_movi(j, t, pc - 4);
            jit_stxi_i(j, RECOMP_STATE_OFFSET(exception_branch_pc), RECOMP_REG_STATE, t);
        }
        recomp_emit_drop_cycles(j, t);
    }
    t.reset();
    emit_exit_imm(cs, blk, pc);
}

void emit_own_words(compiler_state* cs, jit_gpr_t scratch) {
    jit_state_t* j = J(cs);
    // With no register to spare the cycle register is lent, kept meanwhile where a store's note keeps it.
    const bool lent = scratch == RECOMP_NO_REG;
    if (lent) {
        scratch = RECOMP_REG_CYCLES;
        jit_stxi_l(j, RECOMP_STATE_OFFSET(store_spill), RECOMP_REG_STATE, scratch);
    }
    jit_movi(j, scratch, static_cast<jit_word_t>(cs->own_first | static_cast<uint64_t>(cs->own_words) << 32));
    jit_stxi_l(j, RECOMP_STATE_OFFSET(own_first), RECOMP_REG_STATE, scratch);
    if (lent) jit_ldxi_l(j, scratch, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(store_spill));
}

void emit_own_words_check(compiler_state* cs) {
    if (cs->nb_own_writes >= RECOMP_MAX_OWN_WRITES) {
        cs->error = -RECOMP_ENOMEM;
        return;
    }
    cs->own_writes[cs->nb_own_writes++] =
        jit_bnemi_i(J(cs), RECOMP_STATE_OFFSET(own_words), RECOMP_REG_STATE, static_cast<int32_t>(cs->own_words));
}

} // namespace recomp_emit

// ---------------------------------------------------------------------------------------------------
// Public emitter interface.

compiler_state* recomp_create_cstate(recomp_state* state) {
    auto* cs = static_cast<compiler_state*>(recomp_calloc(state, MEM_RECOMP, sizeof(compiler_state)));
    if (!cs) return nullptr;
    cs->state = state;
    cs->reg_cache = recomp_regcache_init(state);
    if (!cs->reg_cache) {
        recomp_free(state, MEM_RECOMP, sizeof(compiler_state), cs);
        return nullptr;
    }

    static const uint32_t roles[4] = {RECOMP_MAP_RAM, RECOMP_MAP_BIOS, RECOMP_MAP_SCRATCH, RECOMP_MAP_HW};
    for (uint32_t k = 0; k < 4; ++k) {
        recomp_inline_region& r = cs->regions[k];
        if (roles[k] >= state->nb_maps) continue;
        const recomp_memory_region& m = state->maps[roles[k]];
        r.ok = m.length != 0 && m.address != nullptr && m.mirror_of == nullptr;
        r.has_ops = m.ops != nullptr;
        r.pc = m.pc;
        r.length = m.length;
        r.host = reinterpret_cast<uintptr_t>(m.address);
        r.foldable = r.ok && (m.length & (m.length - 1)) == 0 && (m.pc & (m.length - 1)) == 0;
    }
    cs->ram_limit = 0;
    const recomp_inline_region& ram = cs->regions[RECOMP_REGION_RAM];
    if (ram.ok && ram.foldable && ram.pc == 0 && ram.length == 0x200000) {
        cs->ram_limit = 0x200000;
        bool mirrors = state->nb_maps > RECOMP_MAP_MIRROR3;
        for (uint32_t k = 0; mirrors && k < 3; ++k) {
            const recomp_memory_region& m = state->maps[RECOMP_MAP_MIRROR1 + k];
            mirrors = m.pc == 0x200000 * (k + 1) && m.length == 0x200000 &&
                      m.mirror_of == &state->maps[RECOMP_MAP_RAM];
        }
        if (mirrors) cs->ram_limit = 0x800000;
    }
    if (const recomp_inline_access* access = state->ops.inline_access) {
        cs->inline_access = true;
        cs->ram_tags = reinterpret_cast<uintptr_t>(access->ram_tags);
    }
    return cs;
}

void recomp_free_cstate(compiler_state* cs) {
    if (!cs) return;
    for (uint32_t k = 0; k < cs->nb_shared; ++k)
        recomp_free_block(cs->state, cs->shared[k].owner);
    recomp_free_regcache(cs->reg_cache);
    recomp_free(cs->state, MEM_RECOMP, sizeof(compiler_state), cs);
}

void recomp_cstate_begin_block(compiler_state* cs, jit_state_t* jit) {
    cs->_jit = jit;
    cs->nb_local_branches = 0;
    cs->nb_targets = 0;
    cs->nb_link_sites = 0;
    cs->cycles = 0;
    cs->instructions = 0;
    std::memset(cs->inline_accesses, 0, sizeof(cs->inline_accesses));
    cs->no_load_delay = 0;
    cs->in_delay_slot = 0;
    cs->error = 0;
    cs->reg_cache->failed = false;
    std::memset(cs->movi_upper, 0, sizeof(cs->movi_upper));
    recomp_regcache_reset(cs->reg_cache);
    cs->fast_body = false;
    end_loop(cs);
    cs->block_start = nullptr;
    cs->gte_ran = false;
    cs->nb_own_writes = 0;
    cs->leave_branches = false;
}

void recomp_emit_charge(compiler_state* cs) {
    jit_state_t* j = J(cs);
    if (cs->cycles) jit_subi(j, RECOMP_REG_CYCLES, RECOMP_REG_CYCLES, cs->cycles);
    cs->cycles = 0;
    flush_counts(cs);
}

void recomp_emit_pending_counts(compiler_state* cs, int32_t sign) {
    jit_state_t* j = J(cs);
    if (cs->instructions)
        recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.compiled_instructions),
                                      sign * cs->instructions);
    for (uint32_t k = 0; k < 3; ++k)
        if (cs->inline_accesses[k])
            recomp_emit_increment_counter(cs, j, recomp_inline_counter(k), sign * cs->inline_accesses[k]);
}

void recomp_emit_increment_counter(compiler_state*, jit_state_t* jit, size_t counter_offset, int32_t value) {
    jit_addmi_l(jit, static_cast<jit_word_t>(counter_offset), RECOMP_REG_STATE, value);
}

void recomp_update_cycle_counter_before_c(jit_state_t* jit, jit_gpr_t temp) {
    jit_ldxi_ui(jit, temp, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(target_cycle_count));
    jit_subr(jit, temp, temp, RECOMP_REG_CYCLES);
    jit_stxi_i(jit, RECOMP_STATE_OFFSET(current_cycle_count), RECOMP_REG_STATE, temp);
}

void recomp_emit_drop_cycles(jit_state_t* jit, jit_gpr_t temp) {
    recomp_update_cycle_counter_before_c(jit, temp);
    jit_stxi_i(jit, RECOMP_STATE_OFFSET(target_cycle_count), RECOMP_REG_STATE, temp);
    jit_movi(jit, RECOMP_REG_CYCLES, 0);
}

void recomp_update_cycle_counter_after_c(jit_state_t* jit, jit_gpr_t temp) {
    // The difference is read as a signed 32-bit count: a slice never asks for more than 2^30 cycles,
    // and a charge may have taken the count past the target.
    jit_ldxi_ui(jit, RECOMP_REG_CYCLES, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(target_cycle_count));
    jit_ldxi_ui(jit, temp, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(current_cycle_count));
    jit_subr(jit, RECOMP_REG_CYCLES, RECOMP_REG_CYCLES, temp);
    jit_extr_i(jit, RECOMP_REG_CYCLES, RECOMP_REG_CYCLES);
}

void emit_fast_body(compiler_state* cs, block* blk, uint32_t b);

uint32_t recomp_rec_opcode(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    jit_state_t* j = J(cs);
    regcache* cache = RC(cs);
    uint32_t pc = record_pc(blk, i);
    bool sync = op_flag_sync(op->flags);
    bool with_ds = has_delay_slot(op->c) && !op_flag_no_ds(op->flags);
    cs->own_first = recomp_block_word_index(blk);
    cs->own_words = blk->nb_ops;

    if (cs->loop_head && i > cs->loop_last) end_loop(cs);
    const bool hook_head = sync && cs->state->ops.block_boundary;
    if (sync) {
        cs->gte_ran = false;
        recomp_emit_charge(cs);
        recomp_storeback_regs(cache, j);
        recomp_regcache_reset(cache);
        // With the hook a head inside the block counts the entries from outside only (the dispatcher's and
        // the links'), as a block of its own there would: the records before it go on past the count.
        jit_node_t* fall_in = hook_head && i > 0 ? jit_jmpi(j) : nullptr;
        add_target(cs, jit_label(j), i);
        if (fall_in) {
            recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.compiled_entries), 1);
            jit_patch(j, fall_in);
        }
        if (hook_head) {
            // An entry through the dispatcher, or from the records before the head: the last loop that
            // passed the entry check is forgotten.
            {
                reg_lease t = recomp_lease_temp(cache, j);
                if (t.ok()) {
                    jit_movi(j, t, 1);
                    jit_stxi_i(j, RECOMP_STATE_OFFSET(loop_hit_pc), RECOMP_REG_STATE, t);
                }
            }
            recomp_regcache_reset(cache);
        }
        if (cs->loop_head) end_loop(cs);
        begin_loop(cs, blk, i);
    }
    if (i == 0 || (sync && !hook_head))
        recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.compiled_entries), 1);
    // Where a hit of a back edge's entry check goes on: past the head's block count, forgetting and loads, the
    // registers as at the head (kept ones in their entries, or none).
    if (hook_head && cs->error == 0) cs->targets[cs->nb_targets - 1].counted = jit_label(j);

    if (should_emulate(op)) {
        recomp_emit_jump_to_interpreter(cs, blk, i);
        cs->no_load_delay = 0;
        return with_ds ? 2 : 1;
    }
    if (is_hazard_load(blk->opcode_list, i)) {
        emit_hazard_load(cs, blk, i);
        cs->no_load_delay = 0;
        return 1;
    }

    bool observed = recomp_store_observer_matches(cs->state, pc);
    if (observed) recomp_rec_observed_store(cs, blk, i, RECOMP_STORE_OBSERVER_BEFORE);

    cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, op->c));
    cs->instructions += 1;
    emit_record(cs, blk, i);
    // A store that wrote one of the block's own words: a record moved ahead of its branch (its delay slot)
    // leaves through the branch.
    const bool moved_slot = op_flag_no_ds(op->flags) && !has_delay_slot(op->c) && i + 1 < blk->nb_ops;
    leave_after_own_write(cs, blk, i, moved_slot ? own_write_way::through_branch : own_write_way::next_word);

    if (observed) recomp_rec_observed_store(cs, blk, i, RECOMP_STORE_OBSERVER_AFTER);
    if (i + (with_ds ? 1 : 0) < blk->nb_ops) recomp_do_early_unload(cs, blk, with_ds ? i + 1 : i);
    cs->no_load_delay = 0;
    if (cs->fast_entry && cs->loop_head && i + (with_ds ? 1 : 0) == cs->loop_last) emit_fast_body(cs, blk, i);
    return with_ds ? 2 : 1;
}

// Adds the passes the fast body made since its entry to the statistics, on a way out of it: the cycles
// charged since then (fast_mark less the cycle register) are whole passes, the last of them charged at a
// back edge that was not taken when end_of_pass (it made no loop entry). Only exits are slow enough for
// this; the registers it borrows are put back, so it fits anywhere between two instructions.
void emit_fast_counts(compiler_state* cs, bool end_of_pass) {
    jit_state_t* j = J(cs);
    const jit_gpr_t passes = RECOMP_REG_TEMP1, sum = RECOMP_REG_TEMP2, scaled = JIT_V0;
    const jit_word_t spill = RECOMP_STATE_OFFSET(fast_spill);
    const auto cycles = static_cast<uint64_t>(cs->pass_cycles);
    if (cycles == 0 || cycles > 0xffff) {
        cs->error = -RECOMP_EINVAL;
        return;
    }
    jit_stxi_l(j, spill, RECOMP_REG_STATE, passes);
    jit_stxi_l(j, spill + 8, RECOMP_REG_STATE, sum);
    jit_stxi_l(j, spill + 16, RECOMP_REG_STATE, scaled);
    jit_ldxi_l(j, passes, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(fast_mark));
    jit_subr(j, passes, passes, RECOMP_REG_CYCLES);
    // An exact multiple of the pass's cycles below 2^31: times 2^32 / cycles rounded up, the high half is the
    // quotient (the rounding adds less than one pass's cycles per pass, far below 2^32 in all).
    jit_muli(j, passes, passes, static_cast<jit_word_t>(((uint64_t{1} << 32) + cycles - 1) / cycles));
    jit_rshi_u(j, passes, passes, 32);
    auto add = [&](jit_word_t counter, int32_t per_pass) {
        if (per_pass == 0) return;
        jit_ldxi_l(j, sum, RECOMP_REG_STATE, counter);
        if (per_pass == 1) {
            jit_addr(j, sum, sum, passes);
        } else {
            jit_muli(j, scaled, passes, per_pass);
            jit_addr(j, sum, sum, scaled);
        }
        jit_stxi_l(j, counter, RECOMP_REG_STATE, sum);
    };
    add(RECOMP_STATE_OFFSET(stats.loop_entries), 1);
    if (end_of_pass) recomp_emit_increment_counter(cs, j, RECOMP_STATE_OFFSET(stats.loop_entries), -1);
    add(RECOMP_STATE_OFFSET(stats.compiled_instructions), cs->pass_instructions);
    for (uint32_t k = 0; k < 3; ++k)
        add(recomp_inline_counter(k), cs->pass_inline[k]);
    jit_ldxi_l(j, scaled, RECOMP_REG_STATE, spill + 16);
    jit_ldxi_l(j, sum, RECOMP_REG_STATE, spill + 8);
    jit_ldxi_l(j, passes, RECOMP_REG_STATE, spill);
}

// The fast body of the versioned loop whose back edge (record b) was just emitted, out of line: the records
// of the loop again from the register cache of its head, without its entry's sync and counts. Its back
// edge's way out when not taken joins the checked body's, whose register cache it has.
void emit_fast_body(compiler_state* cs, block* blk, uint32_t b) {
    jit_state_t* j = J(cs);
    regcache* cache = RC(cs);
    regcache_saved after;
    std::memcpy(after.regs, cache->regs, sizeof(after.regs));
    uint16_t movi_upper[32];
    std::memcpy(movi_upper, cs->movi_upper, sizeof(movi_upper));
    const int32_t cycles = cs->cycles, instructions = cs->instructions;
    int32_t inline_accesses[3];
    std::memcpy(inline_accesses, cs->inline_accesses, sizeof(inline_accesses));
    const uint8_t no_load_delay = cs->no_load_delay, in_delay_slot = cs->in_delay_slot;

    jit_node_t* join = jit_label(j);
    jit_node_t* cold = jit_cold_mark(j);
    std::memcpy(cache->regs, cs->head_cache.regs, sizeof(cache->regs));
    std::memcpy(cs->movi_upper, cs->head_movi_upper, sizeof(cs->movi_upper));
    cs->cycles = cs->instructions = 0;
    std::memset(cs->inline_accesses, 0, sizeof(cs->inline_accesses));
    cs->no_load_delay = cs->in_delay_slot = 0;
    cs->fast_body = true;
    cs->gte_ran = false;
    cs->version_cursor = 0;
    cs->fast_head = jit_label(j);
    jit_patch_at(j, cs->fast_entry, cs->fast_head);
    cs->fast_entry = nullptr;
    for (uint32_t k = cs->loop_first; k <= b;) {
        const opcode* op = record(blk, k);
        const bool with_ds = has_delay_slot(op->c) && !op_flag_no_ds(op->flags);
        cs->cycles += static_cast<int32_t>(recomp_cycles_of_opcode(cs->state, op->c));
        cs->instructions += 1;
        emit_record(cs, blk, k);
        // The fast body holds no store.
        if (cs->nb_own_writes) cs->error = -RECOMP_EINVAL;
        if (k + (with_ds ? 1 : 0) < blk->nb_ops) recomp_do_early_unload(cs, blk, with_ds ? k + 1 : k);
        cs->no_load_delay = 0;
        k += with_ds ? 2 : 1;
    }
    if (cs->version_settle) emit_fast_counts(cs, true);
    jit_patch_at(j, jit_jmpi(j), join);
    // The jumps into the checked body's load paths, each target once: the whole passes made so far are
    // counted on the way (the checked body counts the pass it goes on with).
    for (uint32_t e = 0; e < cs->nb_fast_exits; ++e) {
        jit_node_t* const target = cs->fast_exits[e][1];
        if (!target) continue;
        jit_node_t* stub = jit_label(j);
        for (uint32_t f = e; f < cs->nb_fast_exits; ++f) {
            if (cs->fast_exits[f][1] != target) continue;
            jit_patch_at(j, cs->fast_exits[f][0], stub);
            cs->fast_exits[f][1] = nullptr;
        }
        emit_fast_counts(cs, false);
        jit_patch_at(j, jit_jmpi(j), target);
    }
    cs->nb_fast_exits = 0;
    if (cs->version_cursor != cs->nb_version_loads) cs->error = -RECOMP_EINVAL;
    cs->fast_body = false;
    // The code after the loop is also reached from the fast body's way out, which ran no GTE command.
    cs->gte_ran = false;
    jit_cold_move(j, cold);

    std::memcpy(cache->regs, after.regs, sizeof(cache->regs));
    std::memcpy(cs->movi_upper, movi_upper, sizeof(movi_upper));
    cs->cycles = cycles;
    cs->instructions = instructions;
    std::memcpy(cs->inline_accesses, inline_accesses, sizeof(inline_accesses));
    cs->no_load_delay = no_load_delay;
    cs->in_delay_slot = in_delay_slot;
}

void recomp_emit_jump_to_interpreter(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    recomp_clean_regs(cache, j);
    recomp_load_next_pc_imm(cache, j, blk->pc, record_pc(blk, i));
    jit_movi(j, RECOMP_REG_TARGET, reinterpret_cast<jit_word_t>(blk));
    recomp_emit_charge(cs);
    jit_live(j, RECOMP_REG_CYCLES);
    jump_to(j, cs->state->unsupported_cf_entry);
    recomp_regcache_reset(cache);
}

void recomp_emit_end_of_block(compiler_state* cs, block* blk, uint32_t i, uint16_t pc_reg, uint32_t pc_imm,
                              uint16_t link_reg, uint32_t link_value, bool charge_cycles) {
    regcache* cache = RC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    // The delay slot goes with the exit unless it was moved ahead of the jump, it already ran on a
    // local branch's taken path, or the exit is itself emitted from a delay slot.
    bool local = opcode_is_branch(op->c) && op_flag_local_branch(op->flags);
    bool with_ds = has_delay_slot(op->c) && !op_flag_no_ds(op->flags) && !local && !cs->in_delay_slot &&
                   i + 1 < blk->nb_ops;

    if (link_value && link_reg != pc_reg) write_link(cs, link_reg, link_value);
    if (pc_reg == 255)
        recomp_load_next_pc_imm(cache, j, blk->pc, pc_imm);
    else
        recomp_load_next_pc(cache, j, pc_reg);
    if (link_value && link_reg == pc_reg) write_link(cs, link_reg, link_value);

    bool held = false;
    uint32_t held_reg = 0;
    if (with_ds) {
        opcode* ds = record(blk, i + 1);
        emit_delay_slot(cs, blk, i + 1, !charge_cycles, cs->no_load_delay, own_write_way::stay);
        held = op_flag_load_delay(ds->flags) && opcode_has_load_delay(ds->c) && !cs->no_load_delay;
        held_reg = opcode_load_register(ds->c);
    }

    recomp_clean_regs(cache, j);
    recomp_emit_charge(cs);

    if (held) {
        // The loaded value waits in delayed_load_value; the entry lands it, or runs the first
        // instruction at the target with the old value when that instruction reads the register.
        jit_movi(j, RECOMP_REG_TARGET, held_reg);
        jit_live(j, RECOMP_REG_CYCLES);
        jump_to(j, cs->state->load_delay_entry);
    } else {
        if (link_value) push_return(cs, link_value);
        leave_to(cs, pc_reg == 255, pc_imm, link_value, pc_reg != 255 && !link_value);
    }
    recomp_regcache_reset(cache);
}

void recomp_emit_fall_through(compiler_state* cs, block* blk) {
    emit_exit_imm(cs, blk, blk->pc + 4u * blk->nb_ops);
}

void recomp_do_early_unload(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = RC(cs);
    const opcode* op = record(blk, i);
    const uint32_t c = op->c;
    const uint32_t ops[3] = {op_flag_rd_op(op->flags), op_flag_rt_op(op->flags), op_flag_rs_op(op->flags)};
    const uint32_t regs[3] = {op_rd(c), op_rt(c), op_rs(c)};
    for (uint32_t k = 0; k < 3; ++k) {
        uint16_t reg = static_cast<uint16_t>(regs[k]);
        if (!reg) continue;
        switch (ops[k]) {
        case REG_OP_UNLOAD:
            // A register the loop keeps stays where its back edge wants it, until a way out writes it back.
            if (!recomp_reg_is_pinned(cache, reg)) recomp_clean_reg_if_loaded(cache, J(cs), reg, true);
            break;
        case REG_OP_DISCARD:
            recomp_discard_reg_if_loaded(cache, reg);
            break;
        case REG_OP_CLEAN:
            // Every way out of the loop writes back what it keeps.
            if (!recomp_reg_is_pinned(cache, reg)) recomp_clean_reg_if_loaded(cache, J(cs), reg, false);
            break;
        default:
            break;
        }
    }
}
