// The guest toolchain end to end: a MIPS program built from C and assembly by the build, linked at
// 0x80010000 and packed into a PS-X EXE. The header is read by the tests' own reader, independently of
// the packer's code, and checked against the ELF it came from.
#include "psx_exe_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<std::uint32_t>(b.at(at + 2)) << 16) |
           (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

TEST(GuestProgram, PackedHeaderMatchesTheElf) {
    const zentrix::test::PsxExeFile file = zentrix::test::readPsxExe(GUEST_EXE);
    ASSERT_TRUE(file.ok) << file.error;
    const std::vector<std::uint8_t>& exe = file.bytes;
    const std::vector<std::uint8_t> elf = readFile(GUEST_ELF);
    ASSERT_GE(elf.size(), 52u) << GUEST_ELF;

    const std::uint32_t pc = file.pc;
    const std::uint32_t gp = file.gp;
    const std::uint32_t textAddr = file.text;
    const std::uint32_t textSize = file.size;
    EXPECT_EQ(textAddr, 0x80010000u);
    EXPECT_GT(textSize, 0u);
    EXPECT_EQ(textSize % 0x800, 0u);
    EXPECT_EQ(exe.size(), 0x800u + textSize);
    EXPECT_EQ(file.stack, 0x801FFF00u);
    EXPECT_EQ(file.stackOffset, 0u);

    // ELF32, little-endian MIPS executable, entry at the start-up routine placed first in the text.
    ASSERT_EQ(std::memcmp(elf.data(),
                          "\x7F"
                          "ELF\x01\x01",
                          6),
              0);
    EXPECT_EQ(le16(elf, 0x12), 8);
    EXPECT_EQ(pc, le32(elf, 0x18));
    EXPECT_EQ(pc, textAddr);
    // The start-up routine's first instruction is `lui $gp, %hi(_gp)`.
    EXPECT_EQ(le32(exe, 0x800) & 0xFFFF0000u, 0x3C1C0000u);
    EXPECT_GE(gp, textAddr);
    EXPECT_LT(gp, 0x80200000u);

    // The single loadable segment's bytes open the text; its BSS tail is zero.
    const std::uint32_t phoff = le32(elf, 0x1C);
    ASSERT_EQ(le16(elf, 0x2C), 1) << "the linker script makes one loadable segment";
    ASSERT_EQ(le32(elf, phoff), 1u);
    const std::uint32_t offset = le32(elf, phoff + 4);
    const std::uint32_t vaddr = le32(elf, phoff + 8);
    const std::uint32_t fileSize = le32(elf, phoff + 16);
    const std::uint32_t memSize = le32(elf, phoff + 20);
    EXPECT_EQ(vaddr, textAddr);
    ASSERT_LE(std::size_t{offset} + fileSize, elf.size());
    ASSERT_LE(memSize, textSize);
    EXPECT_TRUE(std::equal(elf.begin() + offset, elf.begin() + offset + fileSize, exe.begin() + 0x800));
    EXPECT_TRUE(
        std::all_of(exe.begin() + 0x800 + fileSize, exe.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_LT(fileSize, memSize) << "the program's BSS (counter) should follow its file bytes";

    // The program's read-only marker made it into the text.
    bool marker = false;
    for (std::size_t at = 0x800; at + 8 <= exe.size(); at += 4)
        marker = marker || (le32(exe, at) == 0x5A3E7C01u && le32(exe, at + 4) == 0xC0DE600Du);
    EXPECT_TRUE(marker);
}

} // namespace
