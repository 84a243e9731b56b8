// Encoding of the node list into x86-64 machine code with xbyak.
//
// The code is written straight into its final buffer, so absolute targets (C functions, entry points
// of other states) are reached with 32-bit displacements whenever they are in range, and through an
// inline 64-bit address otherwise. Jumps to labels not yet encoded get a 32-bit displacement that is
// filled in once every node has its address; jumps back to a near label use the short form.
//
// Register use: operands are the layer registers 0..7, r8 and r9. The first four argument registers
// are the layer's own: rcx holds shift counts, divisors and multipliers, rdx the high half of
// products and divisions, rsi a wide immediate or a result in flight, rdi the caller's rax around a
// division or a product (or a second scratch value). None of them is live from one node to the
// next, except the arguments a call's pushes leave for its finish.
#include "jit_internal.h"

#include <xbyak/xbyak.h>

#include <cstring>
#include <vector>

namespace {

using Xbyak::Reg64;
using Xbyak::RegExp;
namespace R = Xbyak::util;

enum Cond : int {
    CC_O = 0x0,
    CC_B = 0x2,
    CC_AE = 0x3,
    CC_E = 0x4,
    CC_NE = 0x5,
    CC_BE = 0x6,
    CC_A = 0x7,
    CC_L = 0xC,
    CC_GE = 0xD,
    CC_LE = 0xE,
    CC_G = 0xF,
    CC_ALWAYS = -1,
};

// Conditions of the comparison codes, in the order of the table (lt, lt_u, le, le_u, eq, ge, ge_u,
// gt, gt_u, ne), and of the branch codes (eq, ne, lt, lt_u, le, le_u, gt, gt_u, ge, ge_u, ms, mc,
// eq_i, ne_i).
constexpr int kCompareCond[] = {CC_L, CC_B, CC_LE, CC_BE, CC_E, CC_GE, CC_AE, CC_G, CC_A, CC_NE};
constexpr int kBranchCond[] = {CC_E, CC_NE, CC_L, CC_B, CC_LE, CC_BE, CC_G, CC_A, CC_GE, CC_AE, CC_NE, CC_E, CC_E, CC_NE};
constexpr int kBranchMaskFirst = 10; // bms, bmc: test instead of cmp
constexpr int kBranchLowFirst = 12;  // beq_i, bne_i: the low halves compared

enum Width : int { W_C, W_UC, W_S, W_US, W_I, W_UI, W_L };
constexpr Width kStoreWidth[] = {W_C, W_S, W_I, W_L};

bool fits_s32(jit_word_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}
bool fits_s8(int64_t v) {
    return v >= -128 && v <= 127;
}

Reg64 host(int layer_reg) {
    return Reg64(jit_host_register(layer_reg));
}

int32_t save_slot(int layer_reg) {
    switch (layer_reg) {
    case JIT_V0:
        return -8; // rbx
    case JIT_V4:
        return -16; // r12
    case JIT_V1:
        return -24; // r13
    case JIT_V2:
        return -32; // r14
    case JIT_V3:
        return -40; // r15
    default:
        return 0;
    }
}

const Reg64 kArgRegs[6] = {R::rdi, R::rsi, R::rdx, R::rcx, R::r8, R::r9};

struct Fixup {
    uint8_t* site;
    const jit_node* target;
    bool absolute; // 64-bit address instead of a 32-bit displacement
};

class Encoder : public Xbyak::CodeGenerator {
public:
    Encoder() : Xbyak::CodeGenerator(sizeof(placeholder_), placeholder_) {}

    void bind(uint8_t* buffer, size_t capacity) {
        resetSize(); // xbyak's labels are never used: jumps are encoded here
        top_ = buffer;
        maxSize_ = capacity;
    }
    uint8_t* here() { return top_ + size_; }

    // ---- raw control transfers --------------------------------------------------------------------
    void put32(uint8_t* site, int32_t value) { std::memcpy(site, &value, 4); }

    // A short forward jump inside one node's sequence; returns the byte to fill with bind8.
    uint8_t* jump8(int cc) {
        db(cc == CC_ALWAYS ? 0xEB : 0x70 | cc);
        db(0);
        return here() - 1;
    }
    void bind8(uint8_t* site) { *site = static_cast<uint8_t>(here() - (site + 1)); }

    void setcc(int cc, const Reg64& r) {
        const int idx = r.getIdx();
        if (idx >= 8) {
            db(0x41);
        } else if (idx >= 4) {
            db(0x40);
        }
        db(0x0F);
        db(0x90 | cc);
        db(0xC0 | (idx & 7));
    }

    void movi(const Reg64& d, jit_word_t v) {
        if (v == 0) {
            reg_rm(false, 0x31, -1, d.getIdx(), d.getIdx()); // xor d32, d32
        } else {
            mov_ri(d.getIdx(), static_cast<uint64_t>(v));
        }
    }
    void movr(const Reg64& d, const Reg64& s) {
        if (d.getIdx() != s.getIdx()) mov_rr(d.getIdx(), s.getIdx());
    }

    // mov d, v in the shortest form: 32 bits (zero-extending) below 2^32, a sign-extended 32-bit immediate,
    // else all 64 bits.
    void mov_ri(int d, uint64_t v) {
        Bytes b;
        if ((v >> 32) == 0) {
            if (d & 8) b.put(0x41);
            b.put(0xB8 | (d & 7));
            b.put32(static_cast<int32_t>(v));
        } else if (fits_s32(static_cast<jit_word_t>(v))) {
            b.put(0x48 | ((d & 8) ? 1 : 0));
            b.put(0xC7);
            b.put(0xC0 | (d & 7));
            b.put32(static_cast<int32_t>(v));
        } else {
            b.put(0x48 | ((d & 8) ? 1 : 0));
            b.put(0xB8 | (d & 7));
            b.put64(v);
        }
        write(b);
    }

