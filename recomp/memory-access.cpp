/*
 * Performs guest loads, stores and coprocessor moves in C for accesses that compiled code does not
 * do inline. An access goes through recomp_rw, which forms the address, resolves it in the memory
 * map, picks the region's callbacks, keeps the host pointer inside the entry and then dispatches
 * on the opcode. On the way, choose_ops may record in the instruction's flag word how it reaches
 * memory and mark its block for rebuilding. The _cb functions take operands from the guest
 * registers and hand results on, sometimes through delayed_load_value. Stores to plain memory
 * invalidate the blocks they overwrite, and coprocessor 2 moves are reported to the client that
 * asked for them.
 */
#include "memory-access.h"

#include "blockcache.h"
#include "opcode.h"

#include <cstring>

namespace {

// The write comes before the invalidation, and addr is the resolved guest address, not the host
// one. With RECOMP_UNSAFE_NO_INVALIDATE set, blocks built from the overwritten bytes stay in
// place.
void recomp_default_sb(recomp_state* state, uint32_t, void* host, uint32_t addr, uint8_t value) {
    std::memcpy(host, &value, 1);
    if (!(state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE)) recomp_invalidate(state, addr, 1);
}

void recomp_default_sh(recomp_state* state, uint32_t, void* host, uint32_t addr, uint16_t value) {
    std::memcpy(host, &value, 2);
    if (!(state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE)) recomp_invalidate(state, addr, 2);
}

void recomp_default_sw(recomp_state* state, uint32_t, void* host, uint32_t addr, uint32_t value) {
    std::memcpy(host, &value, 4);
    if (!(state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE)) recomp_invalidate(state, addr, 4);
}

// The word may straddle two aligned words: at 0x1002 it covers 0x1002 to 0x1005. The length of 8
// is therefore wider than the four bytes written.
void recomp_default_swu(recomp_state* state, uint32_t, void* host, uint32_t addr, uint32_t value) {
    std::memcpy(host, &value, 4);
    if (!(state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE)) recomp_invalidate(state, addr, 8);
}

uint8_t recomp_default_lb(recomp_state*, uint32_t, void* host, uint32_t) {
    uint8_t v;
    std::memcpy(&v, host, 1);
    return v;
}

uint16_t recomp_default_lh(recomp_state*, uint32_t, void* host, uint32_t) {
    uint16_t v;
    std::memcpy(&v, host, 2);
    return v;
}

uint32_t recomp_default_lw(recomp_state*, uint32_t, void* host, uint32_t) {
    uint32_t v;
    std::memcpy(&v, host, 4);
    return v;
}

// The host pointer may be unaligned here; memcpy makes that read well defined.
uint32_t recomp_default_lwu(recomp_state*, uint32_t, void* host, uint32_t) {
    uint32_t v;
    std::memcpy(&v, host, 4);
    return v;
}

// The sum wraps modulo 2^32, so base 0x80010000 with immediate 0xfffc gives 0x8000fffc.
uint32_t block_effective_address(uint32_t word, uint32_t base) {
    return base + static_cast<uint32_t>(op_simm(word));
}

bool is_direct_region(uint32_t idx) {
    return idx == RECOMP_MAP_RAM || idx == RECOMP_MAP_SCRATCH;
}

// Learns or checks the I/O mode of the instruction whose flag word is given and picks the callbacks.
// Direct host access is only ever learned from an entry that compiled code can reach by address bits
// alone (RAM or scratchpad), and from one with ops only while the client offers inline access: the BIOS
// and any other entry are tagged for the C path, and a direct tag that meets another region is turned into
// the C path, so that compiled code never sends an access of that instruction into the wrong region's
// host memory.
const recomp_region_ops* choose_ops(recomp_state* state, uint32_t word, uint32_t base, uint32_t* flags,
                                    block* blk, const recomp_memory_region* final_map, uint32_t first_idx,
                                    uint32_t final_idx) {
    const recomp_region_ops* region_ops = final_map->ops ? final_map->ops : &recomp_default_ops;
    // Without a flag word nothing is learned and the block is left alone; recomp_rw_cb and the
    // halves of a split access come this way.
    if (!flags) return region_ops;

    uint32_t mode = op_flag_io_mode(*flags);
    uint32_t new_mode = mode;
    const recomp_region_ops* chosen;

    if (final_map->ops && state->ops.inline_access && is_direct_region(final_idx) &&
        first_idx != RECOMP_MAP_PARALLEL_PORT) {
        // Compiled code reaches the entry inline while the client's gates are open, and through its
        // operations otherwise: learned as for plain memory, served by the operations here.
        chosen = mode == IO_MODE_DIRECT_HW ? &recomp_default_ops : final_map->ops;
        // A base register other than r0 that holds zero tags the instruction for the C path, even
        // when the access lands in RAM. With r0 as base, a zero value does not count against
        // direct access.
        if (mode == IO_MODE_UNKNOWN)
            new_mode = op_rs(word) != 0 && base == 0 ? IO_MODE_HW : IO_MODE_DIRECT;
    } else if (final_map->ops) {
        // IO_MODE_DIRECT_HW is never replaced in this function: the tag bypasses the entry's
        // operations and uses its host memory.
        if (mode == IO_MODE_DIRECT_HW)
            chosen = &recomp_default_ops;
        else
            chosen = final_map->ops;
        // A direct tag learned elsewhere is withdrawn as soon as the instruction meets an entry
        // with operations that compiled code cannot serve inline.
        if (mode == IO_MODE_UNKNOWN || mode == IO_MODE_DIRECT) new_mode = IO_MODE_HW;
    } else {
        chosen = &recomp_default_ops;
        // This decides first-time learning alone. An instruction already tagged direct keeps its
        // tag when its base is later zero, as long as the access still ends in RAM or the
        // scratchpad.
        bool hw = first_idx == RECOMP_MAP_PARALLEL_PORT || final_idx == RECOMP_MAP_PARALLEL_PORT ||
                  (op_rs(word) != 0 && base == 0) || !is_direct_region(final_idx);
        if (mode == IO_MODE_UNKNOWN)
            new_mode = hw ? IO_MODE_HW : IO_MODE_DIRECT;
        else if (mode == IO_MODE_DIRECT && !is_direct_region(final_idx))
            new_mode = IO_MODE_HW;
    }

    if (new_mode != mode) {
        *flags = op_flag_with_io_mode(*flags, new_mode);
        // The new tag is stored even for a block that is never compiled, but there is no generated
        // code to replace then. The flag also makes the removal from the lookup table happen once,
        // however many instructions of the block change their tag before the rebuild.
        if (blk && !(blk->flags & BLOCK_NEVER_COMPILE)) {
            bool was_set = blk->flags & BLOCK_SHOULD_RECOMPILE;
            blk->flags |= BLOCK_SHOULD_RECOMPILE;
            // Every entry of the block goes, its loop heads' too: a back edge then leaves, and the block is
            // built again with what was learned.
            if (!was_set) recomp_remove_from_code_lut(state->block_cache, blk);
        }
    }
    return chosen;
}

using resolved = recomp_map_resolution;

bool resolve(const recomp_state* state, uint32_t kaddr, resolved* r) {
    return recomp_resolve_map(state, kaddr, r);
}

// Merges an aligned word w into the old register value. For s in 0, 8, 16, 24, s ^ 24 equals 24 -
// s. With data 0x11223344, w 0xaabbccdd and address offset 1, s is 8: LWL shifts by 16 and gives
// 0xccdd3344, LWR gives 0x11aabbcc.
uint32_t unaligned_load(recomp_state* state, const recomp_region_ops* ops, uint32_t word, const resolved& r,
                        uint32_t kaddr, uint32_t data, bool left) {
    uint32_t s = 8 * (kaddr & 3);
    unsigned char* aligned_host = r.host - (kaddr & 3);
    uint32_t w = ops->lw(state, word, aligned_host, kaddr & ~3u);
    if (left) return (data & ~(0xffffffffu << (s ^ 24))) | (w << (s ^ 24));
    // At offset 0 LWR replaces the whole register; the test avoids a shift by 32, which is
    // undefined in C++.
    uint32_t m = s ? 0xffffffffu << (32 - s) : 0;
    return (data & m) | (w >> s);
}

// A read-modify-write of the aligned word, so an entry with operations sees a load and then a
// store. With data 0x11223344, w 0xaabbccdd and offset 1, SWL stores 0xaabb1122 and SWR stores
// 0x223344dd.
void unaligned_store(recomp_state* state, const recomp_region_ops* ops, uint32_t word, const resolved& r,
                     uint32_t kaddr, uint32_t data, bool left) {
    uint32_t s = 8 * (kaddr & 3);
    unsigned char* aligned_host = r.host - (kaddr & 3);
    uint32_t w = ops->lw(state, word, aligned_host, kaddr & ~3u);
    uint32_t value;
    if (left) {
        // At offset 3 SWL overwrites the full word, so no old bits are kept and the shift by 32 is
        // avoided.
        uint32_t k = s == 24 ? 0 : 0xffffffffu << (s + 8);
        value = (data >> (s ^ 24)) | (w & k);
    } else {
        value = (data << s) | (w & ~(0xffffffffu << s));
    }
    ops->sw(state, word, aligned_host, kaddr & ~3u, value);
}

// An unaligned word access that would run past the end of its entry is carried out as the two aligned
// halves it stands for, each through the map.
uint32_t split_unaligned(recomp_state* state, uint32_t word, uint32_t kaddr, uint32_t data, bool store,
                         block* blk) {
    // rs = r0 and immediate 0: the address comes in as the base value.
    uint32_t lo_word = word & (0x1fu << 16);
    uint32_t hi_word = lo_word;
    if (store) {
        // At an address ending in 2, SWR writes the last two bytes of the first word and SWL,
        // three bytes on, the first two of the next. If the second half does not resolve, the
        // first has already been written. Neither opcode can come back to this function, so the
        // recursion ends after one level.
        recomp_rw(state, lo_word | (OP_SWR << 26), kaddr, data, nullptr, blk, 0);
        recomp_rw(state, hi_word | (OP_SWL << 26), kaddr + 3, data, nullptr, blk, 0);
        return 0;
    }
    // The order matters: LWR fills the low part of the register, and its result is the value LWL
    // merges the high part into. The incoming data is fully replaced when both halves resolve.
    uint32_t v = recomp_rw(state, lo_word | (OP_LWR << 26), kaddr, data, nullptr, blk, 0);
    return recomp_rw(state, hi_word | (OP_LWL << 26), kaddr + 3, v, nullptr, blk, 0);
}

// A zero in load_result_direct asks for one result to be parked in delayed_load_value instead of
// its register. The request is used up here by setting 0xff, so it must be made again for the next
// delayed load. Otherwise the result goes to rt, and r0 stays untouched.
void rw_helper(recomp_state* state, uint32_t result, uint32_t rt) {
    if (state->load_result_direct == 0) {
        state->delayed_load_value = result;
        state->load_result_direct = 0xff;
    } else if (rt) {
        state->regs.gpr[rt] = result;
    }
}

// Relies on the load opcodes from OP_LB to OP_LWR being consecutive. OP_LWC2 is left out because
// recomp_rw has already put its word in the coprocessor register.
bool is_load_to_deliver(uint32_t word) {
    uint32_t code = op_code(word);
    return (code >= OP_LB && code <= OP_LWR) || code == OP_META_LWU;
}

// Counts the leading bits equal to the sign bit. The exclusive or turns leading ones into zeros:
// 0xfff00000 becomes 0x000fffff, which gives 12. Both 0 and 0xffffffff become 0 and yield 32,
// since __builtin_clz is undefined for 0.
uint32_t count_leading_bits(uint32_t value) {
    uint32_t x = value ^ static_cast<uint32_t>(static_cast<int32_t>(value) >> 31);
    return x ? static_cast<uint32_t>(__builtin_clz(x)) : 32;
}

// Shared by the read and write paths: recomp_ctc2 replaces just the low half of these registers
// and recomp_mfc sign-extends it.
bool is_cp2c_16bit(uint8_t reg) {
    return reg == 4 || reg == 12 || reg == 20 || reg == 26 || reg == 27 || reg == 29 || reg == 30;
}

// Reduces a signed 16-bit value to five bits with saturation: 0x0f80 gives 31, 0x1000 would give
// 32 and is held at 31, and 0xff80 is negative and gives 0.
uint32_t clamp_color(uint32_t ir) {
    int32_t v = static_cast<int16_t>(ir) >> 7;
    return v < 0 ? 0 : v > 31 ? 31 : static_cast<uint32_t>(v);
}

} // namespace

