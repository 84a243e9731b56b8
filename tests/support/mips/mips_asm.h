#pragma once
// The MIPS R3000 encoder of the tests, for guest routines written straight into memory. Operands follow
// the assembler's order: destination first (`addu(rd, rs, rt)`, `jalr(rd, rs)`), loads and stores as
// `lw(rt, offset, base)`, branch offsets in instructions counted from the delay slot.
#include <cstdint>

namespace zentrix::test::mips {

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

constexpr std::uint32_t r_type(std::uint32_t funct, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr std::uint32_t i_type(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff);
}
constexpr std::uint32_t nop() {
    return 0;
}
constexpr std::uint32_t sll(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) {
    return r_type(0x00, 0, rt, rd, sa);
}
constexpr std::uint32_t srl(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) {
    return r_type(0x02, 0, rt, rd, sa);
}
constexpr std::uint32_t sra(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) {
    return r_type(0x03, 0, rt, rd, sa);
}
constexpr std::uint32_t sllv(std::uint32_t rd, std::uint32_t rt, std::uint32_t rs) {
    return r_type(0x04, rs, rt, rd);
}
constexpr std::uint32_t srlv(std::uint32_t rd, std::uint32_t rt, std::uint32_t rs) {
    return r_type(0x06, rs, rt, rd);
}
constexpr std::uint32_t srav(std::uint32_t rd, std::uint32_t rt, std::uint32_t rs) {
    return r_type(0x07, rs, rt, rd);
}
constexpr std::uint32_t jr(std::uint32_t rs) {
    return r_type(0x08, rs, 0, 0);
}
constexpr std::uint32_t jalr(std::uint32_t rd, std::uint32_t rs) {
    return r_type(0x09, rs, 0, rd);
}
constexpr std::uint32_t syscall_(std::uint32_t code = 0) {
    return (code << 6) | 0x0c;
}
constexpr std::uint32_t break_(std::uint32_t code = 0) {
    return (code << 16) | 0x0d;
}
constexpr std::uint32_t mfhi(std::uint32_t rd) {
    return r_type(0x10, 0, 0, rd);
}
constexpr std::uint32_t mthi(std::uint32_t rs) {
    return r_type(0x11, rs, 0, 0);
}
constexpr std::uint32_t mflo(std::uint32_t rd) {
    return r_type(0x12, 0, 0, rd);
}
constexpr std::uint32_t mtlo(std::uint32_t rs) {
    return r_type(0x13, rs, 0, 0);
}
constexpr std::uint32_t mult(std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x18, rs, rt, 0);
}
constexpr std::uint32_t multu(std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x19, rs, rt, 0);
}
constexpr std::uint32_t div(std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x1a, rs, rt, 0);
}
constexpr std::uint32_t divu(std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x1b, rs, rt, 0);
}
constexpr std::uint32_t add(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x20, rs, rt, rd);
}
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x21, rs, rt, rd);
}
constexpr std::uint32_t sub(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x22, rs, rt, rd);
}
constexpr std::uint32_t subu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x23, rs, rt, rd);
}
constexpr std::uint32_t and_(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x24, rs, rt, rd);
}
constexpr std::uint32_t or_(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x25, rs, rt, rd);
}
constexpr std::uint32_t xor_(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x26, rs, rt, rd);
}
constexpr std::uint32_t nor(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x27, rs, rt, rd);
}
constexpr std::uint32_t slt(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x2a, rs, rt, rd);
}
constexpr std::uint32_t sltu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_type(0x2b, rs, rt, rd);
}
constexpr std::uint32_t bltz(std::uint32_t rs, std::int32_t off) {
    return i_type(1, rs, 0, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bgez(std::uint32_t rs, std::int32_t off) {
    return i_type(1, rs, 1, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bltzal(std::uint32_t rs, std::int32_t off) {
    return i_type(1, rs, 16, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bgezal(std::uint32_t rs, std::int32_t off) {
    return i_type(1, rs, 17, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t j(std::uint32_t target) {
    return (2u << 26) | ((target >> 2) & 0x3ffffff);
}
constexpr std::uint32_t jal(std::uint32_t target) {
    return (3u << 26) | ((target >> 2) & 0x3ffffff);
}
constexpr std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {
    return i_type(4, rs, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {
    return i_type(5, rs, rt, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t blez(std::uint32_t rs, std::int32_t off) {
    return i_type(6, rs, 0, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t bgtz(std::uint32_t rs, std::int32_t off) {
    return i_type(7, rs, 0, static_cast<std::uint32_t>(off));
}
constexpr std::uint32_t addi(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return i_type(8, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return i_type(9, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t slti(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return i_type(10, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t sltiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return i_type(11, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t andi(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return i_type(12, rs, rt, imm);
}
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return i_type(13, rs, rt, imm);
}
constexpr std::uint32_t xori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return i_type(14, rs, rt, imm);
}
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) {
    return i_type(15, 0, rt, imm);
}
constexpr std::uint32_t mfc0(std::uint32_t rt, std::uint32_t rd) {
    return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t mtc0(std::uint32_t rt, std::uint32_t rd) {
    return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t ctc0(std::uint32_t rt, std::uint32_t rd) {
    return (0x10u << 26) | (6u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t rfe() {
    return 0x42000010;
}
constexpr std::uint32_t mfc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t cfc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (2u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t mtc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t ctc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (6u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t cop2(std::uint32_t cmd) {
    return (0x12u << 26) | (1u << 25) | (cmd & 0x1ffffff);
}
constexpr std::uint32_t lb(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x20, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lh(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x21, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lwl(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x22, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lw(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x23, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lbu(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x24, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lhu(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x25, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lwr(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x26, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t sb(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x28, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t sh(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x29, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t swl(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x2a, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t sw(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x2b, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t swr(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x2e, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lwc2(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x32, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t swc2(std::uint32_t rt, std::int32_t imm, std::uint32_t rs) {
    return i_type(0x3a, rs, rt, static_cast<std::uint32_t>(imm));
}

// `jalr rs`, linking into ra.
constexpr std::uint32_t jalr(std::uint32_t rs) {
    return jalr(ra, rs);
}

} // namespace zentrix::test::mips
