#include "opcode.h"

namespace {

constexpr uint64_t bit(uint32_t reg) {
    return 1ull << reg;
}

bool is_cop_move_from(uint32_t c) {
    uint32_t rs = op_rs(c);
    return rs == OP_CP_MFC || rs == OP_CP_CFC;
}

bool is_cop_move_to(uint32_t c) {
    uint32_t rs = op_rs(c);
    return rs == OP_CP_MTC || rs == OP_CP_CTC;
}

// COP2 words with a non-zero function field are GTE operations, whatever their rs field.
bool is_cop2_move(uint32_t c) {
    return op_code(c) == OP_CP2 && op_funct(c) == 0;
}

uint64_t mult_div_write_mask(uint32_t c) {
    uint32_t rd = op_rd(c), sa = op_sa(c);
    return (rd ? bit(rd) : bit(32u)) | (sa ? bit(sa) : bit(33u));
}

} // namespace

bool has_delay_slot(uint32_t c) {
    switch (op_code(c)) {
    case OP_SPECIAL:
        return op_funct(c) == OP_SPECIAL_JR || op_funct(c) == OP_SPECIAL_JALR;
    case OP_REGIMM:
    case OP_J:
    case OP_JAL:
    case OP_BEQ:
    case OP_BNE:
    case OP_BLEZ:
    case OP_BGTZ:
        return true;
    default:
        return false;
    }
}

bool is_delay_slot(const opcode* list, unsigned int i) {
    return i > 0 && has_delay_slot(list[i - 1].c) && !op_flag_no_ds(list[i - 1].flags);
}

bool should_emulate(const opcode* op) {
    return has_delay_slot(op->c) && op_flag_emulate_branch(op->flags);
}

bool is_syscall(uint32_t c) {
    if (op_code(c) == OP_SPECIAL) return op_funct(c) == OP_SPECIAL_SYSCALL;
    if (op_code(c) == OP_CP0 && is_cop_move_to(c)) return op_rd(c) == 12 || op_rd(c) == 13;
    return false;
}

bool is_unconditional_jump(uint32_t c) {
    switch (op_code(c)) {
    case OP_SPECIAL:
        return op_funct(c) == OP_SPECIAL_JR || op_funct(c) == OP_SPECIAL_JALR;
    case OP_J:
    case OP_JAL:
        return true;
    case OP_BEQ:
    case OP_BLEZ:
        return op_rs(c) == op_rt(c);
    case OP_REGIMM:
        return (op_rt(c) == OP_REGIMM_BGEZ || op_rt(c) == OP_REGIMM_BGEZAL) && op_rs(c) == 0;
    default:
        return false;
    }
}

bool opcode_is_load(uint32_t c) {
    switch (op_code(c)) {
    case OP_META_LWU:
    case OP_LB:
    case OP_LH:
    case OP_LWL:
    case OP_LW:
    case OP_LBU:
    case OP_LHU:
    case OP_LWR:
    case OP_LWC2:
        return true;
    default:
        return false;
    }
}

bool opcode_is_store(uint32_t c) {
    switch (op_code(c)) {
    case OP_META_SWU:
    case OP_SB:
    case OP_SH:
    case OP_SWL:
    case OP_SW:
    case OP_SWR:
    case OP_SWC2:
        return true;
    default:
        return false;
    }
}

uint32_t opcode_access_width(uint32_t code) {
    switch (code) {
    case OP_LB:
    case OP_LBU:
    case OP_SB:
        return 1;
    case OP_LH:
    case OP_LHU:
    case OP_SH:
        return 2;
    default:
        return 4;
    }
}

bool opcode_is_io(uint32_t c) {
    return opcode_is_load(c) || opcode_is_store(c);
}

bool opcode_has_load_delay(uint32_t c) {
    if (opcode_is_load(c)) return op_code(c) != OP_LWC2 && op_rt(c) != 0;
    if (op_code(c) == OP_CP0 || op_code(c) == OP_CP2) {
        if (op_code(c) == OP_CP2 && op_funct(c) != 0) return false;
        return is_cop_move_from(c);
    }
    return false;
}

bool opcode_is_branch(uint32_t c) {
    switch (op_code(c)) {
    case OP_REGIMM:
    case OP_BEQ:
    case OP_BNE:
    case OP_BLEZ:
    case OP_BGTZ:
        return true;
    default:
        return false;
    }
}

bool opcode_is_unknown(uint32_t c) {
    uint32_t code = op_code(c);
    return code == 17 || (code >= 19 && code <= 24) || (code >= 29 && code <= 31) || code == 39 ||
           code == 44 || code == 45 || (code >= 47 && code <= 49) || (code >= 51 && code <= 57) ||
           code == 59 || code >= 61;
}

bool opcode_ends_block(uint32_t c) {
    return is_syscall(c) || op_code(c) == OP_BLOCK_END;
}

