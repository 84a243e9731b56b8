/*
 * Classifies guest instruction words and the records that hold them. Most answers come from the
 * fact bits of the word's table row, refined by register fields the row alone cannot settle;
 * access widths come from an array filled from the same table at compile time. The delay-slot
 * queries on records also read flags, so their answers change as passes rewrite the list.
 */
#include "opcode.h"

namespace {

constexpr uint64_t bit(uint32_t reg) {
    return 1ull << reg;
}

constexpr bool has(uint32_t c, uint32_t fact) {
    return insn_info_of_word(c).facts & fact;
}

// Access width of each primary opcode (4 for every one that moves no narrower unit).
struct width_table {
    uint8_t width[64];
    constexpr width_table() : width{} {
        for (auto& w : width)
            w = 4;
        for (uint32_t i = 0; i < INSN_COUNT; ++i) {
            const insn_info& r = kInsnTable[i];
            // Opcodes without a row that gives a width keep the 4 set above.
            if (r.key == KEY_PRIMARY && r.value != INSN_ANY && r.width) width[r.value] = r.width;
        }
    }
};
constexpr width_table kWidths;

} // namespace

bool is_delay_slot(const opcode* list, unsigned int i) {
    return i > 0 && has_delay_slot(list[i - 1].c) && !op_flag_no_ds(list[i - 1].flags);
}

// Flag bit 3 means load delay or unread LO on other records, so it counts only on a word with a
// delay slot.
bool should_emulate(const opcode* op) {
    return has_delay_slot(op->c) && op_flag_emulate_branch(op->flags);
}

bool is_unconditional_jump(uint32_t c) {
    const uint32_t facts = insn_info_of_word(c).facts;
    if (facts & F_JUMP) return true;
    if ((facts & F_TAKEN_IF_SAME) && op_rs(c) == op_rt(c)) return true;
    return (facts & F_TAKEN_IF_RS_ZERO) && op_rs(c) == 0;
}

uint32_t opcode_access_width(uint32_t code) {
    return kWidths.width[code & 63];
}

bool opcode_has_load_delay(uint32_t c) {
    const uint32_t facts = insn_info_of_word(c).facts;
    if (!(facts & F_LOAD_DELAY)) return false;
    // A load into r0 leaves no value to delay; other load-delay words count even with rt 0.
    return !(facts & F_LOAD) || op_rt(c) != 0;
}

bool opcode_is_unknown(uint32_t c) {
    return has(c, F_UNKNOWN);
}

bool opcode_ends_block(uint32_t c) {
    return is_syscall(c) || has(c, F_ENDS_BLOCK);
}

bool is_nop(uint32_t c) {
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c);

    // A word whose only effect is a write to r0 changes nothing, unless the read itself has an effect
    // (loads and MFC0) or the word transfers control (JALR with rd = r0 is a plain jump).
    if (opcode_write_mask(c) & bit(0)) return !has(c, F_READ_EFFECT) && !has_delay_slot(c);

    switch (op_code(c)) {
    case OP_SPECIAL:
        switch (op_funct(c)) {
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
            return rd == rt && op_sa(c) == 0;
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
            return (rd == rt && rs == 0) || (rt == 0 && rd == rs);
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
            return rt == 0 && rd == rs;
        case OP_SPECIAL_AND:
            return rd == rs && rd == rt;
        case OP_SPECIAL_OR:
            return (rd == rt && (rs == 0 || rs == rd)) || (rt == 0 && rd == rs);
        default:
            return false;
        }
    case OP_BNE:
        // Offset 1 leads to branch + 4 + 4 = branch + 8, where an untaken branch continues too.
        // The delay slot still runs either way.
        return op_imm(c) == 1 || rs == rt;
    case OP_BGTZ:
        return op_imm(c) == 1 || rs == 0;
    case OP_ADDI:
    case OP_ADDIU:
    case OP_ORI:
        return op_imm(c) == 0 && rs == rt;
    default:
        return false;
    }
}
