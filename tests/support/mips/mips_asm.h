/*
 * Builds 32-bit instruction words at compile time by OR-ing operand fields into a base word. The
 * encoders are generated: the recompiler's instruction table is expanded through a row macro,
 * which pastes the row's format onto a prefix and so picks the macro that defines a constexpr
 * function named after the instruction. A row added to the table with a known format thus gains an
 * encoder without a change here. Immediates are cut to their field, but register numbers, shift
 * amounts and trap codes are shifted in as given and must already fit.
 */
#pragma once
// The MIPS R3000 encoder of the tests, for guest routines written straight into memory. Operands follow
// the assembler's order: destination first (`addu(rd, rs, rt)`, `jalr(rd, rs)`), loads and stores as
// `lw(rt, offset, base)`, branch offsets in instructions counted from the delay slot.
#include "recomp/instruction-table.h"

#include <cstdint>

namespace zentrix::test::mips {

// Unscoped with a 32-bit unsigned base, so the names convert straight to the encoders' operands;
// each value is the number that goes into a five-bit register field.
enum : std::uint32_t {
    zero = 0,
    at = 1,
    v0 = 2,
    v1 = 3,
    a0 = 4,
    a1 = 5,
    a2 = 6,
    a3 = 7,
    t0 = 8,
    t1 = 9,
    t2 = 10,
    t3 = 11,
    t4 = 12,
    t5 = 13,
    t6 = 14,
    t7 = 15,
    s0 = 16,
    s1 = 17,
    s2 = 18,
    s3 = 19,
    s4 = 20,
    s5 = 21,
    s6 = 22,
    s7 = 23,
    t8 = 24,
    t9 = 25,
    k0 = 26,
    k1 = 27,
    gp = 28,
    sp = 29,
    fp = 30,
    ra = 31,
};

// Leaves the primary opcode at zero and takes registers in field order, not assembler order. With
// funct 0x21, rs 4, rt 5 and rd 2 the word is 0x00851021.
constexpr std::uint32_t r_type(std::uint32_t funct, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The mask keeps the sign bits of a negative immediate out of the register fields: op 9 with rs
// and rt 29 and imm -8 gives 0x27bdfff8.
constexpr std::uint32_t i_type(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff);
}
// The zero word is a shift of register zero by nothing, which has no effect.
constexpr std::uint32_t nop() {
    return 0;
}

// One encoder per instruction of the recompiler's table, its operands in the order its format gives; the
// undefined words and the optimiser's own encodings (formats WORD, MULT2, META, MEM_META) get none.
namespace encode {
using u32 = std::uint32_t;
using i32 = std::int32_t;
// Operands are OR-ed into this word, so their fields have to be zero in it.
constexpr u32 base(insn_id id) {
    return insn_base_word(id);
}
// Converting to unsigned first keeps the two's complement pattern, so -1 gives 0xffff. A value
// outside 16 bits silently loses its upper part.
constexpr u32 imm16(i32 v) {
    return static_cast<u32>(v) & 0xffff;
}
} // namespace encode

// These four expand to nothing but must exist, because the row macro pastes a name for every
// format in the table.
#define ZENTRIX_MIPS_ENC_WORD(id)
#define ZENTRIX_MIPS_ENC_MULT2(id)
#define ZENTRIX_MIPS_ENC_META(id)
#define ZENTRIX_MIPS_ENC_MEM_META(id)
// An amount of 32 or more would spill into rd, which starts at bit 11.
#define ZENTRIX_MIPS_ENC_SHIFT(id)                                                                           \
    constexpr std::uint32_t id(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) {                      \
        return encode::base(INSN_##id) | (rt << 16) | (rd << 11) | (sa << 6);                                \
    }
// The register holding the amount is written last although its field is the highest, the reverse
// of the ALU order.
#define ZENTRIX_MIPS_ENC_SHIFTV(id)                                                                          \
    constexpr std::uint32_t id(std::uint32_t rd, std::uint32_t rt, std::uint32_t rs) {                      \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | (rd << 11);                               \
    }
#define ZENTRIX_MIPS_ENC_JR(id)                                                                              \
    constexpr std::uint32_t id(std::uint32_t rs) {                                                          \
        return encode::base(INSN_##id) | (rs << 21);                                                         \
    }
// The source register sits in the rs field, as for a register jump, so the same layout serves.
#define ZENTRIX_MIPS_ENC_MTHILO(id) ZENTRIX_MIPS_ENC_JR(id)
#define ZENTRIX_MIPS_ENC_JALR(id)                                                                            \
    constexpr std::uint32_t id(std::uint32_t rd, std::uint32_t rs) {                                        \
        return encode::base(INSN_##id) | (rs << 21) | (rd << 11);                                            \
    }
// The code occupies the 20 bits from bit 6 up; a larger one would run into the primary opcode.
#define ZENTRIX_MIPS_ENC_SYSCALL(id)                                                                         \
    constexpr std::uint32_t id(std::uint32_t code = 0) {                                                    \
        return encode::base(INSN_##id) | (code << 6);                                                        \
    }
// The code goes to bit 16, the upper ten bits of the same 20-bit field.
#define ZENTRIX_MIPS_ENC_BREAK(id)                                                                           \
    constexpr std::uint32_t id(std::uint32_t code = 0) {                                                    \
        return encode::base(INSN_##id) | (code << 16);                                                       \
    }
#define ZENTRIX_MIPS_ENC_MFHILO(id)                                                                          \
    constexpr std::uint32_t id(std::uint32_t rd) {                                                          \
        return encode::base(INSN_##id) | (rd << 11);                                                         \
    }
// Leaves rd and sa zero; the disassembler reads nonzero values there as lo and hi numbers.
#define ZENTRIX_MIPS_ENC_MULDIV(id)                                                                          \
    constexpr std::uint32_t id(std::uint32_t rs, std::uint32_t rt) {                                        \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16);                                            \
    }
#define ZENTRIX_MIPS_ENC_ALU(id)                                                                             \
    constexpr std::uint32_t id(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {                      \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | (rd << 11);                               \
    }
// The rt field is not an operand here: in the branches that compare with zero under a shared
// opcode it selects the condition, which the base word supplies.
#define ZENTRIX_MIPS_ENC_BRANCH_RS(id)                                                                       \
    constexpr std::uint32_t id(std::uint32_t rs, std::int32_t off) {                                        \
        return encode::base(INSN_##id) | (rs << 21) | encode::imm16(off);                                    \
    }
// The offset counts from the delay slot, so -1 branches to itself, and 2 at 0x80010000 reaches
// 0x8001000c.
#define ZENTRIX_MIPS_ENC_BRANCH2(id)                                                                         \
    constexpr std::uint32_t id(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {                      \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | encode::imm16(off);                       \
    }
// Takes a byte address and stores its word index. 0x80010000 becomes 0x4000; the top four bits are
// dropped, because the CPU takes them from its own address, so the target must lie in the same 256
// MiB region.
#define ZENTRIX_MIPS_ENC_JUMP(id)                                                                            \
    constexpr std::uint32_t id(std::uint32_t target) {                                                      \
        return encode::base(INSN_##id) | ((target >> 2) & 0x3ffffff);                                        \
    }
#define ZENTRIX_MIPS_ENC_IMM_S(id)                                                                           \
    constexpr std::uint32_t id(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {                      \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | encode::imm16(imm);                       \
    }
#define ZENTRIX_MIPS_ENC_IMM_U(id)                                                                           \
    constexpr std::uint32_t id(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {                     \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | (imm & 0xffff);                           \
    }
// The operand is the upper half itself, not a full address: 0x8001 loads 0x80010000.
#define ZENTRIX_MIPS_ENC_LUI(id)                                                                             \
    constexpr std::uint32_t id(std::uint32_t rt, std::uint32_t imm) {                                       \
        return encode::base(INSN_##id) | (rt << 16) | (imm & 0xffff);                                        \
    }
// The CPU register comes first whichever way the row moves data, so a move to the coprocessor has
// its source first.
#define ZENTRIX_MIPS_ENC_COP_MOVE(id)                                                                        \
    constexpr std::uint32_t id(std::uint32_t rt, std::uint32_t rd) {                                        \
        return encode::base(INSN_##id) | (rt << 16) | (rd << 11);                                            \
    }
#define ZENTRIX_MIPS_ENC_NONE(id)                                                                            \
    constexpr std::uint32_t id() {                                                                          \
        return encode::base(INSN_##id);                                                                      \
    }
// Built from the primary opcode and bit 25 instead of the base word, so the caller's 25 bits are
// the whole command. Primary 0x12 with cmd 0x180001 gives 0x4a180001.
#define ZENTRIX_MIPS_ENC_COP_CMD(id)                                                                         \
    constexpr std::uint32_t id(std::uint32_t cmd) {                                                         \
        return (insn_primary(INSN_##id) << 26) | (1u << 25) | (cmd & 0x1ffffff);                             \
    }
// A load of t0 from -4(sp) with primary opcode 0x23 encodes as 0x8fa8fffc.
#define ZENTRIX_MIPS_ENC_MEM(id)                                                                             \
    constexpr std::uint32_t id(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {                      \
        return encode::base(INSN_##id) | (rs << 21) | (rt << 16) | encode::imm16(imm);                       \
    }
#define ZENTRIX_MIPS_ENC_MEM_COP(id) ZENTRIX_MIPS_ENC_MEM(id)
// Uses just the id and the format; a format without a matching macro above would leave an unknown
// name and fail to compile.
#define ZENTRIX_MIPS_ENC_ROW(id, mn, key, value, fmt, reads, writes, facts, width, interp, emit)             \
    ZENTRIX_MIPS_ENC_##fmt(id)
RECOMP_INSN_TABLE(ZENTRIX_MIPS_ENC_ROW)
#undef ZENTRIX_MIPS_ENC_ROW

// `jalr rs`, linking into ra.
constexpr std::uint32_t jalr(std::uint32_t rs) {
    // Two arguments select the generated overload, so this does not call itself; it has to follow
    // the table's expansion.
    return jalr(ra, rs);
}

} // namespace zentrix::test::mips
