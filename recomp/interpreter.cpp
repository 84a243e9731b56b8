// The block interpreter. Handlers return to a dispatch loop rather than calling the next handler, so a
// long block costs no stack however many instructions it runs (up to RECOMP_BLOCK_MAX_OPS, on the game
// thread or a coroutine's thread, each with no more than a plain thread's stack).
#include "interpreter.h"

#include "blockcache.h"
#include "memory-access.h"
#include "opcode.h"
#include "store-observer.h"

namespace {

enum class flow : uint8_t {
    next, // continue with the next record
    skip, // continue after the next record (the delay slot already ran)
    jump, // continue at the record index in value
    end,  // leave the block; value is the next pc
};

struct step {
    flow kind;
    uint32_t value;
};

constexpr step next_step() {
    return {flow::next, 0};
}
constexpr step end_step(uint32_t pc) {
    return {flow::end, pc};
}

struct interpreter {
    recomp_state* state;
    block* blk;
    opcode* op;     // current record: in the block's list, or a temporary one fetched from memory
    int32_t cycles; // charged but not yet added to current_cycle_count
    bool in_delay_slot;
    bool no_io_tagging;
    bool temp;        // op lies outside the block's list
    bool smc_pending; // a store moved ahead of its branch wrote the block's own code
    uint16_t offset;
    uint32_t temp_pc;
};

uint32_t& gpr(interpreter* inter, uint32_t r) {
    return inter->state->regs.gpr[r];
}

void set_gpr(interpreter* inter, uint32_t r, uint32_t value) {
    if (r) inter->state->regs.gpr[r] = value;
}

uint32_t cpo(const interpreter* inter) {
    return inter->state->cycles_per_opcode;
}

// The guest address of the current instruction. A branch whose delay slot was moved ahead of it sits
// one record later than its address.
uint32_t int_get_branch_pc(const interpreter* inter) {
    if (inter->temp) return inter->temp_pc;
    uint32_t pc = inter->blk->pc + 4u * inter->offset;
    return op_flag_no_ds(inter->op->flags) ? pc - 4 : pc;
}

uint32_t int_get_pc(const interpreter* inter) {
    return inter->temp ? inter->temp_pc : inter->blk->pc + 4u * inter->offset;
}

void update_cycles_before_branch(interpreter* inter, bool has_ds) {
    uint32_t charge = cpo(inter) + (has_ds ? cpo(inter) : 0);
    inter->state->current_cycle_count += static_cast<uint32_t>(inter->cycles) + charge;
    inter->cycles = -static_cast<int32_t>(charge);
}

// The exit flags of an exception (or an undefined word) raised by the current instruction: in a delay slot
// they carry RECOMP_EXIT_IN_DELAY_SLOT, and the branch before it is noted as the console's EPC names it. (Of
// the words run from memory by the delay rules, those that raise either are dealt with before they run.)
uint32_t recomp_exception_flags(interpreter* inter, uint32_t flags) {
    if (!inter->in_delay_slot) return flags;
    inter->state->exception_branch_pc = int_get_pc(inter) - 4;
    return flags | RECOMP_EXIT_IN_DELAY_SLOT;
}

// An undefined word ends the run at its own pc, every write before it made; in a delay slot the branch has
// run (its link written), and the exit names it.
step int_unimplemented(interpreter* inter) {
    recomp_add_exit_flags(inter->state, recomp_exception_flags(inter, RECOMP_EXIT_UNKNOWN_OP));
    return end_step(int_get_pc(inter));
}

// ---------------------------------------------------------------------------------------------------
// Branch decisions shared with the delay-slot rules and the load-delay handling.

struct decision {
    bool taken;
    uint32_t target;   // where the branch goes when taken
    uint32_t link_reg; // 0 when the word links nothing
};

decision decide(const recomp_state* state, uint32_t c, uint32_t pc, uint32_t base) {
    const uint32_t* r = state->regs.gpr;
    decision d{false, 0, 0};
    int32_t rs = static_cast<int32_t>(r[op_rs(c)]);
    switch (op_code(c)) {
    case OP_SPECIAL:
        if (op_funct(c) != OP_SPECIAL_JR && op_funct(c) != OP_SPECIAL_JALR) break;
        d.taken = true;
        d.target = r[op_rs(c)];
        if (op_funct(c) == OP_SPECIAL_JALR) d.link_reg = op_rd(c);
        return d;
    case OP_J:
    case OP_JAL:
        d.taken = true;
        d.target = (base & 0xf0000000u) | (op_target(c) << 2);
        d.link_reg = op_code(c) == OP_JAL ? 31 : 0;
        return d;
    case OP_BEQ:
        d.taken = r[op_rs(c)] == r[op_rt(c)];
        break;
    case OP_BNE:
        d.taken = r[op_rs(c)] != r[op_rt(c)];
        break;
    case OP_BLEZ:
        d.taken = rs <= 0;
        break;
    case OP_BGTZ:
        d.taken = rs > 0;
        break;
    case OP_REGIMM:
        switch (op_rt(c)) {
        case OP_REGIMM_BLTZ:
            d.taken = rs < 0;
            break;
        case OP_REGIMM_BGEZ:
            d.taken = rs >= 0;
            break;
        case OP_REGIMM_BLTZAL:
            d.taken = rs < 0;
            d.link_reg = 31;
            break;
        case OP_REGIMM_BGEZAL:
            d.taken = rs >= 0;
            d.link_reg = 31;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    d.target = base + 4 + (static_cast<uint32_t>(op_simm(c)) << 2);
    (void)pc;
    return d;
}

void write_link(interpreter* inter, const decision& d, uint32_t pc) {
    if (d.link_reg) set_gpr(inter, d.link_reg, pc + 8);
}

step int_execute(interpreter* inter);

// Runs one instruction as a delay slot (it does its work and returns), charging it to the caller.
step run_as_delay_slot(interpreter* inter, opcode* op, uint16_t offset, bool temp, uint32_t pc) {
    interpreter ds = *inter;
    ds.op = op;
    ds.offset = offset;
    ds.temp = temp;
    ds.temp_pc = pc;
    ds.in_delay_slot = true;
    ds.no_io_tagging = true;
    recomp_record_fallback_instruction(inter->state);
    step s = int_execute(&ds);
    inter->cycles += static_cast<int32_t>(cpo(inter));
    inter->smc_pending = inter->smc_pending || ds.smc_pending;
    return s;
}

bool exception_raised(const recomp_state* state) {
    return state->exit_flags & (RECOMP_EXIT_BREAK | RECOMP_EXIT_SYSCALL);
}

bool undefined_word_met(const recomp_state* state) {
    return state->exit_flags & RECOMP_EXIT_UNKNOWN_OP;
}

bool is_gte_operation(uint32_t c) {
    return op_code(c) == OP_CP2 && (c & (1u << 25));
}

struct ds_result {
    uint32_t pc;
    bool ended; // the caller leaves the block at pc instead of going on with its records (a
                // self-modifying store, an SR write, an exception, words run from memory...)
};

ds_result int_delay_slot(interpreter* inter, opcode* ds_op, uint16_t ds_offset, bool ds_temp, uint32_t pc,
                         uint32_t target, bool taken);

// Runs a load-delay word (as a delay slot) and holds its value back: the register keeps its old value
// and the loaded one is returned.
uint32_t run_held(interpreter* inter, opcode* op, uint16_t offset, bool temp, uint32_t pc) {
    uint32_t reg = opcode_load_register(op->c);
    uint32_t old_value = gpr(inter, reg);
    run_as_delay_slot(inter, op, offset, temp, pc);
    uint32_t loaded = gpr(inter, reg);
    set_gpr(inter, reg, old_value);
    return loaded;
}

// Guest words run one at a time by the console's two delay rules before the run goes back to blocks;
// past this many the value in flight lands early (a loop polling a load in its branch's own slot would
// otherwise never leave), and past the second a chain of branches in branches' slots is cut.
constexpr int kMaxLoadDelayChain = 16;
constexpr int kMaxBranchChain = 256;

// Where the words run from memory by the console's delay rules stand: the next word and the one after
// it, the load in flight (reg 0: none), and whether the next word is a delay slot (and of which branch).
struct pipeline {
    uint32_t pc;
    uint32_t next;
    uint32_t load_reg;
    uint32_t load_value;
    bool in_slot;
    uint32_t branch_pc;
};

// Runs guest words fetched from memory until neither a load is in flight for the next word nor that word
// is a delay slot, by the console's two rules: a load's value reaches its register after the next
// instruction (which sees the old value, merges into the value in flight with LWL and LWR, or overwrites
// the register with its own write, which wins; a load there lands the first value and is in flight
// itself), and a branch's next instruction runs before its target, decided on the registers it saw (so a
// branch there decides from its own pc and one instruction runs at the first target before the second).
// Returns the pc to go on at; ended is set when any word ran here.
ds_result run_exact(interpreter* inter, pipeline p) {
    recomp_state* state = inter->state;
    auto land = [&] {
        if (p.load_reg) set_gpr(inter, p.load_reg, p.load_value);
        p.load_reg = 0;
    };
    for (int steps = 0;; ++steps) {
        uint32_t w = 0;
        bool fetched = recomp_fetch_opcode(state, p.pc, &w);
        if (!p.in_slot || steps >= kMaxBranchChain) {
            if (!p.load_reg || steps >= kMaxLoadDelayChain || !fetched || !opcode_reads_register(w, p.load_reg)) {
                land();
                return {p.pc, steps > 0};
            }
        }
        if (!fetched) {
            land();
            recomp_segfault_cb(state, p.pc, inter->blk);
            return {p.pc, true};
        }
        // No observer call brackets a word run here: an observed one ends the run before it, the value in
        // flight held back as the load-delay entry holds it.
        if (recomp_refuse_observed_pc(state, p.pc)) {
            if (p.load_reg) state->delayed_load_value = p.load_value;
            return {p.pc, true};
        }
        inter->cycles += static_cast<int32_t>(cpo(inter));
        recomp_record_fallback_instruction(state);
        const uint32_t pc = p.pc;

        // The block scan takes an undefined REGIMM word for a branch; run here it ends the run like any
        // other undefined word.
        if (has_delay_slot(w) && !opcode_is_unknown(w)) {
            decision d = decide(state, w, pc, pc);
            // A link into the register a load is filling wins over the load.
            if (d.link_reg && d.link_reg == p.load_reg) p.load_reg = 0;
            land();
            write_link(inter, d, pc);
            p.pc = p.next;
            p.next = d.taken ? d.target : p.next + 4;
            p.in_slot = true;
            p.branch_pc = pc;
            continue;
        }

        const bool exception = op_code(w) == OP_SPECIAL &&
                               (op_funct(w) == OP_SPECIAL_BREAK || op_funct(w) == OP_SPECIAL_SYSCALL);
        if (exception || opcode_is_unknown(w)) {
            // The run ends at the word, the load in flight landed; in a slot the exit names its branch (the
            // first target's word is the slot of a branch in a taken branch's slot, not of the word before it).
            land();
            uint32_t flags = !exception                            ? RECOMP_EXIT_UNKNOWN_OP
                             : op_funct(w) == OP_SPECIAL_SYSCALL ? RECOMP_EXIT_SYSCALL
                                                                  : RECOMP_EXIT_BREAK;
            if (p.in_slot) {
                flags |= RECOMP_EXIT_IN_DELAY_SLOT;
                state->exception_branch_pc = p.branch_pc;
                if (exception) state->exception_resume_pc = p.next;
            }
            recomp_add_exit_flags(state, flags);
            return {pc, true};
        }

        const bool delayed = opcode_has_load_delay(w) && opcode_writes_register(w, op_rt(w));
        uint32_t result = 0;
        if (delayed && opcode_is_load(w)) {
            // LWL and LWR merge into the value in flight; the base is read as it stands.
            uint32_t rt = op_rt(w);
            uint32_t rt_value = rt == p.load_reg ? p.load_value : gpr(inter, rt);
            state->access_pc = pc;
            result = recomp_rw(state, w, gpr(inter, op_rs(w)), rt_value, nullptr, nullptr, 0);
        } else {
            opcode tmp{w, 0, pc};
            interpreter alone = *inter;
            alone.op = &tmp;
            alone.temp = true;
            alone.temp_pc = pc;
            alone.in_delay_slot = true;
            alone.no_io_tagging = true;
            uint32_t old_rt = delayed ? gpr(inter, op_rt(w)) : 0;
            step s = int_execute(&alone);
            if (s.kind == flow::end && exception_raised(state)) {
                land();
                return {s.value, true};
            }
            if (s.kind == flow::end && undefined_word_met(state)) {
                land();
                return {s.value, true};
            }
            if (delayed) {
                // A coprocessor read is in flight like a load.
                result = gpr(inter, op_rt(w));
                set_gpr(inter, op_rt(w), old_rt);
            } else if (p.load_reg && opcode_writes_register(w, p.load_reg)) {
                p.load_reg = 0; // the instruction's own write wins
            }
        }
        land();
        if (delayed) {
            p.load_reg = op_rt(w);
            p.load_value = result;
        }
        p.pc = p.next;
        p.next += 4;
        p.in_slot = false;
    }
}

// The instruction at pc runs while a load into reg is still in flight (see run_exact). The value lands at
// once when the instruction does not read the register.
ds_result run_in_load_delay(interpreter* inter, uint32_t pc, uint32_t reg, uint32_t value) {
    return run_exact(inter, {pc, pc + 4, reg, value, false, 0});
}

// A BREAK or SYSCALL just ran in the delay slot at pc: execution goes on at next once it is dealt with.
ds_result exception_in_slot(recomp_state* state, uint32_t pc, uint32_t next) {
    if (state->exit_flags & RECOMP_EXIT_IN_DELAY_SLOT) state->exception_resume_pc = next;
    return {pc, true};
}

// The delay-slot rules of a branch or jump at pc with the given target and decision.
ds_result int_delay_slot(interpreter* inter, opcode* ds_op, uint16_t ds_offset, bool ds_temp, uint32_t pc,
                         uint32_t target, bool taken) {
    recomp_state* state = inter->state;
    uint32_t ds_c = ds_op->c;
    uint32_t ds_pc = pc + 4;

    // An RFE returning to the instruction after a GTE operation at EPC returns to the operation itself:
    // the exception was taken before it ran.
    if (op_code(ds_c) == OP_CP0 && op_rs(ds_c) == OP_CP0_RFE && state->regs.cp0[14] == target - 4) {
        uint32_t w;
        if (recomp_fetch_opcode(state, state->regs.cp0[14], &w) && is_gte_operation(w))
            target = state->regs.cp0[14];
    }

    if (inter->in_delay_slot) return {target, false};

    if (!taken) {
        if (!ds_temp && op_flag_load_delay_not_taken(ds_op->flags) && op_flag_load_delay(ds_op->flags) &&
            opcode_has_load_delay(ds_c)) {
            // The instruction after the slot reads the loaded register: it runs in the load's delay.
            uint32_t loaded = run_held(inter, ds_op, ds_offset, ds_temp, ds_pc);
            ds_result r = run_in_load_delay(inter, pc + 8, opcode_load_register(ds_c), loaded);
            return {r.pc, true};
        }
        step s = run_as_delay_slot(inter, ds_op, ds_offset, ds_temp, ds_pc);
        if (s.kind == flow::end && exception_raised(state)) return exception_in_slot(state, s.value, pc + 8);
        if (s.kind == flow::end && undefined_word_met(state)) return {s.value, true};
        return {pc + 8, s.kind == flow::end};
    }

    if (has_delay_slot(ds_c)) return run_exact(inter, {ds_pc, target, 0, 0, true, pc});

    if (opcode_has_load_delay(ds_c)) {
        // The first instruction at the target is the next one executed: it runs in the load's delay.
        uint32_t loaded = run_held(inter, ds_op, ds_offset, ds_temp, ds_pc);
        return run_in_load_delay(inter, target, opcode_load_register(ds_c), loaded);
    }

    step s = run_as_delay_slot(inter, ds_op, ds_offset, ds_temp, ds_pc);
    if (s.kind == flow::end && exception_raised(state)) return exception_in_slot(state, s.value, target);
    // An undefined word in the slot ends the run at itself (the branch has run, its link written).
    if (s.kind == flow::end && undefined_word_met(state)) return {s.value, true};
    return {target, s.kind == flow::end};
}

// The delay-slot record of the current (in-list) branch, or none when the block ends at the branch.
opcode* delay_slot_record(interpreter* inter) {
    if (inter->temp || inter->offset + 1u >= inter->blk->nb_ops) return nullptr;
    return inter->op + 1;
}

// A branch whose delay slot lies beyond the block's last record (the block was cut there): the next
// block starts at the branch, so nothing of it may run here.
bool missing_delay_slot(interpreter* inter) {
    return !inter->in_delay_slot && !op_flag_no_ds(inter->op->flags) && !delay_slot_record(inter);
}

step int_jump_common(interpreter* inter, uint32_t target) {
    uint32_t pc = int_get_branch_pc(inter);
    bool no_ds = op_flag_no_ds(inter->op->flags);
    if (!inter->in_delay_slot) update_cycles_before_branch(inter, !no_ds);
    if (no_ds || inter->in_delay_slot) return end_step(target);
    opcode* ds = delay_slot_record(inter);
    ds_result r =
        int_delay_slot(inter, ds, static_cast<uint16_t>(inter->offset + 1), false, pc, target, true);
    return end_step(r.pc);
}

step int_J(interpreter* inter) {
    if (missing_delay_slot(inter)) return end_step(int_get_branch_pc(inter));
    uint32_t pc = int_get_branch_pc(inter);
    uint32_t target = (pc & 0xf0000000u) | (op_target(inter->op->c) << 2);
    if (op_code(inter->op->c) == OP_JAL) set_gpr(inter, 31, pc + 8);
    return int_jump_common(inter, target);
}

step int_JR(interpreter* inter) {
    if (missing_delay_slot(inter)) return end_step(int_get_branch_pc(inter));
    uint32_t c = inter->op->c;
    uint32_t pc = int_get_branch_pc(inter);
    uint32_t target = gpr(inter, op_rs(c)); // read before the link is written
    if (op_funct(c) == OP_SPECIAL_JALR) set_gpr(inter, op_rd(c), pc + 8);
    return int_jump_common(inter, target);
}

uint32_t local_target_index(const interpreter* inter) {
    int32_t idx = static_cast<int32_t>(inter->offset) + 1 + op_simm(inter->op->c) -
                  (op_flag_no_ds(inter->op->flags) ? 1 : 0);
    return static_cast<uint32_t>(idx);
}

bool can_continue_locally(const interpreter* inter) {
    if (inter->temp || inter->in_delay_slot || !op_flag_local_branch(inter->op->flags) ||
        op_simm(inter->op->c) < 0)
        return false;
    return local_target_index(inter) < inter->blk->nb_ops;
}

step int_branch(interpreter* inter, const decision& d) {
    recomp_state* state = inter->state;
    opcode* op = inter->op;
    uint32_t pc = int_get_branch_pc(inter);
    bool no_ds = op_flag_no_ds(op->flags);

    if (!inter->in_delay_slot) update_cycles_before_branch(inter, !no_ds);
    uint32_t target = d.target;

    if (no_ds) {
        if (d.taken) {
            // After its slot wrote the block's code, the branch leaves the block whichever way it goes.
            if (!inter->smc_pending && can_continue_locally(inter)) return {flow::jump, local_target_index(inter)};
            return end_step(target);
        }
        if (inter->in_delay_slot) return next_step();
        if (inter->smc_pending) return end_step(pc + 8);
        return next_step();
    }

    if (inter->in_delay_slot) return d.taken ? end_step(target) : next_step();

    opcode* ds = inter->op + 1;
    if (!d.taken && has_delay_slot(ds->c)) {
        // Not taken with a branch in its delay slot: that branch is simply the next instruction, with
        // its own delay slot, and it was charged here already.
        if (op_flag_emulate_branch(op->flags)) return end_step(pc + 4);
        return next_step();
    }

    ds_result r =
        int_delay_slot(inter, ds, static_cast<uint16_t>(inter->offset + 1), false, pc, target, d.taken);
    if (exception_raised(state)) return end_step(r.pc);

    if (d.taken) {
        if (!r.ended && r.pc == target && can_continue_locally(inter))
            return {flow::jump, local_target_index(inter)};
        return end_step(r.pc);
    }
    if (r.ended || r.pc != pc + 8) return end_step(r.pc);
    if (op_flag_emulate_branch(op->flags)) return end_step(pc + 8);
    return {flow::skip, 0};
}

step int_conditional(interpreter* inter) {
    if (missing_delay_slot(inter)) return end_step(int_get_branch_pc(inter));
    uint32_t c = inter->op->c;
    uint32_t pc = int_get_branch_pc(inter);
    decision d = decide(inter->state, c, pc, pc);
    // BLTZAL and BGEZAL link whether taken or not; the comparison read rs before.
    write_link(inter, d, pc);
    return int_branch(inter, d);
}

// ---------------------------------------------------------------------------------------------------
// Instruction handlers.

step int_special(interpreter* inter) {
    uint32_t c = inter->op->c;
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c), sa = op_sa(c);
    uint32_t vs = gpr(inter, rs), vt = gpr(inter, rt);
    recomp_state* state = inter->state;
    uint32_t* r = state->regs.gpr;

    switch (op_funct(c)) {
    case OP_SPECIAL_SLL:
        set_gpr(inter, rd, vt << sa);
        break;
    case OP_SPECIAL_SRL:
        set_gpr(inter, rd, vt >> sa);
        break;
    case OP_SPECIAL_SRA:
        set_gpr(inter, rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> sa));
        break;
    case OP_SPECIAL_SLLV:
        set_gpr(inter, rd, vt << (vs & 31));
        break;
    case OP_SPECIAL_SRLV:
        set_gpr(inter, rd, vt >> (vs & 31));
        break;
    case OP_SPECIAL_SRAV:
        set_gpr(inter, rd, static_cast<uint32_t>(static_cast<int32_t>(vt) >> (vs & 31)));
        break;
    case OP_SPECIAL_JR:
    case OP_SPECIAL_JALR:
        return int_JR(inter);
    case OP_SPECIAL_SYSCALL:
    case OP_SPECIAL_BREAK: {
        uint32_t flags = op_funct(c) == OP_SPECIAL_SYSCALL ? RECOMP_EXIT_SYSCALL : RECOMP_EXIT_BREAK;
        recomp_add_exit_flags(state, recomp_exception_flags(inter, flags));
        return end_step(int_get_pc(inter));
    }
    case OP_SPECIAL_MFHI:
        set_gpr(inter, rd, r[REG_HI]);
        break;
    case OP_SPECIAL_MTHI:
        r[REG_HI] = vs;
        break;
    case OP_SPECIAL_MFLO:
        set_gpr(inter, rd, r[REG_LO]);
        break;
    case OP_SPECIAL_MTLO:
        r[REG_LO] = vs;
        break;
    case OP_SPECIAL_MULT:
    case OP_SPECIAL_MULTU:
    case OP_SPECIAL_DIV:
    case OP_SPECIAL_DIVU: {
        uint32_t lo, hi;
        switch (op_funct(c)) {
        case OP_SPECIAL_MULT: {
            uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vs)) *
                                               static_cast<int64_t>(static_cast<int32_t>(vt)));
            lo = static_cast<uint32_t>(p);
            hi = static_cast<uint32_t>(p >> 32);
            break;
        }
        case OP_SPECIAL_MULTU: {
            uint64_t p = static_cast<uint64_t>(vs) * vt;
            lo = static_cast<uint32_t>(p);
            hi = static_cast<uint32_t>(p >> 32);
            break;
        }
        case OP_SPECIAL_DIV: {
            int32_t n = static_cast<int32_t>(vs), dv = static_cast<int32_t>(vt);
            if (dv == 0) {
                lo = n < 0 ? 1 : 0xffffffffu;
                hi = vs;
            } else if (dv == -1) {
                lo = 0u - vs; // -0x80000000 / -1 wraps to 0x80000000
                hi = 0;
            } else {
                lo = static_cast<uint32_t>(n / dv);
                hi = static_cast<uint32_t>(n % dv);
            }
            break;
        }
        default:
            if (vt == 0) {
                lo = 0xffffffffu;
                hi = vs;
            } else {
                lo = vs / vt;
                hi = vs % vt;
            }
            break;
        }
        if (!op_flag_no_lo(inter->op->flags)) r[rd ? rd : REG_LO] = lo;
        if (!op_flag_no_hi(inter->op->flags)) r[sa ? sa : REG_HI] = hi;
        r[0] = 0;
        break;
    }
    case OP_SPECIAL_ADD:
    case OP_SPECIAL_ADDU:
        set_gpr(inter, rd, vs + vt);
        break;
    case OP_SPECIAL_SUB:
    case OP_SPECIAL_SUBU:
        set_gpr(inter, rd, vs - vt);
        break;
    case OP_SPECIAL_AND:
        set_gpr(inter, rd, vs & vt);
        break;
    case OP_SPECIAL_OR:
        set_gpr(inter, rd, vs | vt);
        break;
    case OP_SPECIAL_XOR:
        set_gpr(inter, rd, vs ^ vt);
        break;
    case OP_SPECIAL_NOR:
        set_gpr(inter, rd, ~(vs | vt));
        break;
    case OP_SPECIAL_SLT:
        set_gpr(inter, rd, static_cast<int32_t>(vs) < static_cast<int32_t>(vt));
        break;
    case OP_SPECIAL_SLTU:
        set_gpr(inter, rd, vs < vt);
        break;
    default:
        return int_unimplemented(inter);
    }
    return next_step();
}

