// Labels, patching, functions, frames, trampolines and calls into C.
#include "jit_test_support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using jit_test::Code;

namespace {

using u64 = uint64_t;
using s64 = int64_t;

// ---- C functions called from generated code --------------------------------------------------------

struct CallLog {
    int calls = 0;
    // Set by note_alignment and cleared only by resetting the whole log, so one bad call among
    // several still shows at the end.
    bool misaligned = false;
    // weigh fills one slot per argument, so nine is the limit; a longer callee needs a larger
    // array.
    s64 args[9] = {};
};
CallLog g_log;

// The frame pointer of a function entered with a 16-byte aligned stack is 16-byte aligned.
void note_alignment() {
    g_log.calls += 1;
    if ((reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & 15) != 0) g_log.misaligned = true;
}

// Records each argument in g_log and returns the sum of argument times position, so that two
// swapped arguments change the result: (3, 4) gives 11 and (4, 3) gives 10. The sum is formed in
// u64 because 64-bit arguments may overflow, and signed overflow is undefined.
s64 weigh(std::initializer_list<s64> args) {
    s64 sum = 0;
    int i = 0;
    for (s64 a : args) {
        g_log.args[i] = a;
        sum = static_cast<s64>(static_cast<u64>(sum) + static_cast<u64>(a) * static_cast<u64>(i + 1));
        ++i;
    }
    return sum;
}

// With nothing to weigh, a fixed 4242 shows that the result came back; expected_weigh returns the
// same number for an empty list, so the two must change together.
__attribute__((noinline)) s64 call0() {
    note_alignment();
    return 4242;
}
__attribute__((noinline)) s64 call1(s64 a) {
    note_alignment();
    return weigh({a});
}
__attribute__((noinline)) s64 call4(s64 a, s64 b, s64 c, s64 d) {
    note_alignment();
    return weigh({a, b, c, d});
}
__attribute__((noinline)) s64 call5(s64 a, s64 b, s64 c, s64 d, s64 e) {
    note_alignment();
    return weigh({a, b, c, d, e});
}
__attribute__((noinline)) s64 call6(s64 a, s64 b, s64 c, s64 d, s64 e, s64 f) {
    note_alignment();
    return weigh({a, b, c, d, e, f});
}
// Under the System V convention six integer arguments go in registers, and the seventh is the
// first on the stack. Its 8 bytes would leave the stack misaligned if the calling code did not
// pad, which note_alignment would catch.
__attribute__((noinline)) s64 call7(s64 a, s64 b, s64 c, s64 d, s64 e, s64 f, s64 g) {
    note_alignment();
    return weigh({a, b, c, d, e, f, g});
}
__attribute__((noinline)) s64 call8(s64 a, s64 b, s64 c, s64 d, s64 e, s64 f, s64 g, s64 h) {
    note_alignment();
    return weigh({a, b, c, d, e, f, g, h});
}
__attribute__((noinline)) s64 call9(s64 a, s64 b, s64 c, s64 d, s64 e, s64 f, s64 g, s64 h, s64 i) {
    note_alignment();
    return weigh({a, b, c, d, e, f, g, h, i});
}
__attribute__((noinline)) s64 add2(s64 a, s64 b) {
    note_alignment();
    return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b));
}
// Returns a value whose upper bits a narrower C return type would leave undefined.
__attribute__((noinline)) u64 noisy_return() {
    // The top bit is set in the low byte (0xF7), the low half (0xF0F7) and the low word
    // (0x8081F0F7), so sign and zero extension differ at each of these widths.
    return 0xDEAD'BEEF'8081'F0F7ull;
}

