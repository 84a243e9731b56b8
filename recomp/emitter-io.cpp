// Emission of loads, stores and coprocessor instructions.
//
// Inline accesses reach host memory only inside the map entry they were classified for: the address
// is folded into the entry by a mask (the entry's length is a power of two and its start is aligned to
// it), aligned down to the access width, and an unaligned word or a bounded entry is checked against
// the end of the entry, with the access going through C when it would run past it. An access whose
// region is chosen at run time (IO_MODE_DIRECT) takes the inline path only for an address inside RAM
// (with its mirrors) or the scratchpad, and goes through C for any other address. A store that may hit
// code tests the block cache's bitmap of translated words and has the blocks over the written word
// revoked through C.
#include "blockcache.h"
#include "emitter-internal.h"
#include "memmanager.h"
#include "memory-access.h"
#include "opcode.h"

#include <initializer_list>
#include <iterator>
#include <vector>

using namespace recomp_emit;

namespace {

regcache* ioRC(const compiler_state* cs) {
    return cs->reg_cache;
}

bool is_unaligned(uint32_t code) {
    return code == OP_META_LWU || code == OP_META_SWU;
}

uint8_t load_flags(uint32_t code) {
    return (insn_info_of_word(code << 26).facts & F_ZERO_EXTEND) ? WANT_SEXT | WANT_ZEXT : WANT_SEXT;
}

void emit_load(jit_state_t* j, uint32_t code, jit_gpr_t d, jit_gpr_t addr) {
    switch (code) {
    case OP_LB:
        jit_ldr_c(j, d, addr);
        break;
    case OP_LBU:
        jit_ldr_uc(j, d, addr);
        break;
    case OP_LH:
        jit_ldr_s(j, d, addr);
        break;
    case OP_LHU:
        jit_ldr_us(j, d, addr);
        break;
    case OP_META_LWU:
        jit_unldr(j, d, addr, 4);
        break;
    default:
        jit_ldr_i(j, d, addr);
        break;
    }
}

// d = the value at host address addr + disp; an aligned access adds the displacement in its addressing.
void emit_load_at(jit_state_t* j, uint32_t code, jit_gpr_t d, jit_gpr_t addr, jit_word_t disp) {
    switch (code) {
    case OP_LB:
        jit_ldxi_c(j, d, addr, disp);
        break;
    case OP_LBU:
        jit_ldxi_uc(j, d, addr, disp);
        break;
    case OP_LH:
        jit_ldxi_s(j, d, addr, disp);
        break;
    case OP_LHU:
        jit_ldxi_us(j, d, addr, disp);
        break;
    case OP_META_LWU:
        jit_addi(j, addr, addr, disp);
        jit_unldr(j, d, addr, 4);
        break;
    default:
        jit_ldxi_i(j, d, addr, disp);
        break;
    }
}

// The store of v at host address addr + disp; an aligned access adds the displacement in its addressing,
// an unaligned word adds it into h first.
void emit_store_at(jit_state_t* j, uint32_t code, jit_gpr_t addr, jit_word_t disp, jit_gpr_t v, jit_gpr_t h) {
    switch (code) {
    case OP_SB:
        jit_stxi_c(j, disp, addr, v);
        break;
    case OP_SH:
        jit_stxi_s(j, disp, addr, v);
        break;
    case OP_META_SWU:
        jit_addi(j, h, addr, disp);
        jit_unstr(j, h, v, 4);
        break;
    default:
        jit_stxi_i(j, disp, addr, v);
        break;
    }
}

// A region with callbacks that compiled code reaches inline behind the client's gates.
bool gated_region(const compiler_state* cs, uint32_t region) {
    return cs->inline_access && cs->regions[region].has_ops &&
           (region == RECOMP_REGION_RAM || region == RECOMP_REGION_SCRATCH);
}

// Inline use of a region by a given access: loads may read a region that has callbacks (a load the
// optimiser placed at a known address in RAM, the scratchpad or the BIOS reads it inline whatever the
// entry's operations); stores may not, unless the region is gated or is the hardware registers' (the
// optimiser places a store there only where the client declared it plain memory).
bool region_usable(const compiler_state* cs, uint32_t region, bool store) {
    const recomp_inline_region& r = cs->regions[region];
    if (!r.ok) return false;
    if (store && r.has_ops && region != RECOMP_REGION_HW && !gated_region(cs, region)) return false;
    return region == RECOMP_REGION_HW || r.foldable;
}

constexpr jit_word_t kLoadGate = RECOMP_STATE_OFFSET(inline_gates);
constexpr jit_word_t kStoreGate = RECOMP_STATE_OFFSET(inline_gates) + 4;
constexpr jit_word_t kScratchStoreGate = RECOMP_STATE_OFFSET(inline_gates) + 8;
constexpr jit_word_t kWatchWords = RECOMP_STATE_OFFSET(inline_watch.words);
constexpr jit_word_t kWatchRegisters = RECOMP_STATE_OFFSET(inline_watch.registers);
constexpr jit_word_t kWatchLoads = RECOMP_STATE_OFFSET(inline_watch.loads);
constexpr jit_word_t kWatchDrops = RECOMP_STATE_OFFSET(inline_watch.drops);
constexpr jit_word_t kWatchValues = RECOMP_STATE_OFFSET(inline_watch.values);
constexpr jit_word_t kWatchCopies = RECOMP_STATE_OFFSET(inline_watch.copies);
constexpr jit_word_t kWatchRecords = RECOMP_STATE_OFFSET(inline_watch.records);
constexpr jit_word_t kWatchRecordsOf = RECOMP_STATE_OFFSET(inline_watch.records_of);
constexpr jit_word_t kWatchScreens = RECOMP_STATE_OFFSET(inline_watch.screens);
constexpr jit_word_t kWatchCarries = RECOMP_STATE_OFFSET(inline_watch.carries);
constexpr jit_word_t kWatchScreenRecords = RECOMP_STATE_OFFSET(inline_watch.screen_records);
// The watch's bit of the first scratchpad word (RAM's 512 Ki words come first).
constexpr uint32_t kWatchScratchFirst = 0x80000;

// A watched register that a load overwrites leaves the watch for its drops, so that the client need not be
// called to forget it. t is a scratch register.
void emit_watch_drop(compiler_state* cs, uint32_t rt, jit_gpr_t t) {
    jit_state_t* j = J(cs);
    const uint32_t bit = 1u << rt;
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchRegisters);
    jit_node_t* unwatched = jit_bmci(j, t, static_cast<jit_word_t>(bit));
    jit_andi(j, t, t, static_cast<jit_word_t>(~bit));
    jit_stxi_i(j, kWatchRegisters, RECOMP_REG_STATE, t);
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchDrops);
    jit_ori(j, t, t, static_cast<jit_word_t>(bit));
    jit_stxi_i(j, kWatchDrops, RECOMP_REG_STATE, t);
    jit_patch(j, unwatched);
}

// A load's instruction-level half of the watch (recomp_inline_watch): a watched word-load instruction goes
// through the operations; a load into a watched register drops it. Appends the branches to the operations
// to slow; t is a scratch register.
void emit_watched_load(compiler_state* cs, const opcode* op, jit_gpr_t t, NodeList& slow) {
    jit_state_t* j = J(cs);
    uint32_t code = op_code(op->c);
    uint32_t rt = op_rt(op->c);
    if (rt != 0 && code != OP_LWC2) emit_watch_drop(cs, rt, t);
    if (code == OP_LW) {
        jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchLoads);
        slow.push_back(jit_bmsi(j, t, static_cast<jit_word_t>(recomp_inline_watch_load_bit(op->c))));
    }
}

// A store's: a store of the screen registers, and a word store from a watched register of the word the
// client noted for it, go through the operations, or to `placed` when the client hears of them there
// (recomp_ops::placed_store); a store of another word goes on inline and leaves the register watched. val
// holds the stored value; t and u are scratch registers.
void emit_watched_store(compiler_state* cs, const opcode* op, jit_gpr_t val, jit_gpr_t t, jit_gpr_t u,
                        NodeList& slow, NodeList& placed) {
    jit_state_t* j = J(cs);
    uint32_t code = op_code(op->c);
    uint32_t rt = op_rt(op->c);
    NodeList& noting = cs->state->ops.placed_store ? placed : slow;
    if (code == OP_SWC2) {
        if (rt >= 12 && rt <= 15) noting.push_back(jit_jmpi(j));
        return;
    }
    if (code != OP_SW || rt == 0) return;
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchRegisters);
    jit_node_t* unwatched = jit_bmci(j, t, static_cast<jit_word_t>(1u) << rt);
    // The host register may hold the guest word extended either way: the two are compared in 32 bits.
    jit_ldxi_ui(j, u, RECOMP_REG_STATE, kWatchValues + 4 * static_cast<jit_word_t>(rt));
    jit_xorr(j, u, u, val);
    jit_extr_ui(j, u, u);
    noting.push_back(jit_beqi(j, u, 0));
    jit_patch(j, unwatched);
}

// Clears bit h of the watch when it is set, leaving a clear bit unwritten; t is a scratch register.
void emit_clear_watch_bit(jit_state_t* j, jit_gpr_t t, jit_gpr_t h) {
    jit_ldxi(j, t, RECOMP_REG_STATE, kWatchWords);
    jit_node_t* placed = jit_bbsr(j, t, h);
    jit_node_t* unplaced = jit_jmpi(j);
    jit_patch(j, placed);
    jit_bclrr(j, t, h);
    jit_patch(j, unplaced);
}