step int_mult2(interpreter* inter) {
    uint32_t c = inter->op->c;
    uint32_t rs = gpr(inter, op_rs(c));
    uint32_t s = c & 0x3f;
    bool is_signed = op_code(c) == OP_META_MULT2;
    uint32_t lo, hi;
    if (s >= 32) {
        lo = 0;
        hi = rs << (s - 32);
    } else {
        lo = rs << s;
        if (s == 0)
            hi = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31) : 0;
        else if (is_signed)
            hi = static_cast<uint32_t>(static_cast<int32_t>(rs) >> (32 - s));
        else
            hi = rs >> (32 - s);
    }
    uint32_t* r = inter->state->regs.gpr;
    if (!op_flag_no_lo(inter->op->flags)) r[op_rd(c) ? op_rd(c) : REG_LO] = lo;
    if (!op_flag_no_hi(inter->op->flags)) r[op_sa(c) ? op_sa(c) : REG_HI] = hi;
    r[0] = 0;
    return next_step();
}

step int_meta(interpreter* inter) {
    uint32_t c = inter->op->c;
    uint32_t vs = gpr(inter, op_rs(c));
    uint32_t v;
    switch (c & 0x1f) {
    case OP_META_MOV:
        v = vs;
        break;
    case OP_META_EXTC:
        v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(vs)));
        break;
    case OP_META_EXTS:
        v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(vs)));
        break;
    case OP_META_COM:
        v = ~vs;
        break;
    default:
        return int_unimplemented(inter);
    }
    set_gpr(inter, op_rd(c), v);
    return next_step();
}

