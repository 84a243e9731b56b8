// Decoding tables: every primary, SPECIAL, REGIMM, COP0 and COP2 encoding against its classification
// and register use.
#include "recomp_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

using namespace recomp_test;
using namespace recomp_test::mips;

namespace {

constexpr uint64_t R(uint32_t r) {
    return 1ull << r;
}
constexpr uint32_t RS = a0, RT = a1, RD = a2, SA = 3;

uint32_t with_fields(uint32_t code) {
    return (code << 26) | (RS << 21) | (RT << 16) | (RD << 11) | (SA << 6);
}

TEST(Opcode, PrimaryOpcodeTable) {
    const std::set<uint32_t> delay = {1, 2, 3, 4, 5, 6, 7};
    const std::set<uint32_t> loads = {27, 32, 33, 34, 35, 36, 37, 38, 50};
    const std::set<uint32_t> stores = {28, 40, 41, 42, 43, 46, 58};
    const std::set<uint32_t> unknown = {17, 19, 20, 21, 22, 23, 24, 29, 30, 31, 39, 44, 45, 47,
                                        48, 49, 51, 52, 53, 54, 55, 56, 57, 59, 61, 62, 63};
    // Register use of the primary opcodes outside SPECIAL, REGIMM and the coprocessors.
    const std::map<uint32_t, std::pair<uint64_t, uint64_t>> use = {
        {OP_J, {0, 0}},
        {OP_JAL, {0, R(31)}},
        {OP_BEQ, {R(RS) | R(RT), 0}},
        {OP_BNE, {R(RS) | R(RT), 0}},
        {OP_BLEZ, {R(RS), 0}},
        {OP_BGTZ, {R(RS), 0}},
        {OP_ADDI, {R(RS), R(RT)}},
        {OP_ADDIU, {R(RS), R(RT)}},
        {OP_SLTI, {R(RS), R(RT)}},
        {OP_SLTIU, {R(RS), R(RT)}},
        {OP_ANDI, {R(RS), R(RT)}},
        {OP_ORI, {R(RS), R(RT)}},
        {OP_XORI, {R(RS), R(RT)}},
        {OP_LUI, {0, R(RT)}},
        {OP_META_MULT2, {R(RS), R(RD) | R(SA)}},
        {OP_META_MULTU2, {R(RS), R(RD) | R(SA)}},
        {OP_META_LWU, {R(RS) | R(RT), R(RT)}},
        {OP_META_SWU, {R(RS) | R(RT), 0}},
        {OP_LB, {R(RS), R(RT)}},
        {OP_LH, {R(RS), R(RT)}},
        {OP_LWL, {R(RS) | R(RT), R(RT)}},
        {OP_LW, {R(RS), R(RT)}},
        {OP_LBU, {R(RS), R(RT)}},
        {OP_LHU, {R(RS), R(RT)}},
        {OP_LWR, {R(RS) | R(RT), R(RT)}},
        {OP_SB, {R(RS) | R(RT), 0}},
        {OP_SH, {R(RS) | R(RT), 0}},
        {OP_SWL, {R(RS) | R(RT), 0}},
        {OP_SW, {R(RS) | R(RT), 0}},
        {OP_SWR, {R(RS) | R(RT), 0}},
        {OP_LWC2, {R(RS), 0}},
        {OP_SWC2, {R(RS), 0}},
        {OP_META, {R(RS), R(RD)}},
        {59, {0, 0}},
        {61, {R(RS), 0}},
        {62, {R(RS), 0}},
        {63, {R(RS), 0}},
    };
    for (uint32_t code = 0; code < 64; ++code) {
        SCOPED_TRACE(code);
        uint32_t c = with_fields(code);
        EXPECT_EQ(has_delay_slot(c), delay.count(code) != 0);
        EXPECT_EQ(opcode_is_load(c), loads.count(code) != 0);
        EXPECT_EQ(opcode_is_store(c), stores.count(code) != 0);
        EXPECT_EQ(opcode_is_io(c), loads.count(code) + stores.count(code) != 0);
        // (rt = a1 names no REGIMM branch: the REGIMM table below covers that field.)
        if (code != OP_REGIMM) {
            EXPECT_EQ(opcode_is_unknown(c), unknown.count(code) != 0);
        }
        EXPECT_EQ(opcode_has_load_delay(c), loads.count(code) != 0 && code != OP_LWC2);
        EXPECT_EQ(opcode_ends_block(c), code == 59);
        auto it = use.find(code);
        if (it != use.end()) {
            EXPECT_EQ(opcode_read_mask(c), it->second.first);
            EXPECT_EQ(opcode_write_mask(c), it->second.second);
        } else if (code != OP_SPECIAL && code != OP_REGIMM && code != OP_CP0 && code != OP_CP2) {
            EXPECT_EQ(opcode_read_mask(c), 0u);
            EXPECT_EQ(opcode_write_mask(c), 0u);
        }
    }
    EXPECT_FALSE(opcode_has_load_delay(lw(zero, 0, a0)));
    EXPECT_EQ(opcode_read_mask(beq(a0, a0, 3)), 0u);
    EXPECT_TRUE(is_unconditional_jump(beq(a0, a0, 3)));
    EXPECT_FALSE(is_unconditional_jump(bne(zero, zero, 3)));
    EXPECT_TRUE(is_unconditional_jump(blez(zero, 3)));
    EXPECT_FALSE(is_unconditional_jump(blez(a0, 3)));
}

TEST(Opcode, SpecialFunctionTable) {
    const uint64_t rs_rt = R(RS) | R(RT);
    const uint64_t lo_hi_dest = R(RD) | R(SA); // rd and sa name the destinations when not 0
    const std::map<uint32_t, std::pair<uint64_t, uint64_t>> use = {
        {OP_SPECIAL_SLL, {R(RT), R(RD)}},
        {OP_SPECIAL_SRL, {R(RT), R(RD)}},
        {OP_SPECIAL_SRA, {R(RT), R(RD)}},
        {OP_SPECIAL_SLLV, {rs_rt, R(RD)}},
        {OP_SPECIAL_SRLV, {rs_rt, R(RD)}},
        {OP_SPECIAL_SRAV, {rs_rt, R(RD)}},
        {OP_SPECIAL_JR, {R(RS), 0}},
        {OP_SPECIAL_JALR, {R(RS), R(RD)}},
        {OP_SPECIAL_SYSCALL, {0, 0}},
        {OP_SPECIAL_BREAK, {0, 0}},
        {OP_SPECIAL_MFHI, {R(33), R(RD)}},
        {OP_SPECIAL_MTHI, {R(RS), R(33)}},
        {OP_SPECIAL_MFLO, {R(32), R(RD)}},
        {OP_SPECIAL_MTLO, {R(RS), R(32)}},
        {OP_SPECIAL_MULT, {rs_rt, lo_hi_dest}},
        {OP_SPECIAL_MULTU, {rs_rt, lo_hi_dest}},
        {OP_SPECIAL_DIV, {rs_rt, lo_hi_dest}},
        {OP_SPECIAL_DIVU, {rs_rt, lo_hi_dest}},
        {OP_SPECIAL_ADD, {rs_rt, R(RD)}},
        {OP_SPECIAL_ADDU, {rs_rt, R(RD)}},
        {OP_SPECIAL_SUB, {rs_rt, R(RD)}},
        {OP_SPECIAL_SUBU, {rs_rt, R(RD)}},
        {OP_SPECIAL_AND, {rs_rt, R(RD)}},
        {OP_SPECIAL_OR, {rs_rt, R(RD)}},
        {OP_SPECIAL_XOR, {rs_rt, R(RD)}},
        {OP_SPECIAL_NOR, {rs_rt, R(RD)}},
        {OP_SPECIAL_SLT, {rs_rt, R(RD)}},
        {OP_SPECIAL_SLTU, {rs_rt, R(RD)}},
    };
    for (uint32_t funct = 0; funct < 64; ++funct) {
        SCOPED_TRACE(funct);
        uint32_t c = with_fields(OP_SPECIAL) | funct;
        auto it = use.find(funct);
        EXPECT_EQ(opcode_read_mask(c), it != use.end() ? it->second.first : 0u);
        EXPECT_EQ(opcode_write_mask(c), it != use.end() ? it->second.second : 0u);
        EXPECT_EQ(has_delay_slot(c), funct == OP_SPECIAL_JR || funct == OP_SPECIAL_JALR);
        EXPECT_EQ(is_syscall(c), funct == OP_SPECIAL_SYSCALL);
        EXPECT_EQ(is_unconditional_jump(c), funct == OP_SPECIAL_JR || funct == OP_SPECIAL_JALR);
        // Every function the console leaves undefined ends the run where it stands.
        EXPECT_EQ(opcode_is_unknown(c), it == use.end());
    }
    // MULT with rd and sa 0 writes LO and HI; SLL by 0 copies rt into rd, so it reads and writes them
    // (the no-op word reads and writes only r0).
    EXPECT_EQ(opcode_write_mask(mult(a0, a1)), R(32) | R(33));
    EXPECT_EQ(opcode_read_mask(sll(t1, t0, 0)), R(t0));
    EXPECT_EQ(opcode_write_mask(sll(t1, t0, 0)), R(t1));
    EXPECT_EQ(opcode_read_mask(nop()) | opcode_write_mask(nop()), R(zero));
}

TEST(Opcode, RegimmTable) {
    for (uint32_t rt = 0; rt < 32; ++rt) {
        SCOPED_TRACE(rt);
        uint32_t c = (1u << 26) | (RS << 21) | (rt << 16);
        bool link = rt == 16 || rt == 17;
        EXPECT_TRUE(has_delay_slot(c));
        EXPECT_TRUE(opcode_is_branch(c));
        // Every rt but those of BLTZ, BGEZ, BLTZAL and BGEZAL ends the run where the word stands.
        EXPECT_EQ(opcode_is_unknown(c), rt != 0 && rt != 1 && !link);
        EXPECT_EQ(opcode_read_mask(c), R(RS));
        EXPECT_EQ(opcode_write_mask(c), link ? R(31) : 0u);
        EXPECT_FALSE(is_unconditional_jump(c));
        uint32_t on_r0 = c & ~(0x1fu << 21);
        EXPECT_EQ(is_unconditional_jump(on_r0), rt == 1 || rt == 17);
    }
}

TEST(Opcode, CoprocessorTables) {
    for (uint32_t cop : {OP_CP0, OP_CP2}) {
        for (uint32_t rs = 0; rs < 32; ++rs) {
            SCOPED_TRACE(testing::Message() << "cop " << cop << " rs " << rs);
            uint32_t c = (cop << 26) | (rs << 21) | (RT << 16) | (RD << 11);
            bool from = rs == OP_CP_MFC || rs == OP_CP_CFC;
            bool to = rs == OP_CP_MTC || rs == OP_CP_CTC;
            EXPECT_EQ(opcode_read_mask(c), to ? R(RT) : 0u);
            EXPECT_EQ(opcode_write_mask(c), from ? R(RT) : 0u);
            EXPECT_EQ(opcode_has_load_delay(c), from);
            EXPECT_FALSE(has_delay_slot(c));
            // A COP2 word with function 0 and rs below 16 is a move, or a word no handler knows (which ends
            // the run); every COP0 word reaches the coprocessor.
            EXPECT_EQ(opcode_is_unknown(c), cop == OP_CP2 && rs < 16 && !from && !to);
            EXPECT_FALSE(opcode_is_unknown(c | 1));
            // A GTE operation (non-zero function) touches no general register.
            if (cop == OP_CP2) {
                EXPECT_EQ(opcode_read_mask(c | 1), 0u);
                EXPECT_EQ(opcode_write_mask(c | 1), 0u);
                EXPECT_FALSE(opcode_has_load_delay(c | 1));
            }
        }
    }
    struct SyscallCase {
        uint32_t word;
        bool ends;
    };
    const SyscallCase syscall_cases[] = {
        {mtc0(t0, 12), true}, {ctc0(t0, 13), true}, {mtc0(t0, 14), false},
        {break_(), false},    {syscall_(), true},   {mtc2(t0, 12), false},
    };
    for (const SyscallCase& sc : syscall_cases)
        EXPECT_EQ(is_syscall(sc.word), sc.ends) << std::hex << sc.word;
}

TEST(Opcode, NoOps) {
    struct Case {
        uint32_t word;
        bool nop;
    };
    const Case cases[] = {
        {0, true},
        {sll(t1, t0, 0), false},
        {sll(t0, t0, 0), true},
        {addu(zero, t0, t1), true},
        {lw(zero, 0, a0), false},
        {mfc0(zero, 12), false},
        {mfc2(zero, 1), true},
        {addu(t0, zero, t0), true},
        {addu(t0, t0, zero), true},
        {subu(t0, t0, zero), true},
        {subu(t0, zero, t0), false},
        {and_(t0, t0, t0), true},
        {or_(t0, t0, t0), true},
        {or_(t0, zero, t0), true},
        {bne(a0, a0, 7), true},
        {bne(a0, a1, 1), true},
        {bne(a0, a1, 2), false},
        {bgtz(zero, 5), true},
        {bgtz(a0, 1), true},
        {addiu(t0, t0, 0), true},
        {ori(t0, t0, 0), true},
        {ori(t0, t1, 0), false},
        {jalr(zero, t0), false}, // a plain jump, not a no-op
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_nop(c.word), c.nop) << std::hex << c.word;
}

TEST(Opcode, DelaySlotAndEmulationQueries) {
    opcode list[4] = {
        {jal(0x80010000), 0, 0}, {nop(), 0, 4}, {beq(a0, a1, 1), OP_FLAG_NO_DS, 8}, {nop(), 0, 12}};
    EXPECT_FALSE(is_delay_slot(list, 0));
    EXPECT_TRUE(is_delay_slot(list, 1));
    EXPECT_FALSE(is_delay_slot(list, 3));
    EXPECT_FALSE(should_emulate(&list[0]));
    list[0].flags = OP_FLAG_EMULATE_BRANCH;
    EXPECT_TRUE(should_emulate(&list[0]));
    opcode load{lw(t0, 0, a0), OP_FLAG_EMULATE_BRANCH, 0};
    EXPECT_FALSE(should_emulate(&load));
}

// The instruction table's rows against the encoder, the disassembler and the queries derived from them. Of
// the keys' fallback rows (the values no other row claims) only the COP0 and GTE commands are met.
TEST(InstructionTable, EveryRowEncodesDecodesAndPrints) {
    struct Case {
        uint32_t word;
        insn_id id;
    };
    // One word per guest row, written with the tests' encoder.
    const Case cases[] = {
        {sll(t0, t1, 3), INSN_sll},       {srl(t0, t1, 3), INSN_srl},        {sra(t0, t1, 3), INSN_sra},
        {sllv(t0, t1, t2), INSN_sllv},    {srlv(t0, t1, t2), INSN_srlv},     {srav(t0, t1, t2), INSN_srav},
        {jr(ra), INSN_jr},                {jalr(t0, t1), INSN_jalr},         {syscall_(5), INSN_syscall_},
        {break_(7), INSN_break_},         {mfhi(t0), INSN_mfhi},             {mthi(t0), INSN_mthi},
        {mflo(t0), INSN_mflo},            {mtlo(t0), INSN_mtlo},             {mult(t0, t1), INSN_mult},
        {multu(t0, t1), INSN_multu},      {div(t0, t1), INSN_div},           {divu(t0, t1), INSN_divu},
        {add(t0, t1, t2), INSN_add},      {addu(t0, t1, t2), INSN_addu},     {sub(t0, t1, t2), INSN_sub},
        {subu(t0, t1, t2), INSN_subu},    {and_(t0, t1, t2), INSN_and_},     {or_(t0, t1, t2), INSN_or_},
        {xor_(t0, t1, t2), INSN_xor_},    {nor(t0, t1, t2), INSN_nor},       {slt(t0, t1, t2), INSN_slt},
        {sltu(t0, t1, t2), INSN_sltu},    {bltz(t0, -2), INSN_bltz},         {bgez(t0, 2), INSN_bgez},
        {bltzal(t0, 2), INSN_bltzal},     {bgezal(t0, 2), INSN_bgezal},      {j(0x80010000), INSN_j},
        {jal(0x80010000), INSN_jal},      {beq(t0, t1, 2), INSN_beq},        {bne(t0, t1, 2), INSN_bne},
        {blez(t0, 2), INSN_blez},         {bgtz(t0, 2), INSN_bgtz},          {addi(t0, t1, -1), INSN_addi},
        {addiu(t0, t1, -1), INSN_addiu},  {slti(t0, t1, -1), INSN_slti},     {sltiu(t0, t1, -1), INSN_sltiu},
        {andi(t0, t1, 0xff00), INSN_andi}, {ori(t0, t1, 0xff00), INSN_ori},  {xori(t0, t1, 0xff00), INSN_xori},
        {lui(t0, 0x8001), INSN_lui},      {lb(t0, -4, t1), INSN_lb},         {lh(t0, -4, t1), INSN_lh},
        {lwl(t0, -4, t1), INSN_lwl},      {lw(t0, -4, t1), INSN_lw},         {lbu(t0, -4, t1), INSN_lbu},
        {lhu(t0, -4, t1), INSN_lhu},      {lwr(t0, -4, t1), INSN_lwr},       {sb(t0, -4, t1), INSN_sb},
        {sh(t0, -4, t1), INSN_sh},        {swl(t0, -4, t1), INSN_swl},       {sw(t0, -4, t1), INSN_sw},
        {swr(t0, -4, t1), INSN_swr},      {lwc2(3, 8, t1), INSN_lwc2},       {swc2(3, 8, t1), INSN_swc2},
        {mfc0(t0, 12), INSN_mfc0},        {cfc0(t0, 12), INSN_cfc0},         {mtc0(t0, 12), INSN_mtc0},
        {ctc0(t0, 12), INSN_ctc0},        {rfe(), INSN_rfe},                 {cop0(0x200001), INSN_cop0},
        {mfc2(t0, 7), INSN_mfc2},         {cfc2(t0, 7), INSN_cfc2},          {mtc2(t0, 7), INSN_mtc2},
        {ctc2(t0, 7), INSN_ctc2},         {cop2(0x180001), INSN_cop2},
    };
    bool covered[INSN_COUNT] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(kInsnTable[c.id].mnemonic);
        EXPECT_EQ(insn_decode(c.word), c.id);
        EXPECT_EQ(mips_disasm(c.word, 0x80010000).rfind(kInsnTable[c.id].mnemonic, 0), 0u)
            << mips_disasm(c.word, 0x80010000);
        covered[c.id] = true;
    }
    // Of the rows with a value of their own: each one a guest program can hold has an encoder case, and
    // each decodes from its own base word and prints its mnemonic, or a data word when it has no layout.
    for (uint32_t i = 0; i < INSN_COUNT; ++i) {
        const insn_info& r = kInsnTable[i];
        SCOPED_TRACE(r.mnemonic);
        bool guest = !(r.facts & (F_INTERNAL | F_UNKNOWN)) && r.value != INSN_ANY;
        if (guest) {
            EXPECT_TRUE(covered[i]);
        }
        if (r.value == INSN_ANY) continue;
        uint32_t word = insn_base_word(static_cast<insn_id>(i)) | (a2 << 11);
        if (r.key != KEY_REGIMM) word |= a1 << 16;
        if (r.key == KEY_SPECIAL || r.key == KEY_META) word |= a0 << 21;
        EXPECT_EQ(insn_decode(word), i);
        std::string text = mips_disasm(word, 0x80010000);
        if (r.format == FMT_WORD)
            EXPECT_EQ(text.rfind(".word", 0), 0u) << text;
        else
            EXPECT_EQ(text.rfind(r.mnemonic, 0), 0u) << text;
        // The queries read the row.
        EXPECT_EQ(has_delay_slot(word), (r.facts & F_DS) != 0);
        EXPECT_EQ(opcode_is_load(word), (r.facts & F_LOAD) != 0);
        EXPECT_EQ(opcode_is_store(word), (r.facts & F_STORE) != 0);
        if (r.key == KEY_PRIMARY && r.width) {
            EXPECT_EQ(opcode_access_width(r.value), r.width);
        }
    }
}