// The call of placed_store with its argument in h: the written word's bit is taken out of the watch first
// (the client's note sets it again). t is a scratch register; h is lost.
void emit_placed_call(compiler_state* cs, const opcode* op, jit_gpr_t t, jit_gpr_t h) {
    jit_state_t* j = J(cs);
    jit_andi(j, h, h, RECOMP_PLACED_WORD_MASK);
    emit_clear_watch_bit(j, t, h);
    jit_ori(j, h, h,
            static_cast<jit_word_t>(recomp_placed_arg(0, op_rt(op->c), op_code(op->c) == OP_SWC2)));
    emit_c_call_reg(cs, reinterpret_cast<const void*>(cs->state->ops.placed_store), h, false);
}

// A store the client hears of through placed_store, h holding its argument (recomp_placed_arg), the written
// word still in the watch as it was: a word store from a register the watch's copies name copies the
// register's record to the written word's and sets the word's bit, which is all the client's note would do
// (and by far the most common note); any other calls placed_store. t is a scratch register; h is lost.
void emit_placed_note(compiler_state* cs, const opcode* op, jit_gpr_t t, jit_gpr_t h) {
    jit_state_t* j = J(cs);
    if (op_code(op->c) != OP_SW) {
        emit_placed_call(cs, op, t, h);
        return;
    }
    const uint32_t rt = op_rt(op->c);
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchCopies);
    jit_node_t* called = jit_bmci(j, t, static_cast<jit_word_t>(1u) << rt);
    jit_andi(j, h, h, RECOMP_PLACED_WORD_MASK);
    jit_ldxi(j, t, RECOMP_REG_STATE, kWatchWords);
    jit_bsetr(j, t, h);
    jit_muli(j, h, h, static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES));
    jit_ldxi(j, t, RECOMP_REG_STATE, kWatchRecords);
    jit_addr(j, h, h, t);
    const jit_word_t from = kWatchRecordsOf + static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES * rt);
    for (jit_word_t k = 0; k < static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES); k += 8) {
        jit_ldxi_l(j, t, RECOMP_REG_STATE, from + k);
        jit_stxi_l(j, k, h, t);
    }
    jit_node_t* noted = jit_jmpi(j);
    jit_patch(j, called);
    emit_placed_call(cs, op, t, h);
    jit_patch(j, noted);
}

// A heard MFC2 of screen register rd into rt (not r0) after a GTE command of the same pass: when the client
// left the slot's record in the watch and the register still holds the record's word, rt carries the record
// as the client's carry would (recomp_inline_watch::screens); any other move calls the client. The value was
// already moved: the word compared is read from the GTE register, not from rt.
void emit_screen_carry(compiler_state* cs, uint32_t c) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    const uint32_t rt = op_rt(c);
    const uint32_t screen = op_rd(c) == 15 ? 14 : op_rd(c);
    const auto slot = static_cast<jit_word_t>(screen - 12);
    const jit_word_t bit = static_cast<jit_word_t>(1u) << rt;
    reg_lease t = recomp_lease_temp(cache, j);
    reg_lease u = recomp_lease_temp(cache, j);
    if (!t.ok() || !u.ok()) {
        t.reset();
        u.reset();
        emit_cop2_call(cs, reinterpret_cast<const void*>(recomp_mfc2_heard_cb), c, false);
        return;
    }
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchScreens);
    jit_node_t* absent = jit_bmci(j, t, static_cast<jit_word_t>(1) << slot);
    const jit_word_t record = kWatchScreenRecords + static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES) * slot;
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(regs.cp2d) + 4 * static_cast<jit_word_t>(screen));
    jit_ldxi_ui(j, u, RECOMP_REG_STATE, record);
    jit_node_t* moved = jit_bner(j, t, u);
    jit_stxi_i(j, kWatchValues + 4 * static_cast<jit_word_t>(rt), RECOMP_REG_STATE, t);
    const jit_word_t to = kWatchRecordsOf + static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES * rt);
    for (jit_word_t k = 0; k < static_cast<jit_word_t>(RECOMP_WATCH_RECORD_BYTES); k += 8) {
        jit_ldxi_l(j, t, RECOMP_REG_STATE, record + k);
        jit_stxi_l(j, to + k, RECOMP_REG_STATE, t);
    }
    for (const jit_word_t mask : {kWatchRegisters, kWatchCopies, kWatchCarries}) {
        jit_ldxi_ui(j, t, RECOMP_REG_STATE, mask);
        jit_ori(j, t, t, bit);
        jit_stxi_i(j, mask, RECOMP_REG_STATE, t);
    }
    jit_ldxi_ui(j, t, RECOMP_REG_STATE, kWatchDrops);
    jit_andi(j, t, t, static_cast<jit_word_t>(~(1u << rt)));
    jit_stxi_i(j, kWatchDrops, RECOMP_REG_STATE, t);
    jit_node_t* carried = jit_label(j);
    jit_node_t* cold = jit_cold_mark(j);
    jit_patch(j, absent);
    jit_patch(j, moved);
    emit_cop2_call(cs, reinterpret_cast<const void*>(recomp_mfc2_heard_cb), c, false);
    jit_patch_at(j, jit_jmpi(j), carried);
    jit_cold_move(j, cold);
}

// The word half: branches to the operations when the watch bit of the word whose bit number in the watch is
// in index is set. t is a scratch register.
void emit_watched_word(compiler_state* cs, jit_gpr_t index, jit_gpr_t t, NodeList& slow) {
    jit_state_t* j = J(cs);
    jit_ldxi(j, t, RECOMP_REG_STATE, kWatchWords);
    slow.push_back(jit_bbsr(j, t, index));
}

// The pair's full constant goes into the base register; the instruction then uses immediate 0.
int32_t apply_movi(compiler_state* cs, const opcode* op, uint32_t* word) {
    uint32_t c = op->c;
    if (!op_flag_movi(op->flags)) return op_simm(c);
    uint16_t rs = static_cast<uint16_t>(op_rs(c));
    uint32_t value = (static_cast<uint32_t>(cs->movi_upper[rs]) << 16) + static_cast<uint32_t>(op_simm(c));
    {
        reg_lease r = recomp_lease_out(ioRC(cs), J(cs), rs, constant_flags(value));
        if (r.ok()) load_constant(J(cs), r, value);
    }
    *word &= ~0xffffu;
    return 0;
}

// dst = src + imm (a move when imm is 0 and the registers differ).
void add_imm(jit_state_t* j, jit_gpr_t dst, jit_gpr_t src, int32_t imm) {
    if (imm)
        jit_addi(j, dst, src, imm);
    else if (dst != src)
        jit_movr(j, dst, src);
}

// r = the kseg-stripped 32-bit address in r.
void emit_kunseg(jit_state_t* j, jit_gpr_t r) {
    jit_extr_ui(j, r, r);
    jit_node_t* low = jit_blti_u(j, r, 0xa0000000);
    jit_addi(j, r, r, 0x60000000);
    jit_patch(j, low);
    jit_andi(j, r, r, 0x7fffffff);
}

// Folds the address in r into a foldable region, as the offset into it; returns the branch taken when an
// unaligned word would run past the end of the region (none for aligned accesses, which the fold keeps
// inside it).
jit_node_t* emit_region_offset(const compiler_state* cs, jit_gpr_t r, uint32_t region, uint32_t code) {
    jit_state_t* j = J(cs);
    const recomp_inline_region& reg = cs->regions[region];
    uint32_t width = opcode_access_width(code);
    jit_node_t* over = nullptr;
    if (is_unaligned(code)) {
        jit_andi(j, r, r, reg.length - 1);
        over = jit_bgti_u(j, r, static_cast<jit_word_t>(reg.length) - 4);
    } else {
        jit_andi(j, r, r, (reg.length - 1) & ~(width - 1));
    }
    return over;
}

// For the bounded hardware-register entry: the offset into it is checked against its end (the branch
// returned is taken past it), and r becomes the host address of the access.
jit_node_t* emit_bounded_address(const compiler_state* cs, jit_gpr_t r, uint32_t code) {
    jit_state_t* j = J(cs);
    const recomp_inline_region& hw = cs->regions[RECOMP_REGION_HW];
    uint32_t width = opcode_access_width(code);
    jit_andi(j, r, r, 0x1fffffff);
    jit_subi(j, r, r, hw.pc);
    if (!is_unaligned(code)) jit_andi(j, r, r, ~static_cast<jit_word_t>(width - 1));
    jit_node_t* over = jit_bgti_u(j, r, static_cast<jit_word_t>(hw.length) - width);
    jit_addi(j, r, r, static_cast<jit_word_t>(hw.host));
    return over;
}

// The bits of a guest address that are all clear for RAM and its mirrors seen through KUSEG or KSEG0
// (bit 31 and the bits under the RAM limit may be set): one test sends such an address to the fold.
jit_word_t direct_ram_test(const compiler_state* cs) {
    return 0x7fffffff & ~static_cast<jit_word_t>(cs->ram_limit - 1);
}

// The register-cache side of a held-back load through C: the value goes to delayed_load_value.
void prepare_held_result(compiler_state* cs) {
    regcache* cache = ioRC(cs);
    {
        reg_lease z = recomp_lease_in(cache, J(cs), 0, 0);
        if (z.ok()) jit_stxi_c(J(cs), RECOMP_STATE_OFFSET(load_result_direct), RECOMP_REG_STATE, z);
    }
    recomp_discard_reg_if_loaded(cache, REG_TEMP_SLOT);
}

