/*
 * Tracks which bits of the 32 guest registers are certain at each instruction of a block. Every
 * step applies just the instruction before its index to the array left by the last step, so a walk
 * starts from a reset array and propagates at index 0, 1, 2 and so on without gaps. The map query
 * reads the same array to tell whether all addresses an access may form lie in one memory entry.
 */
#include "constprop.h"

#include "opcode.h"

namespace {

constexpr uint32_t ALL = 0xffffffffu;

// The fields are value, known mask and sign mask; a bit in the sign mask is a copy of bit 31 even
// when its value is unknown.
constexpr constprop_data unknown() {
    return {0, 0, 0};
}
constexpr constprop_data known_value(uint32_t value) {
    return {value, ALL, 0};
}

bool bit31_known(const constprop_data& d) {
    return d.known & 0x80000000u;
}

// Bits from bit 31 down that are known and equal to bit 31.
uint32_t high_known_run(const constprop_data& d) {
    if (!bit31_known(d)) return 0;
    // Inverting a non-negative value lets one count of leading ones serve both signs: known
    // 0xffff0000 with value 0x00010000 gives a run of 0xfffe0000, 15 bits.
    uint32_t eq = (d.value & 0x80000000u) ? d.value : ~d.value;
    uint32_t run = eq & d.known;
    uint32_t n = run == ALL ? 32 : static_cast<uint32_t>(__builtin_clz(~run));
    return n == 32 ? ALL : n == 0 ? 0 : ~(ALL >> n);
}

// A fully known number counts as sign-extended too: 5 has 29 leading zeros, so its region is
// 0xfffffff8.
uint32_t sign_region(const constprop_data& d) {
    return d.sign ? d.sign : high_known_run(d);
}

// Smallest signed value the facts allow: sign copies and an unknown bit 31 are taken as 1, other
// unknown bits as 0.
uint32_t extreme_min(const constprop_data& d) {
    return (d.known & d.value) | d.sign | (bit31_known(d) ? 0 : 0x80000000u);
}

uint32_t extreme_max(const constprop_data& d) {
    return ~(d.sign | (d.known & ~d.value));
}

// Index of the first bit at or above `from` where both operands are known 0 or either is a sign bit;
// 32 when there is none.
uint32_t carry_stop(const constprop_data& a, const constprop_data& b, uint32_t from) {
    // Two known zeros absorb whatever carry comes in: the sum bit is uncertain, but nothing passes
    // to the next bit.
    uint32_t zeros = a.known & ~a.value & b.known & ~b.value;
    uint32_t stops = (zeros | a.sign | b.sign) & (from >= 32 ? 0 : ALL << from);
    return stops ? static_cast<uint32_t>(__builtin_ctz(stops)) : 32;
}

constprop_data sum_rule(const constprop_data& a, const constprop_data& b) {
    // Two known values (an address from a LUI and an offset, most often) need no walk over the bits.
    if ((a.known & b.known) == ALL) return known_value(a.value + b.value);
    constprop_data r{0, 0, 0};
    uint32_t both = sign_region(a) & sign_region(b);
    uint32_t end = both ? static_cast<uint32_t>(__builtin_ctz(both)) : 32;
    uint32_t carry = 0;

    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint32_t m = 1u << bit;
        if (a.known & b.known & m) {
            uint32_t s = ((a.value & m) ? 1 : 0) + ((b.value & m) ? 1 : 0) + carry;
            if (s & 1) r.value |= m;
            r.known |= m;
            carry = s >> 1;
            continue;
        }
        bool covered = (a.sign | b.sign) & m;
        if (bit >= end && covered) {
            // The extremes bound the sum. In signs, bit 0 stands for a non-negative sum and bit 1
            // for a negative one, so 3 means the sign is open.
            uint32_t sums[4] = {extreme_min(a) + extreme_min(b), extreme_min(a) + extreme_max(b),
                                extreme_max(a) + extreme_min(b), extreme_max(a) + extreme_max(b)};
            uint32_t signs = 0;
            for (uint32_t s : sums)
                signs |= 1u << (s >> 31);
            if (signs != 3) {
                r.sign = 0;
                if (signs == 2) {
                    uint32_t ones = sums[0] & sums[3] & ~(m - 1);
                    r.value |= ones;
                    r.known |= carry ? ones << 1 : ones;
                }
            } else {
                // Two sign-extended halfwords stop the carry search at bit 15 and get here at bit
                // 16, which leaves a sign mask of 0xfffe0000. At bit 31 the shift runs out to 0
                // and the mask is empty.
                r.sign = ~((m << 1) - 1);
            }
            return r;
        }
        if (bit >= end && !carry) return r;
        // Without a carry in, a known 0 on one side caps the bit's total at 1, so the sum bit is
        // unknown but the carry stays 0.
        if (bit < end && !carry && ((a.known & ~a.value & m) || (b.known & ~b.value & m))) continue;
        uint32_t stop = carry_stop(a, b, bit);
        if (stop >= 32) return r;
        carry = 0;
        bit = stop;
    }
    return r;
}