    // One instruction on two registers: [REX] opcode [opcode2] ModRM(reg, rm), encoded here for the same
    // reason as base_disp. byte_rm when rm names a byte register (spl, bpl, sil and dil need a REX prefix).
    void reg_rm(bool wide, int opcode, int opcode2, int reg, int rm, bool byte_rm = false) {
        Bytes b;
        const int rex = 0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0);
        if (rex != 0x40 || (byte_rm && rm >= 4 && rm <= 7)) b.put(rex);
        b.put(opcode);
        if (opcode2 >= 0) b.put(opcode2);
        b.put(0xC0 | ((reg & 7) << 3) | (rm & 7));
        write(b);
    }
    // A group operation (ext in the ModRM reg field) on a 64-bit register, with a trailing immediate of
    // imm_bytes (0 or 1).
    void group_r(int opcode, int ext, int rm, int imm_bytes = 0, int imm = 0) {
        Bytes b;
        b.put(0x48 | ((rm & 8) ? 1 : 0));
        b.put(opcode);
        b.put(0xC0 | (ext << 3) | (rm & 7));
        if (imm_bytes == 1) b.put(imm);
        write(b);
    }
    // A shift of a 64-bit register by an immediate of 1..63 (ext 4 shl, 5 shr, 7 sar).
    void shift_ri(int ext, int rm, int amount) {
        if (amount == 1)
            group_r(0xD1, ext, rm);
        else
            group_r(0xC1, ext, rm, 1, amount);
    }
    // test r, imm32 (sign-extended when wide); rax has a short form.
    void test_ri(bool wide, int rm, uint32_t imm) {
        Bytes b;
        const int rex = 0x40 | (wide ? 8 : 0) | ((rm & 8) ? 1 : 0);
        if (rex != 0x40) b.put(rex);
        if (rm == 0) {
            b.put(0xA9);
        } else {
            b.put(0xF7);
            b.put(0xC0 | (rm & 7));
        }
        b.put32(static_cast<int32_t>(imm));
        write(b);
    }
    // An instruction on [base + index] (scale 1) with reg in the ModRM reg field.
    void base_index(int prefix, bool wide, int opcode, int opcode2, int reg, int base, int index, bool byte_reg) {
        Bytes b;
        if (prefix != 0) b.put(prefix);
        const int rex = 0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) | ((base & 8) ? 1 : 0);
        if (rex != 0x40 || (byte_reg && reg >= 4 && reg <= 7)) b.put(rex);
        b.put(opcode);
        if (opcode2 >= 0) b.put(opcode2);
        // rbp and r13 as a base have no form without a displacement: a zero byte follows.
        const int mod = (base & 7) == 5 ? 1 : 0;
        b.put((mod << 6) | ((reg & 7) << 3) | 4);
        b.put(((index & 7) << 3) | (base & 7));
        if (mod == 1) b.put(0);
        write(b);
    }
    // A jump of 32-bit displacement (cc, or always), the displacement to fill in at the returned site.
    uint8_t* jump32(int cc, int32_t rel) {
        Bytes b;
        if (cc == CC_ALWAYS) {
            b.put(0xE9);
        } else {
            b.put(0x0F);
            b.put(0x80 | cc);
        }
        b.put32(rel);
        write(b);
        return here() - 4;
    }
    // A call of 32-bit displacement (xbyak's db would check each of its five bytes).
    void call32(int32_t rel) {
        Bytes b;
        b.put(0xE8);
        b.put32(rel);
        write(b);
    }
    void put_rel32(int32_t v) {
        Bytes b;
        b.put32(v);
        write(b);
    }
    // imul d, a, imm (sign-extended 8-bit form when it fits).
    void imul_ri(int d, int a, int32_t imm) {
        Bytes b;
        b.put(0x48 | ((d & 8) ? 4 : 0) | ((a & 8) ? 1 : 0));
        b.put(fits_s8(imm) ? 0x6B : 0x69);
        b.put(0xC0 | ((d & 7) << 3) | (a & 7));
        b.put_imm(imm);
        write(b);
    }
    // and r32, imm32: the sign-extended 8-bit form when it fits, else eax has a short form.
    void and32_ri(int d, uint32_t imm) {
        Bytes b;
        if (d & 8) b.put(0x41);
        const auto v = static_cast<int32_t>(imm);
        if (d == 0 && !fits_s8(v)) {
            b.put(0x25);
        } else {
            b.put(fits_s8(v) ? 0x83 : 0x81);
            b.put(0xE0 | (d & 7));
        }
        b.put_imm(v);
        write(b);
    }
    void bytes2(int a, int c) {
        Bytes b;
        b.put(a);
        b.put(c);
        write(b);
    }

    // The 64-bit group-1 operation (add 0, or 1, and 4, sub 5, xor 6, cmp 7) of a register and a sign-extended
    // immediate, encoded here for the same reason as base_disp.
    void alu_ri(int ext, int reg, int32_t imm) {
        Bytes b;
        b.put(0x48 | ((reg & 8) ? 1 : 0));
        b.put(fits_s8(imm) ? 0x83 : 0x81);
        b.put(0xC0 | (ext << 3) | (reg & 7));
        b.put_imm(imm);
        write(b);
    }
    // cmp of a register's low 32 bits with an immediate.
    void cmp32_ri(int reg, int32_t imm) {
        Bytes b;
        if (reg & 8) b.put(0x41);
        b.put(fits_s8(imm) ? 0x83 : 0x81);
        b.put(0xC0 | (7 << 3) | (reg & 7));
        b.put_imm(imm);
        write(b);
    }
    // mov d, s of 64 bits.
    void mov_rr(int d, int s) {
        Bytes b;
        b.put(0x48 | ((s & 8) ? 4 : 0) | ((d & 8) ? 1 : 0));
        b.put(0x89);
        b.put(0xC0 | ((s & 7) << 3) | (d & 7));
        write(b);
    }

    // One instruction on [base + disp] with reg in the ModRM reg field, encoded here: xbyak's general operand
    // path costs several times these few bytes. The usual loads and stores go through access, which comes here
    // only near the buffer's end; this takes the frame's saves and restores, ldr and str, lea and a register
    // compared with memory. opcode is one byte, or 0x0F and a second; prefix 0x66 for 16-bit operands;
    // byte_reg when reg names a byte register (spl, bpl, sil and dil need a REX prefix).
    // A trailing immediate of imm_bytes (0, 1 or 4) follows the displacement.
    void base_disp(int prefix, bool wide, int opcode, int opcode2, int reg, int base, int32_t disp, bool byte_reg,
                   int imm_bytes = 0, int32_t imm = 0) {
        Bytes b;
        if (prefix != 0) b.put(prefix);
        const int rex = 0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((base & 8) ? 1 : 0);
        if (rex != 0x40 || (byte_reg && reg >= 4 && reg <= 7)) b.put(rex);
        b.put(opcode);
        if (opcode2 >= 0) b.put(opcode2);
        // rbp and r13 have no form without a displacement; rsp and r12 need a SIB byte.
        const int mod = (disp == 0 && (base & 7) != 5) ? 0 : (disp >= -128 && disp <= 127) ? 1 : 2;
        b.put((mod << 6) | ((reg & 7) << 3) | (base & 7));
        if ((base & 7) == 4) b.put(0x24);
        if (mod == 1) b.put(disp);
        if (mod == 2) b.put32(disp);
        if (imm_bytes == 1) b.put(imm);
        if (imm_bytes == 4) b.put32(imm);
        write(b);
    }

    // base_disp for a form known at compile time, written straight where the code ends: the loads and stores
    // of the state and the frame, most of a block's nodes, each fold to a few shifts and stores.
    // A trailing immediate of ImmBytes (0, 1 or 4) follows the displacement.
    template <int Prefix, bool Wide, int Opcode, int Opcode2, bool ByteReg, int ImmBytes = 0>
    void access(int reg, int base, int32_t disp, int32_t imm = 0) {
        if (size_ + 16 > maxSize_) {
            base_disp(Prefix, Wide, Opcode, Opcode2, reg, base, disp, ByteReg, ImmBytes, imm);
            return;
        }
        uint8_t* p = top_ + size_;
        uint8_t* const start = p;
        if constexpr (Prefix != 0) *p++ = static_cast<uint8_t>(Prefix);
        const int rex = (Wide ? 0x48 : 0x40) | ((reg & 8) >> 1) | ((base & 8) >> 3);
        if (rex != 0x40 || (ByteReg && reg >= 4 && reg <= 7)) *p++ = static_cast<uint8_t>(rex);
        *p++ = static_cast<uint8_t>(Opcode);
        if constexpr (Opcode2 >= 0) *p++ = static_cast<uint8_t>(Opcode2);
        // rbp and r13 have no form without a displacement; rsp and r12 need a SIB byte.
        const int modrm = ((reg & 7) << 3) | (base & 7);
        const bool sib = (base & 7) == 4;
        if (disp == 0 && (base & 7) != 5) {
            *p++ = static_cast<uint8_t>(modrm);
            if (sib) *p++ = 0x24;
        } else if (fits_s8(disp)) {
            *p++ = static_cast<uint8_t>(0x40 | modrm);
            if (sib) *p++ = 0x24;
            *p++ = static_cast<uint8_t>(disp);
        } else {
            *p++ = static_cast<uint8_t>(0x80 | modrm);
            if (sib) *p++ = 0x24;
            std::memcpy(p, &disp, 4);
            p += 4;
        }
        if constexpr (ImmBytes == 1) *p++ = static_cast<uint8_t>(imm);
        if constexpr (ImmBytes == 4) {
            std::memcpy(p, &imm, 4);
            p += 4;
        }
        size_ += static_cast<size_t>(p - start);
    }