// A value held back for the load-delay entry: only for a load the block is left right after (in the delay
// slot of a jump or branch that leaves it, or a load the block ends at since the next word reads its register).
bool is_held(const compiler_state* cs, const opcode* op) {
    return cs->in_delay_slot && op_flag_load_delay(op->flags) && opcode_has_load_delay(op->c) &&
           !cs->no_load_delay;
}

// A store on its way through C leaves its own guest address in the state, and every general register the
// cache holds changed in its home, for a memory operation that reports where a store came from and the
// registers as the store saw them (recomp_access_pc). Only the C path pays for it; the cache stays as on the
// other paths.
// scratch: a host register free here, or RECOMP_NO_REG: the cycle register is lent meanwhile.
// written: a register the path already wrote home (0: none).
void note_store_for_c(compiler_state* cs, const opcode* op, jit_gpr_t scratch, uint16_t written = 0,
                      uint16_t also_written = 0) {
    jit_state_t* j = J(cs);
    const bool lent = scratch == RECOMP_NO_REG;
    if (lent) {
        scratch = RECOMP_REG_CYCLES;
        jit_stxi_l(j, RECOMP_STATE_OFFSET(store_spill), RECOMP_REG_STATE, scratch);
    }
    jit_movi(j, scratch, static_cast<jit_word_t>(op->address));
    jit_stxi_i(j, RECOMP_STATE_OFFSET(access_pc), RECOMP_REG_STATE, scratch);
    if (lent) jit_ldxi_l(j, scratch, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(store_spill));
    for (uint16_t reg = 1; reg < 32; ++reg)
        if (reg != written && reg != also_written) recomp_write_home_if_dirty(RC(cs), j, reg);
}

// A load off its inline path (out of its region, its gate shut or the watch naming it): through C, then
// the loaded value is read back into the destination register from its home.
void slow_load(compiler_state* cs, uint32_t word, bool held, jit_gpr_t out, uint16_t dest) {
    jit_state_t* j = J(cs);
    if (held) {
        jit_movi(j, out, 0);
        jit_stxi_c(j, RECOMP_STATE_OFFSET(load_result_direct), RECOMP_REG_STATE, out);
    }
    emit_c_call(cs, reinterpret_cast<const void*>(recomp_rw_cb), word, false);
    if (dest) jit_ldxi_i(j, out, RECOMP_REG_STATE, recomp_reg_home(dest));
}

// GTE data-register read into out (inline form).
void rec_cp2_do_mfc2(compiler_state* cs, uint32_t n, uint16_t dest) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    if (n == 15) n = 14;
    const jit_word_t d = RECOMP_STATE_OFFSET(regs.cp2d);
    uint8_t flags;
    switch (n) {
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
    case 28:
    case 29:
        flags = WANT_SEXT | WANT_ZEXT;
        break;
    default:
        flags = WANT_SEXT;
        break;
    }
    reg_lease out = recomp_lease_out(cache, j, dest, flags);
    if (!out.ok()) return;
    switch (n) {
    case 1:
    case 3:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
        jit_ldxi_s(j, out, RECOMP_REG_STATE, d + 4 * n);
        break;
    case 7:
    case 16:
    case 17:
    case 18:
    case 19:
        jit_ldxi_us(j, out, RECOMP_REG_STATE, d + 4 * n);
        break;
    case 28:
    case 29: {
        // IR1 | IR2 << 5 | IR3 << 10, each IR shifted right by 7 and clamped to 0..31.
        reg_lease t = recomp_lease_temp(cache, j);
        if (!t.ok()) break;
        jit_movi(j, out, 0);
        for (uint32_t k = 0; k < 3; ++k) {
            jit_ldxi_s(j, t, RECOMP_REG_STATE, d + 4 * (9 + k));
            jit_rshi(j, t, t, 7);
            jit_node_t* not_negative = jit_bgei(j, t, 0);
            jit_movi(j, t, 0);
            jit_patch(j, not_negative);
            jit_node_t* small = jit_blei(j, t, 31);
            jit_movi(j, t, 31);
            jit_patch(j, small);
            if (k) jit_lshi(j, t, t, 5 * k);
            jit_orr(j, out, out, t);
        }
        break;
    }
    default:
        jit_ldxi_i(j, out, RECOMP_REG_STATE, d + 4 * n);
        break;
    }
}

// GTE data-register write from guest register src (inline form).
void rec_cp2_do_mtc2(compiler_state* cs, uint32_t n, uint16_t src) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    if (n == 31) return;
    const jit_word_t d = RECOMP_STATE_OFFSET(regs.cp2d);
    reg_lease in = recomp_lease_in(cache, j, src, n == 30 ? WANT_SEXT : 0);
    reg_lease temp = n == 30 || n == 15 || n == 28 ? recomp_lease_temp(cache, j) : reg_lease();
    const jit_gpr_t t = temp.ok() ? temp.get() : in.get();
    if (!in.ok() || ((n == 30 || n == 15 || n == 28) && !temp.ok())) return;
    switch (n) {
    case 15:
        // The screen-XY queue moves up and the value enters as SXY2; register 15 keeps its contents.
        jit_ldxi_i(j, t, RECOMP_REG_STATE, d + 4 * 13);
        jit_stxi_i(j, d + 4 * 12, RECOMP_REG_STATE, t);
        jit_ldxi_i(j, t, RECOMP_REG_STATE, d + 4 * 14);
        jit_stxi_i(j, d + 4 * 13, RECOMP_REG_STATE, t);
        jit_stxi_i(j, d + 4 * 14, RECOMP_REG_STATE, in);
        break;
    case 28:
        for (uint32_t k = 0; k < 3; ++k) {
            if (k)
                jit_rshi_u(j, t, in, 5 * k);
            else
                jit_movr(j, t, in);
            jit_andi(j, t, t, 0x1f);
            jit_lshi(j, t, t, 7);
            jit_stxi_i(j, d + 4 * (9 + k), RECOMP_REG_STATE, t);
        }
        break;
    case 30:
        // LZCS: the number of leading bits equal to the sign bit goes to LZCR.
        jit_stxi_i(j, d + 4 * 30, RECOMP_REG_STATE, in);
        jit_rshi(j, t, in, 63);
        jit_xorr(j, t, t, in);
        jit_clzr(j, t, t);
        jit_subi(j, t, t, 32);
        jit_stxi_i(j, d + 4 * 31, RECOMP_REG_STATE, t);
        break;
    default:
        jit_stxi_i(j, d + 4 * n, RECOMP_REG_STATE, in);
        break;
    }
}

// Whether the block runs cached from RAM: RAM's own entry (not a mirror) through KUSEG or KSEG0.
bool runs_cached(const recomp_state* state, const block* blk) {
    if (blk->pc >= 0xa0000000u || state->nb_maps <= RECOMP_MAP_RAM) return false;
    const recomp_memory_region& ram = state->maps[RECOMP_MAP_RAM];
    const uint32_t k = kunseg(blk->pc);
    return k >= ram.pc && k - ram.pc < ram.length;
}

// An inline status (12) or cause (13) write of guest register rt. A cause write takes only the software
// interrupt bits 8 and 9. When a software interrupt is then pending and enabled (cause & status & 0x300, with
// IEc), or a status write sets both IEc and the hardware interrupt's mask bit 10, the remaining cycles are
// dropped, so that the run ends where the block is left and the host sees to its interrupts.
void rec_mtc0_interrupt_state(compiler_state* cs, uint32_t rd, uint16_t rt) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    const jit_word_t status = RECOMP_STATE_OFFSET(regs.cp0) + 4 * 12;
    const jit_word_t cause = RECOMP_STATE_OFFSET(regs.cp0) + 4 * 13;
    reg_lease in = recomp_lease_in(cache, j, rt, 0);
    reg_lease s = recomp_lease_temp(cache, j);
    reg_lease c = recomp_lease_temp(cache, j);
    if (!leases_ok(in, s, c)) return;
    if (rd == 12) {
        jit_stxi_i(j, status, RECOMP_REG_STATE, in);
        jit_movr(j, s, in);
        jit_ldxi_ui(j, c, RECOMP_REG_STATE, cause);
    } else {
        jit_ldxi_ui(j, c, RECOMP_REG_STATE, cause);
        jit_andi(j, c, c, ~static_cast<jit_word_t>(0x300));
        jit_andi(j, s, in, 0x300);
        jit_orr(j, c, c, s);
        jit_stxi_i(j, cause, RECOMP_REG_STATE, c);
        jit_ldxi_ui(j, s, RECOMP_REG_STATE, status);
    }
    jit_andr(j, c, c, s);
    jit_andi(j, c, c, 0x300);
    jit_nei(j, c, c, 0);
    jit_andr(j, c, c, s);
    jit_andi(j, c, c, 1);
    if (rd == 12) {
        jit_andi(j, s, in, 0x401);
        jit_eqi(j, s, s, 0x401);
        jit_orr(j, c, c, s);
    }
    jit_node_t* quiet = jit_beqi(j, c, 0);
    recomp_emit_drop_cycles(j, c);
    jit_patch(j, quiet);
}

bool is_cp2c_16bit(uint32_t n) {
    return n == 4 || n == 12 || n == 20 || n == 26 || n == 27 || n == 29 || n == 30;
}

void rec_cp2_basic_CFC2_inline(compiler_state* cs, uint32_t n, uint16_t dest) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    const jit_word_t off = RECOMP_STATE_OFFSET(regs.cp2c) + 4 * n;
    bool half = is_cp2c_16bit(n);
    reg_lease out = recomp_lease_out(cache, j, dest, half ? WANT_SEXT : WANT_ZEXT);
    if (!out.ok()) return;
    if (half)
        jit_ldxi_s(j, out, RECOMP_REG_STATE, off);
    else
        jit_ldxi_ui(j, out, RECOMP_REG_STATE, off);
}