// The initializers are positional. lw and lwu, like sw and swu, share a signature, so swapping
// them would compile without complaint, yet sw and swu invalidate different lengths.
const recomp_region_ops recomp_default_ops = {
    recomp_default_sb, recomp_default_sh, recomp_default_sw,  recomp_default_lb,
    recomp_default_lh, recomp_default_lw, recomp_default_lwu, recomp_default_swu,
};

// recomp_rw sets this before a byte or halfword store, so that an operation handed just the
// narrowed value can still get the full register. Word stores do not update it.
uint32_t recomp_store_data(const recomp_state* state) {
    return state->store_data;
}

// Raises the exit flag and returns; it does not unwind, so a caller must give up the access
// itself. blk may be null.
void recomp_segfault_cb(recomp_state* state, uint32_t address, const block* blk) {
    recomp_add_exit_flags(state, RECOMP_EXIT_SEGFAULT);
    recomp_pr_err("Segmentation fault in recompiled code: invalid load/store at address PC 0x%08x\n",
                  address);
    if (blk) recomp_pr_err("Was executing block PC 0x%08x\n", blk->pc);
}

// For LWL and LWR, data is the old register value to merge into; for stores it is the value to
// write. Stores, OP_LWC2 and failed accesses return 0. Pass null flags to leave the instruction's
// I/O mode as it is.
uint32_t recomp_rw(recomp_state* state, uint32_t word, uint32_t base, uint32_t data, uint32_t* flags,
                   block* blk, uint16_t) {
    uint32_t kaddr = kunseg(block_effective_address(word, base));
    uint32_t code = op_code(word);
    resolved r;
    if (!resolve(state, kaddr, &r)) {
        recomp_segfault_cb(state, kaddr, blk);
        return 0;
    }
    // The mode is learned before the bounds checks below, so it can change even when the access
    // then fails.
    const recomp_region_ops* ops =
        choose_ops(state, word, base, flags, blk, r.final, r.first_idx, r.final_idx);

    // Keep every host access inside the entry it resolved to. An access misaligned for its width (the
    // console would raise an address error, which is not modelled) is aligned down, as compiled code
    // does. The aligned word of LWL, LWR, SWL and SWR always fits; an unaligned word that would run
    // past the end of its entry is split into the two aligned halves it stands for.
    uint32_t width = opcode_access_width(code);
    bool partial_word = code == OP_LWL || code == OP_LWR || code == OP_SWL || code == OP_SWR;
    bool unaligned_word = code == OP_META_LWU || code == OP_META_SWU;
    if (unaligned_word) {
        if (r.avail < 4) return split_unaligned(state, word, kaddr, data, code == OP_META_SWU, blk);
    } else if (!partial_word) {
        // The width is a power of two, so the mask gives the distance to the aligned address. A
        // word load at the last byte of an entry has mis 3 and avail 1, and 1 + 3 still holds the
        // four bytes. The first comparison catches an aligned start that would lie before the
        // entry.
        uint32_t mis = kaddr & (width - 1);
        if (r.host - mis < static_cast<unsigned char*>(r.final->address) || r.avail + mis < width) {
            recomp_segfault_cb(state, kaddr, blk);
            return 0;
        }
        kaddr -= mis;
        r.host -= mis;
    }

    switch (code) {
    case OP_LB:
        // The casts sign-extend: a byte of 0x80 is returned as 0xffffff80, where OP_LBU returns
        // 0x80.
        return static_cast<uint32_t>(
            static_cast<int32_t>(static_cast<int8_t>(ops->lb(state, word, r.host, kaddr))));
    case OP_LBU:
        return ops->lb(state, word, r.host, kaddr);
    case OP_LH:
        return static_cast<uint32_t>(
            static_cast<int32_t>(static_cast<int16_t>(ops->lh(state, word, r.host, kaddr))));
    case OP_LHU:
        return ops->lh(state, word, r.host, kaddr);
    case OP_LWL:
        return unaligned_load(state, ops, word, r, kaddr, data, true);
    case OP_LWR:
        return unaligned_load(state, ops, word, r, kaddr, data, false);
    case OP_SB:
        state->store_data = data;
        ops->sb(state, word, r.host, kaddr, static_cast<uint8_t>(data));
        return 0;
    case OP_SH:
        state->store_data = data;
        ops->sh(state, word, r.host, kaddr, static_cast<uint16_t>(data));
        return 0;
    case OP_SW:
        ops->sw(state, word, r.host, kaddr, data);
        return 0;
    case OP_SWL:
        unaligned_store(state, ops, word, r, kaddr, data, true);
        return 0;
    case OP_SWR:
        unaligned_store(state, ops, word, r, kaddr, data, false);
        return 0;
    case OP_LWC2:
        // Calls recomp_mtc2 rather than recomp_mtc, so cop2_transfer does not hear of the move
        // from here; the same holds for OP_SWC2 below.
        recomp_mtc2(state, static_cast<uint8_t>(op_rt(word)), ops->lw(state, word, r.host, kaddr));
        return 0;
    case OP_SWC2:
        ops->sw(state, word, r.host, kaddr, recomp_mfc2(state, static_cast<uint8_t>(op_rt(word))));
        return 0;
    case OP_META_LWU:
        return ops->lwu(state, word, r.host, kaddr);
    case OP_META_SWU:
        ops->swu(state, word, r.host, kaddr, data);
        return 0;
    // OP_LW ends here, as does any opcode without a case of its own, which is read as a word.
    default:
        return ops->lw(state, word, r.host, kaddr);
    }
}

