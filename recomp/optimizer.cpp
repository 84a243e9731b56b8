#include "optimizer.h"

#include "constprop.h"
#include "opcode.h"
#include "store-observer.h"

namespace {

constexpr uint64_t regBit(uint32_t reg) {
    return 1ull << reg;
}

bool is_sync(const opcode* list, unsigned int i) {
    return op_flag_sync(list[i].flags);
}

bool reads(uint32_t c, uint32_t reg) {
    return opcode_read_mask(c) & regBit(reg);
}
bool writes(uint32_t c, uint32_t reg) {
    return opcode_write_mask(c) & regBit(reg);
}

// A load (or coprocessor read) writes its register only after the next instruction: when that one may
// read the register (it does, or it lies beyond the list or at a branch's target), the old value is still
// seen past the write.
bool old_value_seen_after(const opcode* list, unsigned int count, unsigned int j, uint32_t reg) {
    if (!opcode_has_load_delay(list[j].c)) return false;
    // In a delay slot the next instruction is the branch target's.
    return j + 1 >= count || is_delay_slot(list, j) || reads(list[j + 1].c, reg);
}

// The write at j ends the life of the register's value before it.
bool kills(const opcode* list, unsigned int count, unsigned int j, uint32_t reg) {
    return writes(list[j].c, reg) && !old_value_seen_after(list, count, j, reg);
}

bool is_special(uint32_t c, uint32_t funct) {
    return op_code(c) == OP_SPECIAL && op_funct(c) == funct;
}

bool is_mult_div(uint32_t c) {
    if (op_code(c) == OP_META_MULT2 || op_code(c) == OP_META_MULTU2) return true;
    if (op_code(c) != OP_SPECIAL) return false;
    uint32_t f = op_funct(c);
    return f == OP_SPECIAL_MULT || f == OP_SPECIAL_MULTU || f == OP_SPECIAL_DIV || f == OP_SPECIAL_DIVU;
}

bool is_special_break(uint32_t c) {
    return is_special(c, OP_SPECIAL_BREAK);
}

// A word that may hand the machine to the host (system call, break, unknown word, and through is_syscall a
// status or cause write by MTC0 or CTC0): the passes take every register as visible there. The block scan
// ends a block after a system call or a status or cause write, so in a block's list only the branch whose
// delay slot it was (moved ahead of that branch) can follow one.
bool leaves_to_host(uint32_t c) {
    return is_syscall(c) || is_special_break(c) || opcode_is_unknown(c);
}

// A word after which the block may end with every register visible: one that leaves to the host, and any
// store, which ends the block when it writes one of the block's own words (the next words are fetched
// again, and may read what the old ones overwrote).
bool may_end_block(uint32_t c) {
    return leaves_to_host(c) || opcode_is_store(c);
}

bool is_memory_load(uint32_t c) {
    return opcode_is_load(c) && op_code(c) != OP_LWC2;
}

uint32_t branch_word(int32_t offset) {
    return (OP_BEQ << 26) | (static_cast<uint32_t>(offset) & 0xffff);
}

uint32_t meta_word(uint32_t sub, uint32_t rs, uint32_t rd) {
    return (OP_META << 26) | (rs << 21) | (rd << 11) | sub;
}

// A reader whose fields a pass may rewrite: control must not also reach it from elsewhere.
int find_next_plain_reader(const opcode* list, unsigned int count, unsigned int i, uint8_t reg) {
    int j = find_next_reader(list, count, i, reg);
    if (j >= 0 && is_sync(list, static_cast<unsigned int>(j))) return -1;
    return j;
}

bool any_write_between(const opcode* list, unsigned int first, unsigned int end, uint32_t reg) {
    for (unsigned int k = first; k < end; ++k)
        if (writes(list[k].c, reg)) return true;
    return false;
}

bool any_io_between(const opcode* list, unsigned int first, unsigned int end) {
    for (unsigned int k = first; k < end; ++k)
        if (opcode_is_io(list[k].c)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Pass 1: compiler-generated division checks.

constexpr uint32_t BNE_MASK = 0xfc1fffff;

void recomp_remove_div_by_zero_check_sequence(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    static const uint32_t seq[9] = {0x14000002, 0,          0x0007000d, 0x2401ffff, 0x14010004,
                                    0x3c018000, 0x14010002, 0,          0x0006000d};
    static const uint32_t masks[9] = {BNE_MASK, ~0u, ~0u, ~0u, BNE_MASK, ~0u, BNE_MASK, ~0u, ~0u};

    for (unsigned int i = 0; i < n; ++i) {
        uint32_t c = list[i].c;
        if (!is_special(c, OP_SPECIAL_DIV) && !is_special(c, OP_SPECIAL_DIVU)) continue;
        if (i > 0 && i + 1 < n && !op_flag_no_ds(list[i - 1].flags) &&
            (list[i - 1].c & BNE_MASK) == 0x14000002 && list[i + 1].c == 0x0007000d) {
            list[i - 1].c = 0;
            list[i + 1].c = 0;
            continue;
        }
        for (unsigned int j = i + 1; j < n; ++j) {
            uint32_t w = list[j].c;
            if (is_special(w, OP_SPECIAL_DIV) || is_special(w, OP_SPECIAL_DIVU)) break;
            if ((w & BNE_MASK) != seq[0]) continue;
            unsigned int matched = 0;
            while (matched < 9 && j + matched < n && (list[j + matched].c & masks[matched]) == seq[matched])
                ++matched;
            unsigned int clear = matched == 9 ? 9 : matched >= 3 ? 3 : 0;
            for (unsigned int k = 0; k < clear; ++k)
                list[j + k].c = 0;
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 2: the word-clearing loop of the C library.

// A client that gave RAM or the scratchpad operations must hear of every store there (its own bookkeeping
// follows each one), which a clear of host memory would bypass: the loop then runs as ordinary code.
bool memory_has_operations(const recomp_state* state) {
    auto has_ops = [state](uint32_t idx) { return idx < state->nb_maps && state->maps[idx].ops != nullptr; };
    return has_ops(RECOMP_MAP_RAM) || has_ops(RECOMP_MAP_SCRATCH);
}

int recomp_replace_memset(const recomp_state* state, block* blk) {
    static const uint32_t words[9] = {0x10a00006, 0x24a2ffff, 0x2403ffff, 0xac800000, 0x2442ffff,
                                      0x1443fffd, 0x24840004, 0x03e00008, 0x00000000};
    if (blk->nb_ops < 9 || memory_has_operations(state)) return 0;
    for (unsigned int i = 0; i < 9; ++i)
        if (blk->opcode_list[i].c != words[i]) return 0;
    blk->flags |= BLOCK_NEVER_COMPILE | BLOCK_IS_MEMSET;
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Pass 3: branches in delay slots, and RFE-class words there, are left to the interpreter; so is a BREAK or
// SYSCALL there, whose exit must name where the branch leads (recomp_exception_resume_pc).

void recomp_detect_impossible_branches(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    if (n <= 1) return;
    for (unsigned int i = 0; i + 1 < n; ++i) {
        uint32_t c = list[i].c, ds = list[i + 1].c;
        if (!has_delay_slot(c)) continue;
        bool cop0_op = op_code(ds) == OP_CP0 && (op_rs(ds) & 0x10);
        bool exception = op_code(ds) == OP_SPECIAL &&
                         (op_funct(ds) == OP_SPECIAL_BREAK || op_funct(ds) == OP_SPECIAL_SYSCALL);
        if (!has_delay_slot(ds) && !cop0_op && !exception) continue;
        list[i].flags |= OP_FLAG_EMULATE_BRANCH;
        if (i + 2 < n) list[i + 2].flags |= OP_FLAG_SYNC;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 4: loads in delay slots whose value must not reach the branch target.

void recomp_handle_load_delays(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    for (unsigned int i = 1; i < n; ++i) {
        uint32_t c = list[i].c;
        uint32_t prev = list[i - 1].c;
        if (!opcode_has_load_delay(c) || !has_delay_slot(prev) || op_flag_no_ds(list[i - 1].flags)) continue;
        bool flag;
        if (op_code(prev) == OP_J || op_code(prev) == OP_JAL || op_code(prev) == OP_SPECIAL) {
            flag = true;
        } else {
            int target = static_cast<int>(i) + op_simm(prev);
            flag = target < 0 || target >= static_cast<int>(n) || reads(list[target].c, op_rt(c));
            // Not taken, the instruction after the slot is the next one executed.
            if (i + 1 < n && reads(list[i + 1].c, op_rt(c))) {
                list[i].flags |= OP_FLAG_LOAD_DELAY_NOT_TAKEN;
                flag = true;
            }
        }
        if (flag) list[i].flags |= OP_FLAG_LOAD_DELAY;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 5: a load followed by a reader of its register, which sees the old value on the console (LWL and
// LWR merge with the new one): where nothing else changes by it, the two trade places.

// An instruction that touches neither memory nor control flow nor a coprocessor: it may run before a
// load without changing what the load reads or when anything else happens.
bool is_plain_register_op(uint32_t c) {
    if (opcode_is_io(c) || has_delay_slot(c) || leaves_to_host(c)) return false;
    uint32_t code = op_code(c);
    return code != OP_CP0 && code != OP_CP2;
}

void recomp_swap_load_delays(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    bool just_swapped = false;
    for (unsigned int i = 0; i < n; ++i) {
        if (just_swapped) {
            just_swapped = false;
            continue;
        }
        opcode* load = &list[i];
        uint32_t c = load->c;
        uint32_t rt = op_rt(c);
        if (!is_memory_load(c) || rt == 0 || (i > 0 && has_delay_slot(list[i - 1].c))) continue;
        if (i + 1 == n) {
            // The next instruction lies beyond the block: the exit decides whether it reads the value.
            load->flags |= OP_FLAG_LOAD_DELAY;
            continue;
        }
        uint32_t next = list[i + 1].c;
        if (!reads(next, rt)) continue;
        // LWL and LWR merge with a load still in flight: only their base sees the old value.
        if ((op_code(next) == OP_LWL || op_code(next) == OP_LWR) && op_rt(next) == rt && op_rs(next) != rt)
            continue;

        if (writes(next, rt) && !((op_code(next) == OP_LWL || op_code(next) == OP_LWR) && op_rt(next) == rt)) {
            // The reader's own write wins over the load, whose value nobody sees: the access stays, the
            // result goes nowhere.
            load->c = c & ~(0x1fu << 16);
        } else if (i + 2 < n && is_plain_register_op(next) && !writes(next, op_rs(c))) {
            // The reader runs first, with the old value.
            opcode tmp = list[i];
            list[i] = list[i + 1];
            list[i + 1] = tmp;
            just_swapped = true;
        } else {
            // No rewrite keeps the order of what the two do: the next instruction runs in the load's
            // delay at run time.
            load->flags |= OP_FLAG_LOAD_DELAY;
        }
    }
}

// Compiled code and the interpreter leave the block after a load whose next instruction runs in its
// delay: that instruction runs in the load-delay handling, the ones after it as another block. They are no
// part of this one, so that no pass carries a value or a rewrite across the cut (a LUI completed or read
// only there).
void recomp_cut_after_hazard_load(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    for (unsigned int i = 0; i + 1 < n; ++i) {
        if (!is_hazard_load(list, i)) continue;
        blk->nb_ops = static_cast<uint16_t>(i + 1);
        return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 6: near jumps become unconditional branches.

void recomp_transform_branches(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    for (unsigned int i = 0; i < n; ++i) {
        uint32_t c = list[i].c;
        if (op_code(c) != OP_J || (i > 0 && is_delay_slot(list, i))) continue;
        uint32_t target = (blk->pc & 0xf0000000u) | (op_target(c) << 2);
        uint32_t after = list[i].address + 4;
        int64_t offset = (static_cast<int64_t>(target) - static_cast<int64_t>(after)) / 4;
        if (offset < -32768 || offset > 32767) continue;
        list[i].c = branch_word(static_cast<int32_t>(offset));
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 7: local branches and sync points.

int branch_target_index(const opcode* list, unsigned int i) {
    return static_cast<int>(i) + 1 + op_simm(list[i].c) - (op_flag_no_ds(list[i].flags) ? 1 : 0);
}

void recomp_local_branches(recomp_state* state, block* blk) {
    opcode* list = blk->opcode_list;
    int n = blk->nb_ops;
    // With the hook only back edges stay in the block (recomp_hook_loops), and only where the lookup table
    // says whether the block is still the one to run at their target.
    const bool hook = state->ops.block_boundary != nullptr;
    if (!hook || (recomp_hook_loops(state) && recomp_pc_owns_entry(state, blk->pc))) {
        for (int i = 0; i < n; ++i) {
            opcode* op = &list[i];
            if (!opcode_is_branch(op->c) || op_flag_emulate_branch(op->flags)) continue;
            int target = branch_target_index(list, static_cast<unsigned int>(i));
            if (target < 0 || target >= n || (hook && target > i)) continue;
            int ds = op_flag_no_ds(op->flags) ? i - 1 : i + 1;
            if (ds < 0 || ds >= n) continue;
            if (op_flag_load_delay(list[ds].flags) && opcode_has_load_delay(list[ds].c)) continue;
            if (should_emulate(&list[target])) continue;
            if (target > 0 && has_delay_slot(list[target - 1].c)) continue;
            if (!recomp_can_enter_at(blk, static_cast<unsigned int>(target))) continue;
            op->flags |= OP_FLAG_LOCAL_BRANCH;
        }
    }
    recomp_reset_syncs(blk);
}

// ---------------------------------------------------------------------------------------------------
// Pass 8: rewrites into cheaper or meta forms, with what is known of the registers before each record.

void patch_field(uint32_t* c, uint32_t shift, const constprop_data* v) {
    uint32_t reg = (*c >> shift) & 0x1f;
    if (reg && is_known_zero(v, reg)) *c &= ~(0x1fu << shift);
}

void recomp_patch_known_zero(opcode* op, const constprop_data* v) {
    uint32_t* c = &op->c;
    // The register operands of everything but memory accesses (handled below) and unknown words.
    const insn_info& r = insn_info_of_word(*c);
    if (!(r.facts & (F_LOAD | F_STORE | F_UNKNOWN))) {
        if (r.reads & U_RS) patch_field(c, 21, v);
        if (r.reads & U_RT) patch_field(c, 16, v);
    }

    if (opcode_is_store(*c) && op_code(*c) != OP_SWC2) patch_field(c, 16, v);
    if (opcode_is_io(*c)) {
        uint32_t rs = op_rs(*c);
        if (rs && is_known(v, rs)) {
            uint32_t value = v[rs].value;
            if (value == 0 || value == 0x80000000u || value == 0xa0000000u) *c &= ~(0x1fu << 21);
        }
    }
}

uint32_t segment_free_upper(uint32_t imm) {
    if (imm >= 0xa000) return imm - 0xa000;
    if (imm >= 0x8000) return imm & ~0x8000u;
    return imm;
}

// A LUI whose register only serves as the base of loads before being overwritten may drop its segment
// bits: the loads reach the same memory, and the segment-free value maps to one map entry.
void recomp_modify_lui(block* blk, unsigned int i) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    uint32_t reg = op_rt(list[i].c);
    for (unsigned int j = i + 1; j < n; ++j) {
        uint32_t c = list[j].c;
        if (may_end_block(c)) return;
        bool base_load = is_memory_load(c) && op_rs(c) == reg;
        if (writes(c, reg)) {
            if (op_code(c) == OP_LWL || op_code(c) == OP_LWR || (reads(c, reg) && !base_load)) return;
            if (old_value_seen_after(list, n, j, reg)) return;
            list[i].c = (list[i].c & ~0xffffu) | segment_free_upper(op_imm(list[i].c));
            return;
        }
        if (reads(c, reg) && !base_load) return;
        if (is_delay_slot(list, j) || (has_delay_slot(c) && op_flag_no_ds(list[j].flags))) return;
    }
}

void recomp_remove_useless_lui(block* blk, unsigned int i, const constprop_data* v) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    opcode* op = &list[i];
    uint32_t rt = op_rt(op->c);
    uint32_t value = op_imm(op->c) << 16;
    if (!op_flag_sync(op->flags) && is_known(v, rt) && v[rt].value == value) {
        op->c = 0;
        return;
    }
    if (value != 0 || rt == 0 || is_delay_slot(list, i)) return;
    int j = find_next_plain_reader(list, n, i + 1, static_cast<uint8_t>(rt));
    if (j <= 0) return;
    opcode* reader = &list[j];
    // A store may end the block right after it, with the register visible.
    if (opcode_is_store(reader->c)) return;
    if (!kills(list, n, static_cast<unsigned int>(j), rt) &&
        !reg_is_dead(list, n, static_cast<unsigned int>(j), static_cast<uint8_t>(rt)))
        return;
    // Only fields that can name r0 instead may read the register.
    uint32_t c = reader->c;
    bool via_rs = op_rs(c) == rt;
    bool via_rt = op_code(c) == OP_SPECIAL && op_rt(c) == rt && reads(c, rt);
    uint64_t other_reads = opcode_read_mask(c);
    uint32_t patched = c;
    if (via_rs) patched &= ~(0x1fu << 21);
    if (via_rt) patched &= ~(0x1fu << 16);
    if (other_reads & regBit(rt)) {
        if (opcode_read_mask(patched) & regBit(rt)) return;
    }
    reader->c = patched;
    op->c = 0;
}

void recomp_lui_to_movi(block* blk, unsigned int i) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    opcode* op = &list[i];
    uint32_t rt = op_rt(op->c);
    if (is_delay_slot(list, i) || rt == 0) return;
    int j = find_next_plain_reader(list, n, i + 1, static_cast<uint8_t>(rt));
    if (j < 0) return;
    opcode* reader = &list[j];
    uint32_t c = reader->c;
    bool candidate = op_code(c) == OP_ADDI || op_code(c) == OP_ADDIU || op_code(c) == OP_ORI ||
                     (is_memory_load(c) && !op_flag_load_delay(reader->flags));
    if (!candidate || op_imm(c) == 0 || op_rs(c) != rt || op_rt(c) != rt) return;
    op->flags |= OP_FLAG_MOVI;
    reader->flags |= OP_FLAG_MOVI;
}

// SLL by 16 or 24 followed by SRA by the same amount: a sign extension.
void recomp_optimize_sll_sra(block* blk, unsigned int i, constprop_data* v) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    uint32_t c = list[i].c;
    uint32_t amount = op_sa(c);
    uint32_t s = op_rt(c), t = op_rd(c);
    if (t == 0 || is_delay_slot(list, i)) return;
    int jj = find_next_plain_reader(list, n, i + 1, static_cast<uint8_t>(t));
    if (jj < 0) return;
    unsigned int j = static_cast<unsigned int>(jj);
    uint32_t sra = list[j].c;
    if (!is_special(sra, OP_SPECIAL_SRA) || op_sa(sra) != amount || op_rt(sra) != t) return;
    uint32_t d = op_rd(sra);
    if (d == 0) return;
    const uint32_t shifted = t; // the SLL's own destination, before any renaming below

    if (t != s && t != d) {
        if (!reg_is_dead(list, n, j, static_cast<uint8_t>(t)) ||
            reg_is_read_or_written(list, i, j, static_cast<uint8_t>(d)))
            return;
        list[i].c = (c & ~(0x1fu << 11)) | (d << 11);
        list[j].c = (sra & ~(0x1fu << 16)) | (d << 16);
        t = d;
    } else if (t == s && t != d) {
        if (!reg_is_dead(list, n, j, static_cast<uint8_t>(t))) return;
    }

    // Where the single remaining instruction can go: at the SRA when the source is unchanged in
    // between, else at the SLL when nothing in between touches the destination.
    bool s_kept = !any_write_between(list, i + 1, j, s);
    bool d_free = !reg_is_read_or_written(list, i + 1, j, static_cast<uint8_t>(d));
    auto place = [&](uint32_t word) {
        if (s_kept) {
            list[i].c = 0;
            list[j].c = word;
        } else if (d_free) {
            list[i].c = word;
            list[j].c = 0;
        }
    };
    if (!s_kept && !d_free) return;

    int w = find_prev_writer(list, i, static_cast<uint8_t>(s));
    if (w >= 0) {
        opcode* load = &list[w];
        uint32_t lc = load->c;
        bool match = ((op_code(lc) == OP_LBU && amount == 24) || (op_code(lc) == OP_LHU && amount == 16)) &&
                     !op_flag_load_delay(load->flags);
        uint32_t dest = op_rt(lc);
        // The load may only become sign-extending when nobody else sees its register: the shifts write
        // it (into the SRA's destination or over the SLL's source), or it is dead after the SRA and
        // nothing in between reads it.
        bool private_value = dest == d || shifted == s ||
                             (!reg_is_read_or_written(list, i + 1, j + 1, static_cast<uint8_t>(s)) &&
                              reg_is_dead(list, n, j, static_cast<uint8_t>(s)));
        if (match && dest == s && private_value) {
            uint32_t signed_code = amount == 24 ? OP_LB : OP_LH;
            bool s_unread_between =
                !reg_is_read_or_written(list, i + 1, j + 1, static_cast<uint8_t>(s)) || dest == d;
            if (dest == d) {
                load->c = (lc & ~(0x3fu << 26)) | (signed_code << 26);
                list[i].c = 0;
                list[j].c = 0;
            } else if (reg_is_dead(list, n, j, static_cast<uint8_t>(dest)) && s_unread_between &&
                       !reg_is_read_or_written(list, static_cast<unsigned int>(w), j + 1,
                                               static_cast<uint8_t>(d)) &&
                       op_rs(lc) != d) {
                load->c = (lc & ~((0x3fu << 26) | (0x1fu << 16))) | (signed_code << 26) | (d << 16);
                list[i].c = 0;
                list[j].c = 0;
            } else {
                load->c = (lc & ~(0x3fu << 26)) | (signed_code << 26);
                place(meta_word(OP_META_MOV, dest, d));
            }
            v[dest] = {0, 0, amount == 24 ? 0xffffff80u : 0xffff8000u};
            return;
        }
    }
    place(meta_word(amount == 24 ? OP_META_EXTC : OP_META_EXTS, s, d));
}

// LWL/LWR and SWL/SWR pairs over the same word become one unaligned access.
void recomp_pair_unaligned(block* blk, unsigned int i) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    uint32_t c = list[i].c;
    uint32_t code = op_code(c);
    if (i > 0 && has_delay_slot(list[i - 1].c)) return;
    if (op_flag_load_delay(list[i].flags)) return;
    uint32_t rs = op_rs(c), rt = op_rt(c);
    bool is_load = code == OP_LWL || code == OP_LWR;
    if (is_load && rs == rt) return;
    uint32_t partner_code = code == OP_LWL   ? OP_LWR
                            : code == OP_LWR ? OP_LWL
                            : code == OP_SWL ? OP_SWR
                                             : OP_SWL;
    int jj = find_next_plain_reader(list, n, i + 1, static_cast<uint8_t>(rt));
    if (jj < 0) return;
    unsigned int j = static_cast<unsigned int>(jj);
    uint32_t pc = list[j].c;
    if (op_code(pc) != partner_code || op_rs(pc) != rs || op_rt(pc) != rt) return;
    // The instruction after the second half sees the first half's merge: the pair cannot act at once.
    if (is_load && op_flag_load_delay(list[j].flags)) return;
    int32_t imm_i = op_simm(c), imm_j = op_simm(pc);
    bool left_first = code == OP_LWL || code == OP_SWL;
    int32_t left = left_first ? imm_i : imm_j, right = left_first ? imm_j : imm_i;
    if (left != right + 3) return;
    // The pair acts at once: nothing in between may move the base or touch memory.
    if (any_write_between(list, i + 1, j, rs) || any_io_between(list, i + 1, j) ||
        (!is_load && any_write_between(list, i + 1, j, rt)))
        return;
    uint32_t meta = is_load ? OP_META_LWU : OP_META_SWU;
    list[i].c = (meta << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(right) & 0xffff);
    list[j].c = 0;
}

bool fully_known_pow2(const constprop_data* v, uint32_t reg, bool allow_bit31, uint32_t* shift) {
    if (!is_known(v, reg)) return false;
    uint32_t value = v[reg].value;
    if (!value || (value & (value - 1))) return false;
    uint32_t s = static_cast<uint32_t>(__builtin_ctz(value));
    if (s == 31 && !allow_bit31) return false;
    *shift = s;
    return true;
}

void transform_one(recomp_state*, block* blk, unsigned int i, constprop_data* v) {
    opcode* list = blk->opcode_list;
    opcode* op = &list[i];

    recomp_patch_known_zero(op, v);
    // A branch in a delay slot runs through the interpreter from the guest's words, and a never-taken one
    // there still makes the first target's instruction its own delay slot: it stays as it is.
    if (has_delay_slot(op->c) && is_delay_slot(list, i)) return;

    if (is_nop(op->c)) {
        if (has_delay_slot(op->c))
            nullify_branch(blk, i);
        else
            op->c = 0;
        return;
    }

    uint32_t c = op->c;
    uint32_t code = op_code(c);
    if (code >= 47) return;
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c);

    switch (code) {
    case OP_SPECIAL:
        switch (op_funct(c)) {
        case OP_SPECIAL_SLLV:
        case OP_SPECIAL_SRLV:
        case OP_SPECIAL_SRAV:
            if ((v[rs].known & 0x1f) == 0x1f) {
                uint32_t funct = op_funct(c) - 4; // SLL, SRL, SRA
                uint32_t amount = v[rs].value & 0x1f;
                // A shift by 0 is a move, and is written as one at once.
                op->c =
                    amount ? (rt << 16) | (rd << 11) | (amount << 6) | funct : meta_word(OP_META_MOV, rt, rd);
            }
            break;
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
            if (op_sa(c) == 0)
                op->c = meta_word(OP_META_MOV, rt, rd);
            else if (op_funct(c) == OP_SPECIAL_SLL && (op_sa(c) == 16 || op_sa(c) == 24))
                recomp_optimize_sll_sra(blk, i, v);
            break;
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU: {
            bool is_unsigned = op_funct(c) == OP_SPECIAL_MULTU;
            uint32_t shift;
            uint32_t meta = is_unsigned ? OP_META_MULTU2 : OP_META_MULT2;
            uint32_t keep = c & ((0x1fu << 11) | (0x1fu << 6));
            if (fully_known_pow2(v, rs, is_unsigned, &shift))
                op->c = (meta << 26) | (rt << 21) | keep | shift;
            else if (fully_known_pow2(v, rt, is_unsigned, &shift))
                op->c = (meta << 26) | (rs << 21) | keep | shift;
            break;
        }
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
        case OP_SPECIAL_OR:
            if (rs == 0)
                op->c = meta_word(OP_META_MOV, rt, rd);
            else if (rt == 0)
                op->c = meta_word(OP_META_MOV, rs, rd);
            break;
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
            if (rt == 0) op->c = meta_word(OP_META_MOV, rs, rd);
            break;
        case OP_SPECIAL_NOR:
            if (rs == 0)
                op->c = meta_word(OP_META_COM, rt, rd);
            else if (rt == 0)
                op->c = meta_word(OP_META_COM, rs, rd);
            break;
        default:
            break;
        }
        break;

    case OP_REGIMM:
        if ((rt == OP_REGIMM_BLTZ || rt == OP_REGIMM_BGEZ) && (v[rs].known & 0x80000000u)) {
            bool negative = v[rs].value & 0x80000000u;
            bool taken = rt == OP_REGIMM_BLTZ ? negative : !negative;
            if (taken)
                op->c = branch_word(op_simm(c));
            else
                nullify_branch(blk, i);
        }
        break;

    case OP_BEQ:
    case OP_BNE: {
        uint32_t common = v[rs].known & v[rt].known;
        bool differ = (v[rs].value ^ v[rt].value) & common;
        bool equal = is_known(v, rs) && is_known(v, rt) && v[rs].value == v[rt].value;
        if (code == OP_BEQ) {
            if (rs == rt || equal)
                op->c = branch_word(op_simm(c));
            else if (differ)
                nullify_branch(blk, i);
            else if (rs == 0)
                op->c = (c & ~((0x1fu << 21) | (0x1fu << 16))) | (rt << 21);
        } else {
            if (differ)
                op->c = branch_word(op_simm(c));
            else if (equal)
                nullify_branch(blk, i);
            else if (rs == 0)
                op->c = (c & ~((0x1fu << 21) | (0x1fu << 16))) | (rt << 21);
        }
        break;
    }

    case OP_BLEZ:
        if ((v[rs].known & 0x80000000u) && (v[rs].value & 0x80000000u)) op->c = branch_word(op_simm(c));
        break;
    case OP_BGTZ:
        if ((v[rs].known & 0x80000000u) && (v[rs].value & 0x80000000u)) nullify_branch(blk, i);
        break;

    case OP_ADDI:
    case OP_ADDIU:
    case OP_ORI:
        if (op_imm(c) == 0) op->c = meta_word(OP_META_MOV, rs, rt);
        break;

    case OP_ANDI: {
        uint32_t outside = ~op_imm(c);
        uint32_t known_zero = v[rs].known & ~v[rs].value;
        if ((outside & ~known_zero) == 0) op->c = rs == rt ? 0 : meta_word(OP_META_MOV, rs, rt);
        break;
    }

    case OP_LUI:
        if (!is_delay_slot(list, i)) recomp_modify_lui(blk, i);
        recomp_remove_useless_lui(blk, i, v);
        if (op_code(op->c) == OP_LUI) recomp_lui_to_movi(blk, i);
        break;

    case OP_LWL:
    case OP_LWR:
    case OP_SWL:
    case OP_SWR:
        recomp_pair_unaligned(blk, i);
        break;

    default:
        break;
    }
}

void recomp_transform_ops(recomp_state* state, block* blk) {
    constprop_data v[32];
    recomp_consts_reset(v);
    for (unsigned int i = 0; i < blk->nb_ops; ++i) {
        recomp_consts_propagate(blk, i, v);
        transform_one(state, blk, i, v);
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 10: I/O modes.

bool high_bits_known_zero(const constprop_data& d) {
    return (d.known & 0xe0000000u) == 0xe0000000u && !(d.value & 0xe0000000u);
}

// The bytes a store's code check covers: a partial-word store is checked at the byte it addresses.
uint32_t store_width(uint32_t c) {
    return (insn_info_of_word(c).facts & F_PARTIAL) ? 1 : opcode_access_width(op_code(c));
}

uint8_t access_bits(uint32_t c) {
    return static_cast<uint8_t>(8 * opcode_access_width(op_code(c)));
}

const recomp_memory_region* follow_mirror(const recomp_memory_region* m) {
    for (int hops = 0; m->mirror_of && hops < 32; ++hops)
        m = m->mirror_of;
    return m;
}

bool ram_has_ops(const recomp_state* state) {
    return state->nb_maps > RECOMP_MAP_RAM && state->maps[RECOMP_MAP_RAM].ops;
}

// Whether compiled code may reach entry idx inline although it carries operations.
bool inline_despite_ops(const recomp_state* state, uint32_t idx) {
    if (!state->ops.inline_access) return false;
    switch (idx) {
    case RECOMP_MAP_RAM:
    case RECOMP_MAP_SCRATCH:
    case RECOMP_MAP_MIRROR1:
    case RECOMP_MAP_MIRROR2:
    case RECOMP_MAP_MIRROR3:
        return true;
    default:
        return false;
    }
}

void recomp_flag_io(recomp_state* state, block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    constprop_data v[32];
    recomp_consts_reset(v);
    uint32_t code_start = kunseg(blk->pc);
    uint32_t code_end = code_start + 4u * n;

    for (unsigned int i = 0; i < n; ++i) {
        recomp_consts_propagate(blk, i, v);
        opcode* op = &list[i];
        uint32_t c = op->c;
        if (!opcode_is_io(c)) continue;
        uint32_t rs = op_rs(c);
        int16_t imm = static_cast<int16_t>(op_imm(c));
        bool is_store = opcode_is_store(c);
        uint32_t code = op_code(c);

        if (code == OP_SB || code == OP_SH || code == OP_SWL || code == OP_SW || code == OP_SWR) {
            if ((rs == 28 || rs == 29) && !ram_has_ops(state)) op->flags |= OP_FLAG_NO_INVALIDATE;
            if (is_known(v, rs)) {
                uint32_t addr = kunseg(v[rs].value + static_cast<uint32_t>(static_cast<int32_t>(imm)));
                uint32_t width = store_width(c);
                if (addr < code_end && code_start < addr + width) {
                    blk->flags |= BLOCK_NEVER_COMPILE;
                    op->flags |= OP_FLAG_SMC;
                }
            }
        }

        if (v[rs].known || v[rs].sign) {
            uint32_t idx = recomp_get_constprop_map(state, v, static_cast<uint8_t>(rs), imm);
            uint32_t mode = IO_MODE_UNKNOWN;
            uint32_t extra = 0;
            bool no_mask = high_bits_known_zero(v[rs]);
            const recomp_memory_region* entry = idx < state->nb_maps ? &state->maps[idx] : nullptr;
            bool store_with_ops = entry && is_store && follow_mirror(entry)->ops && idx != RECOMP_MAP_HW &&
                                  !inline_despite_ops(state, idx);

            if (entry && !store_with_ops) {
                switch (idx) {
                case RECOMP_MAP_RAM:
                    mode = IO_MODE_RAM;
                    extra = no_mask ? OP_FLAG_NO_MASK : 0;
                    break;
                case RECOMP_MAP_BIOS:
                    mode = IO_MODE_BIOS;
                    extra = no_mask ? OP_FLAG_NO_MASK : 0;
                    break;
                case RECOMP_MAP_SCRATCH:
                    mode = IO_MODE_SCRATCH;
                    extra = OP_FLAG_NO_INVALIDATE | (no_mask ? OP_FLAG_NO_MASK : 0);
                    break;
                case RECOMP_MAP_HW: {
                    uint32_t addr = kunseg(v[rs].value + static_cast<uint32_t>(static_cast<int32_t>(imm)));
                    if (state->ops.direct_io_query &&
                        state->ops.direct_io_query(addr, is_store, access_bits(c))) {
                        mode = IO_MODE_DIRECT_HW;
                        extra = no_mask ? OP_FLAG_NO_MASK : 0;
                    } else {
                        mode = IO_MODE_HW;
                    }
                    break;
                }
                case RECOMP_MAP_MIRROR1:
                case RECOMP_MAP_MIRROR2:
                case RECOMP_MAP_MIRROR3:
                    mode = IO_MODE_RAM;
                    extra = no_mask && state->mirrors_mapped ? OP_FLAG_NO_MASK : 0;
                    break;
                default:
                    break;
                }
            }
            op->flags = op_flag_with_io_mode(op->flags, mode) | extra;
        }

        if (op_flag_io_mode(op->flags) == IO_MODE_UNKNOWN && rs == 29 &&
            (!ram_has_ops(state) || state->ops.inline_access))
            op->flags = op_flag_with_io_mode(op->flags, (state->unsafe_opt_flags & RECOMP_UNSAFE_STACK_IS_RAM)
                                                            ? IO_MODE_RAM
                                                            : IO_MODE_DIRECT);
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 11: multiply and divide results that are never read, and divisors that cannot be zero.

void recomp_flag_mults_divs(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    // Most blocks hold no multiply or divide, and only a divide reads the known values: the propagation
    // over the block costs more than the rest of the pass.
    bool any = false, divides = false;
    for (unsigned int i = 0; i + 1 < n; ++i) {
        const uint32_t c = list[i].c;
        if (!is_mult_div(c)) continue;
        any = true;
        divides = divides || is_special(c, OP_SPECIAL_DIV) || is_special(c, OP_SPECIAL_DIVU);
    }
    if (!any) return;
    constprop_data v[32];
    recomp_consts_reset(v);
    for (unsigned int i = 0; i + 1 < n; ++i) {
        if (divides) recomp_consts_propagate(blk, i, v);
        opcode* op = &list[i];
        uint32_t c = op->c;
        if (!is_mult_div(c)) continue;
        if ((is_special(c, OP_SPECIAL_DIV) || is_special(c, OP_SPECIAL_DIVU)) &&
            (v[op_rt(c)].known & v[op_rt(c)].value))
            op->flags |= OP_FLAG_NO_DIV_CHECK;

        if (!is_delay_slot(list, i) && !op_flag_no_ds(op->flags)) {
            bool lo_used = get_mfhi_mflo_reg(blk, i + 1, true) != 0;
            bool hi_used = get_mfhi_mflo_reg(blk, i + 1, false) != 0;
            if (!lo_used && !hi_used) {
                op->flags &= ~(OP_FLAG_NO_LO | OP_FLAG_NO_HI);
            } else {
                if (!lo_used) op->flags |= OP_FLAG_NO_LO;
                if (!hi_used) op->flags |= OP_FLAG_NO_HI;
            }
            op->c &= ~((0x1fu << 11) | (0x1fu << 6));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Pass 12: where cached host registers can be released early.

void set_reg_op(opcode* list, unsigned int count, int idx, uint32_t reg, uint32_t regop) {
    if (idx < 0 || static_cast<unsigned int>(idx) >= count || reg == 0 || reg >= 32) return;
    opcode* op = &list[idx];
    uint32_t c = op->c;
    if ((op_code(c) == OP_SPECIAL || op_code(c) == OP_META) && op_rd(c) == reg)
        op->flags = op_flag_set_rd_op(op->flags, regop);
    else if (op_rs(c) == reg)
        op->flags = op_flag_set_rs_op(op->flags, regop);
    else if (op_rt(c) == reg)
        op->flags = op_flag_set_rt_op(op->flags, regop);
}

void recomp_early_unload(recomp_state* state, block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    int last_w[34], last_r[34];
    uint64_t written = 0, read = 0;
    // The registers accessed since the last flush: the others' entries are still -1.
    uint64_t seen = 0;
    int c_idx = 0;
    // The last store: the block may end right after it (see may_end_block), so a value accessed before it
    // is not dropped unwritten when it is overwritten after it.
    int s_idx = -1;

    auto flush = [&] {
        for (uint64_t m = seen & ~1ull; m; m &= m - 1) {
            const auto reg = static_cast<uint32_t>(__builtin_ctzll(m));
            int last = last_w[reg] > last_r[reg] ? last_w[reg] : last_r[reg];
            if (last >= 0) set_reg_op(list, n, last, reg, REG_OP_UNLOAD);
            last_w[reg] = last_r[reg] = -1;
        }
        written = read = seen = 0;
    };
    for (int r = 0; r < 34; ++r)
        last_w[r] = last_r[r] = -1;

    for (unsigned int i = 0; i < n; ++i) {
        opcode* op = &list[i];
        int ii = static_cast<int>(i);
        // The record's row, decoded once for the questions below.
        const insn_info& info = insn_info_of_word(op->c);
        const bool ds = info.facts & F_DS;
        // Where every register must hold the guest's value (a sync point, a branch left to the interpreter,
        // a word that hands the machine to the host, an observed store, a load the block is left after), no
        // value may have been dropped unwritten before it.
        if (op_flag_sync(op->flags) || (ds && op_flag_emulate_branch(op->flags)) || leaves_to_host(op->c) ||
            recomp_store_observer_matches(state, blk->pc + 4 * i) || is_hazard_load(list, i))
            flush();
        uint64_t rmask = opcode_read_mask(info, op->c) & ~1ull;
        uint64_t wmask = opcode_write_mask(info, op->c) & ~1ull;
        bool delayed = (info.facts & F_LOAD) && op_flag_load_delay(op->flags);
        uint32_t delayed_reg = op_rt(op->c);
        if (delayed) wmask &= ~regBit(delayed_reg);

        for (uint64_t m = rmask; m; m &= m - 1) {
            const auto reg = static_cast<uint32_t>(__builtin_ctzll(m));
            if ((written & regBit(reg)) && last_w[reg] < c_idx) {
                set_reg_op(list, n, last_w[reg], reg, REG_OP_CLEAN);
                written &= ~regBit(reg);
                read |= regBit(reg);
            }
            last_r[reg] = ii;
        }
        for (uint64_t m = wmask; m; m &= m - 1) {
            const auto reg = static_cast<uint32_t>(__builtin_ctzll(m));
            int later = last_w[reg] > last_r[reg] ? last_w[reg] : last_r[reg];
            // Only an earlier access gets an operation: a delayed load's write, which lands at this very
            // record, is overwritten here and needs none.
            if (later >= ii) {
                // nothing to release
            } else if (((written & regBit(reg)) && last_w[reg] < c_idx) ||
                       ((read & regBit(reg)) && last_r[reg] < c_idx))
                set_reg_op(list, n, later, reg, REG_OP_UNLOAD);
            else if (!(rmask & regBit(reg)) && later >= c_idx && later >= s_idx && later >= 0)
                set_reg_op(list, n, later, reg, REG_OP_DISCARD);
            written &= ~regBit(reg);
            read &= ~regBit(reg);
            last_w[reg] = ii;
        }
        if (delayed && delayed_reg) last_w[delayed_reg] = ii + 1;
        written |= wmask;
        read |= rmask;
        seen |= rmask | wmask | (delayed ? regBit(delayed_reg) : 0);
        if (ds) c_idx = op_flag_no_ds(op->flags) ? ii + 1 : ii + 2;
        if (info.facts & F_STORE) s_idx = ii;
    }
    flush();
}

// ---------------------------------------------------------------------------------------------------
// Pass 13: whether the compiler should preload the pc register.

void recomp_test_preload_pc(block* blk) {
    const opcode* list = blk->opcode_list;
    for (unsigned int i = 0; i < blk->nb_ops; ++i) {
        if (i > 0 && op_flag_sync(list[i].flags)) return;
        uint32_t c = list[i].c;
        bool preload = false;
        switch (op_code(c)) {
        case OP_J:
        case OP_JAL:
            preload = true;
            break;
        case OP_REGIMM:
            preload = op_rt(c) == OP_REGIMM_BLTZAL || op_rt(c) == OP_REGIMM_BGEZAL ||
                      !op_flag_local_branch(list[i].flags);
            break;
        case OP_BEQ:
        case OP_BNE:
        case OP_BLEZ:
        case OP_BGTZ:
            preload = !op_flag_local_branch(list[i].flags);
            break;
        case OP_SPECIAL:
            preload = (op_funct(c) == OP_SPECIAL_JALR && op_rd(c) != 0) ||
                      (insn_info_of_word(c).facts & F_EXCEPTION);
            break;
        default:
            break;
        }
        if (preload) {
            blk->flags |= BLOCK_PRELOAD_PC;
            return;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Scans and edits the passes use, idle-loop detection, and the list of passes.

bool recomp_can_enter_at(const block* blk, unsigned int t) {
    const opcode* list = blk->opcode_list;
    if (t >= blk->nb_ops) return false;
    uint32_t here = blk->pc + 4 * t;
    if (list[t].address == here) return true;
    // The first of two records that traded places (a load and its reader, a branch and its delay
    // slot): entered at the address of the first, the pair runs as the instructions there would.
    return t + 1 < blk->nb_ops && list[t].address == here + 4 && list[t + 1].address == here;
}

int find_next_reader(const opcode* list, unsigned int count, unsigned int i, uint8_t reg) {
    if (i >= count || op_flag_sync(list[i].flags)) return -1;
    for (unsigned int j = i; j < count; ++j) {
        uint32_t c = list[j].c;
        if (leaves_to_host(c)) return -1;
        if (reads(c, reg)) return static_cast<int>(j);
        // Past a store the block may have ended (see may_end_block): no rewrite reaches over one.
        if (opcode_is_store(c)) return -1;
        if (j > i && op_flag_sync(list[j].flags)) return -1;
        if (has_delay_slot(c) && op_flag_no_ds(list[j].flags)) return -1;
        if (is_delay_slot(list, j)) return -1;
        if (writes(c, reg)) return -1;
    }
    return -1;
}

int find_prev_writer(const opcode* list, unsigned int i, uint8_t reg) {
    if (op_flag_sync(list[i].flags)) return -1;
    for (int j = static_cast<int>(i) - 1; j >= 0; --j) {
        uint32_t c = list[j].c;
        if (has_delay_slot(c)) return -1;
        if (writes(c, reg)) return is_delay_slot(list, static_cast<unsigned int>(j)) ? -1 : j;
        if (reads(c, reg) || op_flag_sync(list[j].flags)) return -1;
    }
    return -1;
}

bool reg_is_dead(const opcode* list, unsigned int count, unsigned int i, uint8_t reg) {
    if (op_flag_sync(list[i].flags) || is_delay_slot(list, i)) return false;
    // The scan starts at the very next record: a branch there decides as much as a later one.
    for (unsigned int j = i + 1; j < count; ++j) {
        uint32_t c = list[j].c;
        // A record that reads the register before writing it keeps it live.
        if (reads(c, reg)) return false;
        if (writes(c, reg)) return !old_value_seen_after(list, count, j, reg);
        // A word that may leave the block to the host (leaves_to_host), or a store after which the block may
        // end, shows every register.
        if (may_end_block(c)) return false;
        if (has_delay_slot(c)) {
            if (op_flag_no_ds(list[j].flags) || j + 1 >= count) return false;
            uint32_t ds = list[j + 1].c;
            // A load there lands after the first instruction at the target, which may read the old value.
            return !reads(ds, reg) && writes(ds, reg) && !opcode_has_load_delay(ds);
        }
    }
    return false;
}

bool reg_is_read_or_written(const opcode* list, unsigned int first, unsigned int end, uint8_t reg) {
    for (unsigned int j = first; j < end; ++j) {
        uint32_t c = list[j].c;
        if (c == 0 || is_nop(c)) continue;
        if (reads(c, reg) || writes(c, reg)) return true;
    }
    return false;
}

void recomp_reset_syncs(block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    for (unsigned int i = 0; i < n; ++i)
        list[i].flags &= ~OP_FLAG_SYNC;
    for (unsigned int i = 0; i < n; ++i) {
        if (op_flag_local_branch(list[i].flags) && opcode_is_branch(list[i].c)) {
            int target = branch_target_index(list, i);
            if (target >= 0 && target < static_cast<int>(n)) list[target].flags |= OP_FLAG_SYNC;
        }
        if (should_emulate(&list[i]) && i + 2 < n) list[i + 2].flags |= OP_FLAG_SYNC;
    }
}

void nullify_branch(block* blk, unsigned int i) {
    opcode* list = blk->opcode_list;
    opcode* op = &list[i];
    bool had_ds = !op_flag_no_ds(op->flags);
    bool was_local = op_flag_local_branch(op->flags);
    // A BREAK, SYSCALL or undefined word in its delay slot is still the branch's slot: the console's exception
    // names the branch there, so the branch stays (and leaves the slot's exit its in-delay-slot flag).
    if (had_ds && i + 1 < blk->nb_ops && (insn_info_of_word(list[i + 1].c).facts & (F_EXCEPTION | F_UNKNOWN)))
        return;
    op->c = 0;
    // The record may itself be the target of another local branch: it stays a sync point.
    op->flags &= OP_FLAG_SYNC;
    if (had_ds && i + 1 < blk->nb_ops) {
        // The former delay slot is an ordinary instruction now: its value is not held back (loads and
        // coprocessor reads alike).
        // When the instruction after it reads the loaded register, the load keeps its flag as an
        // ordinary load whose next instruction runs in its delay.
        opcode* ds = &list[i + 1];
        if (opcode_has_load_delay(ds->c) && op_flag_load_delay(ds->flags)) {
            bool hazard = op_flag_load_delay_not_taken(ds->flags) && is_memory_load(ds->c);
            ds->flags &= ~(OP_FLAG_LOAD_DELAY | OP_FLAG_LOAD_DELAY_NOT_TAKEN);
            if (hazard) ds->flags |= OP_FLAG_LOAD_DELAY;
        }
    }
    if (was_local) recomp_reset_syncs(blk);
}

uint32_t get_mfhi_mflo_reg(const block* blk, unsigned int i, bool mflo) {
    const opcode* list = blk->opcode_list;
    unsigned int n = blk->nb_ops;
    uint32_t used = mflo ? 32u : 33u;
    bool synced = false;
    for (unsigned int j = i; j < n; ++j) {
        uint32_t c = list[j].c;
        if (op_flag_sync(list[j].flags)) synced = true;
        if (op_code(c) == OP_SPECIAL) {
            uint32_t f = op_funct(c);
            if (f == (mflo ? OP_SPECIAL_MFLO : OP_SPECIAL_MFHI)) {
                // Before a sync point a move to r0 is not itself a use; later readers decide.
                if (op_rd(c) || synced) return op_rd(c) ? op_rd(c) : used;
                continue;
            }
            if (f == (mflo ? OP_SPECIAL_MTLO : OP_SPECIAL_MTHI)) return 0;
            if (f == OP_SPECIAL_JALR) return used;
            if (f == OP_SPECIAL_JR) {
                if (op_rs(c) != 31) return used;
                if (!op_flag_no_ds(list[j].flags) && !synced && j + 1 < n) {
                    uint32_t ds = list[j + 1].c;
                    if (op_code(ds) == OP_SPECIAL &&
                        op_funct(ds) == (mflo ? OP_SPECIAL_MFLO : OP_SPECIAL_MFHI) && op_rd(ds))
                        return op_rd(ds);
                }
                return 0;
            }
        }
        if (is_mult_div(c)) return 0;
        if (opcode_is_branch(c) || may_end_block(c)) return used;
    }
    return used;
}

void recomp_detect_idle(block* blk) {
    opcode* list = blk->opcode_list;
    if (!list || (blk->flags & BLOCK_NO_OPCODE_LIST)) return;
    int n = blk->nb_ops;
    for (int i = 0; i < n; ++i) {
        opcode* op = &list[i];
        if (!op_flag_local_branch(op->flags) || !opcode_is_branch(op->c)) continue;
        int end = op_flag_no_ds(op->flags) ? i : i + 1;
        int target = end + op_simm(op->c);
        if (target >= i || target < 0 || end >= n) continue;

        auto disqualifies = [](const opcode* o, bool first) {
            uint32_t c = o->c;
            if (is_unconditional_jump(c) || is_syscall(c) || opcode_is_store(c) || op_code(c) == OP_CP0 ||
                op_code(c) == OP_CP2)
                return true;
            if (opcode_is_load(c)) {
                uint32_t mode = op_flag_io_mode(o->flags);
                if (first) return mode == IO_MODE_UNKNOWN || mode == IO_MODE_HW;
                return !(mode == IO_MODE_DIRECT || (mode >= IO_MODE_RAM && mode <= IO_MODE_DIRECT_HW));
            }
            return false;
        };

        if (disqualifies(&list[target], true)) continue;
        uint64_t written = opcode_write_mask(list[target].c);
        uint64_t read_first = opcode_read_mask(list[target].c);
        bool ok = true;
        for (int j = target + 1; j <= end; ++j) {
            const opcode* o = &list[j];
            if (op_flag_sync(o->flags) || disqualifies(o, false)) {
                ok = false;
                break;
            }
            read_first |= opcode_read_mask(o->c) & ~written;
            written |= opcode_write_mask(o->c);
        }
        written &= ~1ull;
        if (ok && !(written & read_first)) op->flags |= OP_FLAG_IDLE_LOOP;
    }
}

int recomp_optimize(recomp_state* state, block* blk) {
    recomp_remove_div_by_zero_check_sequence(blk);
    if (int r = recomp_replace_memset(state, blk)) return r;
    recomp_detect_impossible_branches(blk);
    recomp_handle_load_delays(blk);
    recomp_swap_load_delays(blk);
    recomp_cut_after_hazard_load(blk);
    recomp_transform_branches(blk);
    recomp_local_branches(state, blk);
    recomp_transform_ops(state, blk);
    recomp_switch_delay_slots(state, blk);
    recomp_flag_io(state, blk);
    recomp_flag_mults_divs(blk);
    recomp_early_unload(state, blk);
    recomp_test_preload_pc(blk);
    return 0;
}