void rec_cp2_basic_CTC2_inline(compiler_state* cs, uint32_t n, uint16_t src) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    const jit_word_t off = RECOMP_STATE_OFFSET(regs.cp2c) + 4 * n;
    reg_lease in = recomp_lease_in(cache, j, src, 0);
    if (!in.ok()) return;
    if (is_cp2c_16bit(n)) {
        jit_stxi_s(j, off, RECOMP_REG_STATE, in);
    } else if (n == 31) {
        // FLAG: bits 12 to 30 as written, bit 31 set when any error bit of 13 to 18 or 23 to 30 is.
        reg_lease t = recomp_lease_temp(cache, j);
        reg_lease u = recomp_lease_temp(cache, j);
        if (leases_ok(t, u)) {
            jit_andi(j, t, in, 0x7ffff000);
            jit_andi(j, u, in, 0x7f87e000);
            jit_node_t* clear = jit_beqi(j, u, 0);
            jit_ori(j, t, t, 0x80000000u);
            jit_patch(j, clear);
            jit_stxi_i(j, off, RECOMP_REG_STATE, t);
        }
    } else {
        jit_stxi_i(j, off, RECOMP_REG_STATE, in);
    }
}

// Through C: a GTE control-register read the client hears of (a heard MFC2 moves inline and then calls
// the client; coprocessor-0 reads never come here).
void rec_mfc(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = ioRC(cs);
    opcode* op = record(blk, i);
    uint16_t rt = static_cast<uint16_t>(op_rt(op->c));
    if (is_held(cs, op)) {
        recomp_clean_reg_if_loaded(cache, J(cs), rt, false);
        prepare_held_result(cs);
    } else if (rt) {
        recomp_clean_reg_if_loaded(cache, J(cs), rt, true);
    }
    if (op_code(op->c) == OP_CP0)
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_mfc_cb), op->c, true);
    else
        emit_cop2_call(cs, reinterpret_cast<const void*>(recomp_mfc_cb), op->c, true);
}

void rec_mtc(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = ioRC(cs);
    opcode* op = record(blk, i);
    recomp_clean_reg_if_loaded(cache, J(cs), static_cast<uint16_t>(op_rs(op->c)), false);
    recomp_clean_reg_if_loaded(cache, J(cs), static_cast<uint16_t>(op_rt(op->c)), false);
    recomp_clean_reg_if_loaded(cache, J(cs), REG_TEMP_SLOT, false);
    if (op_code(op->c) == OP_CP0)
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_mtc_cb), op->c, true);
    else
        emit_cop2_call(cs, reinterpret_cast<const void*>(recomp_mtc_cb), op->c, true);
}

void rec_CP(compiler_state* cs, block* blk, uint32_t i) {
    const uint32_t c = record(blk, i)->c;
    // A GTE command goes to the client's callback straight from the wrapper.
    if (op_code(c) == OP_CP2)
        emit_cop2_call(cs, reinterpret_cast<const void*>(cs->state->ops.cop2_operation), c, true);
    else
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_cp_cb), c, true);
}

// The out-of-line paths of a gated access, shared by every access of the same kind and instruction (every
// watched load shares one; for the word stores the watch looks at, the same source register too) whose
// registers sit in the same host registers. Entered with a near call; the outcome comes back in t (a load's
// in g).
enum : uint32_t {
    // The address in a is not RAM's seen through KUSEG or KSEG0: stripped; RAM's (outcome 1, a holds the
    // stripped address for the RAM path), or stored to the scratchpad behind its gate (0, or 3 when the
    // client hears of the store), or through C (2).
    STORE_ROUTINE_OTHER = 1,
    // The RAM store gate is shut or watched (its value in t): back to the inline path (0), the watched word
    // taken out of the watch, or to the client's note (3), or through C (2).
    STORE_ROUTINE_WATCHED_RAM = 2,
    // A load's: the address in d is not RAM's seen through KUSEG or KSEG0: stripped; RAM's (outcome 1 in g,
    // d holds the stripped address), or loaded from the scratchpad into d (0), or through C (2).
    LOAD_ROUTINE_OTHER = 3,
    // The load gate is watched: the address in g names a word of RAM or the scratchpad that the watch does
    // not hold (0, back to the inline path) or anything else (2, through C); d is a scratch register.
    LOAD_ROUTINE_WATCHED = 4,
};
enum : uint32_t {
    ROUTINE_INLINE = 0,
    ROUTINE_RAM = 1,
    ROUTINE_THROUGH_C = 2,
    // A store the client hears of through placed_store (h holds its argument; the written word's bit is left
    // in the watch for the caller's note): on inline once it is called; a scratchpad store is made before
    // the routine returns.
    ROUTINE_PLACED = 3,
};

// The load from the scratchpad at the stripped guest address in r, into r; an address outside it (or an
// unaligned word running past its end) branches to slow.
void emit_scratch_load(compiler_state* cs, uint32_t code, jit_gpr_t r, NodeList& slow) {
    jit_state_t* j = J(cs);
    const recomp_inline_region& sp = cs->regions[RECOMP_REGION_SCRATCH];
    const uint32_t width = opcode_access_width(code);
    jit_subi(j, r, r, sp.pc);
    slow.push_back(jit_bgei_u(j, r, static_cast<jit_word_t>(sp.length) - (is_unaligned(code) ? 3 : 0)));
    jit_andi(j, r, r, is_unaligned(code) ? sp.length - 1 : (sp.length - 1) & ~(width - 1));
    emit_load_at(j, code, r, r, static_cast<jit_word_t>(sp.host));
}

// The watched load's word test: the guest address in g becomes the bit number of its word in the watch (RAM's
// through any mirror or segment, or the scratchpad's, as far as the load reaches them inline), and a set bit
// branches to slow, as does an address of neither; t is a scratch register. The shared routine and a load
// with no routine (not behind both gates, or none free) both emit it.
void emit_watched_address(compiler_state* cs, jit_gpr_t g, jit_gpr_t t, bool ram, bool scratch, NodeList& slow) {
    jit_state_t* j = J(cs);
    emit_kunseg(j, g);
    jit_node_t* word_known = nullptr;
    if (ram) {
        jit_node_t* not_ram = jit_bgei_u(j, g, cs->ram_limit);
        jit_rshi_u(j, g, g, 2);
        jit_andi(j, g, g, 0x7ffff);
        word_known = jit_jmpi(j);
        jit_patch(j, not_ram);
    }
    if (scratch) {
        const recomp_inline_region& sp = cs->regions[RECOMP_REGION_SCRATCH];
        jit_subi(j, g, g, sp.pc);
        slow.push_back(jit_bgei_u(j, g, static_cast<jit_word_t>(sp.length)));
        jit_rshi_u(j, g, g, 2);
        jit_addi(j, g, g, kWatchScratchFirst);
    } else {
        slow.push_back(jit_jmpi(j));
    }
    if (word_known) jit_patch(j, word_known);
    emit_watched_word(cs, g, t, slow);
}

// A load's shared routine (the kinds above); the outcome goes to g.
void emit_load_routine(compiler_state* cs, uint32_t kind, const opcode* op, jit_gpr_t d, jit_gpr_t g) {
    jit_state_t* j = J(cs);
    auto leave = [&](uint32_t outcome) {
        jit_movi(j, g, outcome);
        jit_ret_near(j);
    };
    NodeList slow;
    if (kind == LOAD_ROUTINE_OTHER) {
        emit_kunseg(j, d);
        jit_node_t* ram = jit_blti_u(j, d, cs->ram_limit);
        emit_scratch_load(cs, op_code(op->c), d, slow);
        leave(ROUTINE_INLINE);
        jit_patch(j, ram);
        leave(ROUTINE_RAM);
    } else {
        emit_watched_address(cs, g, d, true, true, slow);
        leave(ROUTINE_INLINE);
    }
    for (jit_node_t* n : slow)
        jit_patch(j, n);
    leave(ROUTINE_THROUGH_C);
}

// The watched word's bit number in h, from the RAM address or the scratchpad offset in a.
void emit_word_bit(jit_state_t* j, jit_gpr_t a, jit_gpr_t h, bool ram) {
    jit_rshi_u(j, h, a, 2);
    if (ram)
        jit_andi(j, h, h, 0x7ffff);
    else
        jit_addi(j, h, h, kWatchScratchFirst);
}

// The watched word's bit number in h, its bit cleared when set; t is a scratch register.
void emit_forget_word(jit_state_t* j, jit_gpr_t a, jit_gpr_t t, jit_gpr_t h, bool ram) {
    emit_word_bit(j, a, h, ram);
    emit_clear_watch_bit(j, t, h);
}

