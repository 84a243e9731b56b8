#pragma once
// A few MIPS R3000 encodings for tests that write small guest routines straight into RAM.
#include <cstdint>

namespace zentrix::test::mips {

constexpr std::uint32_t itype(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr std::uint32_t rtype(std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}

constexpr std::uint32_t nop() {
    return 0;
}
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return itype(9, rs, rt, static_cast<std::uint32_t>(imm));
}
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) {
    return itype(0xF, 0, rt, imm);
}
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return itype(0xD, rs, rt, imm);
}
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return rtype(rs, rt, rd, 0x21);
}
constexpr std::uint32_t lw(std::uint32_t rt, std::int32_t offset, std::uint32_t base) {
    return itype(0x23, base, rt, static_cast<std::uint32_t>(offset));
}
constexpr std::uint32_t sw(std::uint32_t rt, std::int32_t offset, std::uint32_t base) {
    return itype(0x2B, base, rt, static_cast<std::uint32_t>(offset));
}
constexpr std::uint32_t sh(std::uint32_t rt, std::int32_t offset, std::uint32_t base) {
    return itype(0x29, base, rt, static_cast<std::uint32_t>(offset));
}
constexpr std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::int32_t words) {
    return itype(4, rs, rt, static_cast<std::uint32_t>(words));
}
constexpr std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t words) {
    return itype(5, rs, rt, static_cast<std::uint32_t>(words));
}
constexpr std::uint32_t j(std::uint32_t target) {
    return (2u << 26) | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t jal(std::uint32_t target) {
    return (3u << 26) | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t jr(std::uint32_t rs) {
    return rtype(rs, 0, 0, 8);
}
constexpr std::uint32_t jalr(std::uint32_t rs, std::uint32_t rd = 31) {
    return rtype(rs, 0, rd, 9);
}
constexpr std::uint32_t brk(std::uint32_t code = 0) {
    return ((code & 0xFFFFF) << 6) | 0xD;
}
constexpr std::uint32_t syscall() {
    return 0xC;
}
constexpr std::uint32_t mfc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t mtc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t cfc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (2u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t ctc2(std::uint32_t rt, std::uint32_t rd) {
    return (0x12u << 26) | (6u << 21) | (rt << 16) | (rd << 11);
}
constexpr std::uint32_t swc2(std::uint32_t rt, std::int32_t offset, std::uint32_t base) {
    return itype(0x3A, base, rt, static_cast<std::uint32_t>(offset));
}
constexpr std::uint32_t cop2(std::uint32_t command) {
    return (0x12u << 26) | (1u << 25) | (command & 0x1FFFFFF);
}

// Register numbers.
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
    s0 = 16,
    s1 = 17,
    sp = 29,
    ra = 31
};

} // namespace zentrix::test::mips