void recomp_rw_cb(recomp_state* state, uint32_t word) {
    uint32_t result = recomp_rw(state, word, state->regs.gpr[op_rs(word)], state->regs.gpr[op_rt(word)],
                                nullptr, nullptr, 0);
    if (is_load_to_deliver(word)) rw_helper(state, result, op_rt(word));
}

// arg packs the lookup bucket in its upper half and the instruction's index in the block in its
// lower half: 0x00120005 is bucket 0x12, instruction 5. next_pc must still identify the block that
// is running, as the lookup depends on it.
void recomp_rw_generic_cb(recomp_state* state, uint32_t arg) {
    uint32_t bucket = arg >> 16;
    uint32_t offset = arg & 0xffff;
    block* blk = recomp_find_block_from_lut(state->block_cache, bucket, state->next_pc);
    if (!blk || !blk->opcode_list || (blk->flags & BLOCK_NO_OPCODE_LIST) || offset >= blk->nb_ops) {
        recomp_pr_err("rw_generic: No block found in LUT for PC 0x%08x offset 0x%x\n", state->next_pc,
                      offset);
        recomp_add_exit_flags(state, RECOMP_EXIT_SEGFAULT);
        return;
    }
    opcode* op = &blk->opcode_list[offset];
    uint32_t word = op->c;
    if (op_flag_movi(op->flags)) word &= ~0xffffu; // the immediate is already folded into the base register
    // Passing the stored flag word lets the learned mode persist in the opcode list. word is a
    // local copy, so delivering the result needs neither op nor blk after a store that may have
    // invalidated the block.
    uint32_t result = recomp_rw(state, word, state->regs.gpr[op_rs(word)], state->regs.gpr[op_rt(word)],
                                &op->flags, blk, 0);
    if (is_load_to_deliver(word)) rw_helper(state, result, op_rt(word));
}