constprop_data negate(const constprop_data& b) {
    // Negation as complement plus one. For 4 the complement ends in 011: the two ones turn to 0
    // and carry on, then the 0 turns to 1 and ends the carry, giving -4.
    constprop_data n{~b.value & b.known, b.known, b.sign};
    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint32_t m = 1u << bit;
        if (n.known & m) {
            if (n.value & m) {
                n.value &= ~m;
                continue;
            }
            n.value |= m;
            return n;
        }
        // The carry runs into an unknown bit: uncertain up to the first bit that absorbs it.
        uint32_t stops = (b.sign | (b.known & b.value)) & (ALL << bit);
        // With b known to be 4 to 7, bits 0 and 1 are unknown and bit 2 is the stop, so bits 0 to
        // 2 become unknown and 0xfffffff8 stays known.
        uint32_t last = stops ? static_cast<uint32_t>(__builtin_ctz(stops)) : 31;
        uint32_t range = (last == 31 ? ALL : ((2u << last) - 1)) & (ALL << bit);
        n.known &= ~range;
        n.sign &= ~range;
        n.value &= n.known;
        return n;
    }
    return n;
}

constprop_data compare_rule(const constprop_data& a, const constprop_data& b, bool is_signed) {
    // With different known signs the negative operand is the smaller. With equal signs, two's
    // complement order matches unsigned order, so the walk below serves both.
    if (is_signed && bit31_known(a) && bit31_known(b) && ((a.value ^ b.value) & 0x80000000u))
        return known_value((a.value & 0x80000000u) ? 1 : 0);
    for (int bit = 31; bit >= 0; --bit) {
        uint32_t m = 1u << bit;
        // The order is open at the first unknown bit, yet the result is still 0 or 1, so its upper
        // 31 bits are known zeros.
        if (!(a.known & b.known & m)) return {0, 0xfffffffeu, 0};
        if ((a.value ^ b.value) & m) return known_value((a.value & m) ? 0 : 1);
    }
    return known_value(0);
}

constprop_data shift_left(const constprop_data& t, uint32_t n) {
    if (n == 0) return t;
    return {t.value << n, (t.known << n) | ((1u << n) - 1), t.sign << n};
}

constprop_data shift_right_logical(const constprop_data& t, uint32_t n) {
    if (n == 0) return t;
    return {t.value >> n, (t.known >> n) | ~(ALL >> n), 0};
}

uint32_t sra32(uint32_t v, uint32_t n) {
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
}

constprop_data shift_right_arith(const constprop_data& t, uint32_t n) {
    uint32_t sign = t.sign | (bit31_known(t) ? 0 : 0x80000000u);
    // Shifting the masks arithmetically spreads their top bit: an unknown register shifted by 16
    // gets sign mask 0xffff8000, while a known bit 31 makes the filled bits known.
    constprop_data r{sra32(t.value, n), sra32(t.known, n), sra32(sign, n)};
    r.value &= r.known;
    return r;
}