step int_immediate(interpreter* inter) {
    uint32_t c = inter->op->c;
    uint32_t rt = op_rt(c);
    uint32_t vs = gpr(inter, op_rs(c));
    uint32_t simm = static_cast<uint32_t>(op_simm(c));
    uint32_t imm = op_imm(c);
    switch (op_code(c)) {
    case OP_ADDI:
    case OP_ADDIU:
        set_gpr(inter, rt, vs + simm);
        break;
    case OP_SLTI:
        set_gpr(inter, rt, static_cast<int32_t>(vs) < op_simm(c));
        break;
    case OP_SLTIU:
        set_gpr(inter, rt, vs < simm);
        break;
    case OP_ANDI:
        set_gpr(inter, rt, vs & imm);
        break;
    case OP_ORI:
        set_gpr(inter, rt, vs | imm);
        break;
    case OP_XORI:
        set_gpr(inter, rt, vs ^ imm);
        break;
    case OP_LUI:
        set_gpr(inter, rt, imm << 16);
        break;
    default:
        return int_unimplemented(inter);
    }
    return next_step();
}

step int_io(interpreter* inter) {
    recomp_state* state = inter->state;
    opcode* op = inter->op;
    uint32_t c = op->c;
    uint32_t* flags = inter->no_io_tagging || inter->temp ? nullptr : &op->flags;
    state->access_pc = inter->temp ? inter->temp_pc : op->address;
    // A store of the block's own records may write one of the block's words (see recomp_state::own_first).
    const bool own_store = !inter->temp && opcode_is_store(c);
    if (own_store) recomp_note_own_words(state, recomp_block_word_index(inter->blk), inter->blk->nb_ops);
    uint32_t result = recomp_rw(state, c, gpr(inter, op_rs(c)), gpr(inter, op_rt(c)), flags,
                                inter->temp ? nullptr : inter->blk, inter->offset);
    if (opcode_is_load(c)) {
        if (!inter->temp && !inter->in_delay_slot && is_hazard_load(inter->blk->opcode_list, inter->offset)) {
            // The next instruction reads the loaded register, or lies past the block and may: it runs in
            // the load's delay, and the block ends there as compiled code ends it.
            return end_step(run_in_load_delay(inter, op->address + 4, op_rt(c), result).pc);
        }
        if (op_code(c) != OP_LWC2) set_gpr(inter, op_rt(c), result);
        return next_step();
    }
    const bool smc = !inter->temp && op_flag_smc(op->flags);
    if (smc || (own_store && recomp_own_words_written(state, inter->blk->nb_ops))) {
        // The store wrote this block's own code (at an address known when the block was built, or found at
        // run time): stop right after it so that the words after it are fetched again.
        uint32_t next_pc = op->address + 4;
        if (smc) recomp_invalidate(state, next_pc, 4);
        if (op_flag_no_ds(op->flags)) {
            // Moved ahead of its branch: the branch still runs, and then leaves the block.
            inter->smc_pending = true;
            return next_step();
        }
        return end_step(next_pc);
    }
    return next_step();
}