void emit_store_routine(compiler_state* cs, uint32_t kind, const opcode* op, jit_gpr_t a, jit_gpr_t val,
                        jit_gpr_t t, jit_gpr_t h) {
    jit_state_t* j = J(cs);
    const uint32_t code = op_code(op->c);
    const uint32_t width = opcode_access_width(code);
    auto leave = [&](uint32_t outcome) {
        jit_movi(j, t, outcome);
        jit_ret_near(j);
    };
    NodeList slow, noting;
    const jit_word_t placed_arg = static_cast<jit_word_t>(recomp_placed_arg(0, op_rt(op->c), code == OP_SWC2));
    if (kind == STORE_ROUTINE_OTHER) {
        const recomp_inline_region& sp = cs->regions[RECOMP_REGION_SCRATCH];
        emit_kunseg(j, a);
        jit_node_t* ram = jit_blti_u(j, a, cs->ram_limit);
        jit_subi(j, a, a, sp.pc);
        slow.push_back(jit_bgei_u(j, a, static_cast<jit_word_t>(sp.length)));
        jit_andi(j, a, a, (sp.length - 1) & ~(width - 1));
        // The scratchpad's gate: 1 stores inline, 0 goes through C, 2 (watched) stores inline unless the
        // watch names the store.
        jit_ldxi_ui(j, t, RECOMP_REG_STATE, kScratchStoreGate);
        jit_node_t* watched = jit_bnei(j, t, 1);
        jit_node_t* resume = jit_label(j);
        emit_store_at(j, code, a, static_cast<jit_word_t>(sp.host), val, h);
        // Counted as the RAM store the caller's count assumed.
        recomp_emit_increment_counter(cs, j, recomp_inline_counter(INLINE_RAM_STORES), -1);
        recomp_emit_increment_counter(cs, j, recomp_inline_counter(INLINE_SCRATCH_STORES), 1);
        leave(ROUTINE_INLINE);
        jit_patch(j, watched);
        slow.push_back(jit_beqi(j, t, 0));
        emit_watched_store(cs, op, val, t, h, slow, noting);
        emit_forget_word(j, a, t, h, false);
        jit_patch_at(j, jit_jmpi(j), resume);
        if (!noting.empty()) {
            for (jit_node_t* n : noting)
                jit_patch(j, n);
            emit_word_bit(j, a, h, false);
            emit_store_at(j, code, a, static_cast<jit_word_t>(sp.host), val, h);
            recomp_emit_increment_counter(cs, j, recomp_inline_counter(INLINE_RAM_STORES), -1);
            recomp_emit_increment_counter(cs, j, recomp_inline_counter(INLINE_SCRATCH_STORES), 1);
            jit_ori(j, h, h, placed_arg);
            leave(ROUTINE_PLACED);
        }
        jit_patch(j, ram);
        leave(ROUTINE_RAM);
    } else {
        // a holds the RAM address (any mirror or segment). A word the watch does not hold, the usual one,
        // leaves at once.
        slow.push_back(jit_beqi(j, t, 0));
        emit_watched_store(cs, op, val, t, h, slow, noting);
        jit_rshi_u(j, h, a, 2);
        jit_andi(j, h, h, 0x7ffff);
        jit_ldxi(j, t, RECOMP_REG_STATE, kWatchWords);
        jit_node_t* placed = jit_bbsr(j, t, h);
        leave(ROUTINE_INLINE);
        jit_patch(j, placed);
        jit_bclrr(j, t, h);
        leave(ROUTINE_INLINE);
        if (!noting.empty()) {
            for (jit_node_t* n : noting)
                jit_patch(j, n);
            emit_word_bit(j, a, h, true);
            jit_ori(j, h, h, placed_arg);
            leave(ROUTINE_PLACED);
        }
    }
    for (jit_node_t* n : slow)
        jit_patch(j, n);
    leave(ROUTINE_THROUGH_C);
}

// The entry of a shared routine of a load or store (its registers in the order of the kind's emitter),
// emitted the first time it is asked for; none when the compiler holds as many as it keeps or one cannot be
// made here (the caller then emits the paths inline).
void* shared_routine(compiler_state* cs, uint32_t kind, const opcode* op, jit_gpr_t a, jit_gpr_t val,
                     jit_gpr_t t = JIT_R0, jit_gpr_t h = JIT_R0) {
    recomp_state* state = cs->state;
    // The watched load's routine is the same for every load; a store's looks at the source register of the
    // word stores the watch names.
    const uint32_t code = kind == LOAD_ROUTINE_WATCHED ? 0 : op_code(op->c);
    const uint32_t rt = code == OP_SW || code == OP_SWC2 ? op_rt(op->c) : 0;
    const uint32_t key = kind | code << 3 | rt << 9 | static_cast<uint32_t>(a) << 14 |
                         static_cast<uint32_t>(val) << 18 | static_cast<uint32_t>(t) << 22 |
                         static_cast<uint32_t>(h) << 26;
    for (uint32_t k = 0; k < cs->nb_shared; ++k)
        if (cs->shared[k].key == key) return cs->shared[k].entry;
    // A code pool's shortage releases blocks to make room, which must not happen in the middle of a block.
    if (cs->nb_shared >= RECOMP_MAX_SHARED_ROUTINES || state->code_pool) return nullptr;
    auto* owner = static_cast<block*>(recomp_calloc(state, MEM_IR, sizeof(block)));
    if (!owner) return nullptr;
    owner->flags = BLOCK_NO_OPCODE_LIST;
    jit_state_t* rj = jit_new_state();
    if (!rj) {
        recomp_free(state, MEM_IR, sizeof(block), owner);
        return nullptr;
    }
    owner->jit_state = rj;
    jit_name(rj, "access routine");
    jit_prolog(rj);
    jit_tramp(rj, 0);
    jit_state_t* block_jit = cs->_jit;
    cs->_jit = rj;
    if (kind == LOAD_ROUTINE_OTHER || kind == LOAD_ROUTINE_WATCHED)
        emit_load_routine(cs, kind, op, a, val);
    else
        emit_store_routine(cs, kind, op, a, val, t, h);
    cs->_jit = block_jit;
    jit_epilog(rj);
    uint32_t size = 0;
    void* entry = recomp_emit_code(state, owner, rj, &size);
    if (!entry) {
        recomp_free_block(state, owner);
        return nullptr;
    }
    owner->function = entry;
    jit_clear_state(rj);
    cs->shared[cs->nb_shared++] = {key, entry, owner};
    return entry;
}

