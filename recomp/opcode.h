// Opcode records: one per decoded guest instruction word, with the flag word the optimiser writes and
// the emitter and interpreter read, and the pure queries on instruction words that they share.
#pragma once

#include "instruction-table.h"

#include <cstdint>

struct opcode {
    uint32_t c;       // instruction word (0 is a no-op)
    uint32_t flags;   // flag word
    uint32_t address; // guest address the word was fetched from; travels with the word when swapped
};
static_assert(sizeof(opcode) == 12, "an opcode record is three words");

// The list is preceded by a header whose first 16 bits hold the record count.
inline uint16_t opcode_list_count(const opcode* list) {
    return *reinterpret_cast<const uint16_t*>(reinterpret_cast<const unsigned char*>(list) - 4);
}

// Instruction fields.
inline uint32_t op_code(uint32_t c) {
    return c >> 26;
}
inline uint32_t op_rs(uint32_t c) {
    return (c >> 21) & 0x1f;
}
inline uint32_t op_rt(uint32_t c) {
    return (c >> 16) & 0x1f;
}
inline uint32_t op_rd(uint32_t c) {
    return (c >> 11) & 0x1f;
}
inline uint32_t op_sa(uint32_t c) {
    return (c >> 6) & 0x1f;
}
inline uint32_t op_funct(uint32_t c) {
    return c & 0x3f;
}
inline uint32_t op_imm(uint32_t c) {
    return c & 0xffff;
}
inline int32_t op_simm(uint32_t c) {
    return static_cast<int16_t>(c & 0xffff);
}
inline uint32_t op_target(uint32_t c) {
    return c & 0x3ffffff;
}

