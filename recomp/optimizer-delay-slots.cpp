// Delay-slot switching: a branch's delay-slot instruction is moved ahead of the branch only where the
// order of the two changes nothing (the slot writes no register the branch reads, and neither reads nor
// writes the register the branch links), so the emitter and interpreter need not treat it as a delay slot.
#include "opcode.h"
#include "optimizer.h"

bool recomp_can_switch_delay_slot(uint32_t branch, uint32_t ds) {
    // An exception or an undefined word in the slot is taken after the branch has run (and written its
    // link), and names the branch: it stays in its place.
    if (insn_info_of_word(ds).facts & (F_EXCEPTION | F_UNKNOWN)) return false;
    // An undefined branch word ends the run at its own address before its slot runs.
    if (insn_info_of_word(branch).facts & F_UNKNOWN) return false;

    uint64_t ds_writes = opcode_write_mask(ds);
    uint64_t ds_reads = opcode_read_mask(ds);
    auto bit = [](uint32_t reg) { return 1ull << reg; };

    switch (op_code(branch)) {
    case OP_SPECIAL:
        if (ds_writes & bit(op_rs(branch))) return false;
        if (op_funct(branch) == OP_SPECIAL_JALR && ((ds_reads | ds_writes) & bit(op_rd(branch))))
            return false;
        return true;
    case OP_REGIMM:
        if (ds_writes & bit(op_rs(branch))) return false;
        if ((op_rt(branch) == OP_REGIMM_BLTZAL || op_rt(branch) == OP_REGIMM_BGEZAL) &&
            ((ds_reads | ds_writes) & bit(31)))
            return false;
        return true;
    case OP_BLEZ:
    case OP_BGTZ:
        return !(ds_writes & bit(op_rs(branch)));
    case OP_BEQ:
    case OP_BNE:
        if (ds_writes & bit(op_rs(branch))) return false;
        if (op_rt(branch) && (ds_writes & bit(op_rt(branch)))) return false;
        return true;
    case OP_JAL:
        return !((ds_reads | ds_writes) & bit(31));
    default:
        return true;
    }
}

int recomp_switch_delay_slots(recomp_state*, block* blk) {
    opcode* list = blk->opcode_list;
    unsigned int count = blk->nb_ops;
    for (unsigned int i = 0; i + 1 < count; ++i) {
        opcode* br = &list[i];
        opcode* ds = &list[i + 1];
        if (!has_delay_slot(br->c) || br->c == 0 || op_flag_no_ds(br->flags) ||
            op_flag_emulate_branch(br->flags) || is_delay_slot(list, i))
            continue;
        if (ds->c == 0 || op_flag_sync(ds->flags) ||
            (op_flag_load_delay(ds->flags) && opcode_has_load_delay(ds->c)))
            continue;
        if (!recomp_can_switch_delay_slot(br->c, ds->c)) continue;

        opcode moved = *ds;
        opcode branch = *br;
        list[i].c = moved.c;
        list[i].address = moved.address;
        list[i].flags = moved.flags | (branch.flags & OP_FLAG_SYNC) | OP_FLAG_NO_DS;
        list[i + 1].c = branch.c;
        list[i + 1].address = branch.address;
        list[i + 1].flags = (branch.flags & ~(OP_FLAG_NO_DS | OP_FLAG_SYNC)) | OP_FLAG_NO_DS;
        ++i;
    }
    return 0;
}
