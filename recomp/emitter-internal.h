// Helpers shared by the units that emit code: the two halves of the emitter (emitter.cpp: frame, branches,
// exits, register instructions; emitter-io.cpp: loads, stores and coprocessor instructions) and
// store-observer.cpp (an observed store's calls).
#pragma once

#include "emitter.h"
#include "opcode.h"
#include "regcache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace recomp_emit {

// Branches gathered on the way to one place they are all bound to. An access or a branch gathers a few;
// they are kept in place, a heap array taken only past that, since the allocator's work for a vector per
// instruction showed in the compile time.
class NodeList {
public:
    NodeList() = default;
    NodeList(std::initializer_list<jit_node_t*> nodes) {
        for (jit_node_t* n : nodes)
            push_back(n);
    }
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;
    ~NodeList() {
        if (data_ != inline_) delete[] data_;
    }
    void push_back(jit_node_t* n) {
        if (size_ == capacity_) grow();
        data_[size_++] = n;
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    jit_node_t** begin() { return data_; }
    jit_node_t** end() { return data_ + size_; }

private:
    static constexpr size_t kInline = 12;
    void grow() {
        auto* bigger = new jit_node_t*[capacity_ * 2];
        std::copy(data_, data_ + size_, bigger);
        if (data_ != inline_) delete[] data_;
        data_ = bigger;
        capacity_ *= 2;
    }
    jit_node_t* inline_[kInline];
    jit_node_t** data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
};

inline jit_state_t* J(const compiler_state* cs) {
    return cs->_jit;
}

inline regcache* RC(const compiler_state* cs) {
    return cs->reg_cache;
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

// A call of fn(state, arg) through the C-call wrapper, which keeps the four caller-saved registers the
// register cache holds guest values in (the two temporaries among them) and the cycle count. The callee sees
// the pending instruction and inline-access counts added: with flush they are added and no longer pending
// (the block's straight path); without it (a path that only sometimes runs) they are added before the call
// and taken back after it.
void emit_c_call(compiler_state* cs, const void* fn, uint32_t arg, bool flush);
void emit_c_call_reg(compiler_state* cs, const void* fn, jit_gpr_t arg, bool flush);
// The same for a callback that reaches only coprocessor 2 and the client's cop2 callbacks (a GTE command or
// move): through the wrapper that compares no key word around it.
void emit_cop2_call(compiler_state* cs, const void* fn, uint32_t arg, bool flush);

// Stops the run with the given exit flags and leaves the block to pc (the pc of the record that raised them;
// in a delay slot the exit also names its branch, at pc - 4).
void rec_exit_early(compiler_state* cs, block* blk, uint32_t i, uint32_t flags, uint32_t pc);
// Leaves the block to an immediate pc: write-back, charge, then a direct link (leave_to) where it can have
// one, else a jump through the dispatcher.
void emit_exit_imm(compiler_state* cs, block* blk, uint32_t pc);

// Around a store's call into C: the block's own words noted in the state before it (scratch is a free
// register, or RECOMP_NO_REG to lend the cycle register meanwhile), and after it a branch, taken when the
// store wrote one of them, to the record's way out of the block (made once the record is emitted).
void emit_own_words(compiler_state* cs, jit_gpr_t scratch);
void emit_own_words_check(compiler_state* cs);

// Loads, stores and coprocessor instructions (emitter-io.cpp).
void rec_load(compiler_state* cs, block* blk, uint32_t i);
void rec_store(compiler_state* cs, block* blk, uint32_t i);
void rec_io(compiler_state* cs, block* blk, uint32_t i, bool reads_rt, bool writes_rt);
void rec_CP0(compiler_state* cs, block* blk, uint32_t i);
void rec_CP2(compiler_state* cs, block* blk, uint32_t i);

} // namespace recomp_emit