// Encodings, as the instruction table gives them (the switches of the interpreter, the emitter and the
// optimiser name them).
enum : uint32_t {
    OP_SPECIAL = kInsnKeyPrimary[KEY_SPECIAL],
    OP_REGIMM = kInsnKeyPrimary[KEY_REGIMM],
    OP_CP0 = kInsnKeyPrimary[KEY_COP0],
    OP_CP2 = kInsnKeyPrimary[KEY_COP2],
    OP_META = kInsnKeyPrimary[KEY_META],
#define RECOMP_OP_PRIMARY(name, id) name = insn_value(INSN_##id),
    RECOMP_OP_PRIMARY(OP_J, j) RECOMP_OP_PRIMARY(OP_JAL, jal) RECOMP_OP_PRIMARY(OP_BEQ, beq)
    RECOMP_OP_PRIMARY(OP_BNE, bne) RECOMP_OP_PRIMARY(OP_BLEZ, blez) RECOMP_OP_PRIMARY(OP_BGTZ, bgtz)
    RECOMP_OP_PRIMARY(OP_ADDI, addi) RECOMP_OP_PRIMARY(OP_ADDIU, addiu) RECOMP_OP_PRIMARY(OP_SLTI, slti)
    RECOMP_OP_PRIMARY(OP_SLTIU, sltiu) RECOMP_OP_PRIMARY(OP_ANDI, andi) RECOMP_OP_PRIMARY(OP_ORI, ori)
    RECOMP_OP_PRIMARY(OP_XORI, xori) RECOMP_OP_PRIMARY(OP_LUI, lui) RECOMP_OP_PRIMARY(OP_META_MULT2, mult2)
    RECOMP_OP_PRIMARY(OP_META_MULTU2, multu2) RECOMP_OP_PRIMARY(OP_META_LWU, lwu)
    RECOMP_OP_PRIMARY(OP_META_SWU, swu) RECOMP_OP_PRIMARY(OP_LB, lb) RECOMP_OP_PRIMARY(OP_LH, lh)
    RECOMP_OP_PRIMARY(OP_LWL, lwl) RECOMP_OP_PRIMARY(OP_LW, lw) RECOMP_OP_PRIMARY(OP_LBU, lbu)
    RECOMP_OP_PRIMARY(OP_LHU, lhu) RECOMP_OP_PRIMARY(OP_LWR, lwr) RECOMP_OP_PRIMARY(OP_SB, sb)
    RECOMP_OP_PRIMARY(OP_SH, sh) RECOMP_OP_PRIMARY(OP_SWL, swl) RECOMP_OP_PRIMARY(OP_SW, sw)
    RECOMP_OP_PRIMARY(OP_SWR, swr) RECOMP_OP_PRIMARY(OP_LWC2, lwc2) RECOMP_OP_PRIMARY(OP_SWC2, swc2)
    // ends the scan of a block; unknown to the emitter
    RECOMP_OP_PRIMARY(OP_BLOCK_END, block_end)
    // SPECIAL functions
    RECOMP_OP_PRIMARY(OP_SPECIAL_SLL, sll) RECOMP_OP_PRIMARY(OP_SPECIAL_SRL, srl)
    RECOMP_OP_PRIMARY(OP_SPECIAL_SRA, sra) RECOMP_OP_PRIMARY(OP_SPECIAL_SLLV, sllv)
    RECOMP_OP_PRIMARY(OP_SPECIAL_SRLV, srlv) RECOMP_OP_PRIMARY(OP_SPECIAL_SRAV, srav)
    RECOMP_OP_PRIMARY(OP_SPECIAL_JR, jr) RECOMP_OP_PRIMARY(OP_SPECIAL_JALR, jalr)
    RECOMP_OP_PRIMARY(OP_SPECIAL_SYSCALL, syscall_) RECOMP_OP_PRIMARY(OP_SPECIAL_BREAK, break_)
    RECOMP_OP_PRIMARY(OP_SPECIAL_MFHI, mfhi) RECOMP_OP_PRIMARY(OP_SPECIAL_MTHI, mthi)
    RECOMP_OP_PRIMARY(OP_SPECIAL_MFLO, mflo) RECOMP_OP_PRIMARY(OP_SPECIAL_MTLO, mtlo)
    RECOMP_OP_PRIMARY(OP_SPECIAL_MULT, mult) RECOMP_OP_PRIMARY(OP_SPECIAL_MULTU, multu)
    RECOMP_OP_PRIMARY(OP_SPECIAL_DIV, div) RECOMP_OP_PRIMARY(OP_SPECIAL_DIVU, divu)
    RECOMP_OP_PRIMARY(OP_SPECIAL_ADD, add) RECOMP_OP_PRIMARY(OP_SPECIAL_ADDU, addu)
    RECOMP_OP_PRIMARY(OP_SPECIAL_SUB, sub) RECOMP_OP_PRIMARY(OP_SPECIAL_SUBU, subu)
    RECOMP_OP_PRIMARY(OP_SPECIAL_AND, and_) RECOMP_OP_PRIMARY(OP_SPECIAL_OR, or_)
    RECOMP_OP_PRIMARY(OP_SPECIAL_XOR, xor_) RECOMP_OP_PRIMARY(OP_SPECIAL_NOR, nor)
    RECOMP_OP_PRIMARY(OP_SPECIAL_SLT, slt) RECOMP_OP_PRIMARY(OP_SPECIAL_SLTU, sltu)
    // REGIMM functions (rt field)
    RECOMP_OP_PRIMARY(OP_REGIMM_BLTZ, bltz) RECOMP_OP_PRIMARY(OP_REGIMM_BGEZ, bgez)
    RECOMP_OP_PRIMARY(OP_REGIMM_BLTZAL, bltzal) RECOMP_OP_PRIMARY(OP_REGIMM_BGEZAL, bgezal)
    // coprocessor rs field (COP0 and COP2 alike)
    RECOMP_OP_PRIMARY(OP_CP_MFC, mfc0) RECOMP_OP_PRIMARY(OP_CP_CFC, cfc0) RECOMP_OP_PRIMARY(OP_CP_MTC, mtc0)
    RECOMP_OP_PRIMARY(OP_CP_CTC, ctc0) RECOMP_OP_PRIMARY(OP_CP0_RFE, rfe)
    // META sub-operations (low five bits)
    RECOMP_OP_PRIMARY(OP_META_MOV, mov) RECOMP_OP_PRIMARY(OP_META_EXTC, extc)
    RECOMP_OP_PRIMARY(OP_META_EXTS, exts) RECOMP_OP_PRIMARY(OP_META_COM, com)
#undef RECOMP_OP_PRIMARY
};
static_assert(OP_CP_MFC == insn_value(INSN_mfc2) && OP_CP_CFC == insn_value(INSN_cfc2) &&
                  OP_CP_MTC == insn_value(INSN_mtc2) && OP_CP_CTC == insn_value(INSN_ctc2),
              "both coprocessors move with the same rs values");

