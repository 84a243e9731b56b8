// A small MIPS R3000A disassembler for test failure reports (with the recompiler's meta opcodes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zentrix::test {

inline std::string mips_reg(uint32_t r) {
    static const char* const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                          "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                          "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    return std::string("$") + names[r & 31];
}

// One instruction at pc, as "mnemonic operands".
inline std::string mips_disasm(uint32_t c, uint32_t pc) {
    const uint32_t op = c >> 26, rs = (c >> 21) & 31, rt = (c >> 16) & 31, rd = (c >> 11) & 31;
    const uint32_t sa = (c >> 6) & 31, funct = c & 63, imm = c & 0xffff;
    const int32_t simm = static_cast<int16_t>(imm);
    char buf[96];
    auto fmt = [&](const char* f, auto... args) {
        std::snprintf(buf, sizeof(buf), f, args...);
        return std::string(buf);
    };
    auto R = [](uint32_t r) { return mips_reg(r); };
    const uint32_t branch_target = pc + 4 + (static_cast<uint32_t>(simm) << 2);
    if (c == 0) return "nop";
    switch (op) {
    case 0x00: {
        static const char* const names[64] = {
            "sll",  "?",       "srl",   "sra",   "sllv", "?",    "srlv", "srav", "jr",   "jalr", "?",
            "?",    "syscall", "break", "?",     "?",    "mfhi", "mthi", "mflo", "mtlo", "?",    "?",
            "?",    "?",       "mult",  "multu", "div",  "divu", "?",    "?",    "?",    "?",    "add",
            "addu", "sub",     "subu",  "and",   "or",   "xor",  "nor",  "?",    "?",    "slt",  "sltu"};
        const char* n = funct < 44 ? names[funct] : "?";
        switch (funct) {
        case 0x00:
        case 0x02:
        case 0x03:
            return fmt("%s %s, %s, %u", n, R(rd).c_str(), R(rt).c_str(), sa);
        case 0x04:
        case 0x06:
        case 0x07:
            return fmt("%s %s, %s, %s", n, R(rd).c_str(), R(rt).c_str(), R(rs).c_str());
        case 0x08:
            return fmt("jr %s", R(rs).c_str());
        case 0x09:
            return fmt("jalr %s, %s", R(rd).c_str(), R(rs).c_str());
        case 0x0c:
        case 0x0d:
            return fmt("%s 0x%x", n, (c >> 6) & 0xfffff);
        case 0x10:
        case 0x12:
            return fmt("%s %s", n, R(rd).c_str());
        case 0x11:
        case 0x13:
            return fmt("%s %s", n, R(rs).c_str());
        case 0x18:
        case 0x19:
        case 0x1a:
        case 0x1b:
            if (rd || sa) return fmt("%s %s, %s (lo %u hi %u)", n, R(rs).c_str(), R(rt).c_str(), rd, sa);
            return fmt("%s %s, %s", n, R(rs).c_str(), R(rt).c_str());
        default:
            if (n[0] == '?') return fmt(".word 0x%08x", c);
            return fmt("%s %s, %s, %s", n, R(rd).c_str(), R(rs).c_str(), R(rt).c_str());
        }
    }
    case 0x01: {
        const char* n = rt == 0    ? "bltz"
                        : rt == 1  ? "bgez"
                        : rt == 16 ? "bltzal"
                        : rt == 17 ? "bgezal"
                                   : nullptr;
        if (!n) return fmt(".word 0x%08x", c);
        return fmt("%s %s, 0x%08x", n, R(rs).c_str(), branch_target);
    }
    case 0x02:
    case 0x03:
        return fmt("%s 0x%08x", op == 2 ? "j" : "jal", (pc & 0xf0000000u) | ((c & 0x3ffffff) << 2));
    case 0x04:
    case 0x05:
        return fmt("%s %s, %s, 0x%08x", op == 4 ? "beq" : "bne", R(rs).c_str(), R(rt).c_str(), branch_target);
    case 0x06:
    case 0x07:
        return fmt("%s %s, 0x%08x", op == 6 ? "blez" : "bgtz", R(rs).c_str(), branch_target);
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0b: {
        static const char* const names[4] = {"addi", "addiu", "slti", "sltiu"};
        return fmt("%s %s, %s, %d", names[op - 8], R(rt).c_str(), R(rs).c_str(), simm);
    }
    case 0x0c:
    case 0x0d:
    case 0x0e: {
        static const char* const names[3] = {"andi", "ori", "xori"};
        return fmt("%s %s, %s, 0x%x", names[op - 12], R(rt).c_str(), R(rs).c_str(), imm);
    }
    case 0x0f:
        return fmt("lui %s, 0x%x", R(rt).c_str(), imm);
    case 0x10:
    case 0x12: {
        const int cop = op == 0x10 ? 0 : 2;
        if (rs & 0x10) {
            if (cop == 0 && funct == 0x10) return "rfe";
            return fmt("cop%d 0x%07x", cop, c & 0x1ffffff);
        }
        static const char* const names[8] = {"mfc", "?", "cfc", "?", "mtc", "?", "ctc", "?"};
        if (rs < 8 && names[rs][0] != '?') return fmt("%s%d %s, $%u", names[rs], cop, R(rt).c_str(), rd);
        return fmt(".word 0x%08x", c);
    }
    case 0x19:
    case 0x1a:
        return fmt("%s %s, %u (lo %u hi %u)", op == 0x19 ? "mult2" : "multu2", R(rs).c_str(), c & 63, rd, sa);
    case 0x1b:
    case 0x1c:
        return fmt("%s %s, %d(%s)", op == 0x1b ? "lwu" : "swu", R(rt).c_str(), simm, R(rs).c_str());
    case 0x3c: {
        static const char* const names[4] = {"mov", "extc", "exts", "com"};
        uint32_t sub = c & 31;
        if (sub < 4) return fmt("meta.%s %s, %s", names[sub], R(rd).c_str(), R(rs).c_str());
        return fmt(".word 0x%08x", c);
    }
    default:
        break;
    }
    static const char* const mem[] = {"lb", "lh", "lwl", "lw", "lbu", "lhu", "lwr", "?",
                                      "sb", "sh", "swl", "?",  "?",   "?",   "swr", "?"};
    if (op >= 0x20 && op <= 0x2f && mem[op - 0x20][0] != '?')
        return fmt("%s %s, %d(%s)", mem[op - 0x20], R(rt).c_str(), simm, R(rs).c_str());
    if (op == 0x32 || op == 0x3a)
        return fmt("%s $%u, %d(%s)", op == 0x32 ? "lwc2" : "swc2", rt, simm, R(rs).c_str());
    return fmt(".word 0x%08x", c);
}

// A listing of words starting at pc, one per line.
inline std::string mips_listing(const std::vector<uint32_t>& words, uint32_t pc) {
    std::string out;
    char head[32];
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t at = pc + static_cast<uint32_t>(4 * i);
        std::snprintf(head, sizeof(head), "  %08x: %08x  ", at, words[i]);
        out += head + mips_disasm(words[i], at) + "\n";
    }
    return out;
}

} // namespace zentrix::test