uint64_t opcode_read_mask(uint32_t c) {
    uint32_t rs = op_rs(c), rt = op_rt(c);
    switch (op_code(c)) {
    case OP_SPECIAL:
        switch (op_funct(c)) {
        // A shift by 0 is a copy of rt into rd: it reads and writes like any other shift.
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
            return bit(rt);
        case OP_SPECIAL_SLLV:
        case OP_SPECIAL_SRLV:
        case OP_SPECIAL_SRAV:
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
        case OP_SPECIAL_AND:
        case OP_SPECIAL_OR:
        case OP_SPECIAL_XOR:
        case OP_SPECIAL_NOR:
        case OP_SPECIAL_SLT:
        case OP_SPECIAL_SLTU:
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        case OP_SPECIAL_DIVU:
            return bit(rs) | bit(rt);
        case OP_SPECIAL_JR:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MTHI:
        case OP_SPECIAL_MTLO:
            return bit(rs);
        case OP_SPECIAL_MFHI:
            return bit(33u);
        case OP_SPECIAL_MFLO:
            return bit(32u);
        default:
            return 0;
        }
    case OP_REGIMM:
    case OP_BLEZ:
    case OP_BGTZ:
    case OP_ADDI:
    case OP_ADDIU:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_ANDI:
    case OP_ORI:
    case OP_XORI:
    case OP_META_MULT2:
    case OP_META_MULTU2:
    case OP_LB:
    case OP_LH:
    case OP_LW:
    case OP_LBU:
    case OP_LHU:
    case OP_LWC2:
    case OP_SWC2:
    case OP_META:
    case 61:
    case 62:
    case 63:
        return bit(rs);
    case OP_BEQ:
        return rs == rt ? 0 : bit(rs) | bit(rt);
    case OP_BNE:
    case OP_LWL:
    case OP_LWR:
    case OP_META_LWU:
    case OP_SB:
    case OP_SH:
    case OP_SWL:
    case OP_SW:
    case OP_SWR:
    case OP_META_SWU:
        return bit(rs) | bit(rt);
    case OP_CP0:
        return is_cop_move_to(c) ? bit(rt) : 0;
    case OP_CP2:
        return is_cop2_move(c) && is_cop_move_to(c) ? bit(rt) : 0;
    default:
        return 0;
    }
}

uint64_t opcode_write_mask(uint32_t c) {
    uint32_t rt = op_rt(c), rd = op_rd(c);
    switch (op_code(c)) {
    case OP_SPECIAL:
        switch (op_funct(c)) {
        case OP_SPECIAL_SLL:
        case OP_SPECIAL_SRL:
        case OP_SPECIAL_SRA:
        case OP_SPECIAL_SLLV:
        case OP_SPECIAL_SRLV:
        case OP_SPECIAL_SRAV:
        case OP_SPECIAL_ADD:
        case OP_SPECIAL_ADDU:
        case OP_SPECIAL_SUB:
        case OP_SPECIAL_SUBU:
        case OP_SPECIAL_AND:
        case OP_SPECIAL_OR:
        case OP_SPECIAL_XOR:
        case OP_SPECIAL_NOR:
        case OP_SPECIAL_SLT:
        case OP_SPECIAL_SLTU:
        case OP_SPECIAL_JALR:
        case OP_SPECIAL_MFHI:
        case OP_SPECIAL_MFLO:
            return bit(rd);
        case OP_SPECIAL_MTHI:
            return bit(33u);
        case OP_SPECIAL_MTLO:
            return bit(32u);
        case OP_SPECIAL_MULT:
        case OP_SPECIAL_MULTU:
        case OP_SPECIAL_DIV:
        case OP_SPECIAL_DIVU:
            return mult_div_write_mask(c);
        default:
            return 0;
        }
    case OP_META_MULT2:
    case OP_META_MULTU2:
        return mult_div_write_mask(c);
    case OP_REGIMM:
        return rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL ? bit(31) : 0;
    case OP_JAL:
        return bit(31);
    case OP_ADDI:
    case OP_ADDIU:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_ANDI:
    case OP_ORI:
    case OP_XORI:
    case OP_LUI:
    case OP_LB:
    case OP_LH:
    case OP_LWL:
    case OP_LW:
    case OP_LBU:
    case OP_LHU:
    case OP_LWR:
    case OP_META_LWU:
        return bit(rt);
    case OP_CP0:
        return is_cop_move_from(c) ? bit(rt) : 0;
    case OP_CP2:
        return is_cop2_move(c) && is_cop_move_from(c) ? bit(rt) : 0;
    case OP_META:
        return bit(rd);
    default:
        return 0;
    }
}

bool is_nop(uint32_t c) {
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c);

    // A word whose only effect is a write to r0 changes nothing, unless the read itself has an effect
    // (loads and MFC0) or the word transfers control (JALR with rd = r0 is a plain jump).
    if (opcode_write_mask(c) & bit(0)) {
        switch (op_code(c)) {
        case OP_LB:
        case OP_LH:
        case OP_LWL:
        case OP_LW:
        case OP_LBU:
        case OP_LHU:
        case OP_LWR:
        case OP_META_LWU:
            return false;
        case OP_CP0:
            return op_rs(c) != OP_CP_MFC;
        default:
            return !has_delay_slot(c);
        }
    }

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