private:
    // An instruction gathered whole and written with one bounds check (xbyak's db checks every byte).
    struct Bytes {
        uint8_t data[16];
        size_t n = 0;
        void put(int byte) { data[n++] = static_cast<uint8_t>(byte); }
        void put32(int32_t v) {
            std::memcpy(data + n, &v, 4);
            n += 4;
        }
        void put64(uint64_t v) {
            std::memcpy(data + n, &v, 8);
            n += 8;
        }
        // An immediate in the sign-extended 8-bit form when it fits, else in 32 bits: the opcode put
        // before it must have chosen the same form.
        void put_imm(int32_t v) {
            if (fits_s8(v))
                put(v);
            else
                put32(v);
        }
    };
    void write(const Bytes& b) {
        // A copy of the whole gathered array is one fixed-size move instead of a call to a variable-length
        // copy; the bytes past the instruction are overwritten by the next or lie in the unused tail.
        if (size_ + sizeof(b.data) <= maxSize_) {
            std::memcpy(top_ + size_, b.data, sizeof(b.data));
        } else {
            if (size_ + b.n > maxSize_) throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
            std::memcpy(top_ + size_, b.data, b.n);
        }
        size_ += b.n;
    }

public:

private:
    alignas(16) uint8_t placeholder_[16] = {};
};

class Emission {
public:
    Emission(jit_state* j, Encoder& e, std::vector<Fixup>& fixups) : j_(j), e_(e), fixups_(fixups) {}

    void node(jit_node* n);

private:
    // The kinds and forms node leaves out: kept apart so that the usual nodes run through a small frame
    // (the xbyak operands the rest build take a large one, saved registers and all).
    void __attribute__((noinline)) other_node(jit_node* n);

    jit_state* j_;
    Encoder& e_;
    std::vector<Fixup>& fixups_;

    // ---- control transfers to nodes and addresses ------------------------------------------------
    void jump_to(int cc, const jit_node* n);
    void call_to(const jit_node* n);
    void rel32_to_label(const jit_node* label);

    // ---- operations on host registers ------------------------------------------------------------
    void alu(jit_code code, const Reg64& d, const Reg64& a, const Reg64& b);
    void alu_imm(jit_code code, const Reg64& d, const Reg64& a, jit_word_t imm);
    void shift(jit_code code, const Reg64& d, const Reg64& a, const Reg64* by, int imm);
    void compare(const Reg64& a, const Reg64* b, jit_word_t imm);
    void test_mask(const Reg64& a, const Reg64* b, jit_word_t imm);
    void compare_low(const Reg64& a, const Reg64* b, jit_word_t imm);
    void divide(bool is_signed, int quotient, int remainder, const Reg64& a, const Reg64* b, jit_word_t imm);
    void product(bool is_signed, int lo, int hi, const Reg64& a, const Reg64* b, jit_word_t imm);
    void count_leading(const Reg64& d, const Reg64& a, bool ones);
    void extend(Width w, const Reg64& d, const Reg64& a);
    void load(Width w, const Reg64& d, const RegExp& at);
    void store(Width w, const RegExp& at, const Reg64& v);
    void load_at(Width w, const Reg64& d, const Reg64& base, int32_t disp);
    void store_at(Width w, const Reg64& base, int32_t disp, const Reg64& v);
    // ldxi and stxi of one width at a 32-bit displacement.
    template <Width W>
    void load_node(const jit_node* n);
    template <Width W>
    void store_node(const jit_node* n);
    // A group-1 operation (Op: 0 add, 7 cmp) of the node's immediate x with [base r0 + disp w], of 64 bits
    // (Wide) or 32, the immediate a byte where it fits.
    template <int Op, bool Wide>
    void group1_memory_immediate(const jit_node* n);
    void load_index(Width w, const Reg64& d, const Reg64& base, const Reg64& index);
    void store_index(Width w, const Reg64& base, const Reg64& index, const Reg64& v);
    RegExp address(const Reg64& base, jit_word_t disp);

    // ---- frames ----------------------------------------------------------------------------------
    void prolog(jit_node* n);
    void epilog(const jit_node* prolog_node);
    void leave_function(const jit_node* n);
};

RegExp Emission::address(const Reg64& base, jit_word_t disp) {
    if (fits_s32(disp)) return base + static_cast<int>(disp);
    e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(disp));
    return base + R::rsi;
}

void Emission::rel32_to_label(const jit_node* label) {
    // Called with the opcode bytes already written; the label is in this buffer, so 32 bits reach.
    if (label->addr != nullptr) {
        e_.put_rel32(static_cast<int32_t>(label->addr - (e_.here() + 4)));
    } else {
        fixups_.push_back({e_.here(), label, false});
        e_.put_rel32(0);
    }
}

void Emission::jump_to(int cc, const jit_node* n) {
    if (n->flags & NODE_ABS) {
        const auto* target = static_cast<const uint8_t*>(n->abs);
        const size_t length = cc == CC_ALWAYS ? 5 : 6;
        const int64_t rel = target - (e_.here() + length);
        if (fits_s32(rel)) {
            e_.jump32(cc, static_cast<int32_t>(rel));
            return;
        }
        // Out of reach: an indirect jump through an inline address, skipped on the opposite condition when
        // the jump is conditional.
        if (cc != CC_ALWAYS) {
            e_.db(0x70 | (cc ^ 1));
            e_.db(14);
        }
        e_.db(0xFF);
        e_.db(0x25);
        e_.dd(0);
        e_.dq(reinterpret_cast<uint64_t>(target));
        return;
    }
    const jit_node* label = n->target;
    if (label->addr != nullptr) {
        const int64_t rel8 = label->addr - (e_.here() + 2);
        if (fits_s8(rel8)) {
            e_.bytes2(cc == CC_ALWAYS ? 0xEB : 0x70 | cc, static_cast<uint8_t>(rel8));
            return;
        }
        const size_t length = cc == CC_ALWAYS ? 5 : 6;
        e_.jump32(cc, static_cast<int32_t>(label->addr - (e_.here() + length)));
        return;
    }
    fixups_.push_back({e_.jump32(cc, 0), label, false});
}

void Emission::call_to(const jit_node* n) {
    if (n->flags & NODE_ABS) {
        const auto* target = static_cast<const uint8_t*>(n->abs);
        const int64_t rel = target - (e_.here() + 5);
        if (fits_s32(rel)) {
            e_.call32(static_cast<int32_t>(rel));
        } else {
            // call [rip + 2]; jmp over the address; the address.
            e_.db(0xFF);
            e_.db(0x15);
            e_.dd(2);
            e_.db(0xEB);
            e_.db(8);
            e_.dq(reinterpret_cast<uint64_t>(target));
        }
        return;
    }
    e_.db(0xE8);
    rel32_to_label(n->target);
}