// Loads through the inline paths; returns false when the instruction must go through C.
bool rec_load_inline(compiler_state* cs, block* blk, uint32_t i, uint16_t dest) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t code = op_code(op->c);
    uint32_t mode = op_flag_io_mode(op->flags);
    uint32_t region;
    switch (mode) {
    case IO_MODE_RAM:
        region = RECOMP_REGION_RAM;
        break;
    case IO_MODE_BIOS:
        region = RECOMP_REGION_BIOS;
        break;
    case IO_MODE_SCRATCH:
        region = RECOMP_REGION_SCRATCH;
        break;
    case IO_MODE_DIRECT_HW:
        region = RECOMP_REGION_HW;
        break;
    case IO_MODE_DIRECT:
        region = 255;
        break;
    default:
        return false;
    }
    bool direct = region == 255;
    bool ram = direct && region_usable(cs, RECOMP_REGION_RAM, true) && cs->ram_limit;
    bool scratch = direct && region_usable(cs, RECOMP_REGION_SCRATCH, true);
    if (direct ? !(ram || scratch) : !region_usable(cs, region, false)) return false;
    // Only loads whose region is chosen at run time are gated: a load the optimiser placed in RAM or
    // the scratchpad reads it inline whether or not the region has callbacks.
    bool gated = direct && ((ram && gated_region(cs, RECOMP_REGION_RAM)) ||
                            (scratch && gated_region(cs, RECOMP_REGION_SCRATCH)));
    if (gated && is_unaligned(code)) return false;
    // Behind both regions' gates the paths off the RAM path are the shared routines' where one can be had (the
    // C call stays here).
    const bool shared = gated && ram && scratch && gated_region(cs, RECOMP_REGION_RAM) &&
                        gated_region(cs, RECOMP_REGION_SCRATCH);
    if (!dest && !gated) return true; // a load into r0 from plain memory has no effect
    bool into_r0 = !dest;
    if (into_r0) dest = REG_TEMP_SLOT; // a gated load still reaches the callbacks when its gate is shut

    uint32_t word = op->c;
    int32_t imm = apply_movi(cs, op, &word);
    uint16_t rs = static_cast<uint16_t>(op_rs(op->c));
    bool may_fall_back = direct || is_unaligned(code) || region == RECOMP_REGION_HW;
    bool held = is_held(cs, op);
    // The C path reads the base from its home: it is written there on that path alone, unless the load
    // replaces the base before the paths part.
    bool base_on_slow_path = may_fall_back && rs != dest;
    if (may_fall_back && !base_on_slow_path) recomp_clean_reg_if_loaded(cache, j, rs, false);
    // A gated load's own inline count joins the pending counts once every path is emitted; a path that is not
    // an inline one of a gated region takes it back.
    auto uncount = [&] {
        recomp_emit_increment_counter(cs, j, recomp_inline_counter(INLINE_LOADS), -1);
    };

    reg_lease base = recomp_lease_in(cache, j, rs, 0);
    reg_lease out = recomp_lease_out(cache, j, dest, load_flags(code));
    reg_lease gate = gated ? recomp_lease_temp(cache, j) : reg_lease();
    // The watched path needs one register besides the gate's: the destination's, which every path after it
    // writes before reading, unless it holds the base.
    reg_lease spare = gated && out.get() == base.get() ? recomp_lease_temp(cache, j) : reg_lease();
    if (!leases_ok(base, out) || (gated && !gate.ok()) || (gated && out.get() == base.get() && !spare.ok()))
        return true;
    const jit_gpr_t g = gated ? gate.get() : out.get();
    const jit_gpr_t w = spare.ok() ? spare.get() : out.get();

    NodeList slow, done;
    // In a versioned loop the checked body notes where its paths off the inline one begin, and the fast body
    // (whose load gate was open at its entry) leaves its inline path into them instead of having its own.
    const bool fast = cs->fast_body;
    const bool noting = !fast && cs->version_loop && cs->loop_head;
    jit_node_t* other_path = nullptr;
    jit_node_t* c_path = nullptr;
    jit_node_t* fast_other = nullptr;
    if (gated) cs->version_gated = true;
    // The gate: 1 reads inline, 0 goes through C, 2 (watched) reads inline unless the watch names the load.
    jit_node_t* watched = nullptr;
    jit_node_t* resume = nullptr;
    if (gated && !fast) {
        // The gate is compared where it lies, on the watched path too: no register holds it.
        watched = jit_bnemi_i(j, kLoadGate, RECOMP_REG_STATE, 1);
        resume = jit_label(j);
    }
    add_imm(j, out, base, imm);
    auto count_inline = [&](bool region_gated) {
        if (gated && !region_gated) uncount();
    };

    // What follows the inline path the load usually takes is placed out of line, after the block's code, so
    // that the usual path runs straight on.
    jit_node_t* cold = nullptr;
    if (!direct) {
        if (region == RECOMP_REGION_HW) {
            if (jit_node_t* over = emit_bounded_address(cs, out, code)) slow.push_back(over);
            emit_load(j, code, out, out);
        } else {
            if (jit_node_t* over = emit_region_offset(cs, out, region, code)) slow.push_back(over);
            emit_load_at(j, code, out, out, static_cast<jit_word_t>(cs->regions[region].host));
        }
        cold = jit_cold_mark(j);
    } else {
        jit_node_t* ram_path = nullptr;
        void* other_routine = shared ? shared_routine(cs, LOAD_ROUTINE_OTHER, op, out.get(), g) : nullptr;
        if (ram) {
            // RAM and its mirrors through KUSEG and KSEG0 go straight to the fold; KSEG1 comes back to it
            // once the address is stripped.
            jit_node_t* other = jit_bmsi(j, out, direct_ram_test(cs));
            ram_path = jit_label(j);
            jit_node_t* over = emit_region_offset(cs, out, RECOMP_REGION_RAM, code);
            if (over) slow.push_back(over);
            emit_load_at(j, code, out, out, static_cast<jit_word_t>(cs->regions[RECOMP_REGION_RAM].host));
            count_inline(gated_region(cs, RECOMP_REGION_RAM));
            cold = jit_cold_mark(j);
            if (fast) {
                fast_other = other;
            } else {
                other_path = jit_label(j);
                jit_patch_at(j, other, other_path);
            }
        } else if (noting || fast) {
            cs->version_bad = true;
            if (fast) cs->error = -RECOMP_EINVAL;
        }
        if (fast) {
            // The checked body's paths serve.
        } else if (other_routine) {
            jit_calli(j, other_routine);
            jit_patch_at(j, jit_beqi(j, g, ROUTINE_RAM), ram_path);
            slow.push_back(jit_bnei(j, g, ROUTINE_INLINE));
            done.push_back(jit_jmpi(j));
        } else {
            emit_kunseg(j, out);
            if (ram) jit_patch_at(j, jit_blti_u(j, out, cs->ram_limit), ram_path);
            if (scratch) {
                emit_scratch_load(cs, code, out, slow);
                count_inline(gated_region(cs, RECOMP_REGION_SCRATCH));
                done.push_back(jit_jmpi(j));
            } else {
                slow.push_back(jit_jmpi(j));
            }
        }
    }
    if (fast) {
        if (cs->version_cursor >= cs->nb_version_loads) {
            cs->error = -RECOMP_EINVAL;
        } else {
            jit_node_t* const* paths = cs->version_paths[cs->version_cursor++];
            if ((fast_other && !paths[0]) || (!slow.empty() && !paths[1])) cs->error = -RECOMP_EINVAL;
            // Where the fast body counts its passes at its exits, these jumps go through that count.
            auto leave = [&](jit_node_t* n, jit_node_t* path) {
                if (!cs->version_settle) {
                    jit_patch_at(j, n, path);
                } else if (cs->nb_fast_exits < std::size(cs->fast_exits)) {
                    cs->fast_exits[cs->nb_fast_exits][0] = n;
                    cs->fast_exits[cs->nb_fast_exits][1] = path;
                    ++cs->nb_fast_exits;
                } else {
                    cs->error = -RECOMP_EINVAL;
                }
            };
            if (fast_other && paths[0]) leave(fast_other, paths[0]);
            for (jit_node_t* n : slow)
                if (paths[1]) leave(n, paths[1]);
        }
    } else if (!slow.empty() || watched) {
        // Every path above ends in a jump here: a direct load's last arm jumps to done or to the C path.
        if (!cold) done.push_back(jit_jmpi(j));
        if (watched) {
            // The watched load: shut, or named by the watch, it goes through C; else back to the inline path.
            jit_patch(j, watched);
            slow.push_back(jit_blemi_i(j, kLoadGate, RECOMP_REG_STATE, 0));
            emit_watched_load(cs, op, g, slow);
            add_imm(j, g, base, imm);
            void* routine = shared ? shared_routine(cs, LOAD_ROUTINE_WATCHED, op, w, g) : nullptr;
            if (routine) {
                // RAM through KUSEG or KSEG0, nearly every watched load, tests its word's bit here, as the
                // routine would after stripping the address, without the call.
                if (ram) {
                    jit_node_t* other = jit_bmsi(j, g, direct_ram_test(cs));
                    jit_rshi_u(j, g, g, 2);
                    jit_andi(j, g, g, 0x7ffff);
                    emit_watched_word(cs, g, w, slow);
                    jit_patch_at(j, jit_jmpi(j), resume);
                    jit_patch(j, other);
                }
                // Anything but the inline path goes on into the C path, which follows.
                jit_calli(j, routine);
                jit_patch_at(j, jit_beqi(j, g, ROUTINE_INLINE), resume);
            } else {
                emit_watched_address(cs, g, w, ram, scratch, slow);
                jit_patch_at(j, jit_jmpi(j), resume);
            }
        }
        c_path = jit_label(j);
        for (jit_node_t* n : slow)
            jit_patch_at(j, n, c_path);
        if (base_on_slow_path) recomp_write_home_if_dirty(cache, j, rs);
        slow_load(cs, word, held, out, dest);
        if (gated) uncount();
        if (cold) done.push_back(jit_jmpi(j));
    }
    if (cold) jit_cold_move(j, cold);
    for (jit_node_t* n : done)
        jit_patch(j, n);
    if (gated) cs->inline_accesses[INLINE_LOADS] += 1;
    if (noting) {
        if (cs->nb_version_loads < RECOMP_MAX_VERSIONED_LOADS) {
            cs->version_paths[cs->nb_version_loads][0] = other_path;
            cs->version_paths[cs->nb_version_loads][1] = c_path;
            ++cs->nb_version_loads;
        } else {
            cs->version_bad = true;
        }
    }
    // The registers go back before the stand-in destination is dropped.
    spare.reset();
    gate.reset();
    out.reset();
    base.reset();
    if (into_r0) recomp_discard_reg_if_loaded(cache, REG_TEMP_SLOT);
    return true;
}

// Puts the translated-word bits of the RAM word at offset a (and of the next word too for a pair) in the
// low bits of t (u is a scratch register); returns the mask of those bits.
jit_word_t emit_translated_bits(compiler_state* cs, jit_gpr_t a, jit_gpr_t t, jit_gpr_t u, bool pair) {
    jit_state_t* j = J(cs);
    auto bitmap = reinterpret_cast<jit_word_t>(cs->state->block_cache->code_bitmap);
    jit_rshi_u(j, t, a, 5);
    jit_addi(j, t, t, bitmap);
    if (pair)
        jit_ldr_us(j, t, t);
    else
        jit_ldr_uc(j, t, t);
    jit_rshi_u(j, u, a, 2);
    jit_andi(j, u, u, 7);
    jit_rshr_u(j, t, t, u);
    return pair ? 3 : 1;
}

// When the written RAM word at offset a is covered by a block, has the overlapping blocks revoked.
void emit_invalidation(compiler_state* cs, jit_gpr_t a, jit_gpr_t t, jit_gpr_t u, bool pair) {
    jit_state_t* j = J(cs);
    jit_node_t* clear = jit_bmci(j, t, emit_translated_bits(cs, a, t, u, pair));
    emit_own_words(cs, t);
    emit_c_call_reg(
        cs, reinterpret_cast<const void*>(pair ? recomp_invalidate_pair_cb : recomp_invalidate_word_cb), a,
        false);
    emit_own_words_check(cs);
    jit_patch(j, clear);
}