step int_cop0(interpreter* inter) {
    recomp_state* state = inter->state;
    uint32_t c = inter->op->c;
    switch (op_rs(c)) {
    case OP_CP_MFC:
    case OP_CP_CFC:
        set_gpr(inter, op_rt(c), recomp_mfc(state, c));
        return next_step();
    case OP_CP_MTC:
    case OP_CP_CTC: {
        uint32_t rd = op_rd(c);
        recomp_mtc(state, c, static_cast<uint8_t>(rd), gpr(inter, op_rt(c)));
        if ((rd == 12 || rd == 13) && !op_flag_no_ds(inter->op->flags))
            return end_step(int_get_pc(inter) + 4);
        return next_step();
    }
    case OP_CP0_RFE:
        recomp_rfe(state);
        return next_step();
    default:
        recomp_cp(state, c);
        return next_step();
    }
}

step int_cop2(interpreter* inter) {
    recomp_state* state = inter->state;
    uint32_t c = inter->op->c;
    if (op_funct(c) != 0 || (op_rs(c) & 0x10)) {
        recomp_cp(state, c);
        return next_step();
    }
    switch (op_rs(c)) {
    case OP_CP_MFC:
    case OP_CP_CFC:
        set_gpr(inter, op_rt(c), recomp_mfc(state, c));
        return next_step();
    case OP_CP_MTC:
    case OP_CP_CTC:
        recomp_mtc(state, c, static_cast<uint8_t>(op_rd(c)), gpr(inter, op_rt(c)));
        return next_step();
    default:
        return int_unimplemented(inter);
    }
}