void Emission::alu(jit_code code, const Reg64& d, const Reg64& a, const Reg64& b) {
    const bool d_is_a = d.getIdx() == a.getIdx();
    const bool d_is_b = d.getIdx() == b.getIdx();
    switch (code) {
    case jit_code_addr:
        if (d_is_a) {
            e_.reg_rm(true, 0x01, -1, b.getIdx(), d.getIdx()); // add d, b
        } else if (d_is_b) {
            e_.reg_rm(true, 0x01, -1, a.getIdx(), d.getIdx());
        } else {
            e_.lea(d, e_.ptr[a + b]);
        }
        return;
    case jit_code_subr:
        if (d_is_a) {
            e_.reg_rm(true, 0x29, -1, b.getIdx(), d.getIdx()); // sub d, b
        } else if (d_is_b) {
            e_.group_r(0xF7, 3, d.getIdx()); // neg d
            e_.reg_rm(true, 0x01, -1, a.getIdx(), d.getIdx());
        } else {
            e_.mov_rr(d.getIdx(), a.getIdx());
            e_.reg_rm(true, 0x29, -1, b.getIdx(), d.getIdx());
        }
        return;
    default:
        break;
    }
    // Commutative operations.
    const Reg64& other = d_is_b ? a : b;
    if (!d_is_a && !d_is_b) e_.mov_rr(d.getIdx(), a.getIdx());
    switch (code) {
    case jit_code_mulr:
        e_.reg_rm(true, 0x0F, 0xAF, d.getIdx(), other.getIdx()); // imul d, other
        break;
    case jit_code_andr:
        e_.reg_rm(true, 0x21, -1, other.getIdx(), d.getIdx());
        break;
    case jit_code_orr:
        e_.reg_rm(true, 0x09, -1, other.getIdx(), d.getIdx());
        break;
    case jit_code_xorr:
        e_.reg_rm(true, 0x31, -1, other.getIdx(), d.getIdx());
        break;
    default:
        break;
    }
}

void Emission::alu_imm(jit_code code, const Reg64& d, const Reg64& a, jit_word_t imm) {
    // jit_code_subi and jit_code_rsbi arrive rewritten as additions.
    const bool d_is_a = d.getIdx() == a.getIdx();
    switch (code) {
    case jit_code_addi:
        if (!fits_s32(imm)) break;
        if (imm == 0) {
            e_.movr(d, a);
        } else if (d_is_a) {
            e_.alu_ri(0, d.getIdx(), static_cast<int32_t>(imm));
        } else {
            e_.base_disp(0, true, 0x8D, -1, d.getIdx(), a.getIdx(), static_cast<int32_t>(imm), false); // lea
        }
        return;
    case jit_code_muli:
        if (!fits_s32(imm)) break;
        e_.imul_ri(d.getIdx(), a.getIdx(), static_cast<int32_t>(imm));
        return;
    case jit_code_andi:
        if (imm == 0xFFFFFFFF) {
            e_.reg_rm(false, 0x89, -1, a.getIdx(), d.getIdx()); // mov d32, a32
            return;
        }
        if (imm == 0xFFFF) {
            e_.reg_rm(false, 0x0F, 0xB7, d.getIdx(), a.getIdx()); // movzx d32, a16
            return;
        }
        if (imm == 0xFF) {
            e_.reg_rm(false, 0x0F, 0xB6, d.getIdx(), a.getIdx(), true); // movzx d32, a8
            return;
        }
        if (fits_s32(imm)) {
            e_.movr(d, a);
            e_.alu_ri(4, d.getIdx(), static_cast<int32_t>(imm));
            return;
        }
        if (imm > 0 && imm <= 0xFFFFFFFF) {
            // The upper half of the mask is clear: a 32-bit AND clears it in the result too.
            if (!d_is_a) e_.reg_rm(false, 0x89, -1, a.getIdx(), d.getIdx());
            e_.and32_ri(d.getIdx(), static_cast<uint32_t>(imm));
            return;
        }
        break;
    case jit_code_ori:
        if (!fits_s32(imm)) break;
        e_.movr(d, a);
        e_.alu_ri(1, d.getIdx(), static_cast<int32_t>(imm));
        return;
    case jit_code_xori:
        if (!fits_s32(imm)) break;
        e_.movr(d, a);
        e_.alu_ri(6, d.getIdx(), static_cast<int32_t>(imm));
        return;
    default:
        break;
    }
    // A wide immediate goes through rsi and the register form.
    e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(imm));
    jit_code reg_code = jit_code_addr;
    switch (code) {
    case jit_code_muli:
        reg_code = jit_code_mulr;
        break;
    case jit_code_andi:
        reg_code = jit_code_andr;
        break;
    case jit_code_ori:
        reg_code = jit_code_orr;
        break;
    case jit_code_xori:
        reg_code = jit_code_xorr;
        break;
    default:
        break;
    }
    alu(reg_code, d, a, R::rsi);
}

void Emission::shift(jit_code code, const Reg64& d, const Reg64& a, const Reg64* by, int imm) {
    if (by != nullptr) {
        e_.reg_rm(false, 0x89, -1, by->getIdx(), R::ecx.getIdx()); // before d is written: the amount may live in d
        e_.movr(d, a);
        e_.group_r(0xD3, code == jit_code_lshr ? 4 : code == jit_code_rshr ? 7 : 5, d.getIdx());
        return;
    }
    e_.movr(d, a);
    imm &= 63;
    if (imm == 0) return;
    e_.shift_ri(code == jit_code_lshi ? 4 : code == jit_code_rshi ? 7 : 5, d.getIdx(), imm);
}

void Emission::compare(const Reg64& a, const Reg64* b, jit_word_t imm) {
    if (b != nullptr) {
        e_.reg_rm(true, 0x39, -1, b->getIdx(), a.getIdx()); // cmp a, b
    } else if (imm == 0) {
        e_.reg_rm(true, 0x85, -1, a.getIdx(), a.getIdx()); // test a, a
    } else if (fits_s32(imm)) {
        e_.alu_ri(7, a.getIdx(), static_cast<int32_t>(imm));
    } else {
        e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(imm));
        e_.reg_rm(true, 0x39, -1, R::rsi.getIdx(), a.getIdx());
    }
}

// The 32-bit forms: a register's upper half plays no part, and the immediate is taken modulo 2^32.
void Emission::compare_low(const Reg64& a, const Reg64* b, jit_word_t imm) {
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(imm));
    if (b != nullptr) {
        e_.reg_rm(false, 0x39, -1, b->getIdx(), a.getIdx()); // cmp a32, b32
    } else if (low == 0) {
        e_.reg_rm(false, 0x85, -1, a.getIdx(), a.getIdx()); // test a32, a32
    } else {
        e_.cmp32_ri(a.getIdx(), low);
    }
}

void Emission::test_mask(const Reg64& a, const Reg64* b, jit_word_t imm) {
    if (b != nullptr) {
        e_.reg_rm(true, 0x85, -1, b->getIdx(), a.getIdx()); // test a, b
    } else if (fits_s32(imm)) {
        e_.test_ri(true, a.getIdx(), static_cast<uint32_t>(imm)); // sign-extended, as the mask is
    } else if (imm > 0 && imm <= 0xFFFFFFFF) {
        e_.test_ri(false, a.getIdx(), static_cast<uint32_t>(imm)); // upper half of the mask clear
    } else {
        e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(imm));
        e_.reg_rm(true, 0x85, -1, R::rsi.getIdx(), a.getIdx());
    }
}