// A guest word never decodes as one of the optimiser's own records: every primary opcode with every value of
// the low six bits (the META sub-operation and bit 5, MULT2's shift) and random fields in between. A word whose
// record decoding is such a row (primary opcodes 25 to 28, and 60 with its low five bits 0 to 3) is held as the
// undefined word; any other is held as it is.
TEST(InstructionTable, GuestWordsNeverDecodeAsOptimiserRecords) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    uint32_t held_as_undefined = 0;
    for (uint32_t primary = 0; primary < 64; ++primary) {
        for (uint32_t low = 0; low < 64; ++low) {
            for (int k = 0; k < 4; ++k) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                const uint32_t word = (primary << 26) | (static_cast<uint32_t>(x) & 0x03ffffc0u) | low;
                SCOPED_TRACE(testing::Message() << std::hex << "0x" << word);
                const bool reserved = (primary >= 0x19 && primary <= 0x1c) || (primary == 0x3c && (low & 0x1f) < 4);
                EXPECT_EQ(insn_is_record_only(insn_decode(word)), reserved);
                EXPECT_FALSE(insn_is_record_only(insn_decode_guest(word)));
                EXPECT_EQ(insn_guest_word(word), reserved ? kInsnUndefinedWord : word);
                if (reserved) {
                    EXPECT_TRUE(opcode_is_unknown(insn_guest_word(word)));
                    EXPECT_EQ(opcode_read_mask(insn_guest_word(word)) | opcode_write_mask(insn_guest_word(word)),
                              0u);
                    ++held_as_undefined;
                }
            }
        }
    }
    EXPECT_EQ(held_as_undefined, (4u * 64u + 8u) * 4u);
}