// For OP_SWC2 the value is data for a store, so it waits in delayed_load_value without touching a
// general register or load_result_direct.
void recomp_mfc_cb(recomp_state* state, uint32_t word) {
    uint32_t value = recomp_mfc(state, word);
    if (op_code(word) == OP_SWC2)
        state->delayed_load_value = value;
    else
        rw_helper(state, value, op_rt(word));
}

// Calls cop2_transfer without testing it, so this may be used only when the client has supplied
// one. The value is read back from data register rd.
void recomp_mfc2_heard_cb(recomp_state* state, uint32_t word) {
    state->ops.cop2_transfer(state, word, recomp_mfc2(state, static_cast<uint8_t>(op_rd(word))));
}

// For OP_LWC2 the loaded word must already be in delayed_load_value, and the target number is in
// rt. Other moves take their value from rt and their target from rd.
void recomp_mtc_cb(recomp_state* state, uint32_t word) {
    if (op_code(word) == OP_LWC2)
        recomp_mtc(state, word, static_cast<uint8_t>(op_rt(word)), state->delayed_load_value);
    else
        recomp_mtc(state, word, static_cast<uint8_t>(op_rd(word)), state->regs.gpr[op_rt(word)]);
}

void recomp_cp_cb(recomp_state* state, uint32_t word) {
    recomp_cp(state, word);
}