// Calls fn(arg) from generated code that holds known values in every callee-saved register and
// reports the result and whether all five came back unchanged.
class PreservationProbe {
public:
    // Distinct 64-bit patterns, so a register that was swapped, truncated or cleared shows as
    // differing bits. The loops index this array up to JIT_V_NUM, which therefore must not exceed
    // 5.
    static constexpr u64 kValues[5] = {0x1111'2222'3333'4444ull, 0x5555'6666'7777'8888ull,
                                       0x9999'AAAA'BBBB'CCCCull, 0xDDDD'EEEE'FFFF'0000ull,
                                       0x0123'4567'89AB'CDEFull};
    // Builds fn_(fn, arg, out): it loads kValues into the callee-saved registers, calls fn(arg),
    // stores the result in out[0] and the collected differences in out[1].
    PreservationProbe() {
        jit_state_t* j = *code_;
        jit_prolog(j);
        jit_node_t* fn = jit_arg(j);
        jit_node_t* arg = jit_arg(j);
        jit_node_t* out = jit_arg(j);
        for (int v = 0; v < JIT_V_NUM; ++v)
            jit_movi(j, JIT_V(v), static_cast<jit_word_t>(kValues[v]));
        // Both values are fetched before jit_prepare, because an instruction such as movi between
        // it and the call is refused (see the misuse table).
        jit_getarg(j, JIT_R1, fn);
        jit_getarg(j, JIT_R2, arg);
        jit_prepare(j);
        jit_pushargr(j, JIT_R2);
        jit_finishr(j, JIT_R1);
        jit_retval(j, JIT_R0);
        // JIT_R1 held the callee before the call, so out is fetched anew from the incoming
        // argument rather than carried across in a register.
        jit_getarg(j, JIT_R1, out);
        jit_stxi_l(j, 0, JIT_R1, JIT_R0);
        jit_movi(j, JIT_R2, 0);
        for (int v = 0; v < JIT_V_NUM; ++v) {
            // The XOR is 0 for an unchanged register; ORing the results means that a single
            // flipped bit in one of them makes out[1] nonzero.
            jit_xori(j, JIT_R0, JIT_V(v), static_cast<jit_word_t>(kValues[v]));
            jit_orr(j, JIT_R2, JIT_R2, JIT_R0);
        }
        jit_stxi_l(j, 8, JIT_R1, JIT_R2);
        jit_ret(j);
        jit_epilog(j);
        fn_ = code_.emit<void (*)(void*, void*, u64*)>();
    }
    // Returns {result, differing bits of the callee-saved registers}.
    std::pair<u64, u64> run(void* fn, void* arg) const {
        u64 out[2] = {};
        fn_(fn, arg, out);
        return {out[0], out[1]};
    }

private:
    // Owns the machine code that fn_ points into, so the probe must be alive while run executes.
    Code code_;
    void (*fn_)(void*, void*, u64*) = nullptr;
};

// ---- labels and branches ---------------------------------------------------------------------------

// A counting loop closed by a backward branch, and a forward jump over dead code, with padding that
// moves the targets from short to long distance.
TEST(JitControl, BranchesReachTheirLabelsAtShortAndLongDistance) {
    for (int padding : {0, 10, 30, 200}) {
        Code code;
        jit_state_t* j = *code;
        jit_prolog(j);
        jit_movi(j, JIT_R0, 0);
        jit_movi(j, JIT_R1, 0);
        jit_node_t* loop = jit_label(j);
        jit_addi(j, JIT_R0, JIT_R0, 1);
        for (int k = 0; k < padding; ++k)
            jit_addi(j, JIT_R1, JIT_R1, 1);
        // jit_patch_at binds the branch to the label placed above; ten passes leave R0 = 10 and R1
        // = 10 * padding.
        jit_patch_at(j, jit_blti(j, JIT_R0, 10), loop);
        jit_node_t* over = jit_jmpi(j);
        // One more addition than the padding, so that even at padding 0 there is an instruction to
        // jump over; running one would push R0 off 10 and lead to the -1 below.
        for (int k = 0; k < padding + 1; ++k)
            jit_addi(j, JIT_R0, JIT_R0, 1000);
        jit_patch(j, over);
        // jit_forward makes a label before its place is known, and jit_link places it. jit_patch,
        // used for the jump above, binds to the current position instead.
        jit_node_t* done = jit_forward(j);
        jit_patch_at(j, jit_beqi(j, JIT_R0, 10), done);
        jit_movi(j, JIT_R0, -1);
        jit_link(j, done);
        jit_mulr(j, JIT_R1, JIT_R1, JIT_R0); // keeps the padding count observable
        jit_addr(j, JIT_R0, JIT_R0, JIT_R1);
        jit_retr(j, JIT_R0);
        jit_epilog(j);
        auto fn = code.emit<s64 (*)()>();
        ASSERT_NE(fn, nullptr) << jit_error_text(*code);
        // R0 + R1 * R0 with R0 = 10 and R1 = 10 * padding; padding 30 gives 10 + 3000 = 3010.
        EXPECT_EQ(fn(), 10 + 10 * 10 * padding) << "padding " << padding;
    }
}

// Entry points marked jit_indirect, a label's address loaded with jit_movi and used by jit_jmpr
// and jit_finishr, and a call patched to a label of the same state.
TEST(JitControl, IndirectEntriesAndLabelAddresses) {
    Code code;
    jit_state_t* j = *code;
    jit_node_t* seven = jit_indirect(j);
    jit_prolog(j);
    jit_reti(j, 7);
    jit_epilog(j);

    jit_node_t* main_entry = jit_indirect(j);
    jit_prolog(j);
    jit_node_t* arg = jit_arg(j);
    // The address of seven is unknown until emission, so the patch on this node supplies it and
    // the 0 is not what gets loaded.
    jit_node_t* address = jit_movi(j, JIT_V0, 0);
    jit_patch_at(j, address, seven);
    jit_prepare(j);
    jit_finishr(j, JIT_V0);
    jit_retval(j, JIT_V1); // 7
    jit_prepare(j);
    // Here the call itself is the node to bind: the null target is replaced by the label seven.
    jit_node_t* direct = jit_finishi(j, nullptr);
    jit_patch_at(j, direct, seven);
    jit_retval(j, JIT_R0);
    jit_addr(j, JIT_V1, JIT_V1, JIT_R0); // 14
    jit_getarg(j, JIT_R1, arg);
    jit_node_t* target_address = jit_movi(j, JIT_R2, 0);
    jit_node_t* target = jit_forward(j);
    jit_patch_at(j, target_address, target);
    jit_jmpr(j, JIT_R2);
    jit_movi(j, JIT_V1, -1); // skipped
    jit_link(j, target);
    jit_addr(j, JIT_R0, JIT_V1, JIT_R1);
    jit_retr(j, JIT_R0);
    jit_epilog(j);

    void* start = jit_emit(j);
    ASSERT_NE(start, nullptr) << jit_error_text(j);
    EXPECT_EQ(jit_address(j, seven), start);
    auto seven_fn = reinterpret_cast<s64 (*)()>(jit_address(j, seven));
    auto main_fn = reinterpret_cast<s64 (*)(s64)>(jit_address(j, main_entry));
    EXPECT_EQ(seven_fn(), 7);
    EXPECT_EQ(main_fn(100), 114);
    // Addresses have to be read from the nodes before this call; main_fn was, and still returns 14
    // + 1 = 15.
    jit_clear_state(j);
    EXPECT_EQ(jit_address(j, seven), nullptr); // nodes are gone; the code stays
    EXPECT_EQ(main_fn(1), 15);
}

// ---- calls -----------------------------------------------------------------------------------------

struct CallCase {
    int args;
    void* function;
};
// Six arguments fill the argument registers; 7, 8 and 9 put one, two and three words on the stack,
// so alignment is checked with odd and with even counts.
const CallCase kCalls[] = {
    {0, reinterpret_cast<void*>(call0)}, {1, reinterpret_cast<void*>(call1)},
    {6, reinterpret_cast<void*>(call6)}, {7, reinterpret_cast<void*>(call7)},
    {8, reinterpret_cast<void*>(call8)}, {9, reinterpret_cast<void*>(call9)},
};

// Repeats the arithmetic of weigh on the test's own list, including the wrap in u64, and the 4242
// of call0 for no arguments.
s64 expected_weigh(const std::vector<s64>& args) {
    if (args.empty()) return 4242;
    s64 sum = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        sum = static_cast<s64>(static_cast<u64>(sum) + static_cast<u64>(args[i]) * (i + 1));
    }
    return sum;
}