void Emission::divide(bool is_signed, int quotient, int remainder, const Reg64& a, const Reg64* b,
                      jit_word_t imm) {
    // Division by zero: quotient all ones, remainder the dividend. INT64_MIN / -1: INT64_MIN, 0.
    if (b != nullptr) {
        e_.mov(R::rcx, *b);
    } else {
        e_.movi(R::rcx, imm);
    }
    const bool keep_rax = quotient != JIT_R0 && remainder != JIT_R0;
    if (keep_rax) e_.mov(R::rdi, R::rax);
    e_.movr(R::rax, a);
    e_.test(R::rcx, R::rcx);
    uint8_t* to_zero = e_.jump8(CC_E);
    uint8_t* to_minus_one = nullptr;
    if (is_signed) {
        e_.cmp(R::rcx, -1);
        to_minus_one = e_.jump8(CC_E);
        e_.cqo();
        e_.idiv(R::rcx);
    } else {
        e_.xor_(R::edx, R::edx);
        e_.div(R::rcx);
    }
    uint8_t* to_done = e_.jump8(CC_ALWAYS);
    e_.bind8(to_zero);
    e_.mov(R::rdx, R::rax);
    e_.mov(R::rax, static_cast<uint64_t>(-1));
    uint8_t* to_done2 = nullptr;
    if (is_signed) {
        to_done2 = e_.jump8(CC_ALWAYS);
        e_.bind8(to_minus_one);
        e_.neg(R::rax);
        e_.xor_(R::edx, R::edx);
        e_.bind8(to_done2);
    }
    e_.bind8(to_done);
    e_.mov(R::rsi, R::rax);
    if (keep_rax) e_.mov(R::rax, R::rdi);
    if (quotient >= 0) e_.mov(host(quotient), R::rsi);
    if (remainder >= 0) e_.mov(host(remainder), R::rdx);
}

void Emission::product(bool is_signed, int lo, int hi, const Reg64& a, const Reg64* b, jit_word_t imm) {
    if (b != nullptr) {
        e_.mov(R::rcx, *b);
    } else {
        e_.movi(R::rcx, imm);
    }
    const bool keep_rax = lo != JIT_R0 && hi != JIT_R0;
    if (keep_rax) e_.mov(R::rdi, R::rax);
    e_.movr(R::rax, a);
    if (is_signed) {
        e_.imul(R::rcx);
    } else {
        e_.mul(R::rcx);
    }
    e_.mov(R::rsi, R::rax);
    if (keep_rax) e_.mov(R::rax, R::rdi);
    e_.mov(host(lo), R::rsi);
    e_.mov(host(hi), R::rdx);
}

void Emission::count_leading(const Reg64& d, const Reg64& a, bool ones) {
    // bsr leaves the destination undefined and sets ZF for a zero input: 127 ^ 63 = 64 then.
    const Reg64* source = &a;
    if (ones) {
        e_.mov(R::rdi, a);
        e_.not_(R::rdi);
        source = &R::rdi;
    }
    e_.bsr(d, *source);
    e_.mov(R::esi, 127);
    e_.cmovz(d, R::rsi);
    e_.xor_(d, 63);
}

void Emission::extend(Width w, const Reg64& d, const Reg64& a) {
    const int r = d.getIdx(), s = a.getIdx();
    switch (w) {
    case W_C:
        e_.reg_rm(true, 0x0F, 0xBE, r, s, true); // movsx r64, r8
        break;
    case W_UC:
        e_.reg_rm(false, 0x0F, 0xB6, r, s, true); // movzx r32, r8
        break;
    case W_S:
        e_.reg_rm(true, 0x0F, 0xBF, r, s); // movsx r64, r16
        break;
    case W_US:
        e_.reg_rm(false, 0x0F, 0xB7, r, s); // movzx r32, r16
        break;
    case W_I:
        e_.reg_rm(true, 0x63, -1, r, s); // movsxd r64, r32
        break;
    case W_UI:
        e_.reg_rm(false, 0x89, -1, s, r); // mov r32, r32
        break;
    case W_L:
        e_.movr(d, a);
        break;
    }
}

void Emission::load(Width w, const Reg64& d, const RegExp& at) {
    switch (w) {
    case W_C:
        e_.movsx(d, e_.byte[at]);
        break;
    case W_UC:
        e_.movzx(d.cvt32(), e_.byte[at]);
        break;
    case W_S:
        e_.movsx(d, e_.word[at]);
        break;
    case W_US:
        e_.movzx(d.cvt32(), e_.word[at]);
        break;
    case W_I:
        e_.movsxd(d, e_.dword[at]);
        break;
    case W_UI:
        e_.mov(d.cvt32(), e_.dword[at]);
        break;
    case W_L:
        e_.mov(d, e_.qword[at]);
        break;
    }
}

void Emission::store(Width w, const RegExp& at, const Reg64& v) {
    switch (w) {
    case W_C:
    case W_UC:
        e_.mov(e_.byte[at], v.cvt8());
        break;
    case W_S:
    case W_US:
        e_.mov(e_.word[at], v.cvt16());
        break;
    case W_I:
    case W_UI:
        e_.mov(e_.dword[at], v.cvt32());
        break;
    case W_L:
        e_.mov(e_.qword[at], v);
        break;
    }
}

// The encoding of a load or store of each width, one row for both address forms ([base + disp] and
// [base + index]): prefix 0x66 for 16-bit operands, REX.W, the opcode (one byte, or 0x0F and a second), and
// whether the register is a byte register.
struct AccessForm {
    int prefix;
    bool wide;
    int opcode;
    int opcode2;
    bool byte_reg;
};
// Indexed by Width: W_C, W_UC, W_S, W_US, W_I, W_UI, W_L.
constexpr AccessForm kLoadForms[] = {
    {0, true, 0x0F, 0xBE, false},  // movsx r64, byte
    {0, false, 0x0F, 0xB6, false}, // movzx r32, byte
    {0, true, 0x0F, 0xBF, false},  // movsx r64, word
    {0, false, 0x0F, 0xB7, false}, // movzx r32, word
    {0, true, 0x63, -1, false},    // movsxd r64, dword
    {0, false, 0x8B, -1, false},   // mov r32, dword
    {0, true, 0x8B, -1, false},    // mov r64, qword
};
constexpr AccessForm kStoreForms[] = {
    {0, false, 0x88, -1, true},     // mov byte, r8
    {0, false, 0x88, -1, true},     //
    {0x66, false, 0x89, -1, false}, // mov word, r16
    {0x66, false, 0x89, -1, false}, //
    {0, false, 0x89, -1, false},    // mov dword, r32
    {0, false, 0x89, -1, false},    //
    {0, true, 0x89, -1, false},     // mov qword, r64
};
static_assert(W_C == 0 && W_UC == 1 && W_S == 2 && W_US == 3 && W_I == 4 && W_UI == 5 && W_L == 6,
              "the access forms are indexed by width");

void Emission::load_at(Width w, const Reg64& d, const Reg64& base, int32_t disp) {
    const AccessForm& f = kLoadForms[w];
    e_.base_disp(f.prefix, f.wide, f.opcode, f.opcode2, d.getIdx(), base.getIdx(), disp, f.byte_reg);
}

void Emission::store_at(Width w, const Reg64& base, int32_t disp, const Reg64& v) {
    const AccessForm& f = kStoreForms[w];
    e_.base_disp(f.prefix, f.wide, f.opcode, f.opcode2, v.getIdx(), base.getIdx(), disp, f.byte_reg);
}

template <Width W>
void Emission::load_node(const jit_node* n) {
    constexpr AccessForm f = kLoadForms[W];
    e_.access<f.prefix, f.wide, f.opcode, f.opcode2, f.byte_reg>(jit_host_register(n->r[0]), jit_host_register(n->r[1]),
                                                               static_cast<int32_t>(n->w));
}