constprop_data sign_extend_from(const constprop_data& s, uint32_t bits) {
    uint32_t top = 1u << (bits - 1);
    uint32_t low_mask = (1u << bits) - 1;
    uint32_t value = (s.value & low_mask) | ((s.value & top) ? ~low_mask : 0);
    if (s.known & top) return {value, (s.known & low_mask) | ~low_mask, 0};
    return {value & s.known & (top - 1), s.known & (top - 1), ~(top - 1)};
}

bool is_cp2d_signed16(uint32_t reg) {
    return reg == 1 || reg == 3 || reg == 5 || (reg >= 8 && reg <= 11);
}
bool is_cp2d_unsigned16(uint32_t reg) {
    return reg == 7 || (reg >= 16 && reg <= 19);
}
bool is_cp2c_signed16(uint32_t reg) {
    return reg == 4 || reg == 12 || reg == 20 || reg == 26 || reg == 27 || reg == 29 || reg == 30;
}

void apply_branch_fallthrough(const opcode* list, unsigned int idx, constprop_data* v) {
    const opcode* prev = &list[idx - 1];
    // With the flag set, the branch has no delay slot and is the previous instruction; otherwise
    // it is looked for one further back, with its slot in between.
    const opcode* br = op_flag_no_ds(prev->flags) ? prev : &list[idx - 2];
    if (br != prev && (!has_delay_slot(br->c) || op_flag_no_ds(br->flags))) return;
    uint32_t c = br->c;
    uint32_t rs = op_rs(c), rt = op_rt(c);
    switch (op_code(c)) {
    case OP_REGIMM:
        switch (rt) {
        case OP_REGIMM_BLTZ:
        case OP_REGIMM_BLTZAL:
            // Falling through means the condition failed: BLTZ not taken leaves bit 31 at 0, BGEZ
            // not taken leaves it at 1, and BNE against register 0 not taken proves a zero.
            v[rs].known |= 0x80000000u;
            v[rs].value &= ~0x80000000u;
            break;
        case OP_REGIMM_BGEZ:
        case OP_REGIMM_BGEZAL:
            v[rs].known |= 0x80000000u;
            v[rs].value |= 0x80000000u;
            break;
        default:
            break;
        }
        break;
    case OP_BLEZ:
        v[rs].known |= 0x80000000u;
        v[rs].value &= ~0x80000000u;
        break;
    case OP_BNE:
        if (rs == 0)
            v[rt] = known_value(0);
        else if (rt == 0)
            v[rs] = known_value(0);
        break;
    default:
        break;
    }
}