void recomp_rfe_cb(recomp_state* state, uint32_t) {
    recomp_rfe(state);
}

// Does not consult RECOMP_UNSAFE_NO_INVALIDATE, unlike the default stores; whoever calls this has
// to decide that.
void recomp_invalidate_word_cb(recomp_state* state, uint32_t ram_offset) {
    recomp_invalidate(state, ram_offset, 4);
}

void recomp_invalidate_pair_cb(recomp_state* state, uint32_t ram_offset) {
    recomp_invalidate(state, ram_offset, 8);
}

// Clears a1 words at a0 in one step. RECOMP_MEMSET_DECLINED and the 0 for an unmapped address both
// leave the guest registers as they were.
int64_t recomp_memset(recomp_state* state) {
    uint32_t kaddr = kunseg(state->regs.gpr[4]);
    // The product needs 64 bits: a count of 0x40000000 would wrap to 0 in 32 bits and pass the
    // range test below.
    uint64_t length = 4ull * state->regs.gpr[5];
    resolved r;
    if (!resolve(state, kaddr, &r)) {
        recomp_pr_err("Unable to find memory map for memset target address PC 0x%08x\n", kaddr);
        return 0;
    }
    // An entry with operations hears of every store, one by one: the guest's loop does that. A range that
    // runs past the end of its entry is cleared by the loop too, each word through the map, rather than
    // past the entry's host memory.
    if (r.final->ops || length > r.avail) return RECOMP_MEMSET_DECLINED;

    std::memset(r.host, 0, static_cast<size_t>(length));
    // Unlike recomp_default_sw, this invalidates for RAM alone; a cleared scratchpad range causes
    // no invalidation.
    if (!(state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE) && r.final_idx == RECOMP_MAP_RAM)
        recomp_invalidate(state, kaddr, static_cast<uint32_t>(length));
    // The registers as the guest loop leaves them: its counter v0 ends at -1; with words to clear, v1
    // holds the -1 it compares with and a0 has moved past the last word.
    uint32_t* gpr = state->regs.gpr;
    gpr[2] = 0xffffffffu;
    if (gpr[5]) {
        gpr[3] = 0xffffffffu;
        gpr[4] += 4u * gpr[5];
    }
    // For 16 words this returns 328, and a0 has moved on by 64 bytes.
    return 8 + 20 * static_cast<int64_t>(state->regs.gpr[5]);
}