// Flag word. Bits 0 and 1 mean the same on every record; bits 2 to 6 depend on the kind of
// instruction; bits 7 to 9 are the I/O mode and bits 26 to 31 the register operations.
constexpr uint32_t OP_FLAG_NO_DS = 1u << 0;
constexpr uint32_t OP_FLAG_SYNC = 1u << 1;
constexpr uint32_t OP_FLAG_MOVI = 1u << 2;
constexpr uint32_t OP_FLAG_EMULATE_BRANCH = 1u << 3;
// On a load-delay word: its value must not reach the next instruction executed. In a delay slot that
// is the branch target; outside one, the next record (a hazard the rewrites left in place) or, after the
// block's last record, the word beyond the block, and compiled code leaves the block right after the
// load so that the load-delay entry runs that instruction.
constexpr uint32_t OP_FLAG_LOAD_DELAY = 1u << 3;
constexpr uint32_t OP_FLAG_NO_LO = 1u << 3;
constexpr uint32_t OP_FLAG_LOCAL_BRANCH = 1u << 4;
// On a load-delay word in a conditional branch's delay slot: the instruction after the slot (the
// not-taken path) reads the loaded register, so that path holds the value back too.
constexpr uint32_t OP_FLAG_LOAD_DELAY_NOT_TAKEN = 1u << 4;
constexpr uint32_t OP_FLAG_SMC = 1u << 4;
constexpr uint32_t OP_FLAG_NO_HI = 1u << 4;
constexpr uint32_t OP_FLAG_IDLE_LOOP = 1u << 5;
constexpr uint32_t OP_FLAG_NO_INVALIDATE = 1u << 5;
constexpr uint32_t OP_FLAG_NO_DIV_CHECK = 1u << 5;
constexpr uint32_t OP_FLAG_NO_MASK = 1u << 6;

// I/O mode, bits 7 to 9 of the flag word.
constexpr uint32_t IO_MODE_UNKNOWN = 0;
constexpr uint32_t IO_MODE_DIRECT = 1;
constexpr uint32_t IO_MODE_HW = 2;
constexpr uint32_t IO_MODE_RAM = 3;
constexpr uint32_t IO_MODE_BIOS = 4;
constexpr uint32_t IO_MODE_SCRATCH = 5;
constexpr uint32_t IO_MODE_DIRECT_HW = 6;
constexpr uint32_t OP_FLAG_IO_MODE_MASK = 0x380;
inline uint32_t op_flag_io_mode(uint32_t flags) {
    return (flags >> 7) & 7;
}
inline uint32_t op_flag_with_io_mode(uint32_t flags, uint32_t mode) {
    return (flags & ~OP_FLAG_IO_MODE_MASK) | (mode << 7);
}

// Register operations carried out after an instruction, two bits each for rs, rt and rd.
constexpr uint32_t REG_OP_NONE = 0;
constexpr uint32_t REG_OP_UNLOAD = 1;
constexpr uint32_t REG_OP_DISCARD = 2;
constexpr uint32_t REG_OP_CLEAN = 3;
inline uint32_t op_flag_rs_op(uint32_t flags) {
    return (flags >> 26) & 3;
}
inline uint32_t op_flag_rt_op(uint32_t flags) {
    return (flags >> 28) & 3;
}
inline uint32_t op_flag_rd_op(uint32_t flags) {
    return (flags >> 30) & 3;
}
inline uint32_t op_flag_set_rs_op(uint32_t flags, uint32_t op) {
    return (flags & ~(3u << 26)) | (op << 26);
}
inline uint32_t op_flag_set_rt_op(uint32_t flags, uint32_t op) {
    return (flags & ~(3u << 28)) | (op << 28);
}
inline uint32_t op_flag_set_rd_op(uint32_t flags, uint32_t op) {
    return (flags & ~(3u << 30)) | (op << 30);
}

inline bool op_flag_no_ds(uint32_t flags) {
    return flags & OP_FLAG_NO_DS;
}
inline bool op_flag_sync(uint32_t flags) {
    return flags & OP_FLAG_SYNC;
}
inline bool op_flag_movi(uint32_t flags) {
    return flags & OP_FLAG_MOVI;
}
inline bool op_flag_emulate_branch(uint32_t flags) {
    return flags & OP_FLAG_EMULATE_BRANCH;
}
inline bool op_flag_load_delay(uint32_t flags) {
    return flags & OP_FLAG_LOAD_DELAY;
}
inline bool op_flag_load_delay_not_taken(uint32_t flags) {
    return flags & OP_FLAG_LOAD_DELAY_NOT_TAKEN;
}
inline bool op_flag_no_lo(uint32_t flags) {
    return flags & OP_FLAG_NO_LO;
}
inline bool op_flag_local_branch(uint32_t flags) {
    return flags & OP_FLAG_LOCAL_BRANCH;
}
inline bool op_flag_smc(uint32_t flags) {
    return flags & OP_FLAG_SMC;
}
inline bool op_flag_no_hi(uint32_t flags) {
    return flags & OP_FLAG_NO_HI;
}
inline bool op_flag_idle_loop(uint32_t flags) {
    return flags & OP_FLAG_IDLE_LOOP;
}
inline bool op_flag_no_invalidate(uint32_t flags) {
    return flags & OP_FLAG_NO_INVALIDATE;
}
inline bool op_flag_no_div_check(uint32_t flags) {
    return flags & OP_FLAG_NO_DIV_CHECK;
}
inline bool op_flag_no_mask(uint32_t flags) {
    return flags & OP_FLAG_NO_MASK;
}