step int_regimm(interpreter* inter) {
    switch (op_rt(inter->op->c)) {
    case OP_REGIMM_BLTZ:
    case OP_REGIMM_BGEZ:
    case OP_REGIMM_BLTZAL:
    case OP_REGIMM_BGEZAL:
        return int_conditional(inter);
    default:
        return int_unimplemented(inter);
    }
}

// Dispatch on the primary opcode, by the handler group each instruction row names.
enum int_group : uint8_t {
    IG_special,
    IG_regimm,
    IG_J,
    IG_conditional,
    IG_immediate,
    IG_cop0,
    IG_cop2,
    IG_mult2,
    IG_io,
    IG_meta,
    IG_unimplemented,
};

constexpr uint8_t kRowGroup[] = {
#define RECOMP_INSN_GROUP(id, mn, key, value, fmt, reads, writes, facts, width, interp, emit) IG_##interp,
    RECOMP_INSN_TABLE(RECOMP_INSN_GROUP)
#undef RECOMP_INSN_GROUP
};

struct int_dispatch {
    uint8_t group[64];
    bool consistent; // the rows sharing a primary opcode name one group
    constexpr int_dispatch() : group{}, consistent(true) {
        bool set[64] = {};
        for (uint32_t i = 0; i < INSN_COUNT; ++i) {
            const insn_info& r = kInsnTable[i];
            if (r.key == KEY_PRIMARY && r.value == INSN_ANY) continue;
            uint32_t code = insn_primary(static_cast<insn_id>(i));
            if (set[code] && group[code] != kRowGroup[i]) consistent = false;
            group[code] = kRowGroup[i];
            set[code] = true;
        }
        for (uint32_t code = 0; code < 64; ++code)
            if (!set[code]) group[code] = kRowGroup[INSN_invalid];
    }
};
constexpr int_dispatch kDispatch;
static_assert(kDispatch.consistent, "one interpreter handler group per primary opcode");

