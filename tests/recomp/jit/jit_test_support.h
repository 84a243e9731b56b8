// Helpers shared by the tests of the code-emission layer.
#pragma once

#include "jit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace jit_test {

using Regs = std::array<uint64_t, JIT_OPERAND_REGISTERS>;

// Owns a state and its code.
class Code {
public:
    Code() : state_(jit_new_state()) {}
    ~Code() { jit_destroy_state(state_); }
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    jit_state_t* operator*() const { return state_; }
    jit_state_t* get() const { return state_; }
    template <typename F>
    F emit() {
        return reinterpret_cast<F>(jit_emit(state_));
    }

private:
    jit_state_t* state_;
};

// A function of one pointer to 8 words: it loads the registers 0..7 from the words, runs `body`, and
// stores them back. Running it shows both the result of the body and that no other of those eight
// changed; JIT_A4 and JIT_A5, operands too, are neither loaded nor shown.
class RegisterHarness {
public:
    explicit RegisterHarness(const std::function<void(jit_state_t*)>& body) {
        jit_state_t* j = *code_;
        jit_prolog(j);
        jit_node_t* io = jit_arg(j);
        const jit_int32_t slots = jit_allocai(j, 8 * JIT_OPERAND_REGISTERS);
        for (jit_gpr_t r = JIT_OPERAND_REGISTERS - 1; r >= 0; --r) {
            jit_getarg(j, r, io);
            jit_ldxi_l(j, r, r, 8 * r);
        }
        body(j);
        for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r)
            jit_stxi_l(j, slots + 8 * r, JIT_FP, r);
        jit_getarg(j, JIT_R0, io);
        for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r) {
            jit_ldxi_l(j, JIT_R1, JIT_FP, slots + 8 * r);
            jit_stxi_l(j, 8 * r, JIT_R0, JIT_R1);
        }
        jit_ret(j);
        jit_epilog(j);
        fn_ = code_.emit<void (*)(uint64_t*)>();
    }
    bool ok() const { return fn_ != nullptr; }
    std::string error() const { return jit_error_text(*code_); }
    Regs run(Regs in) const {
        fn_(in.data());
        return in;
    }

private:
    Code code_;
    void (*fn_)(uint64_t*) = nullptr;
};

// Distinct values for registers that an operation must leave alone.
inline Regs sentinels() {
    Regs r{};
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = 0x5E17'0000'0000'0000ull + i * 0x0101'0101ull;
    return r;
}

// Values at the 32-bit and 64-bit edges, held as a 32-bit guest value is held: sign-extended,
// zero-extended, or as arbitrary 64-bit data.
inline const std::initializer_list<uint64_t>& edge_values() {
    static const std::initializer_list<uint64_t> values = {
        0,
        1,
        2,
        0xFFFF'FFFF'FFFF'FFFFull, // -1
        0x0000'0000'FFFF'FFFFull, // -1 zero-extended
        0x0000'0000'7FFF'FFFFull, // INT32_MAX
        0xFFFF'FFFF'8000'0000ull, // INT32_MIN sign-extended
        0x0000'0000'8000'0000ull, // INT32_MIN zero-extended
        0xFFFF'FFFF'8000'0001ull,
        0x0000'0000'0000'7FFFull,
        0x0000'0000'0000'8000ull,
        0xFFFF'FFFF'FFFF'8000ull,
        0x0000'0000'0000'007Full,
        0x0000'0000'0000'0080ull,
        0xFFFF'FFFF'FFFF'FF80ull,
        0x0000'0000'0000'00FFull,
        0x0000'0000'0000'001Full,
        0x0000'0000'0000'0020ull,
        0x0000'0000'0000'003Full,
        0x8000'0000'0000'0000ull, // INT64_MIN
        0x7FFF'FFFF'FFFF'FFFFull, // INT64_MAX
        0x1234'5678'9ABC'DEF0ull,
        0xFFFF'FFFF'FFFF'FFFDull, // -3
    };
    return values;
}

// Immediates: every encoding class (zero, 8-bit, 32-bit signed, 32-bit unsigned, 64-bit).
inline const std::initializer_list<int64_t>& edge_immediates() {
    static const std::initializer_list<int64_t> values = {
        0,
        1,
        -1,
        3,
        -3,
        0x7F,
        0x80,
        0xFF,
        0xFFFF,
        0x7FFF'FFFF,
        -0x8000'0000ll,
        0x8000'0000ll,
        0xFFFF'FFFFll,
        0x1'0000'0000ll,
        0x1F,
        0x20,
        0x3F,
        static_cast<int64_t>(0x8000'0000'0000'0000ull),
        0x7FFF'FFFF'FFFF'FFFFll,
        -0x1234'5678'9ABCll,
    };
    return values;
}

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace jit_test
