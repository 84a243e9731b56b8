// Register numbering of the code-emission layer on x86-64.
//
// Generated code names host registers by small numbers. The numbers 0 to 7 are the registers that
// callers may use freely as operands; the recompiler gives them fixed roles (cycle count, pc, target,
// state, temporaries) and relies on which of them survive a call into C. The System V ABI decides
// that: rax, r10 and r11 are caller-saved, rbx and r12 to r15 are callee-saved. The first four argument
// registers are kept out of the operand set so that the layer can marshal call arguments, hold shift
// counts and run divisions without ever clobbering a caller's value. The fifth and sixth (r8, r9) are
// operands too, caller-saved: the layer writes them only for a call's fifth and sixth arguments, and a
// call that passes them as arguments from there on, or calls through one of them its arguments overwrite,
// is refused.
#pragma once

#include <cstdint>

typedef int32_t jit_gpr_t;

// One row per host register: layer number, name, x86-64 encoding index, and whether a function
// must preserve it for its caller.
//
//   number  name     host   preserved by callee   use
//   0       JIT_R0   rax    no                    operand (also the C return value)
//   1       JIT_R1   r10    no                    operand
//   2       JIT_R2   r11    no                    operand
//   3       JIT_V0   rbx    yes                   operand
//   4       JIT_V1   r13    yes                   operand
//   5       JIT_V2   r14    yes                   operand
//   6       JIT_V3   r15    yes                   operand
//   7       JIT_V4   r12    yes                   operand
//   8       JIT_A0   rdi    no                    reserved: argument 1
//   9       JIT_A1   rsi    no                    reserved: argument 2
//   10      JIT_A2   rdx    no                    reserved: argument 3, division
//   11      JIT_A3   rcx    no                    reserved: argument 4, shift counts
//   12      JIT_A4   r8     no                    operand; argument 5
//   13      JIT_A5   r9     no                    operand; argument 6
//   14      JIT_FP   rbp    yes                   frame pointer (read-only base for frame slots)
//   15      JIT_SP   rsp    yes                   stack pointer (read-only base)
#define JIT_REGISTER_TABLE(X)                                                                                \
    X(0, JIT_R0, 0 /* rax */, false)                                                                         \
    X(1, JIT_R1, 10 /* r10 */, false)                                                                        \
    X(2, JIT_R2, 11 /* r11 */, false)                                                                        \
    X(3, JIT_V0, 3 /* rbx */, true)                                                                          \
    X(4, JIT_V1, 13 /* r13 */, true)                                                                         \
    X(5, JIT_V2, 14 /* r14 */, true)                                                                         \
    X(6, JIT_V3, 15 /* r15 */, true)                                                                         \
    X(7, JIT_V4, 12 /* r12 */, true)                                                                         \
    X(8, JIT_A0, 7 /* rdi */, false)                                                                         \
    X(9, JIT_A1, 6 /* rsi */, false)                                                                         \
    X(10, JIT_A2, 2 /* rdx */, false)                                                                        \
    X(11, JIT_A3, 1 /* rcx */, false)                                                                        \
    X(12, JIT_A4, 8 /* r8 */, false)                                                                         \
    X(13, JIT_A5, 9 /* r9 */, false)                                                                         \
    X(14, JIT_FP, 5 /* rbp */, true)                                                                         \
    X(15, JIT_SP, 4 /* rsp */, true)

enum : jit_gpr_t {
#define JIT_REGISTER_ENUM(number, name, host, preserved) name = number,
    JIT_REGISTER_TABLE(JIT_REGISTER_ENUM)
#undef JIT_REGISTER_ENUM
};

// Counts of the operand registers: JIT_R(0..2) are caller-saved, JIT_V(0..4) callee-saved.
enum : jit_gpr_t {
    JIT_R_NUM = 3,
    JIT_V_NUM = 5,
    JIT_OPERAND_REGISTERS = JIT_R_NUM + JIT_V_NUM, // numbers 0 .. 7
    JIT_REGISTER_COUNT = 16,
};

constexpr jit_gpr_t JIT_R(int index) {
    return static_cast<jit_gpr_t>(JIT_R0 + index);
}
constexpr jit_gpr_t JIT_V(int index) {
    return static_cast<jit_gpr_t>(JIT_V0 + index);
}

// x86-64 encoding index (rax = 0 ... r15 = 15) of a layer register number, or -1.
constexpr int jit_host_register(jit_gpr_t reg) {
    switch (reg) {
#define JIT_REGISTER_HOST(number, name, host, preserved)                                                     \
    case number:                                                                                             \
        return host;
        JIT_REGISTER_TABLE(JIT_REGISTER_HOST)
#undef JIT_REGISTER_HOST
    default:
        return -1;
    }
}

// True when a function must give the register back unchanged to its caller (System V ABI).
constexpr bool jit_callee_save_p(jit_gpr_t reg) {
    switch (reg) {
#define JIT_REGISTER_PRESERVED(number, name, host, preserved)                                                \
    case number:                                                                                             \
        return preserved;
        JIT_REGISTER_TABLE(JIT_REGISTER_PRESERVED)
#undef JIT_REGISTER_PRESERVED
    default:
        return false;
    }
}

// True for the numbers that instructions accept as operands (0 .. 7, JIT_A4 and JIT_A5).
constexpr bool jit_operand_register_p(jit_gpr_t reg) {
    return (reg >= 0 && reg < JIT_OPERAND_REGISTERS) || reg == JIT_A4 || reg == JIT_A5;
}
