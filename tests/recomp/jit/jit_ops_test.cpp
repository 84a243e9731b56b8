// Every register operation of the layer but jit_movi (which only sets the branches' flags here), run on
// values at the 32- and 64-bit edges and compared with the same operation computed in C++. Each family
// is one table; each case is run under several register assignments (destination equal to a source,
// sources equal, rax involved) because the two-operand host instructions need a different sequence for
// each.
#include "jit_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

using jit_test::edge_immediates;
using jit_test::edge_values;
using jit_test::hex;
using jit_test::RegisterHarness;
using jit_test::Regs;
using jit_test::sentinels;

namespace {

using u64 = uint64_t;
using s64 = int64_t;
using u128 = unsigned __int128;
using s128 = __int128;

s64 s(u64 v) {
    return static_cast<s64>(v);
}

// Reference semantics of the layer's divisions (they never trap).
u64 div_s(u64 a, u64 b) {
    // All ones is -1 here. With rem_s returning a for the same input, a = q * b + r still holds: 7
    // by 0 gives -1 and 7.
    if (b == 0) return ~u64{0};
    // INT64_MIN / -1 has no 64-bit result and is undefined in C++, so the reference answers with
    // the dividend, which is also what negation modulo 2^64 gives.
    if (s(a) == INT64_MIN && s(b) == -1) return a;
    return static_cast<u64>(s(a) / s(b));
}
u64 rem_s(u64 a, u64 b) {
    if (b == 0) return a;
    // Any number is a multiple of -1, and returning early keeps INT64_MIN % -1, also undefined,
    // from being evaluated.
    if (s(b) == -1) return 0;
    return static_cast<u64>(s(a) % s(b));
}
u64 div_u(u64 a, u64 b) {
    return b == 0 ? ~u64{0} : a / b;
}
u64 rem_u(u64 a, u64 b) {
    return b == 0 ? a : a % b;
}
u64 clz64(u64 a) {
    // __builtin_clzll is undefined for 0, so the full width is returned instead.
    return a == 0 ? 64 : static_cast<u64>(__builtin_clzll(a));
}

// Register assignments (destination, first source, second source).
struct Assignment {
    jit_gpr_t d, a, b;
};
// Row 3 has d equal to a, row 4 d equal to b, row 5 equal sources and row 6 one register for the
// three. In row 4 a sequence that began by copying a into d would lose b: subr with a = 5 and b =
// 3 would yield 0 instead of 2.
constexpr Assignment kTriples[] = {
    {JIT_R0, JIT_R1, JIT_R2}, {JIT_V0, JIT_V1, JIT_V2}, {JIT_R1, JIT_R1, JIT_R2}, {JIT_R2, JIT_R1, JIT_R2},
    {JIT_V4, JIT_V3, JIT_V3}, {JIT_R1, JIT_R1, JIT_R1}, {JIT_V1, JIT_R0, JIT_V2}, {JIT_V2, JIT_V1, JIT_R0},
};
// One-source rows, the second with destination and source in one register. The last member is only
// a filler: the tests that walk this table pass a again in its place.
constexpr Assignment kPairs[] = {
    {JIT_R0, JIT_R1, 0},
    {JIT_V0, JIT_V0, 0},
    {JIT_V4, JIT_R0, 0},
    {JIT_R2, JIT_V3, 0},
};

// Runs `emit` under the assignment, with the given source values, and checks that of the registers
// 0..7 only d changed.
template <typename Emit, typename Expect>
void check_binary(const char* name, const Assignment& as, Emit emit, Expect expect,
                  const std::vector<std::pair<u64, u64>>& inputs) {
    // The code is generated once and then run for each input pair. An immediate is therefore not
    // an input here; the caller binds it inside emit and expect and calls again for the next one.
    RegisterHarness harness([&](jit_state_t* j) { emit(j, as.d, as.a, as.b); });
    ASSERT_TRUE(harness.ok()) << name << ": " << harness.error();
    for (const auto& [va, vb] : inputs) {
        Regs in = sentinels();
        in[as.b] = vb;
        in[as.a] = va; // when a and b are one register, both read va
        const Regs out = harness.run(in);
        Regs want = in;
        // The reference gets the register contents after aliasing, not va and vb: with the row R1,
        // R1, R1 and inputs 5 and 3, both operands and the old d are 5.
        want[as.d] = expect(in[as.d], in[as.a], in[as.b]);
        for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r) {
            ASSERT_EQ(out[r], want[r]) << name << " d=" << as.d << " a=" << as.a << " b=" << as.b
                                       << " with a=" << hex(va) << " b=" << hex(vb) << ": register " << r;
        }
    }
}

