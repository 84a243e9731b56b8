// A small MIPS R3000A disassembler for test failure reports (with the recompiler's meta opcodes).
#pragma once

#include "recomp/instruction-table.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zentrix::test {

inline std::string mips_reg(uint32_t r) {
    static const char* const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                          "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                          "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    // The mask keeps the index inside the table, so 33 yields $at.
    return std::string("$") + names[r & 31];
}

// One instruction at pc, as "mnemonic operands", laid out by its row's format in the recompiler's table
// (the zero word as "nop").
inline std::string mips_disasm(uint32_t c, uint32_t pc) {
    const uint32_t rs = (c >> 21) & 31, rt = (c >> 16) & 31, rd = (c >> 11) & 31;
    const uint32_t sa = (c >> 6) & 31, imm = c & 0xffff;
    // Sign-extends the field: 0xfffc becomes -4.
    const int32_t simm = static_cast<int16_t>(imm);
    char buf[96];
    // Output longer than the buffer is cut, not overrun, and the returned string is a copy. The
    // temporaries behind the c_str() arguments live until the call has finished.
    auto fmt = [&](const char* f, auto... args) {
        std::snprintf(buf, sizeof(buf), f, args...);
        return std::string(buf);
    };
    auto R = [](uint32_t r) { return mips_reg(r); };
    // Counted from the delay slot and computed unsigned, so a backward offset wraps correctly:
    // 0xffff at pc 0x80010000 gives 0x80010000 again.
    const uint32_t branch_target = pc + 4 + (static_cast<uint32_t>(simm) << 2);
    // Tested before the table lookup, since the word is also a valid shift encoding.
    if (c == 0) return "nop";
    const insn_info& row = insn_info_of_word(c);
    const char* n = row.mnemonic;
    switch (row.format) {
    case FMT_SHIFT:
        return fmt("%s %s, %s, %u", n, R(rd).c_str(), R(rt).c_str(), sa);
    case FMT_SHIFTV:
        return fmt("%s %s, %s, %s", n, R(rd).c_str(), R(rt).c_str(), R(rs).c_str());
    case FMT_JR:
    case FMT_MTHILO:
        return fmt("%s %s", n, R(rs).c_str());
    case FMT_JALR:
        return fmt("%s %s, %s", n, R(rd).c_str(), R(rs).c_str());
    case FMT_SYSCALL:
    case FMT_BREAK:
        // Prints the whole 20-bit field, so a break encoded with code 7 at bit 16 shows as 0x1c00.
        return fmt("%s 0x%x", n, (c >> 6) & 0xfffff);
    case FMT_MFHILO:
        return fmt("%s %s", n, R(rd).c_str());
    case FMT_MULDIV:
        // Ordinary words have both fields zero; otherwise they are shown as the lo and hi numbers.
        if (rd || sa) return fmt("%s %s, %s (lo %u hi %u)", n, R(rs).c_str(), R(rt).c_str(), rd, sa);
        return fmt("%s %s, %s", n, R(rs).c_str(), R(rt).c_str());
    case FMT_ALU:
        return fmt("%s %s, %s, %s", n, R(rd).c_str(), R(rs).c_str(), R(rt).c_str());
    case FMT_BRANCH_RS:
        return fmt("%s %s, 0x%08x", n, R(rs).c_str(), branch_target);
    case FMT_BRANCH2:
        return fmt("%s %s, %s, 0x%08x", n, R(rs).c_str(), R(rt).c_str(), branch_target);
    case FMT_JUMP:
        // The field is a word index and pc supplies the top four bits: 0x4000 at pc 0x80010000
        // prints 0x80010000.
        return fmt("%s 0x%08x", n, (pc & 0xf0000000u) | ((c & 0x3ffffff) << 2));
    case FMT_IMM_S:
        return fmt("%s %s, %s, %d", n, R(rt).c_str(), R(rs).c_str(), simm);
    case FMT_IMM_U:
        return fmt("%s %s, %s, 0x%x", n, R(rt).c_str(), R(rs).c_str(), imm);
    case FMT_LUI:
        return fmt("%s %s, 0x%x", n, R(rt).c_str(), imm);
    case FMT_COP_MOVE:
        // rd names a coprocessor register, so it is printed as a number and not by a CPU name.
        return fmt("%s %s, $%u", n, R(rt).c_str(), rd);
    case FMT_NONE:
        return n;
    case FMT_COP_CMD:
        return fmt("%s 0x%07x", n, c & 0x1ffffff);
    case FMT_MEM:
    case FMT_MEM_META:
        return fmt("%s %s, %d(%s)", n, R(rt).c_str(), simm, R(rs).c_str());
    case FMT_MEM_COP:
        // Here rt is the coprocessor's register, while the base stays a CPU register.
        return fmt("%s $%u, %d(%s)", n, rt, simm, R(rs).c_str());
    case FMT_MULT2:
        // The low six bits are printed as a plain number, and rd and sa are always shown, even
        // when zero.
        return fmt("%s %s, %u (lo %u hi %u)", n, R(rs).c_str(), c & 63, rd, sa);
    case FMT_META:
        return fmt("%s %s, %s", n, R(rd).c_str(), R(rs).c_str());
    default:
        // Words in any other format appear as raw data, so a listing can run across them.
        return fmt(".word 0x%08x", c);
    }
}

// A listing of words starting at pc, one per line.
inline std::string mips_listing(const std::vector<uint32_t>& words, uint32_t pc) {
    std::string out;
    char head[32];
    for (size_t i = 0; i < words.size(); ++i) {
        // Each word gets its own address, which keeps branch and jump targets absolute throughout
        // the listing.
        uint32_t at = pc + static_cast<uint32_t>(4 * i);
        std::snprintf(head, sizeof(head), "  %08x: %08x  ", at, words[i]);
        out += head + mips_disasm(words[i], at) + "\n";
    }
    return out;
}

} // namespace zentrix::test