void apply_special(const opcode* op, constprop_data* v) {
    uint32_t c = op->c;
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c), sa = op_sa(c);
    // Copied before any write, since rd may be the same register as rs or rt.
    const constprop_data s = v[rs], t = v[rt];
    switch (op_funct(c)) {
    case OP_SPECIAL_SLL:
        v[rd] = shift_left(t, sa);
        break;
    case OP_SPECIAL_SRL:
        v[rd] = shift_right_logical(t, sa);
        break;
    case OP_SPECIAL_SRA:
        v[rd] = shift_right_arith(t, sa);
        break;
    case OP_SPECIAL_SLLV:
    case OP_SPECIAL_SRLV:
    case OP_SPECIAL_SRAV:
        if ((s.known & 0x1f) != 0x1f) {
            v[rd] = unknown();
            break;
        }
        if (op_funct(c) == OP_SPECIAL_SLLV)
            v[rd] = shift_left(t, s.value & 0x1f);
        else if (op_funct(c) == OP_SPECIAL_SRLV)
            v[rd] = shift_right_logical(t, s.value & 0x1f);
        else
            v[rd] = shift_right_arith(t, s.value & 0x1f);
        break;
    case OP_SPECIAL_JALR:
        v[rd] = known_value(op->address + 8);
        break;
    case OP_SPECIAL_MFHI:
    case OP_SPECIAL_MFLO:
        v[rd] = unknown();
        break;
    case OP_SPECIAL_MULT:
    case OP_SPECIAL_MULTU:
    case OP_SPECIAL_DIV:
    case OP_SPECIAL_DIVU:
        if (rd) v[rd] = unknown();
        if (sa) v[sa] = unknown();
        break;
    case OP_SPECIAL_ADD:
    case OP_SPECIAL_ADDU:
        if (is_known_zero(v, rs)) {
            // Copying keeps the facts exact: added to 0 through sum_rule, a sign mask of
            // 0xffff8000 would shrink to 0xffff0000.
            v[rd] = t;
        } else if (is_known_zero(v, rt)) {
            v[rd] = s;
        } else {
            v[rs].value &= v[rs].known;
            v[rd] = sum_rule(v[rs], t);
        }
        break;
    case OP_SPECIAL_SUB:
    case OP_SPECIAL_SUBU:
        if (rs == rt) {
            v[rd] = known_value(0);
        } else {
            v[rs].value &= v[rs].known;
            v[rd] = sum_rule(v[rs], negate(t));
        }
        break;
    case OP_SPECIAL_AND:
        // One known 0 settles a result bit: an unknown register masked with 0xff has its upper 24
        // bits known as 0.
        v[rd] = {s.value & t.value & s.known & t.known,
                 (s.known & t.known) | (s.known & ~s.value) | (t.known & ~t.value), s.sign & t.sign};
        break;
    case OP_SPECIAL_OR:
        v[rd] = {(s.known & s.value) | (t.known & t.value),
                 (s.known & s.value) | (t.known & t.value) | (s.known & t.known), s.sign & t.sign};
        break;
    case OP_SPECIAL_XOR:
        v[rd] = {(s.value ^ t.value) & s.known & t.known, s.known & t.known, s.sign & t.sign};
        break;
    case OP_SPECIAL_NOR:
        v[rd] = {s.known & ~s.value & t.known & ~t.value,
                 (s.known & s.value) | (t.known & t.value) | (s.known & t.known), s.sign & t.sign};
        break;
    case OP_SPECIAL_SLT:
        v[rd] = compare_rule(s, t, true);
        break;
    case OP_SPECIAL_SLTU:
        v[rd] = compare_rule(s, t, false);
        break;
    default:
        break;
    }
}

constprop_data mult2_hi(const constprop_data& s, uint32_t count, bool is_signed) {
    // This is the upper word of s shifted left by count in 64 bits. With count 4 it is s >> 28;
    // count 0 is handled apart because that shift would be by 32.
    if (count >= 32) return shift_left(s, count - 32);
    if (count == 0) {
        if (!is_signed) return known_value(0);
        if (bit31_known(s)) return known_value((s.value & 0x80000000u) ? ALL : 0);
        return {0, 0, ALL};
    }
    return is_signed ? shift_right_arith(s, 32 - count) : shift_right_logical(s, 32 - count);
}