bool rec_store_inline(compiler_state* cs, block* blk, uint32_t i, bool invalidate) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t code = op_code(op->c);
    uint32_t mode = op_flag_io_mode(op->flags);
    uint32_t region;
    switch (mode) {
    case IO_MODE_RAM:
        region = RECOMP_REGION_RAM;
        break;
    case IO_MODE_SCRATCH:
        region = RECOMP_REGION_SCRATCH;
        invalidate = false;
        break;
    case IO_MODE_DIRECT_HW:
        region = RECOMP_REGION_HW;
        invalidate = false;
        break;
    case IO_MODE_DIRECT:
        region = 255;
        break;
    default:
        return false;
    }
    bool direct = region == 255;
    bool ram = direct && region_usable(cs, RECOMP_REGION_RAM, true) && cs->ram_limit;
    bool scratch = direct && region_usable(cs, RECOMP_REGION_SCRATCH, true);
    if (direct ? !(ram || scratch) : !region_usable(cs, region, true)) return false;
    if (region == RECOMP_REGION_RAM && !cs->ram_limit) return false;

    bool swc2 = code == OP_SWC2;
    uint16_t rs = static_cast<uint16_t>(op_rs(op->c)), rt = static_cast<uint16_t>(op_rt(op->c));
    uint16_t src = swc2 ? REG_TEMP_SLOT : rt;
    uint32_t width = opcode_access_width(code);
    bool pair = is_unaligned(code);
    // A gated region is written inline only while its store gate is open (RAM's or the scratchpad's) and,
    // in RAM, the written word holds no translated code; every other store into it goes through its
    // callbacks, which do the client's whole duty (and the invalidation) themselves.
    bool gated_ram = (direct ? ram : region == RECOMP_REGION_RAM) && gated_region(cs, RECOMP_REGION_RAM);
    bool gated_scratch =
        (direct ? scratch : region == RECOMP_REGION_SCRATCH) && gated_region(cs, RECOMP_REGION_SCRATCH);
    bool gated = gated_ram || gated_scratch;
    if (gated && pair) return false;
    // Behind both gates the paths off the RAM path are the shared routines' where one can be had (the C call
    // stays here).
    const bool shared = direct && gated_ram && gated_scratch;
    if (swc2) rec_cp2_do_mfc2(cs, rt, REG_TEMP_SLOT);
    // The C path reads the base and the value from their homes: they are written there on that path
    // alone, below (the base is written back on every path if a temporary evicts it).
    // As for a gated load, the store's own inline count (of its RAM path when it has one) joins the pending
    // counts; a path that does not count it takes it back.
    const uint32_t own = gated_ram ? INLINE_RAM_STORES : gated_scratch ? INLINE_SCRATCH_STORES : INLINE_NONE;
    auto count_as = [&](uint32_t kind) {
        if (kind == own) return;
        if (own != INLINE_NONE) recomp_emit_increment_counter(cs, j, recomp_inline_counter(own), -1);
        if (kind != INLINE_NONE) recomp_emit_increment_counter(cs, j, recomp_inline_counter(kind), 1);
    };

    reg_lease base = recomp_lease_in(cache, j, rs, 0);
    reg_lease val = recomp_lease_in(cache, j, src, 0);
    reg_lease a = recomp_lease_temp(cache, j);
    if (!leases_ok(base, val, a)) return true;
    add_imm(j, a, base, op_simm(op->c));
    // Every register the paths below use is taken now, so that all paths leave the cache alike.
    if (base.get() != val.get()) base.reset();
    reg_lease h = recomp_lease_temp(cache, j);
    bool need_t = invalidate || gated;
    reg_lease t = need_t ? recomp_lease_temp(cache, j) : reg_lease();
    if (!h.ok() || (need_t && !t.ok())) return true;

    NodeList slow, done;
    // A watched gate's check, emitted on the C side: the branch that leads to it, where it goes back to, and
    // whether the address in a is RAM's (else the scratchpad offset).
    struct Watched {
        jit_node_t* branch;
        jit_node_t* resume;
        bool ram;
    };
    std::vector<Watched> watched;
    // The scratchpad's gate: 1 stores inline, 0 goes through C, 2 (watched) stores inline unless the watch
    // names the store.
    // Each gate is compared where it lies; only the watched path, which reads its value, and RAM's tag take
    // it into t.
    auto test_scratch_gate = [&]() {
        jit_node_t* branch = jit_bnemi_i(j, kScratchStoreGate, RECOMP_REG_STATE, 1);
        watched.push_back({branch, jit_label(j), false});
    };
    // RAM behind the gates: the store gate first (0 through C; bit 31 set: watched), then the translated-word
    // test (a hit goes through the callbacks), then the store gate's value without bit 31 tags the word, then
    // the store.
    auto store_gated_ram = [&]() {
        const recomp_inline_region& r = cs->regions[RECOMP_REGION_RAM];
        jit_node_t* branch = jit_blemi_i(j, kStoreGate, RECOMP_REG_STATE, 0);
        watched.push_back({branch, jit_label(j), true});
        jit_andi(j, a, a, (r.length - 1) & ~(width - 1));
        // The written word's bit in the bitmap of translated words is bit a / 4 of it.
        jit_rshi_u(j, h, a, 2);
        jit_movi(j, t, reinterpret_cast<jit_word_t>(cs->state->block_cache->code_bitmap));
        slow.push_back(jit_bbsr(j, t, h));
        if (cs->ram_tags) {
            jit_ldxi_ui(j, t, RECOMP_REG_STATE, kStoreGate);
            jit_andi(j, t, t, 0x7fffffff);
            if (width == 4) {
                // The word's offset is the tag's.
                jit_movi(j, h, static_cast<jit_word_t>(cs->ram_tags));
                jit_stxr_i(j, h, a, t);
            } else {
                jit_andi(j, h, a, (r.length - 1) & ~3u);
                jit_addi(j, h, h, static_cast<jit_word_t>(cs->ram_tags));
                jit_str_i(j, h, t);
            }
        }
        emit_store_at(j, code, a, static_cast<jit_word_t>(r.host), val, h);
        count_as(INLINE_RAM_STORES);
    };
    // The written byte's host address from the offset in a; counted when the region is gated.
    auto store_to = [&](uint32_t reg_index, bool with_invalidation) {
        if (reg_index == RECOMP_REGION_SCRATCH && gated_scratch) test_scratch_gate();
        emit_store_at(j, code, a, static_cast<jit_word_t>(cs->regions[reg_index].host), val, h);
        count_as(reg_index == RECOMP_REGION_SCRATCH && gated_scratch ? INLINE_SCRATCH_STORES : INLINE_NONE);
        if (with_invalidation) emit_invalidation(cs, a, t, h, pair);
    };
    auto store_at = [&](uint32_t reg_index, bool with_invalidation) {
        const recomp_inline_region& r = cs->regions[reg_index];
        if (reg_index == RECOMP_REGION_RAM && gated_ram) {
            store_gated_ram();
            return;
        }
        if (reg_index == RECOMP_REGION_HW) {
            jit_andi(j, a, a, 0x1fffffff);
            jit_subi(j, a, a, r.pc);
            if (!pair) jit_andi(j, a, a, ~static_cast<jit_word_t>(width - 1));
            slow.push_back(jit_bgti_u(j, a, static_cast<jit_word_t>(r.length) - (pair ? 4 : width)));
        } else if (pair) {
            jit_andi(j, a, a, r.length - 1);
            slow.push_back(jit_bgti_u(j, a, static_cast<jit_word_t>(r.length) - 4));
        } else {
            jit_andi(j, a, a, (r.length - 1) & ~(width - 1));
        }
        store_to(reg_index, with_invalidation);
    };

    // As for a load, what follows the usual inline path is placed out of line.
    jit_node_t* cold = nullptr;
    if (!direct) {
        store_at(region, invalidate);
        cold = jit_cold_mark(j);
    } else {
        jit_node_t* ram_path = nullptr;
        void* other_routine =
            shared ? shared_routine(cs, STORE_ROUTINE_OTHER, op, a.get(), val.get(), t.get(), h.get()) : nullptr;
        if (ram) {
            // RAM and its mirrors through KUSEG and KSEG0 go straight to the fold; KSEG1 comes back to it
            // once the address is stripped.
            jit_node_t* other = jit_bmsi(j, a, direct_ram_test(cs));
            ram_path = jit_label(j);
            store_at(RECOMP_REGION_RAM, invalidate);
            cold = jit_cold_mark(j);
            jit_patch(j, other);
        }
        if (other_routine) {
            jit_calli(j, other_routine);
            jit_patch_at(j, jit_beqi(j, t, ROUTINE_RAM), ram_path);
            if (cs->state->ops.placed_store) {
                jit_node_t* unplaced = jit_bnei(j, t, ROUTINE_PLACED);
                emit_placed_note(cs, op, t, h);
                done.push_back(jit_jmpi(j));
                jit_patch(j, unplaced);
            }
            slow.push_back(jit_bnei(j, t, ROUTINE_INLINE));
            done.push_back(jit_jmpi(j));
        } else {
            emit_kunseg(j, a);
            if (ram) jit_patch_at(j, jit_blti_u(j, a, cs->ram_limit), ram_path);
            if (scratch) {
                const recomp_inline_region& sp = cs->regions[RECOMP_REGION_SCRATCH];
                jit_subi(j, a, a, sp.pc);
                slow.push_back(jit_bgei_u(j, a, static_cast<jit_word_t>(sp.length) - (pair ? 3 : 0)));
                jit_andi(j, a, a, pair ? sp.length - 1 : (sp.length - 1) & ~(width - 1));
                store_to(RECOMP_REGION_SCRATCH, false);
                done.push_back(jit_jmpi(j));
            } else {
                slow.push_back(jit_jmpi(j));
            }
        }
    }
    if (!slow.empty() || !watched.empty()) {
        if (!cold) done.push_back(jit_jmpi(j));
        // The watched stores: shut, or named by the watch, they go through C; else back to their inline path,
        // the watched word they overwrite taken out of the watch. a holds the RAM address (any mirror or
        // segment) or the scratchpad offset; t the gate's value.
        // A store the client hears of through placed_store goes back too, once noted: placed_store is called
        // with the word's bit and the stored register, or for a register the watch's copies name the record
        // is copied inline (emit_placed_note).
        for (const Watched& w : watched) {
            jit_patch(j, w.branch);
            if (w.ram)
                jit_ldxi_i(j, t, RECOMP_REG_STATE, kStoreGate);
            else
                jit_ldxi_ui(j, t, RECOMP_REG_STATE, kScratchStoreGate);
            void* routine = shared && w.ram ? shared_routine(cs, STORE_ROUTINE_WATCHED_RAM, op, a.get(), val.get(),
                                                            t.get(), h.get())
                                            : nullptr;
            if (routine) {
                jit_calli(j, routine);
                jit_patch_at(j, jit_beqi(j, t, ROUTINE_INLINE), w.resume);
                if (cs->state->ops.placed_store) {
                    jit_node_t* unplaced = jit_bnei(j, t, ROUTINE_PLACED);
                    emit_placed_note(cs, op, t, h);
                    jit_patch_at(j, jit_jmpi(j), w.resume);
                    jit_patch(j, unplaced);
                }
                // The last goes on into the C path, which follows.
                if (&w != &watched.back()) slow.push_back(jit_jmpi(j));
                continue;
            }
            slow.push_back(jit_beqi(j, t, 0));
            NodeList noting;
            emit_watched_store(cs, op, val.get(), t, h, slow, noting);
            emit_forget_word(j, a, t, h, w.ram);
            jit_patch_at(j, jit_jmpi(j), w.resume);
            if (!noting.empty()) {
                for (jit_node_t* n : noting)
                    jit_patch(j, n);
                emit_word_bit(j, a, h, w.ram);
                jit_ori(j, h, h, static_cast<jit_word_t>(recomp_placed_arg(0, op_rt(op->c), swc2)));
                emit_placed_note(cs, op, t, h);
                jit_patch_at(j, jit_jmpi(j), w.resume);
            }
        }
        for (jit_node_t* n : slow)
            jit_patch(j, n);
        recomp_write_home_if_dirty(cache, j, rs);
        if (!swc2) recomp_write_home_if_dirty(cache, j, rt);
        note_store_for_c(cs, op, h, rs, swc2 ? 0 : rt);
        emit_own_words(cs, h);
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_rw_cb), op->c, false);
        count_as(INLINE_NONE);
        emit_own_words_check(cs);
        if (cold) done.push_back(jit_jmpi(j));
    }
    if (cold) jit_cold_move(j, cold);
    for (jit_node_t* n : done)
        jit_patch(j, n);
    if (own != INLINE_NONE) cs->inline_accesses[own] += 1;
    // The registers go back before the coprocessor value's stand-in is dropped.
    t.reset();
    h.reset();
    a.reset();
    val.reset();
    base.reset();
    if (swc2) recomp_discard_reg_if_loaded(cache, REG_TEMP_SLOT);
    return true;
}

} // namespace

