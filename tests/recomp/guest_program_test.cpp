// A guest program built by the tests (C and assembly, packed into a PS-X EXE) runs in the interpreter
// to its final BREAK and leaves the expected registers and memory.
#include "recomp_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace recomp_test;

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(GuestProgram, ReachesExpectedState) {
    std::ifstream file(GUEST_EXE, std::ios::binary);
    ASSERT_TRUE(file) << GUEST_EXE;
    std::vector<uint8_t> exe((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(exe.size(), 0x800u);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(exe.data()), 8), "PS-X EXE");
    uint32_t pc = le32(exe, 0x10), gp = le32(exe, 0x14), text = le32(exe, 0x18), size = le32(exe, 0x1c);
    uint32_t stack = le32(exe, 0x30);
    ASSERT_LE(size_t{size} + 0x800, exe.size());
    ASSERT_LT(kunseg(text) + size, 0x100000u);

    TestMachine m;
    std::memcpy(m.host(text), exe.data() + 0x800, size);
    m.gpr(28) = gp;
    m.gpr(29) = stack ? stack : 0x801fff00;
    m.gpr(31) = 0;
    uint32_t end = getenv("COMPILED") ? recomp_execute(m.state, pc, 10'000'000) : m.run(pc, 10'000'000);
    ASSERT_EQ(recomp_exit_flags(m.state), RECOMP_EXIT_BREAK) << std::hex << end;

    const uint32_t a = 7, b = 0xfffffffe, c = 123456789;
    const uint32_t expected[] = {
        a + b, a - c, a * c, c / a,      c % a, 0,          0xfffffffe, c >> 3,     0xf8000000, c << 5,
        1,     0,     95,    0xffffff81, 0x81,  0xffff8001, 0x8001,     0x12345678, 0xbeef,
    };
    for (uint32_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(m.read32(0x80100000 + 4 * i), expected[i]) << "out[" << i << "]";
    const uint32_t asm_expected[] = {
        0xffffffff, 7,          1,          0xfffffff9, 0x80000000, 0, 0xffffffff, 7, // division edges
        0x7fff,     0xf80,      0x5678,     0xffff8001, 32,                           // COP2 moves
        0x44332211, 0xadbeef00, 0x000000de,                                           // unaligned pairs
    };
    for (uint32_t i = 0; i < std::size(asm_expected); ++i)
        EXPECT_EQ(m.read32(0x80100080 + 4 * i), asm_expected[i]) << "asm[" << i << "]";
    EXPECT_EQ(m.gpr(2), 95u); // main's return value
}

} // namespace