// Builds the full cross product, so n edge values give n * n pairs, equal operands and both orders
// included.
std::vector<std::pair<u64, u64>> all_pairs() {
    std::vector<std::pair<u64, u64>> pairs;
    for (u64 a : edge_values()) {
        for (u64 b : edge_values())
            pairs.emplace_back(a, b);
    }
    return pairs;
}

using EmitRRR = jit_node_t* (*)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_gpr_t);
using EmitRRI = jit_node_t* (*)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_word_t);
using EmitRR = jit_node_t* (*)(jit_state_t*, jit_gpr_t, jit_gpr_t);
using Ref3 = u64 (*)(u64 old_d, u64 a, u64 b);
using Ref1 = u64 (*)(u64 a);

struct BinaryCase {
    const char* name;
    EmitRRR emit;
    // The old d matters to movzr and movnr alone: they copy a when b is zero or non-zero
    // respectively and must otherwise leave d as it was, so the reference returns old d then.
    Ref3 ref;
};

// Register-register operations: arithmetic, logic, shifts, comparisons, conditional moves.
const BinaryCase kBinary[] = {
    {"addr", jit_addr, [](u64, u64 a, u64 b) { return a + b; }},
    {"subr", jit_subr, [](u64, u64 a, u64 b) { return a - b; }},
    {"rsbr", jit_rsbr, [](u64, u64 a, u64 b) { return b - a; }},
    {"mulr", jit_mulr, [](u64, u64 a, u64 b) { return a * b; }},
    {"divr", jit_divr, [](u64, u64 a, u64 b) { return div_s(a, b); }},
    {"divr_u", jit_divr_u, [](u64, u64 a, u64 b) { return div_u(a, b); }},
    {"remr", jit_remr, [](u64, u64 a, u64 b) { return rem_s(a, b); }},
    {"remr_u", jit_remr_u, [](u64, u64 a, u64 b) { return rem_u(a, b); }},
    {"andr", jit_andr, [](u64, u64 a, u64 b) { return a & b; }},
    {"orr", jit_orr, [](u64, u64 a, u64 b) { return a | b; }},
    {"xorr", jit_xorr, [](u64, u64 a, u64 b) { return a ^ b; }},
    {"lshr", jit_lshr, [](u64, u64 a, u64 b) { return a << (b & 63); }},
    {"rshr", jit_rshr, [](u64, u64 a, u64 b) { return static_cast<u64>(s(a) >> (b & 63)); }},
    {"rshr_u", jit_rshr_u, [](u64, u64 a, u64 b) { return a >> (b & 63); }},
    {"ltr", jit_ltr, [](u64, u64 a, u64 b) { return u64{s(a) < s(b)}; }},
    {"ltr_u", jit_ltr_u, [](u64, u64 a, u64 b) { return u64{a < b}; }},
    {"ler", jit_ler, [](u64, u64 a, u64 b) { return u64{s(a) <= s(b)}; }},
    {"ler_u", jit_ler_u, [](u64, u64 a, u64 b) { return u64{a <= b}; }},
    {"eqr", jit_eqr, [](u64, u64 a, u64 b) { return u64{a == b}; }},
    {"ger", jit_ger, [](u64, u64 a, u64 b) { return u64{s(a) >= s(b)}; }},
    {"ger_u", jit_ger_u, [](u64, u64 a, u64 b) { return u64{a >= b}; }},
    {"gtr", jit_gtr, [](u64, u64 a, u64 b) { return u64{s(a) > s(b)}; }},
    {"gtr_u", jit_gtr_u, [](u64, u64 a, u64 b) { return u64{a > b}; }},
    {"ner", jit_ner, [](u64, u64 a, u64 b) { return u64{a != b}; }},
    {"movzr", jit_movzr, [](u64 d, u64 a, u64 b) { return b == 0 ? a : d; }},
    {"movnr", jit_movnr, [](u64 d, u64 a, u64 b) { return b != 0 ? a : d; }},
};

void PrintTo(const BinaryCase& c, std::ostream* os) {
    *os << c.name;
}