// Registers are stored as written and narrowed on reading: d[9] holding 0x8000 reads as
// 0xffff8000, while d[7] holding the same reads as 0x8000. Register 15 reads the newest entry of
// the queue in 12 to 14.
uint32_t recomp_mfc2(recomp_state* state, uint8_t reg) {
    const uint32_t* d = state->regs.cp2d;
    switch (reg) {
    case 1:
    case 3:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(d[reg])));
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
        return d[reg] & 0xffff;
    case 15:
        return d[14];
    case 28:
    case 29:
        // Packs three five-bit fields: d[9] = 0x0f80, d[10] = 0 and d[11] = 0x80 give 31 | 0 | 1
        // << 10, which is 0x41f.
        return clamp_color(d[9]) | (clamp_color(d[10]) << 5) | (clamp_color(d[11]) << 10);
    default:
        return d[reg & 31];
    }
}

// Loads and stores of coprocessor 2 registers are heard whenever there is a callback. For register
// moves, bits 1 and 2 of rs select one of four masks, and a set bit rd silences that register: a
// CTC with rs 6 and rd 31 tests bit 31 of mask 3.
bool recomp_cop2_move_heard(const recomp_state* state, uint32_t word) {
    if (!state->ops.cop2_transfer || op_code(word) == OP_CP0) return false;
    if (op_code(word) != OP_CP2) return true;
    return ((state->ops.cop2_quiet_moves[(op_rs(word) >> 1) & 3] >> op_rd(word)) & 1) == 0;
}