step int_execute(interpreter* inter) {
    switch (kDispatch.group[op_code(inter->op->c)]) {
    case IG_special:
        return int_special(inter);
    case IG_regimm:
        return int_regimm(inter);
    case IG_J:
        return int_J(inter);
    case IG_conditional:
        return int_conditional(inter);
    case IG_immediate:
        return int_immediate(inter);
    case IG_cop0:
        return int_cop0(inter);
    case IG_cop2:
        return int_cop2(inter);
    case IG_mult2:
        return int_mult2(inter);
    case IG_io:
        return int_io(inter);
    case IG_meta:
        return int_meta(inter);
    default:
        return int_unimplemented(inter);
    }
}

// The dispatch loop: runs records from inter->offset until a handler leaves the block, an observed
// instruction is met, or the list ends (the block then falls through to the word after it).
uint32_t int_run(interpreter* inter) {
    recomp_state* state = inter->state;
    block* blk = inter->blk;
    for (;;) {
        inter->op = &blk->opcode_list[inter->offset];
        // No observer call brackets an instruction run here: an observed one ends the run before it (and
        // is not charged).
        if (recomp_refuse_observed_pc(state, inter->op->address)) {
            inter->cycles -= static_cast<int32_t>(cpo(inter));
            return inter->op->address;
        }
        recomp_record_fallback_instruction(state);
        step s = int_execute(inter);

        uint32_t next;
        switch (s.kind) {
        case flow::end:
            return s.value;
        case flow::next:
            next = inter->offset + 1u;
            break;
        case flow::skip:
            next = inter->offset + 2u;
            break;
        default:
            next = s.value;
            break;
        }
        if (next >= blk->nb_ops) return blk->pc + 4u * blk->nb_ops;

        inter->cycles += static_cast<int32_t>(cpo(inter));
        inter->offset = static_cast<uint16_t>(next);
        if (op_flag_sync(blk->opcode_list[next].flags)) {
            state->current_cycle_count += static_cast<uint32_t>(inter->cycles);
            inter->cycles = 0;
        }
    }
}

} // namespace