// Every register-only row, with random fields and operands, run through the interpreter and through
// compiled code: both leave the same registers, HI and LO included. A row only the optimiser writes has no
// guest word (its encoding is undefined on the console): its record is put into the block in the place of
// a nop, as a pass would put it.
TEST(InstructionTable, EveryRegisterRowCompiledMatchesInterpreted) {
    uint64_t seeds = 24;
    if (const char* extra = std::getenv("RECOMP_TABLE_SEEDS")) seeds = std::strtoull(extra, nullptr, 10);
    constexpr uint32_t kBase = 0x80010000;
    const uint32_t specials[] = {0, 1, 0xffffffffu, 0x80000000u, 0x7fffffffu, 0xffff8000u, 31, 32};
    // One pair of machines; each case runs from its own address.
    TestMachine in, co;
    uint32_t pc = kBase;
    for (uint32_t i = 0; i < INSN_COUNT; ++i) {
        const insn_info& r = kInsnTable[i];
        switch (r.format) {
        case FMT_SHIFT:
        case FMT_SHIFTV:
        case FMT_MFHILO:
        case FMT_MTHILO:
        case FMT_MULDIV:
        case FMT_ALU:
        case FMT_IMM_S:
        case FMT_IMM_U:
        case FMT_LUI:
        case FMT_META:
        case FMT_MULT2:
            break;
        default:
            continue;
        }
        if (r.value == INSN_ANY) continue;
        for (uint64_t seed = 1; seed <= seeds; ++seed) {
            uint64_t x = seed * 0x9e3779b97f4a7c15ull + i;
            auto next = [&x] {
                x ^= x >> 12;
                x ^= x << 25;
                x ^= x >> 27;
                return static_cast<uint32_t>((x * 0x2545f4914f6cdd1dull) >> 32);
            };
            // Operand fields name t0..t7 (r0 now and then); shift amounts and immediates are random.
            auto field = [&] { return next() % 5 == 0 ? 0u : 8 + next() % 8; };
            uint32_t word = insn_base_word(static_cast<insn_id>(i)) | (field() << 21) | (field() << 16);
            if (r.format == FMT_MULDIV || r.format == FMT_MULT2)
                word |= (next() % 3 == 0 ? field() << 11 : 0) | (next() % 3 == 0 ? field() << 6 : 0);
            else
                word |= field() << 11;
            if (r.format == FMT_SHIFT) word |= (next() & 31) << 6;
            if (r.format == FMT_IMM_S || r.format == FMT_IMM_U || r.format == FMT_LUI) word |= next() & 0xffff;
            if (r.format == FMT_MULT2) word = (word & ~0x3fu) | (next() & 63);
            if (r.format == FMT_LUI) word &= ~(0x1fu << 21);
            SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << mips_disasm(word, kBase) << " ("
                                            << std::hex << word << ")");
            pc += 16;
            const bool record_only = insn_is_record_only(static_cast<insn_id>(i));
            for (TestMachine* m : {&in, &co}) {
                m->load(pc, {record_only ? nop() : word, break_(), j(pc), nop()}); // the jump ends the block's scan
                if (record_only) {
                    block* blk = recomp_get_block(m->state, pc);
                    ASSERT_NE(blk, nullptr);
                    blk->opcode_list[0].c = word;
                }
                m->state->exit_flags = 0;
                uint64_t y = seed;
                for (uint32_t reg = 1; reg < 34; ++reg) {
                    y = y * 6364136223846793005ull + 1442695040888963407ull + reg;
                    uint32_t v = static_cast<uint32_t>(y >> 33);
                    m->gpr(reg) = (y >> 20) % 4 == 0 ? specials[(y >> 8) % 8] : v;
                }
            }
            in.run(pc);
            const uint64_t compiled_before = co.state->stats.compiled_instructions;
            recomp_execute(co.state, pc, co.state->current_cycle_count + 1000);
            EXPECT_GT(co.state->stats.compiled_instructions, compiled_before) << "the case ran compiled";
            ASSERT_EQ(recomp_exit_flags(in.state), RECOMP_EXIT_BREAK);
            ASSERT_EQ(recomp_exit_flags(co.state), RECOMP_EXIT_BREAK);
            for (uint32_t reg = 0; reg < 34; ++reg)
                EXPECT_EQ(in.gpr(reg), co.gpr(reg)) << mips_reg(reg & 31) << " (" << reg << ")";
        }
    }
}

} // namespace