uint32_t recomp_mfc(recomp_state* state, uint32_t word) {
    uint32_t value;
    if (op_code(word) == OP_CP0) return state->regs.cp0[op_rd(word)];
    // A nonzero rs selects the control registers. The test on the opcode comes first because rs is
    // the address base in OP_SWC2.
    if (op_code(word) == OP_CP2 && op_rs(word) != 0) {
        uint8_t reg = static_cast<uint8_t>(op_rd(word));
        value = state->regs.cp2c[reg];
        if (is_cp2c_16bit(reg))
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
    } else {
        uint8_t reg = static_cast<uint8_t>(op_code(word) == OP_SWC2 ? op_rt(word) : op_rd(word));
        value = recomp_mfc2(state, reg);
    }
    // The client gets the value after extension, exactly as the guest will see it.
    if (recomp_cop2_move_heard(state, word)) state->ops.cop2_transfer(state, word, value);
    return value;
}

void recomp_mtc0(recomp_state* state, uint8_t reg, uint32_t value) {
    uint32_t* cp0 = state->regs.cp0;
    uint32_t old_sr = cp0[12];
    switch (reg) {
    // Writes to these registers are ignored.
    case 1:
    case 4:
    case 8:
    case 14:
    case 15:
        return;
    case 12:
        // The client is called only when bit 0x10000 changes, not when it is written again with
        // the same value. Clearing it enables RAM and then drops all blocks.
        if ((old_sr & 0x10000) && !(value & 0x10000)) {
            state->ops.enable_ram(state, true);
            recomp_invalidate_all(state);
        } else if (!(old_sr & 0x10000) && (value & 0x10000)) {
            state->ops.enable_ram(state, false);
        }
        cp0[12] = value;
        break;
    case 13:
        // Only bits 8 and 9 are writable: with 0x400 stored, writing 0xffffffff leaves 0x700.
        cp0[13] = (cp0[13] & ~0x300u) | (value & 0x300u);
        break;
    default:
        cp0[reg & 31] = value;
        return;
    }

    uint32_t sr = cp0[12], cause = cp0[13];
    // Uses the values after the write: bit 0 enables, and one of bits 8 and 9 must be set in both
    // registers. The second test fires when bits 0x401 become jointly set, as from 0x400 to 0x401.
    // Either way this just requests an exit to check for interrupts; it delivers none.
    bool check = (sr & 1) && (sr & cause & 0x300);
    if (reg == 12 && (sr & 0x401) == 0x401 && (old_sr & 0x401) != 0x401) check = true;
    if (check) recomp_add_exit_flags(state, RECOMP_EXIT_CHECK_INTERRUPT);
}