template <Width W>
void Emission::store_node(const jit_node* n) {
    constexpr AccessForm f = kStoreForms[W];
    e_.access<f.prefix, f.wide, f.opcode, f.opcode2, f.byte_reg>(jit_host_register(n->r[1]), jit_host_register(n->r[0]),
                                                               static_cast<int32_t>(n->w));
}

template <int Op, bool Wide>
void Emission::group1_memory_immediate(const jit_node* n) {
    const int base = jit_host_register(n->r[0]);
    const auto disp = static_cast<int32_t>(n->w);
    if (fits_s8(n->x))
        e_.access<0, Wide, 0x83, -1, false, 1>(Op, base, disp, n->x);
    else
        e_.access<0, Wide, 0x81, -1, false, 4>(Op, base, disp, n->x);
}

void Emission::load_index(Width w, const Reg64& d, const Reg64& base, const Reg64& index) {
    const AccessForm& f = kLoadForms[w];
    e_.base_index(f.prefix, f.wide, f.opcode, f.opcode2, d.getIdx(), base.getIdx(), index.getIdx(), f.byte_reg);
}

void Emission::store_index(Width w, const Reg64& base, const Reg64& index, const Reg64& v) {
    const AccessForm& f = kStoreForms[w];
    e_.base_index(f.prefix, f.wide, f.opcode, f.opcode2, v.getIdx(), base.getIdx(), index.getIdx(), f.byte_reg);
}

void Emission::prolog(jit_node* n) {
    if (n->flags & NODE_TRAMP) return;
    e_.push(R::rbp);
    e_.mov(R::rbp, R::rsp);
    const int32_t frame = (n->x + 15) & ~15;
    if (frame > 0) e_.sub(R::rsp, static_cast<uint32_t>(frame));
    const unsigned saved = (n->flags & NODE_FRAME) ? 0x1F : n->r[0];
    for (int reg = JIT_V0; reg <= JIT_V4; ++reg) {
        if (saved & (1u << (reg - JIT_V0)))
            e_.base_disp(0, true, 0x89, -1, host(reg).getIdx(), R::rbp.getIdx(), save_slot(reg), false);
    }
    if (n->r[1] == 0) return;
    // Save the register arguments to their frame slots, so the body may read them at any point.
    for (const jit_node* a = n->next; a != nullptr && a->code != jit_code_epilog; a = a->next) {
        if (a->code == jit_code_arg && a->x < 6) {
            e_.base_disp(0, true, 0x89, -1, kArgRegs[a->x].getIdx(), R::rbp.getIdx(), static_cast<int32_t>(a->w),
                         false);
        }
    }
}

void Emission::epilog(const jit_node* prolog_node) {
    const bool all = (prolog_node->flags & (NODE_FRAME | NODE_TRAMP)) != 0;
    const unsigned saved = all ? 0x1F : prolog_node->r[0];
    for (int reg = JIT_V0; reg <= JIT_V4; ++reg) {
        if (saved & (1u << (reg - JIT_V0)))
            e_.base_disp(0, true, 0x8B, -1, host(reg).getIdx(), R::rbp.getIdx(), save_slot(reg), false);
    }
    e_.leave();
    e_.ret();
}

void Emission::leave_function(const jit_node* n) {
    // Fall into the epilog when only labels, names, notes and liveness hints stand between.
    const jit_node* epilog_node = n->target->target;
    const jit_node* next = n->next;
    while (next != nullptr && (next->code == jit_code_label || next->code == jit_code_name ||
                               next->code == jit_code_note || next->code == jit_code_live)) {
        next = next->next;
    }
    if (next == epilog_node) return;
    e_.db(0xE9);
    rel32_to_label(epilog_node);
}

void Emission::node(jit_node* n) {
    const auto code = static_cast<jit_code>(n->code);
    switch (code) {
    case jit_code_label:
    case jit_code_name:
    case jit_code_note:
    case jit_code_live:
    case jit_code_arg:
        return;
    case jit_code_movi:
        if (n->flags & NODE_BOUND) break;
        e_.movi(host(n->r[0]), n->w);
        return;
    case jit_code_movr:
        e_.movr(host(n->r[0]), host(n->r[1]));
        return;
    case jit_code_addi:
    case jit_code_muli:
    case jit_code_andi:
    case jit_code_ori:
    case jit_code_xori:
        alu_imm(code, host(n->r[0]), host(n->r[1]), n->w);
        return;
    case jit_code_subi:
        alu_imm(jit_code_addi, host(n->r[0]), host(n->r[1]),
                static_cast<jit_word_t>(0 - static_cast<jit_uword_t>(n->w)));
        return;
    case jit_code_lshi:
    case jit_code_rshi:
    case jit_code_rshi_u:
        shift(code, host(n->r[0]), host(n->r[1]), nullptr, static_cast<int>(n->w & 63));
        return;
    case jit_code_extr_c:
    case jit_code_extr_uc:
    case jit_code_extr_s:
    case jit_code_extr_us:
    case jit_code_extr_i:
    case jit_code_extr_ui:
        extend(static_cast<Width>(code - jit_code_extr_c), host(n->r[0]), host(n->r[1]));
        return;
    case jit_code_ltr ... jit_code_nei: {
        const int index = code - jit_code_ltr;
        const Reg64 b = host(n->r[2]);
        compare(host(n->r[1]), (index & 1) ? nullptr : &b, n->w);
        const Reg64 d = host(n->r[0]);
        e_.setcc(kCompareCond[index / 2], d);
        e_.reg_rm(false, 0x0F, 0xB6, d.getIdx(), d.getIdx(), true); // movzx d32, d8
        return;
    }
    case jit_code_ldxi_c:
        if (!fits_s32(n->w)) break;
        load_node<W_C>(n);
        return;
    case jit_code_ldxi_uc:
        if (!fits_s32(n->w)) break;
        load_node<W_UC>(n);
        return;
    case jit_code_ldxi_s:
        if (!fits_s32(n->w)) break;
        load_node<W_S>(n);
        return;
    case jit_code_ldxi_us:
        if (!fits_s32(n->w)) break;
        load_node<W_US>(n);
        return;
    case jit_code_ldxi_i:
        if (!fits_s32(n->w)) break;
        load_node<W_I>(n);
        return;
    case jit_code_ldxi_ui:
        if (!fits_s32(n->w)) break;
        load_node<W_UI>(n);
        return;
    case jit_code_ldxi_l:
        if (!fits_s32(n->w)) break;
        load_node<W_L>(n);
        return;
    case jit_code_stxi_c:
        if (!fits_s32(n->w)) break;
        store_node<W_C>(n);
        return;
    case jit_code_stxi_s:
        if (!fits_s32(n->w)) break;
        store_node<W_S>(n);
        return;
    case jit_code_stxi_i:
        if (!fits_s32(n->w)) break;
        store_node<W_I>(n);
        return;
    case jit_code_stxi_l:
        if (!fits_s32(n->w)) break;
        store_node<W_L>(n);
        return;
    case jit_code_addmi_l:
        if (!fits_s32(n->w)) break;
        group1_memory_immediate<0, true>(n); // add qword [base + disp], imm
        return;
    case jit_code_beqr ... jit_code_bnei_i: {
        const int index = code - jit_code_beqr;
        const int kind = index / 2;
        const Reg64 b = host(n->r[1]);
        const Reg64* by = (index & 1) ? nullptr : &b;
        if (kind >= kBranchLowFirst) {
            compare_low(host(n->r[0]), by, n->w);
        } else if (kind >= kBranchMaskFirst) {
            test_mask(host(n->r[0]), by, n->w);
        } else {
            compare(host(n->r[0]), by, n->w);
        }
        jump_to(kBranchCond[kind], n);
        return;
    }
    case jit_code_bnemi_i:
    case jit_code_blemi_i: {
        group1_memory_immediate<7, false>(n); // cmp dword [base + disp], imm
        jump_to(code == jit_code_bnemi_i ? CC_NE : CC_LE, n);
        return;
    }
    case jit_code_bnerm_i:
    case jit_code_bnerm_l:
        // cmp [base + disp], r (0x39 /r), of 32 or 64 bits.
        e_.base_disp(0, code == jit_code_bnerm_l, 0x39, -1, host(n->r[1]).getIdx(), host(n->r[0]).getIdx(),
                     static_cast<int32_t>(n->w), false);
        jump_to(CC_NE, n);
        return;
    case jit_code_jmpi:
        jump_to(CC_ALWAYS, n);
        return;
    case jit_code_prepare:
        if (n->w > 0) break;
        return;
    case jit_code_pushargi:
        if (n->x >= 6) break;
        e_.movi(kArgRegs[n->x], n->w);
        return;
    case jit_code_pushargr:
        if (n->x >= 6) break;
        e_.mov_rr(kArgRegs[n->x].getIdx(), host(n->r[0]).getIdx());
        return;
    case jit_code_finishi:
        if (n->w > 0) break;
        call_to(n);
        return;
    case jit_code_retval_c:
    case jit_code_retval_uc:
    case jit_code_retval_s:
    case jit_code_retval_us:
    case jit_code_retval_i:
    case jit_code_retval_ui:
    case jit_code_retval_l:
        extend(static_cast<Width>(code - jit_code_retval_c), host(n->r[0]), R::rax);
        return;
    default:
        break;
    }
    other_node(n);
}