// Calls of 0, 1 and 6 to 9 arguments, pushed from registers and from small and 64-bit immediates, from a
// plain function, from one with an odd-sized local area, and from a trampoline inside a frame.
TEST(JitControl, CallsPassEveryArgumentWithAnAlignedStack) {
    // The 24 bytes of kOddLocals are not a multiple of 16, so the frame needs padding before the
    // call; kTrampoline makes the call from code that did not set up the frame itself.
    enum Where { kPlain, kOddLocals, kTrampoline };
    for (const CallCase& c : kCalls) {
        for (Where where : {kPlain, kOddLocals, kTrampoline}) {
            std::vector<s64> args;
            for (int i = 0; i < c.args; ++i) {
                // Indexes 2, 5 and 8 get values that need all 64 bits, the other odd ones small
                // negative numbers and the other even ones small positive numbers: 3, -1001,
                // 0x7766554433221102, -1003, 7 and so on.
                args.push_back(i % 3 == 2 ? static_cast<s64>(0x7766'5544'3322'1100ull + static_cast<u64>(i))
                                          : (i % 2 ? -1000 - i : 3 + i));
            }
            auto push_all = [&](jit_state_t* j) {
                jit_prepare(j);
                for (int i = 0; i < c.args; ++i) {
                    // Even indexes go as immediates and odd ones through callee-saved registers,
                    // so argument 2 tests a 64-bit immediate and argument 5 a 64-bit register.
                    if (i % 2 == 0) {
                        jit_pushargi(j, args[i]);
                    } else {
                        jit_pushargr(j, JIT_V(i / 2 % JIT_V_NUM));
                    }
                }
                jit_finishi(j, c.function);
                jit_retval(j, JIT_R0);
            };
            // Runs before push_all, since loading a register after jit_prepare would be refused.
            auto load_registers = [&](jit_state_t* j) {
                for (int i = 1; i < c.args; i += 2)
                    jit_movi(j, JIT_V(i / 2 % JIT_V_NUM), args[i]);
            };
            // Odd arguments come from registers, so pairs sharing a register must agree.
            bool consistent = true;
            // With nine arguments the odd indexes 1, 3, 5 and 7 map to V0 to V3, so nothing is
            // shared yet; the check matters once a longer call wraps past JIT_V_NUM.
            for (int i = 1; i < c.args; i += 2) {
                for (int k = 1; k < i; k += 2) {
                    if (k / 2 % JIT_V_NUM == i / 2 % JIT_V_NUM && args[k] != args[i]) consistent = false;
                }
            }
            ASSERT_TRUE(consistent);

            Code owner;
            Code tramp;
            s64 (*fn)() = nullptr;
            if (where == kTrampoline) {
                jit_state_t* t = *tramp;
                jit_prolog(t);
                // Declares the same 32 bytes as the owner's jit_frame; the 24 bytes of locals are
                // taken out of that area.
                jit_tramp(t, 32);
                jit_allocai(t, 24);
                load_registers(t);
                push_all(t);
                jit_retr(t, JIT_R0); // returns from the owner's frame
                jit_epilog(t);
                void* tramp_code = jit_emit(t);
                ASSERT_NE(tramp_code, nullptr) << jit_error_text(t);
                jit_state_t* o = *owner;
                jit_prolog(o);
                jit_frame(o, 32);
                jit_allocai(o, 8);
                // No code follows the jump: the trampoline's jit_retr leaves the frame and returns
                // to fn's caller, so control does not come back here.
                jit_patch_abs(o, jit_jmpi(o), tramp_code);
                jit_epilog(o);
                fn = owner.emit<s64 (*)()>();
            } else {
                jit_state_t* o = *owner;
                jit_prolog(o);
                if (where == kOddLocals) jit_allocai(o, 24);
                load_registers(o);
                push_all(o);
                jit_retr(o, JIT_R0);
                jit_epilog(o);
                fn = owner.emit<s64 (*)()>();
            }
            ASSERT_NE(fn, nullptr) << jit_error_text(*owner);
            g_log = {};
            EXPECT_EQ(fn(), expected_weigh(args)) << c.args << " arguments, case " << where;
            EXPECT_EQ(g_log.calls, 1);
            EXPECT_FALSE(g_log.misaligned) << c.args << " arguments, case " << where;
            for (int i = 0; i < c.args; ++i)
                EXPECT_EQ(g_log.args[i], args[i]) << "argument " << i;
        }
    }
}

// r8 and r9 are operands as well as the fifth and sixth arguments: values computed in them, and passed
// from them as a call's first arguments, arrive whole.
TEST(JitControl, FifthAndSixthArgumentRegistersAreOperands) {
    Code code;
    jit_state_t* j = *code;
    jit_prolog(j);
    jit_movi(j, JIT_A4, 0x1234'5678'9abcll);
    jit_movi(j, JIT_A5, -7);
    // Turns ...9abc into ...9abd, so the result shows that r8 also works as source and destination
    // of an operation.
    jit_addi(j, JIT_A4, JIT_A4, 1);
    jit_prepare(j);
    // r9 goes first and r8 second, ahead of the fifth and sixth arguments that will occupy these
    // registers; after four pushes jit_pushargr refuses r8, as the misuse table shows.
    jit_pushargr(j, JIT_A5);
    jit_pushargr(j, JIT_A4);
    jit_pushargi(j, 3);
    jit_pushargi(j, 4);
    jit_pushargi(j, 5);
    jit_pushargi(j, 6);
    jit_finishi(j, reinterpret_cast<void*>(call6));
    jit_retval(j, JIT_R0);
    jit_retr(j, JIT_R0);
    jit_epilog(j);
    auto fn = code.emit<s64 (*)()>();
    ASSERT_NE(fn, nullptr) << jit_error_text(j);
    EXPECT_EQ(fn(), call6(-7, 0x1234'5678'9abdll, 3, 4, 5, 6));
}

// A call through r8 or r9 while its arguments leave that register alone reaches the function (the refused
// cases, where they overwrite it, are in the misuse table).
TEST(JitControl, CalleeInAnArgumentRegisterTheArgumentsLeaveIsCalled) {
    struct Case {
        const char* what;
        jit_gpr_t callee;
        int args;
        void* function;
    };
    const Case cases[] = {
        {"r8, four arguments", JIT_A4, 4, reinterpret_cast<void*>(call4)},
        {"r9, five arguments", JIT_A5, 5, reinterpret_cast<void*>(call5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Code code;
        jit_state_t* j = *code;
        jit_prolog(j);
        jit_movi(j, c.callee, reinterpret_cast<jit_word_t>(c.function));
        jit_prepare(j);
        std::vector<s64> args;
        for (int i = 0; i < c.args; ++i) {
            // Starts at 11 and counts up so that each argument differs; four of them weigh 11 + 24
            // + 39 + 56 = 130.
            args.push_back(11 + i);
            jit_pushargi(j, args.back());
        }
        jit_finishr(j, c.callee);
        jit_retval(j, JIT_R0);
        jit_retr(j, JIT_R0);
        jit_epilog(j);
        auto fn = code.emit<s64 (*)()>();
        ASSERT_NE(fn, nullptr) << jit_error_text(j);
        g_log = {};
        EXPECT_EQ(fn(), expected_weigh(args));
        EXPECT_EQ(g_log.calls, 1);
    }
}

// The extending forms of jit_retval and jit_getarg read only the bits a narrow C type defines.
TEST(JitControl, NarrowReturnValuesAndArgumentsAreExtended) {
    struct Case {
        const char* name;
        void (*retval)(jit_state_t*, jit_gpr_t);
        void (*getarg)(jit_state_t*, jit_gpr_t, jit_node_t*);
        u64 want;
    };
    // Must equal the constant in noisy_return: want is computed from v and checked against both
    // the call's result and the second incoming argument.
    const u64 v = 0xDEAD'BEEF'8081'F0F7ull;
    const Case cases[] = {
        {"c", jit_retval_c, jit_getarg_c, static_cast<u64>(static_cast<int8_t>(v))},
        {"uc", jit_retval_uc, jit_getarg_uc, v & 0xFF},
        {"s", jit_retval_s, jit_getarg_s, static_cast<u64>(static_cast<int16_t>(v))},
        {"us", jit_retval_us, jit_getarg_us, v & 0xFFFF},
        {"i", jit_retval_i, jit_getarg_i, static_cast<u64>(static_cast<int32_t>(v))},
        {"ui", jit_retval_ui, jit_getarg_ui, v & 0xFFFF'FFFF},
        {"l", jit_retval_l, jit_getarg_l, v},
    };
    for (const Case& c : cases) {
        Code code;
        jit_state_t* j = *code;
        jit_prolog(j);
        jit_node_t* a = jit_arg(j);
        jit_node_t* b = jit_arg(j);
        jit_calli(j, reinterpret_cast<void*>(noisy_return));
        // The result is taken straight after the call and put in a callee-saved register; the low
        // byte 0xF7 becomes -9 through the c form and 247 through the uc form.
        c.retval(j, JIT_V2);
        // Incoming arguments stay readable after a call, although the call may overwrite the
        // registers they came in.
        c.getarg(j, JIT_R1, b);
        jit_getarg(j, JIT_R2, a);
        jit_stxi_l(j, 0, JIT_R2, JIT_V2);
        jit_stxi_l(j, 8, JIT_R2, JIT_R1);
        jit_ret(j);
        jit_epilog(j);
        auto fn = code.emit<void (*)(u64*, u64)>();
        ASSERT_NE(fn, nullptr) << jit_error_text(j);
        u64 out[2] = {};
        fn(out, v);
        EXPECT_EQ(out[0], c.want) << "retval_" << c.name;
        EXPECT_EQ(out[1], c.want) << "getarg_" << c.name;
    }
}

// Incoming arguments in registers and on the stack, read in any order and more than once.
TEST(JitControl, FunctionsReadEveryIncomingArgument) {
    Code code;
    jit_state_t* j = *code;
    jit_prolog(j);
    jit_node_t* args[9];
    for (jit_node_t*& a : args)
        a = jit_arg(j);
    jit_allocai(j, 40); // locals after the saved arguments do not disturb them
    jit_movi(j, JIT_R0, 0);
    // Reads from the ninth argument down to the first: three from the stack, then six that came in
    // registers, each weighted by its position.
    for (int i = 8; i >= 0; --i) {
        jit_getarg(j, JIT_R1, args[i]);
        jit_muli(j, JIT_R1, JIT_R1, i + 1);
        jit_addr(j, JIT_R0, JIT_R0, JIT_R1);
    }
    // A second read of the first argument, into a callee-saved register this time; subtracting it
    // cancels its weight of 1, hence the -v[0] in want.
    jit_getarg(j, JIT_V3, args[0]);
    jit_subr(j, JIT_R0, JIT_R0, JIT_V3);
    jit_retr(j, JIT_R0);
    jit_epilog(j);
    auto fn = code.emit<s64 (*)(s64, s64, s64, s64, s64, s64, s64, s64, s64)>();
    ASSERT_NE(fn, nullptr) << jit_error_text(j);
    const s64 v[9] = {-1, 2, -3, 0x7FFF'FFFF, -0x8000'0000ll, 6, 0x1'0000'0000ll, -8, 9};
    s64 want = -v[0];
    for (int i = 0; i < 9; ++i)
        want += v[i] * (i + 1);
    EXPECT_EQ(fn(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]), want);
}

// ---- frames and trampolines ------------------------------------------------------------------------

// The frame owner jumps to a trampoline, which keeps a local in the shared frame, calls C with an
// aligned stack and jumps back to an entry of the owner.
TEST(JitControl, TrampolinesRunInsideTheFrameOfTheirOwner) {
    Code owner;
    jit_state_t* o = *owner;
    jit_prolog(o);
    // Reserves 64 bytes for trampolines; jit_tramp below names the same size. Locals the owner
    // allocates itself lie apart from them.
    jit_frame(o, 64);
    const jit_int32_t own_local = jit_allocai(o, 8);
    // The trampoline's address comes in at run time, because the owner is emitted first: the
    // trampoline needs the address of back.
    jit_node_t* tramp_arg = jit_arg(o);
    jit_movi(o, JIT_R0, 0x0DD);
    jit_stxi_l(o, own_local, JIT_FP, JIT_R0);
    jit_movi(o, JIT_V1, 5);
    jit_getarg(o, JIT_V0, tramp_arg);
    // Control leaves here and returns at back, with the trampoline's result in V1.
    jit_jmpr(o, JIT_V0);
    jit_node_t* back = jit_indirect(o);
    jit_ldxi_l(o, JIT_R0, JIT_FP, own_local); // the trampoline's locals did not overlap this one
    jit_lshi(o, JIT_R0, JIT_R0, 16);
    jit_addr(o, JIT_R0, JIT_R0, JIT_V1);
    jit_retr(o, JIT_R0);
    jit_epilog(o);
    auto owner_fn = owner.emit<s64 (*)(void*)>();
    ASSERT_NE(owner_fn, nullptr) << jit_error_text(o);

    Code tramp;
    jit_state_t* t = *tramp;
    jit_prolog(t);
    jit_tramp(t, 64);
    const jit_int32_t local = jit_allocai(t, 64); // the whole shared area
    jit_stxi_l(t, local, JIT_FP, JIT_V1);
    // The last 8 of the 64 bytes; together with the store at the start this would overwrite
    // own_local if the areas overlapped.
    jit_stxi_l(t, local + 56, JIT_FP, JIT_V1);
    jit_prepare(t);
    jit_pushargr(t, JIT_V1);
    jit_pushargi(t, 7);
    jit_finishi(t, reinterpret_cast<void*>(add2));
    jit_retval(t, JIT_R0);
    jit_ldxi_l(t, JIT_R1, JIT_FP, local);
    jit_addr(t, JIT_V1, JIT_R0, JIT_R1); // (5 + 7) + 5
    jit_patch_abs(t, jit_jmpi(t), jit_address(o, back));
    jit_epilog(t);
    void* tramp_code = jit_emit(t);
    ASSERT_NE(tramp_code, nullptr) << jit_error_text(t);

    g_log = {};
    EXPECT_EQ(owner_fn(tramp_code), (0x0DD << 16) + 17);
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_FALSE(g_log.misaligned);
}

// A routine shared by several call sites of one frame returns to each site with a plain return: its register
// results reach the site, the frame's locals and callee-saved registers stay, and the function then
// returns through its own epilog as usual.
TEST(JitControl, NearRoutinesReturnToEachCallSite) {
    Code routine;
    jit_state_t* r = *routine;
    jit_prolog(r);
    // Matches the jit_frame(o, 16) of the owner, in whose frame the routine runs.
    jit_tramp(r, 16);
    jit_muli(r, JIT_R1, JIT_R1, 3);
    jit_addi(r, JIT_R1, JIT_R1, 1);
    // Returns to the instruction after the call and leaves the frame in place, unlike jit_ret,
    // which would return from the owner's frame.
    jit_ret_near(r);
    jit_epilog(r);
    void* routine_code = jit_emit(r);
    ASSERT_NE(routine_code, nullptr) << jit_error_text(r);

    Code owner;
    jit_state_t* o = *owner;
    jit_prolog(o);
    jit_frame(o, 16);
    const jit_int32_t local = jit_allocai(o, 8);
    jit_node_t* a = jit_arg(o);
    jit_getarg(o, JIT_V2, a);
    jit_stxi_l(o, local, JIT_FP, JIT_V2);
    // The routine takes and returns its value in R1 by agreement between the two states, without
    // jit_prepare or jit_retval; for x = 5 it goes 5, 16, 49.
    jit_movr(o, JIT_R1, JIT_V2);
    jit_calli(o, routine_code); // 3x + 1
    jit_calli(o, routine_code); // 9x + 4
    jit_ldxi_l(o, JIT_R0, JIT_FP, local);
    jit_lshi(o, JIT_R0, JIT_R0, 32);
    jit_addr(o, JIT_R0, JIT_R0, JIT_R1);
    jit_addr(o, JIT_R0, JIT_R0, JIT_V2);
    jit_retr(o, JIT_R0);
    jit_epilog(o);
    auto fn = owner.emit<s64 (*)(s64)>();
    ASSERT_NE(fn, nullptr) << jit_error_text(o);
    for (s64 x : {0, 5, 1000}) EXPECT_EQ(fn(x), (x << 32) + 9 * x + 4 + x) << x;
}

// A near routine may also leave without returning, dropping its return address and jumping into its
// caller's frame elsewhere: the frame's locals stay, C calls from there find the stack aligned, and the
// function returns through its epilog. The routine returns for small arguments and leaves for large ones.
TEST(JitControl, NearRoutinesLeaveWithoutReturning) {
    Code routine;
    jit_state_t* r = *routine;
    jit_prolog(r);
    jit_tramp(r, 16);
    // R1 still holds x on the branch to the leaving path, as the multiplication is not reached.
    jit_node_t* large = jit_bgti(r, JIT_R1, 0xFF);
    jit_muli(r, JIT_R1, JIT_R1, 3);
    jit_addi(r, JIT_R1, JIT_R1, 1);
    jit_ret_near(r);
    jit_patch(r, large);
    // The call left a return address on the stack; without dropping it the jump would arrive with
    // the stack 8 bytes off, and the C call at the destination would be misaligned.
    jit_drop_near(r);
    jit_jmpr(r, JIT_R2);
    jit_epilog(r);
    void* routine_code = jit_emit(r);
    ASSERT_NE(routine_code, nullptr) << jit_error_text(r);

    Code owner;
    jit_state_t* o = *owner;
    jit_prolog(o);
    jit_frame(o, 16);
    const jit_int32_t local = jit_allocai(o, 8);
    jit_node_t* a = jit_arg(o);
    jit_getarg(o, JIT_V2, a);
    jit_stxi_l(o, local, JIT_FP, JIT_V2);
    jit_movr(o, JIT_R1, JIT_V2);
    // The patch further down gives this load the address of the leaving path, which the routine
    // finds in R2.
    jit_node_t* left_to = jit_movi(o, JIT_R2, 0);
    jit_calli(o, routine_code); // 3x + 1
    jit_addi(o, JIT_R1, JIT_R1, 100);
    jit_node_t* joined = jit_jmpi(o);
    jit_patch(o, left_to);
    jit_addi(o, JIT_R1, JIT_R1, 1000);
    jit_patch(o, joined);
    jit_prepare(o);
    jit_pushargr(o, JIT_R1);
    jit_pushargi(o, 7);
    jit_finishi(o, reinterpret_cast<void*>(add2));
    jit_retval(o, JIT_R1);
    jit_ldxi_l(o, JIT_R0, JIT_FP, local);
    jit_lshi(o, JIT_R0, JIT_R0, 32);
    jit_addr(o, JIT_R0, JIT_R0, JIT_R1);
    jit_retr(o, JIT_R0);
    jit_epilog(o);
    auto fn = owner.emit<s64 (*)(s64)>();
    ASSERT_NE(fn, nullptr) << jit_error_text(o);
    for (s64 x : {0, 5, 0xFF, 0x100, 0x12345}) {
        g_log = {};
        // For x = 5 the routine returns 16 and the sum is 16 + 100 + 7 = 123; 0xFF is the last
        // value that returns and 0x100 the first that leaves, giving 256 + 1000 + 7 = 1263.
        const s64 expected = x > 0xFF ? x + 1000 + 7 : 3 * x + 1 + 100 + 7;
        EXPECT_EQ(fn(x), (x << 32) + expected) << x;
        EXPECT_EQ(g_log.calls, 1);
        EXPECT_FALSE(g_log.misaligned) << x;
    }
}

// Whatever a function does with the callee-saved registers, its caller gets them back: a plain
// function that writes all five, a frame owner, and a trampoline returning through its epilog.
TEST(JitControl, CalleeSavedRegistersSurviveEveryKindOfFunction) {
    PreservationProbe probe;
    // Writes -1 to V0, -2 to V1 and so on, none of which matches kValues, so a register that is
    // not restored shows in the difference.
    auto clobber_all = [](jit_state_t* j) {
        for (int v = 0; v < JIT_V_NUM; ++v)
            jit_movi(j, JIT_V(v), -1 - v);
    };

    Code plain;
    jit_prolog(*plain);
    jit_node_t* a = jit_arg(*plain);
    clobber_all(*plain);
    jit_getarg(*plain, JIT_R0, a);
    jit_addi(*plain, JIT_R0, JIT_R0, 1);
    jit_retr(*plain, JIT_R0);
    jit_epilog(*plain);
    void* plain_fn = jit_emit(*plain);

    Code tramp;
    jit_prolog(*tramp);
    jit_tramp(*tramp, 16);
    clobber_all(*tramp);
    jit_addi(*tramp, JIT_R0, JIT_R0, 2);
    jit_retr(*tramp, JIT_R0);
    jit_epilog(*tramp);
    void* tramp_fn = jit_emit(*tramp);
    ASSERT_NE(tramp_fn, nullptr) << jit_error_text(*tramp);

    Code owner;
    jit_prolog(*owner);
    jit_frame(*owner, 16);
    jit_node_t* b = jit_arg(*owner);
    clobber_all(*owner);
    jit_getarg(*owner, JIT_R0, b);
    // R0 carries the argument into the trampoline, which adds 2. The registers the owner's prolog
    // saved are then restored by the trampoline's epilog.
    jit_patch_abs(*owner, jit_jmpi(*owner), tramp_fn);
    jit_epilog(*owner);
    void* owner_fn = jit_emit(*owner);
    ASSERT_TRUE(plain_fn != nullptr && owner_fn != nullptr);

    auto [plain_result, plain_diff] = probe.run(plain_fn, reinterpret_cast<void*>(40));
    EXPECT_EQ(plain_result, 41u);
    EXPECT_EQ(plain_diff, 0u);
    auto [owner_result, owner_diff] = probe.run(owner_fn, reinterpret_cast<void*>(40));
    EXPECT_EQ(owner_result, 42u);
    EXPECT_EQ(owner_diff, 0u);
}

// Code placed far (beyond 2 GiB) from the C functions and from the arena reaches them through
// inline addresses: a call, a conditional jump and a jump.
TEST(JitControl, FarTargetsAreReachedThroughInlineAddresses) {
    const auto here = reinterpret_cast<uintptr_t>(&add2);
    // Rounds down to 1 MiB and adds 1 TiB. The address is only a hint to mmap, so the distance is
    // asserted afterwards.
    void* hint = reinterpret_cast<void*>((here & ~uintptr_t{0xFFFFF}) + (uintptr_t{1} << 40));
    const size_t size = 4096;
    void* far = mmap(hint, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(far, MAP_FAILED);
    const auto distance = [](const void* x, uintptr_t y) {
        const auto p = reinterpret_cast<uintptr_t>(x);
        return p > y ? p - y : y - p;
    };
    // More than 4 GiB, well beyond the 2 GiB either way that a 32-bit displacement can span.
    ASSERT_GT(distance(far, here), uintptr_t{1} << 32) << "the far buffer landed near the program";

    auto returning = [](jit_state_t* j, s64 value) {
        jit_prolog(j);
        // A trampoline with an empty area, because it is entered by a jump from the function with
        // jit_frame(j, 0) below and returns from that frame.
        jit_tramp(j, 0);
        jit_reti(j, value);
        jit_epilog(j);
        return jit_emit(j);
    };
    Code taken;
    Code fallen;
    void* taken_code = returning(*taken, 777);
    void* fallen_code = returning(*fallen, 555);
    ASSERT_TRUE(taken_code != nullptr && fallen_code != nullptr);
    ASSERT_GT(distance(far, reinterpret_cast<uintptr_t>(taken_code)), uintptr_t{1} << 32);

    {
        // The scope ends the state before the buffer is unmapped.
        Code code;
        jit_state_t* j = *code;
        jit_set_code(j, far, static_cast<jit_word_t>(size));
        jit_prolog(j);
        jit_frame(j, 0);
        jit_node_t* a = jit_arg(j);
        jit_getarg(j, JIT_R0, a);
        jit_prepare(j);
        jit_pushargr(j, JIT_R0);
        jit_pushargi(j, 1);
        jit_finishi(j, reinterpret_cast<void*>(add2));
        jit_retval(j, JIT_R0);
        // add2 gives argument + 1, so 42 takes this conditional jump (777) and 0 falls to the
        // plain jump (555).
        jit_patch_abs(j, jit_beqi(j, JIT_R0, 43), taken_code);
        jit_patch_abs(j, jit_jmpi(j), fallen_code);
        jit_epilog(j);
        auto fn = code.emit<s64 (*)(s64)>();
        ASSERT_EQ(reinterpret_cast<void*>(fn), far) << jit_error_text(j);
        g_log = {};
        EXPECT_EQ(fn(42), 777);
        EXPECT_EQ(fn(0), 555);
        EXPECT_EQ(g_log.calls, 2);
        EXPECT_FALSE(g_log.misaligned);
    } // the state does not release a buffer it was given
    munmap(far, size);
}

// ---- emission queries ------------------------------------------------------------------------------

TEST(JitControl, CodeSizeBoundBeforeEmissionAndExactSizeAfter) {
    // Stops after jit_realize, the point where a size bound exists but no code does yet.
    auto build = [](jit_state_t* j) {
        jit_prolog(j);
        jit_node_t* a = jit_arg(j);
        jit_getarg(j, JIT_R0, a);
        jit_muli(j, JIT_R0, JIT_R0, 3);
        jit_retr(j, JIT_R0);
        jit_epilog(j);
        jit_realize(j);
    };
    Code sized;
    build(*sized);
    jit_word_t bound = 0;
    EXPECT_EQ(jit_get_code(*sized, &bound), nullptr);
    EXPECT_GT(bound, 0);
    void* code = jit_emit(*sized);
    ASSERT_NE(code, nullptr);
    jit_word_t size = 0;
    EXPECT_EQ(jit_get_code(*sized, &size), code);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, bound);

    // The same code in a buffer of exactly its size works; one byte less is refused.
    void* buffer =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    {
        Code exact;
        build(*exact);
        // size may be below the bound found earlier, so this passes only if the fit is judged by
        // the code's real length.
        jit_set_code(*exact, buffer, size);
        auto fn = exact.emit<s64 (*)(s64)>();
        ASSERT_EQ(reinterpret_cast<void*>(fn), buffer) << jit_error_text(*exact);
        EXPECT_EQ(fn(14), 42);
    }
    {
        Code small;
        build(*small);
        jit_set_code(*small, buffer, size - 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(jit_emit(*small), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: jit: the code does not fit"),
                  std::string::npos);
        EXPECT_EQ(jit_error(*small), -12);
    }
    munmap(buffer, 4096);
}

TEST(JitControl, NamesAndNotesLocateCode) {
    static const char kFile[] = "emitter.cpp";
    Code code;
    jit_state_t* j = *code;
    jit_prolog(j);
    jit_name(j, "first");
    jit_note(j, kFile, 10);
    jit_movi(j, JIT_R0, 1);
    jit_name(j, "second");
    jit_note(j, kFile, 20);
    jit_node_t* inside = jit_label(j);
    jit_addi(j, JIT_R0, JIT_R0, 1);
    jit_retr(j, JIT_R0);
    jit_epilog(j);
    ASSERT_NE(jit_emit(j), nullptr);
    const char* name = nullptr;
    const char* file = nullptr;
    int line = 0;
    ASSERT_TRUE(jit_get_note(j, jit_address(j, inside), &name, &file, &line));
    EXPECT_STREQ(name, "second");
    EXPECT_STREQ(file, kFile);
    EXPECT_EQ(line, 20);

    // The node list prints to the debug stream.
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    init_jit_with_debug("jit-test", stream);
    jit_print(j);
    std::rewind(stream);
    char text[4096] = {};
    const size_t length = std::fread(text, 1, sizeof(text) - 1, stream);
    std::fclose(stream);
    init_jit_with_debug("jit-test", nullptr);
    const std::string printed(text, length);
    EXPECT_NE(printed.find("addi"), std::string::npos) << printed;
    EXPECT_NE(printed.find("second"), std::string::npos) << printed;

    // Clearing also discards the names and notes, so the lookup fails although the code is still
    // there.
    jit_clear_state(j);
    EXPECT_FALSE(jit_get_note(j, jit_get_code(j, nullptr), &name, &file, &line));

    Code quiet;
    // With notes disabled the name is accepted but not kept, and the lookup at the start of the
    // code finds nothing.
    jit_set_data(*quiet, nullptr, 0, JIT_DISABLE_DATA | JIT_DISABLE_NOTE);
    jit_prolog(*quiet);
    jit_name(*quiet, "dropped");
    jit_ret(*quiet);
    jit_epilog(*quiet);
    void* quiet_code = jit_emit(*quiet);
    ASSERT_NE(quiet_code, nullptr);
    EXPECT_FALSE(jit_get_note(*quiet, quiet_code, &name, &file, &line));
}

// ---- misuse ----------------------------------------------------------------------------------------

struct MisuseCase {
    const char* name;
    // Returns nothing: a misuse is remembered in the state and comes out at jit_emit.
    void (*build)(jit_state_t*);
    int error;
    // Searched for right after "ERROR: jit: "; a text ending in a newline also pins the end of the
    // line.
    const char* text;
};

// Each row breaks one rule of the building calls. The C functions named as call targets are not
// run, as emission fails first.
const MisuseCase kMisuse[] = {
    {"argument register as operand",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_addr(j, JIT_R0, JIT_A0, JIT_R1);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "addr: register 8 cannot be used here"},
    {"fifth argument register passed after the fourth argument",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_prepare(j);
         for (int k = 0; k < 4; ++k)
             jit_pushargi(j, k);
         jit_pushargr(j, JIT_A4);
         jit_finishi(j, reinterpret_cast<void*>(call6));
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "pushargr: register 12 is overwritten"},
    // The pushes run before the call: it would jump to the fifth or sixth argument's value.
    {"call through the fifth argument register in a call of five arguments",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_movi(j, JIT_A4, reinterpret_cast<jit_word_t>(call5));
         jit_prepare(j);
         for (int k = 0; k < 5; ++k)
             jit_pushargi(j, k);
         jit_finishr(j, JIT_A4);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "finishr: register 12 is overwritten by the call's fifth or sixth argument\n"},
    {"call through the sixth argument register in a call of six arguments",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_movi(j, JIT_A5, reinterpret_cast<jit_word_t>(call6));
         jit_prepare(j);
         for (int k = 0; k < 6; ++k)
             jit_pushargi(j, k);
         jit_finishr(j, JIT_A5);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "finishr: register 13 is overwritten by the call's fifth or sixth argument\n"},
    {"frame pointer as destination",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_movr(j, JIT_FP, JIT_R0);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "movr: register 14 cannot be used here"},
    {"call outside a function", [](jit_state_t* j) { jit_prepare(j); }, -22, "prepare outside a function"},
    {"instruction inside a call sequence",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_prepare(j);
         jit_pushargi(j, 1);
         jit_movi(j, JIT_R0, 2);
         jit_finishi(j, reinterpret_cast<void*>(call1));
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "movi between jit_prepare and the call"},
    {"missing epilog",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_ret(j);
     },
     -22, "function without jit_epilog"},
    {"unbound branch",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_beqi(j, JIT_R0, 0);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "beqi never bound"},
    {"label never placed",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_patch_at(j, jit_jmpi(j), jit_forward(j));
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "jmpi bound to a label that was never placed"},
    {"branch bound twice beside an unbound one",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_node_t* twice = jit_beqi(j, JIT_R0, 0);
         jit_bnei(j, JIT_R0, 1);
         // Two bindings of one branch: a mere count of bindings would match the two branches here
         // and hide that bnei has none.
         jit_patch(j, twice);
         jit_patch_abs(j, twice, reinterpret_cast<void*>(call1));
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "bnei never bound"},
    {"one forward label placed, another not",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_node_t* placed = jit_forward(j);
         jit_patch_at(j, jit_jmpi(j), placed);
         // This label is not linked, and the one that is must not make up for it.
         jit_patch_at(j, jit_beqi(j, JIT_R0, 0), jit_forward(j));
         jit_link(j, placed);
         jit_ret(j);
         jit_epilog(j);
     },
     -22, "beqi bound to a label that was never placed"},
    {"trampoline locals beyond its frame",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_tramp(j, 32);
         jit_allocai(j, 16);
         // The first 16 bytes fit and leave 16 of the 32, so the 24 asked for here are refused.
         jit_allocai(j, 24);
         jit_epilog(j);
     },
     -22, "jit_allocai: 24 bytes do not fit the 32-byte trampoline frame"},
    {"argument of a trampoline",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_tramp(j, 32);
         jit_arg(j);
         jit_epilog(j);
     },
     -22, "jit_arg in a trampoline"},
    {"frame declared late",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_arg(j);
         jit_frame(j, 64);
         jit_epilog(j);
     },
     -22, "jit_frame must follow jit_prolog directly"},
    {"getarg of something else",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_getarg(j, JIT_R0, jit_label(j));
         jit_epilog(j);
     },
     -22, "getarg_l of a node that is not an argument"},
    {"patch of an arithmetic node",
     [](jit_state_t* j) {
         jit_prolog(j);
         jit_patch(j, jit_addi(j, JIT_R0, JIT_R0, 1));
         jit_epilog(j);
     },
     -22, "patch of a node that is not a branch"},
    {"epilog without prolog", [](jit_state_t* j) { jit_epilog(j); }, -22, "epilog outside a function"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MisuseCase; failures then show the row's name instead of raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class Misuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, FailsEmissionWithOneErrorLine) {
    const MisuseCase& c = GetParam();
    Code code;
    // The builder's calls give no sign of failure here; capture starts only afterwards, so the
    // error line has to be printed by jit_emit.
    c.build(*code);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jit_emit(*code), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(jit_error(*code), c.error);
    EXPECT_NE(err.find(std::string("ERROR: jit: ") + c.text), std::string::npos) << err;
    // The first newline has to be the last character, which rules out a second line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two rows must not differ by punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, Misuse, testing::ValuesIn(kMisuse), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

TEST(JitControl, InstructionsAfterEmissionAreRefused) {
    Code code;
    jit_prolog(*code);
    jit_ret(*code);
    jit_epilog(*code);
    void* first = jit_emit(*code);
    ASSERT_NE(first, nullptr);
    // The error is recorded without undoing the emission: jit_emit hands back the same pointer
    // again.
    jit_addi(*code, JIT_R0, JIT_R0, 1);
    EXPECT_EQ(jit_error(*code), -22);
    EXPECT_EQ(jit_emit(*code), first); // the emitted code stays valid
}

} // namespace