class BinaryOps : public testing::TestWithParam<BinaryCase> {};

// Under each assignment of kTriples: every way the three can share registers, and rax in each place.
TEST_P(BinaryOps, MatchTheReferenceUnderEveryRegisterAssignment) {
    const BinaryCase& c = GetParam();
    const auto pairs = all_pairs();
    for (const Assignment& as : kTriples) {
        check_binary(c.name, as, c.emit, c.ref, pairs);
        // A failed ASSERT in check_binary ends just that function; without this test the remaining
        // assignments would still run.
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BinaryOps, testing::ValuesIn(kBinary),
                         [](const auto& info) { return std::string(info.param.name); });

struct ImmediateCase {
    const char* name;
    EmitRRI emit;
    Ref3 ref; // (old d, a, immediate)
};

// The immediate is sign-extended to 64 bits even for the unsigned operations: with -1, lti_u
// compares with 0xFFFFFFFFFFFFFFFF and holds for any other a. Shift counts are masked with 63, so
// 65 shifts by 1; C++ leaves shifts by 64 or more undefined.
const ImmediateCase kImmediate[] = {
    {"addi", jit_addi, [](u64, u64 a, u64 i) { return a + i; }},
    {"subi", jit_subi, [](u64, u64 a, u64 i) { return a - i; }},
    {"rsbi", jit_rsbi, [](u64, u64 a, u64 i) { return i - a; }},
    {"muli", jit_muli, [](u64, u64 a, u64 i) { return a * i; }},
    {"divi", jit_divi, [](u64, u64 a, u64 i) { return div_s(a, i); }},
    {"divi_u", jit_divi_u, [](u64, u64 a, u64 i) { return div_u(a, i); }},
    {"remi", jit_remi, [](u64, u64 a, u64 i) { return rem_s(a, i); }},
    {"remi_u", jit_remi_u, [](u64, u64 a, u64 i) { return rem_u(a, i); }},
    {"andi", jit_andi, [](u64, u64 a, u64 i) { return a & i; }},
    {"ori", jit_ori, [](u64, u64 a, u64 i) { return a | i; }},
    {"xori", jit_xori, [](u64, u64 a, u64 i) { return a ^ i; }},
    {"lshi", jit_lshi, [](u64, u64 a, u64 i) { return a << (i & 63); }},
    {"rshi", jit_rshi, [](u64, u64 a, u64 i) { return static_cast<u64>(s(a) >> (i & 63)); }},
    {"rshi_u", jit_rshi_u, [](u64, u64 a, u64 i) { return a >> (i & 63); }},
    {"lti", jit_lti, [](u64, u64 a, u64 i) { return u64{s(a) < s(i)}; }},
    {"lti_u", jit_lti_u, [](u64, u64 a, u64 i) { return u64{a < i}; }},
    {"lei", jit_lei, [](u64, u64 a, u64 i) { return u64{s(a) <= s(i)}; }},
    {"lei_u", jit_lei_u, [](u64, u64 a, u64 i) { return u64{a <= i}; }},
    {"eqi", jit_eqi, [](u64, u64 a, u64 i) { return u64{a == i}; }},
    {"gei", jit_gei, [](u64, u64 a, u64 i) { return u64{s(a) >= s(i)}; }},
    {"gei_u", jit_gei_u, [](u64, u64 a, u64 i) { return u64{a >= i}; }},
    {"gti", jit_gti, [](u64, u64 a, u64 i) { return u64{s(a) > s(i)}; }},
    {"gti_u", jit_gti_u, [](u64, u64 a, u64 i) { return u64{a > i}; }},
    {"nei", jit_nei, [](u64, u64 a, u64 i) { return u64{a != i}; }},
};

void PrintTo(const ImmediateCase& c, std::ostream* os) {
    *os << c.name;
}

class ImmediateOps : public testing::TestWithParam<ImmediateCase> {};

TEST_P(ImmediateOps, MatchTheReferenceForEveryImmediateClass) {
    const ImmediateCase& c = GetParam();
    // The second value is a filler. The assignments below name a twice, and check_binary writes b
    // first and a after it, so the 0 never reaches the generated code.
    std::vector<std::pair<u64, u64>> inputs;
    for (u64 a : edge_values())
        inputs.emplace_back(a, 0);
    for (const Assignment& as : kPairs) {
        // The immediate is part of the generated code, so each one needs a harness of its own,
        // built inside check_binary.
        for (int64_t imm : edge_immediates()) {
            const auto i = static_cast<u64>(imm);
            check_binary(
                c.name, {as.d, as.a, as.a},
                [&](jit_state_t* j, jit_gpr_t d, jit_gpr_t a, jit_gpr_t) { c.emit(j, d, a, imm); },
                [&](u64 old_d, u64 a, u64) { return c.ref(old_d, a, i); }, inputs);
            if (HasFatalFailure()) {
                // check_binary knows nothing of the immediate, so its message lacks it; this adds
                // the value that failed.
                ADD_FAILURE() << "immediate " << hex(i);
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImmediateOps, testing::ValuesIn(kImmediate),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnaryCase {
    const char* name;
    EmitRR emit;
    Ref1 ref;
};

// One-source operations: the move, negation, complement, counting and the extensions of 8, 16 and 32 bits.
const UnaryCase kUnary[] = {
    {"movr", jit_movr, [](u64 a) { return a; }},
    {"negr", jit_negr, [](u64 a) { return 0 - a; }},
    {"comr", jit_comr, [](u64 a) { return ~a; }},
    {"clzr", jit_clzr, [](u64 a) { return clz64(a); }},
    {"clor", jit_clor, [](u64 a) { return clz64(~a); }},
    {"extr_c", jit_extr_c, [](u64 a) { return static_cast<u64>(static_cast<int8_t>(a)); }},
    {"extr_uc", jit_extr_uc, [](u64 a) { return a & 0xFF; }},
    {"extr_s", jit_extr_s, [](u64 a) { return static_cast<u64>(static_cast<int16_t>(a)); }},
    {"extr_us", jit_extr_us, [](u64 a) { return a & 0xFFFF; }},
    {"extr_i", jit_extr_i, [](u64 a) { return static_cast<u64>(static_cast<int32_t>(a)); }},
    {"extr_ui", jit_extr_ui, [](u64 a) { return a & 0xFFFF'FFFF; }},
};

void PrintTo(const UnaryCase& c, std::ostream* os) {
    *os << c.name;
}

class UnaryOps : public testing::TestWithParam<UnaryCase> {};

// Wraps the two-operand emitter and its reference to fit check_binary, which also passes a second
// source; both wrappers ignore it.
TEST_P(UnaryOps, MatchTheReference) {
    const UnaryCase& c = GetParam();
    std::vector<std::pair<u64, u64>> inputs;
    for (u64 a : edge_values())
        inputs.emplace_back(a, 0);
    for (const Assignment& as : kPairs) {
        check_binary(
            c.name, {as.d, as.a, as.a},
            [&](jit_state_t* j, jit_gpr_t d, jit_gpr_t a, jit_gpr_t) { c.emit(j, d, a); },
            [&](u64, u64 a, u64) { return c.ref(a); }, inputs);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UnaryOps, testing::ValuesIn(kUnary),
                         [](const auto& info) { return std::string(info.param.name); });

// Double-width products and the quotient-remainder pair: two results.
struct PairCase {
    const char* name;
    jit_node_t* (*emit_r)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*emit_i)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_gpr_t, jit_word_t);
    // first is the low half of a product or the quotient, second the high half or the remainder.
    u64 (*first)(u64 a, u64 b);
    u64 (*second)(u64 a, u64 b);
};

// For a = -1 and b = 2 both products have the low half 0xFFFFFFFFFFFFFFFE, but the signed high
// half is all ones and the unsigned one is 1, so only the high halves tell the two forms apart.
// The qdiv rows reuse the division references, including their answers for a zero divisor.
const PairCase kPairOps[] = {
    {"qmul", jit_qmulr, jit_qmuli,
     [](u64 a, u64 b) { return static_cast<u64>(static_cast<s128>(s(a)) * s(b)); },
     [](u64 a, u64 b) { return static_cast<u64>(static_cast<u128>(static_cast<s128>(s(a)) * s(b)) >> 64); }},
    {"qmul_u", jit_qmulr_u, jit_qmuli_u, [](u64 a, u64 b) { return a * b; },
     [](u64 a, u64 b) { return static_cast<u64>((static_cast<u128>(a) * b) >> 64); }},
    {"qdiv", jit_qdivr, jit_qdivi, div_s, rem_s},
    {"qdiv_u", jit_qdivr_u, jit_qdivi_u, div_u, rem_u},
};

struct Quad {
    jit_gpr_t first, second, a, b;
};
// Row 2 puts both results over both sources, row 3 the second result over a, row 4 the first
// result over b, and row 5 reads one register twice. An emitter that writes a result before it has
// finished with the sources fails here. first and second differ in each row, because the layer
// refuses one register for both.
constexpr Quad kQuads[] = {
    {JIT_R0, JIT_R1, JIT_R2, JIT_V0}, {JIT_V0, JIT_V1, JIT_V0, JIT_V1}, {JIT_V2, JIT_R0, JIT_R0, JIT_V3},
    {JIT_R2, JIT_V4, JIT_V3, JIT_R2}, {JIT_V1, JIT_V2, JIT_R1, JIT_R1},
};

void PrintTo(const PairCase& c, std::ostream* os) {
    *os << c.name;
}

class PairOps : public testing::TestWithParam<PairCase> {};

TEST_P(PairOps, BothResultsMatchTheReference) {
    const PairCase& c = GetParam();
    // Shared by the register and immediate forms. With immediate set, the second operand is imm
    // and q.b is just another register, which must come back unchanged unless it is a destination.
    // body is a std::function so that two different lambdas fit one parameter.
    auto run = [&](const Quad& q, const std::function<void(jit_state_t*)>& body, bool immediate, u64 imm) {
        RegisterHarness harness(body);
        ASSERT_TRUE(harness.ok()) << c.name << ": " << harness.error();
        for (u64 va : edge_values()) {
            for (u64 vb : edge_values()) {
                Regs in = sentinels();
                // b goes in first, so a register that is both a and b ends up with va; x and y are
                // read back from in to follow that.
                in[q.b] = vb;
                in[q.a] = va;
                const u64 x = in[q.a];
                const u64 y = immediate ? imm : in[q.b];
                Regs want = in;
                want[q.first] = c.first(x, y);
                want[q.second] = c.second(x, y);
                const Regs out = harness.run(in);
                for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r) {
                    ASSERT_EQ(out[r], want[r])
                        << c.name << (immediate ? "i" : "r") << " results " << q.first << "," << q.second
                        << " of " << hex(x) << ", " << hex(y) << ": register " << r;
                }
                // vb is no operand of an immediate form, so a single pass per va is enough.
                if (immediate) break;
            }
        }
    };
    for (const Quad& q : kQuads) {
        run(
            q, [&](jit_state_t* j) { c.emit_r(j, q.first, q.second, q.a, q.b); }, false, 0);
        if (HasFatalFailure()) return;
        for (int64_t imm : edge_immediates()) {
            run(
                q, [&](jit_state_t* j) { c.emit_i(j, q.first, q.second, q.a, imm); }, true,
                static_cast<u64>(imm));
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PairOps, testing::ValuesIn(kPairOps),
                         [](const auto& info) { return std::string(info.param.name); });

// Both results are sent to R0. The capture starts after jit_qdivr has been called, so the message
// naming the operation is expected from jit_emit, which returns null.
TEST(JitOps, PairOperationsRefuseOneRegisterForBothResults) {
    jit_test::Code code;
    jit_prolog(*code);
    jit_qdivr(*code, JIT_R0, JIT_R0, JIT_R1, JIT_R2);
    jit_ret(*code);
    jit_epilog(*code);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jit_emit(*code), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: jit: qdivr"), std::string::npos);
    EXPECT_EQ(jit_error(*code), -22);
}

// Branches: each sets a flag register on the taken path.
struct BranchCase {
    const char* name;
    jit_node_t* (*emit_r)(jit_state_t*, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*emit_i)(jit_state_t*, jit_gpr_t, jit_word_t);
    // For the immediate form b is the sign-extended constant, so one reference serves both
    // emitters.
    bool (*taken)(u64 a, u64 b);
};

// The _i rows look at the low 32 bits alone: 0x100000005 and 5 are equal for beq_i and different
// for beq. bms branches when the operands share a set bit and bmc when they share none, so 6 and 3
// take bms while 6 and 1 take bmc.
const BranchCase kBranches[] = {
    {"beq", jit_beqr, jit_beqi, [](u64 a, u64 b) { return a == b; }},
    {"bne", jit_bner, jit_bnei, [](u64 a, u64 b) { return a != b; }},
    {"blt", jit_bltr, jit_blti, [](u64 a, u64 b) { return s(a) < s(b); }},
    {"blt_u", jit_bltr_u, jit_blti_u, [](u64 a, u64 b) { return a < b; }},
    {"ble", jit_bler, jit_blei, [](u64 a, u64 b) { return s(a) <= s(b); }},
    {"ble_u", jit_bler_u, jit_blei_u, [](u64 a, u64 b) { return a <= b; }},
    {"bgt", jit_bgtr, jit_bgti, [](u64 a, u64 b) { return s(a) > s(b); }},
    {"bgt_u", jit_bgtr_u, jit_bgti_u, [](u64 a, u64 b) { return a > b; }},
    {"bge", jit_bger, jit_bgei, [](u64 a, u64 b) { return s(a) >= s(b); }},
    {"bge_u", jit_bger_u, jit_bgei_u, [](u64 a, u64 b) { return a >= b; }},
    {"bms", jit_bmsr, jit_bmsi, [](u64 a, u64 b) { return (a & b) != 0; }},
    {"bmc", jit_bmcr, jit_bmci, [](u64 a, u64 b) { return (a & b) == 0; }},
    {"beq_i", jit_beqr_i, jit_beqi_i, [](u64 a, u64 b) { return static_cast<uint32_t>(a) == static_cast<uint32_t>(b); }},
    {"bne_i", jit_bner_i, jit_bnei_i, [](u64 a, u64 b) { return static_cast<uint32_t>(a) != static_cast<uint32_t>(b); }},
};

void PrintTo(const BranchCase& c, std::ostream* os) {
    *os << c.name;
}

class Branches : public testing::TestWithParam<BranchCase> {};

TEST_P(Branches, TakeThePathTheReferenceTakes) {
    const BranchCase& c = GetParam();
    struct Regs3 {
        jit_gpr_t flag, a, b;
    };
    // Row 2 compares a register with itself, so beq must branch and bne must not, whatever the
    // value. In no row is the flag one of the sources, which are expected to come back unchanged.
    constexpr Regs3 kAssign[] = {
        {JIT_R0, JIT_R1, JIT_R2}, {JIT_V4, JIT_V0, JIT_V0}, {JIT_R2, JIT_R0, JIT_V3}};
    // Turns a function that emits one branch into one that emits the whole flag-setting sequence
    // around it. flag and branch are captured by value, because the returned lambda is used after
    // this call has ended.
    auto body = [](jit_gpr_t flag, const std::function<jit_node_t*(jit_state_t*)>& branch) {
        return [flag, branch](jit_state_t* j) {
            jit_node_t* taken = branch(j);
            jit_movi(j, flag, 0);
            // Without this jump the fall-through path would run on into the second jit_movi, and
            // the flag would be 1 either way.
            jit_node_t* over = jit_jmpi(j);
            jit_patch(j, taken);
            jit_movi(j, flag, 1);
            jit_patch(j, over);
        };
    };
    for (const Regs3& as : kAssign) {
        // Register form.
        check_binary(
            c.name, {as.flag, as.a, as.b},
            [&](jit_state_t* j, jit_gpr_t f, jit_gpr_t a, jit_gpr_t b) {
                // The finished emitter runs at once, so the references the inner lambda holds to
                // a, b and c are still valid.
                body(f, [&](jit_state_t* s) { return c.emit_r(s, a, b); })(j);
            },
            [&](u64, u64 a, u64 b) { return u64{c.taken(a, b)}; }, all_pairs());
        if (HasFatalFailure()) return;
        // Immediate form.
        std::vector<std::pair<u64, u64>> inputs;
        for (u64 a : edge_values())
            inputs.emplace_back(a, 0);
        // The source register is named twice again, and imm takes the place of the second operand
        // in emitter and reference alike.
        for (int64_t imm : edge_immediates()) {
            check_binary(
                c.name, {as.flag, as.a, as.a},
                [&](jit_state_t* j, jit_gpr_t f, jit_gpr_t a, jit_gpr_t) {
                    body(f, [&](jit_state_t* s) { return c.emit_i(s, a, imm); })(j);
                },
                [&](u64, u64 a, u64) { return u64{c.taken(a, static_cast<u64>(imm))}; }, inputs);
            if (HasFatalFailure()) {
                ADD_FAILURE() << "immediate " << hex(static_cast<u64>(imm));
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Branches, testing::ValuesIn(kBranches),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