void Emission::other_node(jit_node* n) {
    const auto code = static_cast<jit_code>(n->code);
    switch (code) {
    case jit_code_prolog:
        prolog(n);
        return;
    case jit_code_epilog:
        epilog(n->target);
        return;
    case jit_code_getarg_c:
    case jit_code_getarg_uc:
    case jit_code_getarg_s:
    case jit_code_getarg_us:
    case jit_code_getarg_i:
    case jit_code_getarg_ui:
    case jit_code_getarg_l:
        load(static_cast<Width>(code - jit_code_getarg_c), host(n->r[0]),
             R::rbp + static_cast<int>(n->target->w));
        return;
    case jit_code_ret:
        leave_function(n);
        return;
    case jit_code_retr:
        e_.movr(R::rax, host(n->r[0]));
        leave_function(n);
        return;
    case jit_code_reti:
        e_.movi(R::rax, n->w);
        leave_function(n);
        return;
    case jit_code_prepare:
        if (n->w > 0) e_.sub(R::rsp, static_cast<uint32_t>(n->w));
        return;
    case jit_code_pushargr:
        if (n->x < 6) {
            e_.mov_rr(kArgRegs[n->x].getIdx(), host(n->r[0]).getIdx());
        } else {
            e_.mov(e_.qword[R::rsp + 8 * (n->x - 6)], host(n->r[0]));
        }
        return;
    case jit_code_pushargi:
        if (n->x < 6) {
            e_.movi(kArgRegs[n->x], n->w);
        } else if (fits_s32(n->w)) {
            e_.mov(e_.qword[R::rsp + 8 * (n->x - 6)], static_cast<uint64_t>(n->w));
        } else {
            const auto v = static_cast<uint64_t>(n->w);
            e_.mov(e_.dword[R::rsp + 8 * (n->x - 6)], v & 0xFFFFFFFF);
            e_.mov(e_.dword[R::rsp + 8 * (n->x - 6) + 4], v >> 32);
        }
        return;
    case jit_code_finishi:
        call_to(n);
        if (n->w > 0) e_.add(R::rsp, static_cast<uint32_t>(n->w));
        return;
    case jit_code_finishr:
        e_.call(host(n->r[0]));
        if (n->w > 0) e_.add(R::rsp, static_cast<uint32_t>(n->w));
        return;
    case jit_code_movi: {
        // Only the bound form comes here: a fixed 10-byte form that takes an address, REX.W B8+r imm64.
        const int idx = jit_host_register(n->r[0]);
        e_.db(0x48 | (idx >= 8 ? 1 : 0));
        e_.db(0xB8 | (idx & 7));
        if (n->flags & NODE_ABS) {
            e_.dq(reinterpret_cast<uint64_t>(n->abs));
        } else if (n->target->addr != nullptr) {
            e_.dq(reinterpret_cast<uint64_t>(n->target->addr));
        } else {
            fixups_.push_back({e_.here(), n->target, true});
            e_.dq(0);
        }
        return;
    }
    case jit_code_movzr:
    case jit_code_movnr:
        e_.test(host(n->r[2]), host(n->r[2]));
        if (code == jit_code_movzr) {
            e_.cmovz(host(n->r[0]), host(n->r[1]));
        } else {
            e_.cmovnz(host(n->r[0]), host(n->r[1]));
        }
        return;
    case jit_code_addr:
    case jit_code_subr:
    case jit_code_mulr:
    case jit_code_andr:
    case jit_code_orr:
    case jit_code_xorr:
        alu(code, host(n->r[0]), host(n->r[1]), host(n->r[2]));
        return;
    case jit_code_rsbr:
        alu(jit_code_subr, host(n->r[0]), host(n->r[2]), host(n->r[1]));
        return;
    case jit_code_rsbi:
        e_.movr(host(n->r[0]), host(n->r[1]));
        e_.neg(host(n->r[0]));
        alu_imm(jit_code_addi, host(n->r[0]), host(n->r[0]), n->w);
        return;
    case jit_code_negr:
        e_.movr(host(n->r[0]), host(n->r[1]));
        e_.neg(host(n->r[0]));
        return;
    case jit_code_comr:
        e_.movr(host(n->r[0]), host(n->r[1]));
        e_.not_(host(n->r[0]));
        return;
    case jit_code_qmulr:
    case jit_code_qmulr_u: {
        const Reg64 b = host(n->r[3]);
        product(code == jit_code_qmulr, n->r[0], n->r[1], host(n->r[2]), &b, 0);
        return;
    }
    case jit_code_qmuli:
    case jit_code_qmuli_u:
        product(code == jit_code_qmuli, n->r[0], n->r[1], host(n->r[2]), nullptr, n->w);
        return;
    case jit_code_divr:
    case jit_code_divr_u:
    case jit_code_remr:
    case jit_code_remr_u: {
        const bool is_signed = code == jit_code_divr || code == jit_code_remr;
        const bool is_div = code == jit_code_divr || code == jit_code_divr_u;
        const Reg64 b = host(n->r[2]);
        divide(is_signed, is_div ? n->r[0] : -1, is_div ? -1 : n->r[0], host(n->r[1]), &b, 0);
        return;
    }
    case jit_code_divi:
    case jit_code_divi_u:
    case jit_code_remi:
    case jit_code_remi_u: {
        const bool is_signed = code == jit_code_divi || code == jit_code_remi;
        const bool is_div = code == jit_code_divi || code == jit_code_divi_u;
        divide(is_signed, is_div ? n->r[0] : -1, is_div ? -1 : n->r[0], host(n->r[1]), nullptr, n->w);
        return;
    }
    case jit_code_qdivr:
    case jit_code_qdivr_u: {
        const Reg64 b = host(n->r[3]);
        divide(code == jit_code_qdivr, n->r[0], n->r[1], host(n->r[2]), &b, 0);
        return;
    }
    case jit_code_qdivi:
    case jit_code_qdivi_u:
        divide(code == jit_code_qdivi, n->r[0], n->r[1], host(n->r[2]), nullptr, n->w);
        return;
    case jit_code_lshr:
    case jit_code_rshr:
    case jit_code_rshr_u: {
        const Reg64 by = host(n->r[2]);
        shift(code, host(n->r[0]), host(n->r[1]), &by, 0);
        return;
    }
    case jit_code_clzr:
    case jit_code_clor:
        count_leading(host(n->r[0]), host(n->r[1]), code == jit_code_clor);
        return;
    case jit_code_unldr:
    case jit_code_unldr_u: {
        static constexpr Width kSigned[9] = {W_L, W_C, W_S, W_L, W_I, W_L, W_L, W_L, W_L};
        static constexpr Width kUnsigned[9] = {W_L, W_UC, W_US, W_L, W_UI, W_L, W_L, W_L, W_L};
        const Width w = code == jit_code_unldr ? kSigned[n->w] : kUnsigned[n->w];
        load(w, host(n->r[0]), RegExp(host(n->r[1])));
        return;
    }
    case jit_code_unstr: {
        static constexpr Width kWidth[9] = {W_L, W_C, W_S, W_L, W_I, W_L, W_L, W_L, W_L};
        store(kWidth[n->w], RegExp(host(n->r[0])), host(n->r[1]));
        return;
    }
    case jit_code_ret_near:
        e_.ret();
        return;
    case jit_code_drop_near:
        e_.lea(R::rsp, e_.ptr[R::rsp + 8]); // leaves the flags as they are
        return;
    case jit_code_bbsr:
        // The 32-bit word that holds the bit, then the bit (bt of a register takes its offset modulo 32); a
        // bt with a memory operand would address the whole string but runs as many micro-operations.
        e_.mov(R::esi, host(n->r[1]).cvt32());
        e_.shr(R::esi, 5);
        e_.mov(R::esi, e_.dword[host(n->r[0]) + R::rsi * 4]);
        e_.bt(R::esi, host(n->r[1]).cvt32());
        jump_to(CC_B, n);
        return;
    case jit_code_bclrr:
    case jit_code_bsetr:
        // As for the bit branch: the word that holds the bit, and btr or bts of a register offset into it.
        e_.mov(R::esi, host(n->r[1]).cvt32());
        e_.shr(R::esi, 5);
        e_.lea(R::rsi, e_.ptr[host(n->r[0]) + R::rsi * 4]);
        e_.mov(R::edi, e_.dword[R::rsi]);
        if (n->code == jit_code_bclrr)
            e_.btr(R::edi, host(n->r[1]).cvt32());
        else
            e_.bts(R::edi, host(n->r[1]).cvt32());
        e_.mov(e_.dword[R::rsi], R::edi);
        return;
    case jit_code_jmpr:
        e_.jmp(host(n->r[0]));
        return;
    default:
        break;
    }

    if (code >= jit_code_ldr_c && code <= jit_code_ldxi_l) {
        const int index = code - jit_code_ldr_c;
        const auto w = static_cast<Width>(index / 4);
        const Reg64 d = host(n->r[0]);
        switch (index % 4) {
        case 0: // ldr
            load_at(w, d, host(n->r[1]), 0);
            break;
        case 1: // ldi
            e_.mov(R::rsi, static_cast<uint64_t>(n->w));
            load(w, d, RegExp(R::rsi));
            break;
        case 2: // ldxr
            load_index(w, d, host(n->r[1]), host(n->r[2]));
            break;
        default: // ldxi
            if (fits_s32(n->w)) {
                load_at(w, d, host(n->r[1]), static_cast<int32_t>(n->w));
            } else {
                e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(n->w));
                load_index(w, d, host(n->r[1]), R::rsi);
            }
            break;
        }
        return;
    }
    if (code == jit_code_addmi_l && fits_s32(n->w)) {
        // add qword [base + disp], imm: group 1, operation 0.
        const bool short_form = n->x >= -128 && n->x <= 127;
        e_.base_disp(0, true, short_form ? 0x83 : 0x81, -1, 0, host(n->r[0]).getIdx(), static_cast<int32_t>(n->w),
                     false, short_form ? 1 : 4, n->x);
        return;
    }
    if (code == jit_code_addmi_l) {
        const RegExp at = address(host(n->r[0]), n->w);
        // xbyak picks the sign-extended 8-bit form when the value fits it.
        e_.add(e_.qword[at], static_cast<uint32_t>(n->x));
        return;
    }
    if (code >= jit_code_str_c && code <= jit_code_stxi_l) {
        const int index = code - jit_code_str_c;
        const Width w = kStoreWidth[index / 4];
        switch (index % 4) {
        case 0: // str [r0] = r1
            store_at(w, host(n->r[0]), 0, host(n->r[1]));
            break;
        case 1: // sti [w] = r0
            e_.mov(R::rsi, static_cast<uint64_t>(n->w));
            store(w, RegExp(R::rsi), host(n->r[0]));
            break;
        case 2: // stxr [r0 + r1] = r2
            store_index(w, host(n->r[0]), host(n->r[1]), host(n->r[2]));
            break;
        default: // stxi [r0 + w] = r1
            if (fits_s32(n->w)) {
                store_at(w, host(n->r[0]), static_cast<int32_t>(n->w), host(n->r[1]));
            } else {
                e_.mov_ri(R::rsi.getIdx(), static_cast<uint64_t>(n->w));
                store_index(w, host(n->r[0]), R::rsi, host(n->r[1]));
            }
            break;
        }
        return;
    }
    jit_fail(j_, -22, "internal: no encoding for %s", jit_code_text(code));
}

} // namespace