namespace recomp_opcode_detail {
// The registers a row's operand roles name in word c.
inline uint64_t registers_of(uint8_t roles, uint32_t c) {
    uint64_t m = 0;
    if (roles & U_RS) m |= 1ull << op_rs(c);
    if (roles & U_RT) m |= 1ull << op_rt(c);
    if (roles & U_RD) m |= 1ull << op_rd(c);
    if (roles & U_LO) m |= 1ull << 32;
    if (roles & U_HI) m |= 1ull << 33;
    if (roles & U_RA) m |= 1ull << 31;
    if (roles & U_MD) m |= (op_rd(c) ? 1ull << op_rd(c) : 1ull << 32) | (op_sa(c) ? 1ull << op_sa(c) : 1ull << 33);
    return m;
}
inline bool has(uint32_t c, uint32_t fact) {
    return insn_info_of_word(c).facts & fact;
}
} // namespace recomp_opcode_detail

// Queries on instruction words (no side effects). The most frequent are inline: the optimiser's passes
// and the emitter ask them of every record several times, and each is a table lookup.
inline bool has_delay_slot(uint32_t c) {
    return recomp_opcode_detail::has(c, F_DS);
}
bool is_delay_slot(const opcode* list, unsigned int i);
bool should_emulate(const opcode* op);
// A system call, or a write of the status or cause register (MTC0 or CTC0 of register 12 or 13).
inline bool is_syscall(uint32_t c) {
    const insn_id id = insn_decode(c);
    if (kInsnTable[id].facts & F_SYSCALL) return true;
    // A write of the status or cause register may unmask a pending interrupt.
    if (kInsnTable[id].key == KEY_COP0 && (kInsnTable[id].facts & F_COP_WRITE))
        return op_rd(c) == 12 || op_rd(c) == 13;
    return false;
}
bool is_unconditional_jump(uint32_t c);
inline bool opcode_is_io(uint32_t c) {
    return recomp_opcode_detail::has(c, F_LOAD | F_STORE);
}
// Bytes moved by a load or store opcode (op_code of the word): 1, 2, or 4 for every word access.
uint32_t opcode_access_width(uint32_t code);
inline bool opcode_is_load(uint32_t c) {
    return recomp_opcode_detail::has(c, F_LOAD);
}
inline bool opcode_is_store(uint32_t c) {
    return recomp_opcode_detail::has(c, F_STORE);
}
bool opcode_has_load_delay(uint32_t c);
// The registers word c reads and writes, from its row r (insn_info_of_word(c)) when the caller has it.
inline uint64_t opcode_read_mask(const insn_info& r, uint32_t c) {
    if ((r.facts & F_NO_READ_IF_SAME) && op_rs(c) == op_rt(c)) return 0;
    return recomp_opcode_detail::registers_of(r.reads, c);
}
inline uint64_t opcode_write_mask(const insn_info& r, uint32_t c) {
    return recomp_opcode_detail::registers_of(r.writes, c);
}
inline uint64_t opcode_read_mask(uint32_t c) {
    return opcode_read_mask(insn_info_of_word(c), c);
}
inline uint64_t opcode_write_mask(uint32_t c) {
    return opcode_write_mask(insn_info_of_word(c), c);
}
inline bool opcode_reads_register(uint32_t c, uint32_t reg) {
    return opcode_read_mask(c) & (1ull << reg);
}
inline bool opcode_writes_register(uint32_t c, uint32_t reg) {
    return opcode_write_mask(c) & (1ull << reg);
}
bool is_nop(uint32_t c);

// A word no handler knows: a primary opcode of no instruction (the block-end mark, 59, among them), or an
// undefined SPECIAL function, REGIMM branch, COP2 move or META sub-operation. The run ends at it (the
// emitter and the interpreter exit there).
bool opcode_is_unknown(uint32_t c);
// A word the block scan ends a block after (is_syscall, or primary opcode 59).
bool opcode_ends_block(uint32_t c);
// Conditional branch (REGIMM, BEQ, BNE, BLEZ, BGTZ).
inline bool opcode_is_branch(uint32_t c) {
    return recomp_opcode_detail::has(c, F_BRANCH);
}
// Index of the register a load or coprocessor read leaves its value in (rt).
inline uint32_t opcode_load_register(uint32_t c) {
    return op_rt(c);
}

// A load outside any delay slot whose next instruction may have to see the loaded register's old value
// (OP_FLAG_LOAD_DELAY: a reader no rewrite could keep, or whatever word follows the block's last record):
// compiled code and the interpreter leave the block after it and run that instruction through the
// load-delay handling.
inline bool is_hazard_load(const opcode* list, unsigned int i) {
    const opcode& op = list[i];
    return op_flag_load_delay(op.flags) && opcode_is_load(op.c) && opcode_has_load_delay(op.c) &&
           !is_delay_slot(list, i) && !op_flag_no_ds(op.flags);
}