bool recomp_branch_is_taken(const recomp_state* state, uint32_t c) {
    return decide(state, c, 0, 0).taken;
}

uint32_t recomp_branch_target(const recomp_state* state, uint32_t c, uint32_t pc) {
    decision d = decide(state, c, pc, pc);
    return d.taken ? d.target : pc + 8;
}

uint32_t recomp_emulate_block(recomp_state* state, block* blk, uint32_t pc) {
    uint32_t offset = (kunseg(pc) - kunseg(blk->pc)) >> 2;
    if (!blk->opcode_list || (blk->flags & BLOCK_NO_OPCODE_LIST) || kunseg(pc) < kunseg(blk->pc) ||
        offset >= blk->nb_ops) {
        recomp_pr_err("PC 0x%08x is outside block at PC 0x%08x\n", pc, blk->pc);
        recomp_add_exit_flags(state, RECOMP_EXIT_SEGFAULT);
        return 0;
    }
    interpreter inter{};
    inter.state = state;
    inter.blk = blk;
    inter.offset = static_cast<uint16_t>(offset);
    uint32_t next = int_run(&inter);
    state->current_cycle_count += state->cycles_per_opcode + static_cast<uint32_t>(inter.cycles);
    return next;
}

uint32_t recomp_fallback_block(recomp_state* state, block* blk, uint32_t pc, uint32_t reason,
                               int32_t detail) {
    if (!recomp_begin_fallback(state, reason, pc, detail)) return pc;
    uint32_t next = recomp_emulate_block(state, blk, pc);
    state->current_fallback_reason = 0;
    return next;
}