size_t jit_encode(jit_state* j, uint8_t* buf, size_t capacity) {
    thread_local Encoder encoder;
    thread_local std::vector<Fixup> fixups;
    fixups.clear();
    encoder.bind(buf, capacity);
    Emission emission(j, encoder, fixups);
    try {
        for (jit_node* n = j->head; n != nullptr; n = n->next) {
            n->addr = encoder.here();
            // A label, a name or a note encodes nothing: a label is one node in seven of a block.
            if (n->code == jit_code_label || n->code == jit_code_name || n->code == jit_code_note) continue;
            emission.node(n);
            if (j->error != 0) return 0;
            const auto length = static_cast<size_t>(encoder.here() - n->addr);
            if (length > n->bound) {
                jit_fail(j, -22, "internal: %s took %zu bytes, above its bound of %zu",
                         jit_code_text(static_cast<jit_code>(n->code)), length, size_t{n->bound});
                return 0;
            }
        }
    } catch (const Xbyak::Error& error) {
        if (static_cast<int>(error) == Xbyak::ERR_CODE_IS_TOO_BIG) {
            jit_fail(j, -12, "the code does not fit the %zu-byte buffer", capacity);
        } else {
            jit_fail(j, -22, "encoding failed: %s", error.what());
        }
        return 0;
    }
    for (const Fixup& f : fixups) {
        if (f.absolute) {
            const auto address = reinterpret_cast<uint64_t>(f.target->addr);
            std::memcpy(f.site, &address, 8);
        } else {
            const int64_t rel = f.target->addr - (f.site + 4);
            const auto rel32 = static_cast<int32_t>(rel);
            std::memcpy(f.site, &rel32, 4);
        }
    }
    return encoder.getSize();
}