namespace recomp_emit {

void rec_io(compiler_state* cs, block* blk, uint32_t i, bool reads_rt, bool writes_rt) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint16_t rs = static_cast<uint16_t>(op_rs(op->c)), rt = static_cast<uint16_t>(op_rt(op->c));
    bool held = writes_rt && is_held(cs, op);
    uint32_t word = op->c;

    if (held) {
        recomp_clean_reg_if_loaded(cache, j, rt, false);
        prepare_held_result(cs);
    }
    apply_movi(cs, op, &word);
    recomp_clean_reg_if_loaded(cache, j, rs, false);
    if (reads_rt || (writes_rt && rt)) recomp_clean_reg_if_loaded(cache, j, rt, writes_rt && !held);
    // The cycle register is lent for the store's notes rather than a temporary leased: a lease that found no
    // register would give up the whole block.
    if (opcode_is_store(op->c)) {
        note_store_for_c(cs, op, RECOMP_NO_REG);
        emit_own_words(cs, RECOMP_NO_REG);
    }

    if (op_flag_io_mode(op->flags) == IO_MODE_UNKNOWN && !(blk->flags & BLOCK_NO_OPCODE_LIST)) {
        uint32_t arg = (recomp_get_lut_entry(blk) << 16) | i;
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_rw_generic_cb), arg, true);
    } else {
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_rw_cb), word, true);
    }
    if (opcode_is_store(op->c)) emit_own_words_check(cs);
}

void rec_load(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t code = op_code(op->c);
    bool lwc2 = code == OP_LWC2;
    uint16_t rt = static_cast<uint16_t>(op_rt(op->c));
    uint16_t dest = is_held(cs, op) || lwc2 ? REG_TEMP_SLOT : rt;
    if (!rec_load_inline(cs, blk, i, dest)) {
        // Through C whole: a versioned loop's fast body could not mirror it.
        if (cs->fast_body) cs->error = -RECOMP_EINVAL;
        cs->version_bad = true;
        rec_io(cs, blk, i, false, !lwc2);
        return;
    }
    if (lwc2) {
        // The loaded word moves into the GTE data register. No transfer is reported: a load of a
        // coprocessor register from memory never reports one, inline or through C.
        rec_cp2_do_mtc2(cs, rt, REG_TEMP_SLOT);
        recomp_discard_reg_if_loaded(ioRC(cs), REG_TEMP_SLOT);
    }
}

void rec_store(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    bool invalidate =
        !op_flag_no_invalidate(op->flags) && !(cs->state->unsafe_opt_flags & RECOMP_UNSAFE_NO_INVALIDATE);
    if (rec_store_inline(cs, blk, i, invalidate)) return;
    rec_io(cs, blk, i, op_code(op->c) != OP_SWC2, false);
}

void rec_CP0(compiler_state* cs, block* blk, uint32_t i) {
    regcache* cache = ioRC(cs);
    jit_state_t* j = J(cs);
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    uint32_t rd = op_rd(c);
    uint16_t rt = static_cast<uint16_t>(op_rt(c));
    switch (op_rs(c)) {
    case OP_CP_MFC:
    case OP_CP_CFC: {
        uint16_t dest = is_held(cs, op) ? REG_TEMP_SLOT : rt;
        if (!dest) return;
        reg_lease out = recomp_lease_out(cache, j, dest, WANT_SEXT);
        if (out.ok()) jit_ldxi_i(j, out, RECOMP_REG_STATE, RECOMP_STATE_OFFSET(regs.cp0) + 4 * rd);
        return;
    }
    case OP_CP_MTC:
    case OP_CP_CTC:
        switch (rd) {
        case 1:
        case 4:
        case 8:
        case 14:
        case 15:
            return;
        case 12:
        case 13:
            // Cache isolation is only ever switched by code that does not run cached: its status writes
            // reach the client's hook through C.
            if (rd == 12 && !runs_cached(cs->state, blk))
                rec_mtc(cs, blk, i);
            else
                rec_mtc0_interrupt_state(cs, rd, rt);
            // The block ends after the write, so that the dispatcher sees a run the write ended. In a jump's
            // delay slot the jump's own exit follows: leaving to the next word would lose its target.
            if (!op_flag_no_ds(op->flags) && !cs->in_delay_slot)
                emit_exit_imm(cs, blk, record_pc(blk, i) + 4);
            return;
        default: {
            reg_lease in = recomp_lease_in(cache, j, rt, 0);
            if (in.ok()) jit_stxi_i(j, RECOMP_STATE_OFFSET(regs.cp0) + 4 * rd, RECOMP_REG_STATE, in);
            return;
        }
        }
    case OP_CP0_RFE:
        // Through C, as the interpreter runs it: the interrupt check joins the flags already raised (a fault an
        // earlier access of the block raised stays) and ends the run, so that compiled and interpreted code
        // stop alike.
        emit_c_call(cs, reinterpret_cast<const void*>(recomp_rfe_cb), c, true);
        return;
    default:
        rec_CP(cs, blk, i);
        return;
    }
}

void rec_CP2(compiler_state* cs, block* blk, uint32_t i) {
    opcode* op = record(blk, i);
    uint32_t c = op->c;
    if (op_funct(c) != 0 || (op_rs(c) & 0x10)) {
        rec_CP(cs, blk, i);
        cs->gte_ran = true;
        return;
    }
    uint16_t rt = static_cast<uint16_t>(op_rt(c));
    uint32_t rd = op_rd(c);
    bool via_c = recomp_cop2_move_heard(cs->state, c);
    switch (op_rs(c)) {
    case OP_CP_MFC:
    case OP_CP_CFC: {
        // A heard MFC2 moves its value inline too, then the client hears of it: nothing it does reaches the
        // general registers or the counts.
        if (via_c && op_rs(c) != OP_CP_MFC) {
            rec_mfc(cs, blk, i);
            return;
        }
        uint16_t dest = is_held(cs, op) ? REG_TEMP_SLOT : rt;
        if (dest) {
            if (op_rs(c) == OP_CP_MFC)
                rec_cp2_do_mfc2(cs, rd, dest);
            else
                rec_cp2_basic_CFC2_inline(cs, rd, dest);
        }
        if (!via_c) return;
        // A screen word moved after a GTE command of this pass: the client's record of the slot is current.
        if (op_rs(c) == OP_CP_MFC && rd >= 12 && rd <= 15 && rt != 0 && cs->gte_ran && cs->inline_access &&
            cs->state->ops.placed_store)
            emit_screen_carry(cs, c);
        else
            emit_cop2_call(cs, reinterpret_cast<const void*>(recomp_mfc2_heard_cb), c, true);
        return;
    }
    case OP_CP_MTC:
    case OP_CP_CTC:
        if (via_c) {
            rec_mtc(cs, blk, i);
            return;
        }
        if (op_rs(c) == OP_CP_MTC)
            rec_cp2_do_mtc2(cs, rd, rt);
        else
            rec_cp2_basic_CTC2_inline(cs, rd, rt);
        return;
    default:
        // Function 0 with no move's rs is no instruction of the console's: the run ends at it as at any
        // undefined word, never reaching the GTE as an operation.
        rec_exit_early(cs, blk, i, RECOMP_EXIT_UNKNOWN_OP, record_pc(blk, i));
        return;
    }
}

} // namespace recomp_emit