void recomp_rfe(recomp_state* state) {
    uint32_t* cp0 = state->regs.cp0;
    uint32_t old_sr = cp0[12];
    // Bits 2 to 5 move down into bits 0 to 3, while bits 4 and 5 also stay where they were: 0x414
    // becomes 0x415. That example newly sets both bits of 0x401 and so requests an interrupt
    // check.
    uint32_t sr = (old_sr & ~0xfu) | ((old_sr >> 2) & 0xf);
    cp0[12] = sr;
    // Bit 2 of the old value is the new bit 0, and the mask bits are unchanged by the shift, so
    // testing the old value is equivalent.
    bool check = (old_sr & 4) && (old_sr & cp0[13] & 0x300);
    if ((old_sr & 0x401) != 0x401 && (sr & 0x401) == 0x401) check = true;
    if (check) recomp_add_exit_flags(state, RECOMP_EXIT_CHECK_INTERRUPT);
}

void recomp_ctc2(recomp_state* state, uint8_t reg, uint32_t value) {
    uint32_t* c = state->regs.cp2c;
    reg &= 31;
    if (is_cp2c_16bit(reg))
        c[reg] = (c[reg] & 0xffff0000u) | (value & 0xffff);
    else if (reg == 31)
        c[reg] = (value & 0x7ffff000u) | ((value & 0x7f87e000u) ? 0x80000000u : 0);
    else
        c[reg] = value;
}

void recomp_mtc2(recomp_state* state, uint8_t reg, uint32_t value) {
    uint32_t* d = state->regs.cp2d;
    switch (reg & 31) {
    // Writing 15 pushes onto the queue, so the older entries must move down before d[14] is
    // replaced. Writing 14 goes through the default case and replaces the newest entry without a
    // shift.
    case 15:
        d[12] = d[13];
        d[13] = d[14];
        d[14] = value;
        break;
    // Spreads three five-bit fields to bits 7 to 11 of d[9], d[10] and d[11], so 0x7fff sets each
    // to 0xf80. Nothing is kept in d[28], since recomp_mfc2 rebuilds it from those three.
    case 28:
        d[9] = (value & 0x1f) << 7;
        d[10] = (value << 2) & 0xf80;
        d[11] = (value >> 3) & 0xf80;
        break;
    // d[31] is kept in step with d[30] here, which is why a direct write to 31 is discarded.
    case 30:
        d[30] = value;
        d[31] = count_leading_bits(value);
        break;
    case 31:
        break;
    default:
        d[reg & 31] = value;
        break;
    }
}

void recomp_mtc(recomp_state* state, uint32_t word, uint8_t reg, uint32_t value) {
    if (op_code(word) == OP_CP0) {
        recomp_mtc0(state, reg, value);
        return;
    }
    if (op_code(word) == OP_CP2 && op_rs(word) == OP_CP_CTC)
        recomp_ctc2(state, reg, value);
    else
        recomp_mtc2(state, reg, value);
    // Reported after the register has changed, with the value as given rather than as the register
    // would read back.
    if (recomp_cop2_move_heard(state, word)) state->ops.cop2_transfer(state, word, value);
}

// cop2_operation is called without a test, so the client must provide it before any such opcode
// runs. An operation on coprocessor 0 is logged and has no other effect.
void recomp_cp(recomp_state* state, uint32_t word) {
    if (op_code(word) == OP_CP0) {
        recomp_pr_err("Invalid CP opcode to coprocessor #0\n");
        return;
    }
    state->ops.cop2_operation(state, word);
}