void apply_effect(const opcode* op, constprop_data* v) {
    uint32_t c = op->c;
    uint32_t rs = op_rs(c), rt = op_rt(c), rd = op_rd(c);
    const constprop_data s = v[rs];
    uint32_t imm = op_imm(c);
    uint32_t simm = static_cast<uint32_t>(op_simm(c));

    // A whole load into rt: a narrow one extends its top bit or zeroes the bits above it.
    const insn_info& info = insn_info_of_word(c);
    if ((info.facts & F_LOAD) && !(info.facts & F_PARTIAL) && (info.writes & U_RT)) {
        // A full word gives 32, which must not be used as a shift distance. A signed byte yields
        // sign mask 0xffffff80, an unsigned one known zeros in 0xffffff00.
        uint32_t bits = 8u * info.width;
        if (bits >= 32)
            v[rt] = unknown();
        else if (info.facts & F_ZERO_EXTEND)
            v[rt] = {0, ALL << bits, 0};
        else
            v[rt] = {0, 0, ALL << (bits - 1)};
        return;
    }

    switch (op_code(c)) {
    case OP_SPECIAL:
        apply_special(op, v);
        break;
    case OP_REGIMM:
        if (rt == OP_REGIMM_BLTZAL || rt == OP_REGIMM_BGEZAL) v[31] = known_value(op->address + 8);
        break;
    case OP_JAL:
        v[31] = known_value(op->address + 8);
        break;
    case OP_ADDI:
    case OP_ADDIU:
        if (imm == 0) {
            v[rt] = s;
        } else {
            v[rs].value &= v[rs].known;
            v[rt] = sum_rule(v[rs], known_value(simm));
        }
        break;
    case OP_SLTI:
        // Past this test an unsigned compare is enough: either the signs are equal, or bit 31 is
        // unknown and the walk ends at its first step.
        if (bit31_known(s) && ((s.value ^ simm) & 0x80000000u))
            v[rt] = known_value((s.value & 0x80000000u) ? 1 : 0);
        else
            v[rt] = compare_rule(s, known_value(simm), false);
        break;
    case OP_SLTIU:
        v[rt] = compare_rule(s, known_value(simm), false);
        break;
    case OP_ANDI:
        v[rt] = {s.value & imm & s.known, s.known | ~imm, 0};
        break;
    case OP_ORI:
        // The immediate reaches only the low half, so copies there may no longer match bit 31; a
        // mask of 0xffff8000 is cut to 0xffff0000.
        v[rt] = {(s.value | imm) & (s.known | imm), s.known | imm, (s.sign & 0xffff) ? 0xffff0000u : s.sign};
        break;
    case OP_XORI:
        v[rt] = {(s.value ^ imm) & s.known, s.known, (s.sign & 0xffff) ? 0xffff0000u : s.sign};
        break;
    case OP_LUI:
        v[rt] = known_value(imm << 16);
        break;
    case OP_CP0:
        if (op_rs(c) == OP_CP_MFC || op_rs(c) == OP_CP_CFC) v[rt] = unknown();
        break;
    case OP_CP2:
        if (op_funct(c) != 0) break;
        if (op_rs(c) == OP_CP_MFC) {
            if (is_cp2d_signed16(rd))
                v[rt] = {0, 0, 0xffff8000u};
            else if (is_cp2d_unsigned16(rd))
                v[rt] = {0, 0xffff0000u, 0};
            else
                v[rt] = unknown();
        } else if (op_rs(c) == OP_CP_CFC) {
            v[rt] = is_cp2c_signed16(rd) ? constprop_data{0, 0, 0xffff8000u} : unknown();
        }
        break;
    case OP_META_MULT2:
    case OP_META_MULTU2: {
        uint32_t count = c & 0x3f;
        uint32_t sa = op_sa(c);
        constprop_data hi = mult2_hi(s, count, op_code(c) == OP_META_MULT2);
        if (rd) v[rd] = count >= 32 ? known_value(0) : shift_left(s, count);
        if (sa) v[sa] = hi;
        break;
    }
    case OP_LWL:
    case OP_LWR: {
        // The byte offset is that of the address (base plus immediate); with either low bit unknown
        // nothing can be said of which bytes the load replaced.
        if ((s.known & 3) != 3) {
            v[rt] = unknown();
            break;
        }
        uint32_t k = (s.value + simm) & 3;
        if (op_code(c) == OP_LWL) {
            // LWL replaces bytes from the top: offset 1 replaces the upper two, mask 0xffff0000,
            // and offset 3 all four.
            uint32_t replaced = ALL << (24 - 8 * k);
            v[rt].known &= ~replaced;
            v[rt].sign = 0;
        } else {
            v[rt].sign = 0;
            // LWR replaces bytes from the bottom: offset 1 keeps just the top byte, while offset 0
            // keeps none and would need a shift by 32.
            v[rt].known &= k ? ALL << (32 - 8 * k) : 0;
        }
        v[rt].value &= v[rt].known;
        break;
    }
    case OP_META:
        switch (c & 0x1f) {
        case OP_META_MOV:
            v[rd] = s;
            break;
        case OP_META_EXTC:
            v[rd] = sign_extend_from(s, 8);
            break;
        case OP_META_EXTS:
            v[rd] = sign_extend_from(s, 16);
            break;
        case OP_META_COM:
            v[rd] = {~s.value & s.known, s.known, s.sign};
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

} // namespace

void recomp_consts_reset(constprop_data* v) {
    for (int i = 0; i < 32; ++i)
        v[i] = unknown();
    v[0] = known_value(0);
}

void recomp_consts_propagate(const block* blk, unsigned int idx, constprop_data* v) {
    v[0] = known_value(0);
    if (idx == 0) return;
    const opcode* list = blk->opcode_list;
    // Facts do not survive into a sync instruction, so the effect of the one before it is not even
    // applied. The bounds test lets idx equal nb_ops, for the state after the last instruction.
    if (idx < blk->nb_ops && op_flag_sync(list[idx].flags)) {
        recomp_consts_reset(v);
        return;
    }
    // The branch's fact must go in before the delay slot's effect, so that a slot which overwrites
    // the tested register wins.
    if (idx >= 2 && !op_flag_sync(list[idx - 1].flags)) apply_branch_fallthrough(list, idx, v);
    apply_effect(&list[idx - 1], v);
    // The cases above write their destination without testing for register 0, so it is pinned to 0
    // again.
    v[0] = known_value(0);
}

uint32_t recomp_get_constprop_map(const recomp_state* state, const constprop_data* v, uint8_t reg,
                                  int16_t imm) {
    const constprop_data& d = v[reg];
    uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(imm));
    // Index 18 reads as no entry, and the run-time lookup matches none from there on: an access placed in
    // such an entry would reach memory the C side takes for unmapped.
    uint32_t n = state->nb_maps < RECOMP_MAP_NONE ? state->nb_maps : RECOMP_MAP_NONE;
    // The entry holding every address of the bases whose bit 31 is `top` (its copies equal to it, the other
    // unknown bits anywhere from all 0 to all 1). Within 512 MiB of equal top three bits the segment is one and
    // the kseg-stripped address grows with the address; a range that wraps past 2^32 never has both ends there, as
    // the bases of one bit 31 lie less than 2^31 apart.
    auto entry_of = [&](uint32_t top) -> uint32_t {
        const uint32_t copies = d.sign | 0x80000000u;
        const uint32_t base_low = (d.value & d.known & ~copies) | (top ? copies : 0);
        // Unknown bits are all 0 in low and all 1 in high: 0x80010000 with its low four bits
        // unknown spans 0x80010000 to 0x8001000f before the immediate is added.
        uint32_t low = simm + base_low;
        uint32_t high = simm + (base_low | ~(d.known | copies));
        if ((low ^ high) & 0xe0000000u) return RECOMP_MAP_NONE;
        low = kunseg(low);
        high = kunseg(high);
        for (uint32_t i = 0; i < n; ++i) {
            const recomp_memory_region& m = state->maps[i];
            if (!m.length) continue;
            // Both ends inside one contiguous entry put every address between them there too.
            // Subtracting m.pc first avoids an overflow of m.pc + m.length.
            if (low >= m.pc && low - m.pc < m.length && high >= m.pc && high - m.pc < m.length) return i;
        }
        return RECOMP_MAP_NONE;
    };
    if (bit31_known(d)) return entry_of(d.value & 0x80000000u);
    // Bit 31 unknown: the addresses of either value must land in one entry, as KUSEG's and KSEG0's views of
    // the same memory do.
    const uint32_t kuseg = entry_of(0);
    return kuseg == entry_of(0x80000000u) ? kuseg : RECOMP_MAP_NONE;
}