uint32_t recomp_fallback_unsupported_control_flow(recomp_state* state, block* blk, uint32_t pc) {
    return recomp_fallback_block(state, blk, pc, RECOMP_FALLBACK_UNSUPPORTED_CONTROL_FLOW, 0);
}

uint32_t recomp_handle_load_delay(recomp_state* state, block* blk, uint32_t pc, uint8_t reg) {
    interpreter inter{};
    inter.state = state;
    inter.blk = blk;
    inter.no_io_tagging = true;
    opcode none{0, 0, pc};
    inter.op = &none;
    inter.temp = true;
    inter.temp_pc = pc;
    uint32_t next = run_in_load_delay(&inter, pc, reg, state->delayed_load_value).pc;
    state->current_cycle_count += static_cast<uint32_t>(inter.cycles);
    return next;
}

uint32_t recomp_check_load_delay(recomp_state* state, uint32_t pc, uint8_t reg) {
    uint32_t word;
    if (!recomp_fetch_opcode(state, pc, &word) || !opcode_reads_register(word, reg)) {
        if (reg) state->regs.gpr[reg] = state->delayed_load_value;
        return pc;
    }
    // The instruction would run in the interpreter, where no observer call brackets it.
    if (recomp_refuse_observed_pc(state, pc)) return pc;
    block* blk = recomp_get_block(state, pc);
    if (!blk) {
        recomp_pr_err("Unable to get block at PC 0x%08x\n", pc);
        recomp_add_exit_flags(state, RECOMP_EXIT_SEGFAULT);
        return 0;
    }
    if (!recomp_begin_fallback(state, RECOMP_FALLBACK_LOAD_DELAY_HAZARD, pc, 0)) return pc;
    uint32_t next = recomp_handle_load_delay(state, blk, pc, reg);
    state->current_fallback_reason = 0;
    return next;
}
