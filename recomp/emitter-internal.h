// Helpers shared by the two halves of the emitter (emitter.cpp: frame, branches, exits, register
// instructions; emitter-io.cpp: loads, stores and coprocessor instructions).
#pragma once

#include "emitter.h"
#include "opcode.h"
#include "regcache.h"

#include <cstddef>
#include <cstdint>

namespace recomp_emit {

inline jit_state_t* J(const compiler_state* cs) {
    return cs->_jit;
}

inline opcode* record(block* blk, uint32_t i) {
    return &blk->opcode_list[i];
}

// The guest address of record i by its position in the list.
inline uint32_t record_pc(const block* blk, uint32_t i) {
    return blk->pc + 4u * i;
}

// The guest address of a branch or jump: a branch whose delay slot was moved ahead of it sits one
// record later than its address.
inline uint32_t branch_address(const block* blk, const opcode* op, uint32_t i) {
    return record_pc(blk, i) - (op_flag_no_ds(op->flags) ? 4u : 0u);
}

// Offsets of state members, for code that addresses them relative to the state register.
#define RECOMP_STATE_OFFSET(member) static_cast<jit_word_t>(offsetof(recomp_state, member))

// The kinds of inline access whose counts are kept pending (compiler_state::inline_accesses).
enum : uint32_t {
    INLINE_LOADS = 0,
    INLINE_RAM_STORES = 1,
    INLINE_SCRATCH_STORES = 2,
    INLINE_NONE = 3,
};
// Offset in the state of the statistics counter of an inline access kind.
inline jit_word_t recomp_inline_counter(uint32_t kind) {
    return kind == INLINE_LOADS         ? RECOMP_STATE_OFFSET(stats.inline_loads)
           : kind == INLINE_RAM_STORES ? RECOMP_STATE_OFFSET(stats.inline_ram_stores)
                                       : RECOMP_STATE_OFFSET(stats.inline_scratch_stores);
}

// Flags a 32-bit constant loaded sign-extended satisfies.
inline uint8_t constant_flags(uint32_t value) {
    return static_cast<uint8_t>(WANT_SEXT | (value & 0x80000000u ? 0 : WANT_ZEXT));
}
// Loads a 32-bit constant sign-extended.
inline void load_constant(jit_state_t* j, jit_gpr_t r, uint32_t value) {
    jit_movi(j, r, static_cast<jit_word_t>(static_cast<int32_t>(value)));
}

// A call of fn(state, arg) through the C-call wrapper, which keeps the two temporaries and the cycle
// count. flush adds the pending instruction count first (not on code paths that only sometimes run).
void emit_c_call(compiler_state* cs, const void* fn, uint32_t arg, bool flush);
void emit_c_call_reg(compiler_state* cs, const void* fn, jit_gpr_t arg, bool flush);

// Stops the run with the given exit flags and leaves the block to pc.
void rec_exit_early(compiler_state* cs, block* blk, uint32_t i, uint32_t flags, uint32_t pc);
// Leaves the block to an immediate pc: write-back, charge, jump through the dispatcher.
void emit_exit_imm(compiler_state* cs, block* blk, uint32_t pc);

// Loads, stores and coprocessor instructions (emitter-io.cpp).
void rec_load(compiler_state* cs, block* blk, uint32_t i);
void rec_store(compiler_state* cs, block* blk, uint32_t i);
void rec_io(compiler_state* cs, block* blk, uint32_t i, bool reads_rt, bool writes_rt);
void rec_CP0(compiler_state* cs, block* blk, uint32_t i);
void rec_CP2(compiler_state* cs, block* blk, uint32_t i);

} // namespace recomp_emit
