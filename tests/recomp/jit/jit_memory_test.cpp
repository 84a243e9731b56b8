// Loads and stores of 8, 16, 32 and 64 bits in every addressing form, at aligned and unaligned
// addresses, over bytes that carry sign bits; compared with the same access done in C++.
#include "jit_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using jit_test::hex;
using jit_test::RegisterHarness;
using jit_test::Regs;
using jit_test::sentinels;

namespace {

using u64 = uint64_t;

// The array leaves 40 bytes on each side of kBase, just enough for the offsets below: -40 starts
// at byte 0, and 8 bytes at offset 32 end at byte 79, the last one.
constexpr size_t kBufferSize = 80;
constexpr size_t kBase = 40; // the base register points here
constexpr uint8_t kPattern[16] = {0x80, 0x7F, 0xFF, 0x00, 0x01, 0xFE, 0x80, 0x00,
                                  0x00, 0x80, 0xFF, 0x7F, 0x55, 0xAA, 0x00, 0xFF};
// The tests compare offsets with the upper end of the buffer only, so an entry must not be below
// -40.
constexpr int64_t kOffsets[] = {-40, -17, -9, -8, -4, -3, -1, 0, 1, 2, 3, 4, 7, 8, 13, 16, 32};

using Buffer = std::array<uint8_t, kBufferSize>;

// Steps through the table 7 entries at a time. As 7 and 16 share no factor, each run of 16 bytes
// holds each entry once; the buffer begins 0x80, 0x00, 0x00, 0xFE, 0x55. Each call gives the same
// bytes, so a test can refill its buffer between runs.
Buffer pattern() {
    Buffer b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = kPattern[(i * 7) % 16];
    return b;
}

// Gives the register value a correct load leaves. The copy lands in the low bytes of a zeroed word
// on this little-endian host, so a narrow unsigned read is already zero-extended. The bytes read
// must lie inside the buffer; memcpy checks nothing.
u64 read_ref(const Buffer& b, int64_t offset, int bytes, bool is_signed) {
    u64 v = 0;
    std::memcpy(&v, b.data() + kBase + offset, static_cast<size_t>(bytes));
    if (is_signed && bytes < 8) {
        const int shift = 64 - 8 * bytes;
        // Moves the narrow value's sign bit up to bit 63, then copies it down with an arithmetic
        // shift. The 2 bytes at offset 0 are 0x00, 0xFF, so v is 0xFF00, shift is 48 and the
        // result is 0xFFFFFFFFFFFFFF00; the unsigned read stays 0xFF00.
        v = static_cast<u64>(static_cast<int64_t>(v << shift) >> shift);
    }
    return v;
}

// bytes and is_signed feed read_ref while the pointers feed the generated code, so a row whose
// members disagree fails even when the emitters are right.
struct LoadCase {
    const char* name;
    int bytes;
    bool is_signed;
    jit_node_t* (*ldr)(jit_state_t*, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*ldi)(jit_state_t*, jit_gpr_t, jit_pointer_t);
    jit_node_t* (*ldxr)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*ldxi)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_word_t);
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

const LoadCase kLoads[] = {
    {"c", 1, true, jit_ldr_c, jit_ldi_c, jit_ldxr_c, jit_ldxi_c},
    {"uc", 1, false, jit_ldr_uc, jit_ldi_uc, jit_ldxr_uc, jit_ldxi_uc},
    {"s", 2, true, jit_ldr_s, jit_ldi_s, jit_ldxr_s, jit_ldxi_s},
    {"us", 2, false, jit_ldr_us, jit_ldi_us, jit_ldxr_us, jit_ldxi_us},
    {"i", 4, true, jit_ldr_i, jit_ldi_i, jit_ldxr_i, jit_ldxi_i},
    {"ui", 4, false, jit_ldr_ui, jit_ldi_ui, jit_ldxr_ui, jit_ldxi_ui},
    {"l", 8, true, jit_ldr_l, jit_ldi_l, jit_ldxr_l, jit_ldxi_l},
};

struct Assign {
    jit_gpr_t d, base, index;
};
// The second row loads over its base register and the third over its index register, so an emitter
// that writes the destination before it has finished with the address gives a wrong result.
constexpr Assign kAssign[] = {
    {JIT_R0, JIT_R1, JIT_R2}, {JIT_R1, JIT_R1, JIT_R2}, {JIT_V4, JIT_V0, JIT_V4}, {JIT_V2, JIT_R0, JIT_V3}};

// Runs a harness whose registers hold the given values and checks the destination and the rest.
void expect_regs(const RegisterHarness& h, Regs in, jit_gpr_t d, u64 want, const std::string& what) {
    // The expected state is the input with at most one register replaced, so a clobbered register
    // is caught as well as a wrong result.
    Regs expected = in;
    // Code that should change no register, such as a store, is checked with d = -1; want is then
    // ignored.
    if (d >= 0) expected[d] = want;
    const Regs out = h.run(in);
    for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r) {
        // ASSERT_EQ returns from this function only, so callers have to ask HasFatalFailure() if
        // they are to stop at the first mismatch.
        ASSERT_EQ(out[r], expected[r]) << what << ": register " << r;
    }
}

class Loads : public testing::TestWithParam<LoadCase> {};

// ldr and ldxr take the address from registers, so one piece of code per assignment serves the
// whole list of offsets. ldxi and ldi carry the offset or address in the code itself and are
// generated again for each offset.
TEST_P(Loads, EveryAddressingFormReadsWhatCppReads) {
    const LoadCase& c = GetParam();
    Buffer buf = pattern();
    const auto base = reinterpret_cast<u64>(buf.data() + kBase);
    for (const Assign& as : kAssign) {
        // ldr: the address is in the register.
        RegisterHarness ldr([&](jit_state_t* j) { c.ldr(j, as.d, as.base); });
        ASSERT_TRUE(ldr.ok()) << ldr.error();
        // ldxr: base plus index register.
        RegisterHarness ldxr([&](jit_state_t* j) { c.ldxr(j, as.d, as.base, as.index); });
        ASSERT_TRUE(ldxr.ok()) << ldxr.error();
        for (int64_t off : kOffsets) {
            if (off + c.bytes > static_cast<int64_t>(kBufferSize - kBase)) continue;
            const u64 want = read_ref(buf, off, c.bytes, c.is_signed);
            const std::string what = std::string(c.name) + " offset " + std::to_string(off) +
                                     " d=" + std::to_string(as.d) + " base=" + std::to_string(as.base);
            Regs in = sentinels();
            // A negative offset converts to two's complement and the unsigned sum wraps: adding -9
            // as 0xFFFFFFFFFFFFFFF7 gives base - 9.
            in[as.base] = base + static_cast<u64>(off);
            expect_regs(ldr, in, as.d, want, "ldr_" + what);
            in = sentinels();
            in[as.base] = base;
            in[as.index] = static_cast<u64>(off);
            expect_regs(ldxr, in, as.d, want, "ldxr_" + what);
            // ldxi: constant offset, once as a 32-bit displacement and once beyond it.
            RegisterHarness ldxi([&](jit_state_t* j) { c.ldxi(j, as.d, as.base, off); });
            in = sentinels();
            in[as.base] = base;
            expect_regs(ldxi, in, as.d, want, "ldxi_" + what);
            // The displacement grows by 2^33 and the base shrinks by as much, so the sum is still
            // base + off. For off = -9, far is 8589934583, which no 32-bit displacement can hold.
            const int64_t far = off + (int64_t{1} << 33);
            RegisterHarness ldxi_far([&](jit_state_t* j) { c.ldxi(j, as.d, as.base, far); });
            in[as.base] = base - (u64{1} << 33);
            expect_regs(ldxi_far, in, as.d, want, "ldxi (wide offset) " + what);
            // ldi: absolute address.
            RegisterHarness ldi([&](jit_state_t* j) { c.ldi(j, as.d, buf.data() + kBase + off); });
            expect_regs(ldi, sentinels(), as.d, want, "ldi_" + what);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Loads, testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no signedness here, since a store just takes the low bytes of the register. The
// argument order varies: str and stxr start with the base register, sti with the address and stxi
// with the constant offset; the value register comes last in each.
struct StoreCase {
    const char* name;
    int bytes;
    jit_node_t* (*str)(jit_state_t*, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*sti)(jit_state_t*, jit_pointer_t, jit_gpr_t);
    jit_node_t* (*stxr)(jit_state_t*, jit_gpr_t, jit_gpr_t, jit_gpr_t);
    jit_node_t* (*stxi)(jit_state_t*, jit_word_t, jit_gpr_t, jit_gpr_t);
};
void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

const StoreCase kStores[] = {
    {"c", 1, jit_str_c, jit_sti_c, jit_stxr_c, jit_stxi_c},
    {"s", 2, jit_str_s, jit_sti_s, jit_stxr_s, jit_stxi_s},
    {"i", 4, jit_str_i, jit_sti_i, jit_stxr_i, jit_stxi_i},
    {"l", 8, jit_str_l, jit_sti_l, jit_stxr_l, jit_stxi_l},
};

struct StoreAssign {
    jit_gpr_t base, value, index;
};
// The value may be the base register itself.
constexpr StoreAssign kStoreAssign[] = {
    {JIT_R1, JIT_R0, JIT_R2}, {JIT_V4, JIT_V1, JIT_V0}, {JIT_V2, JIT_V2, JIT_V3}};

// The first value has eight different bytes, so a store that picks the wrong bytes shows up: a
// 2-byte store must leave 0x11, then 0x22.
constexpr u64 kStoreValues[] = {0x8877'6655'4433'2211ull, 0xFFFF'FFFF'8000'0000ull, 0x7F, 0x80,
                                0xFFFF'FFFF'FFFF'FFFFull};

class Stores : public testing::TestWithParam<StoreCase> {};

TEST_P(Stores, EveryAddressingFormWritesOnlyItsBytes) {
    const StoreCase& c = GetParam();
    // Declared once, outside the loops, because the sti code embeds its address; check replaces
    // the contents in place.
    Buffer buf{};
    const auto base = reinterpret_cast<u64>(buf.data() + kBase);
    // Refills the buffer, applies the same store to a copy with memcpy, runs the code and compares
    // all 80 bytes, so a store that is too wide is seen too. value must be what the value register
    // really holds during the run.
    auto check = [&](const RegisterHarness& h, const Regs& in, u64 value, int64_t off,
                     const std::string& what) {
        buf = pattern();
        Buffer want = buf;
        std::memcpy(want.data() + kBase + off, &value, static_cast<size_t>(c.bytes));
        expect_regs(h, in, -1, 0, what);
        ASSERT_EQ(buf, want) << what;
    };
    for (const StoreAssign& as : kStoreAssign) {
        const jit_gpr_t b = as.base;
        const jit_gpr_t v = as.value;
        const jit_gpr_t x = as.index;
        RegisterHarness str([&](jit_state_t* j) { c.str(j, b, v); });
        RegisterHarness stxr([&](jit_state_t* j) { c.stxr(j, b, x, v); });
        ASSERT_TRUE(str.ok() && stxr.ok()) << str.error() << stxr.error();
        for (int64_t off : kOffsets) {
            if (off + c.bytes > static_cast<int64_t>(kBufferSize - kBase)) continue;
            RegisterHarness stxi([&](jit_state_t* j) { c.stxi(j, off, b, v); });
            RegisterHarness sti([&](jit_state_t* j) { c.sti(j, buf.data() + kBase + off, v); });
            for (u64 value : kStoreValues) {
                const std::string what = std::string(c.name) + " offset " + std::to_string(off) + " value " +
                                         hex(value) + " base=" + std::to_string(b) +
                                         " value reg=" + std::to_string(v);
                Regs in = sentinels();
                in[v] = value;
                // Has to follow the line that sets the value: when b and v are one register, it
                // must hold the address, or the code would write through a data value. The store
                // then puts the low bytes of the address into memory, which is why in[v] is passed
                // on instead of value.
                in[b] = base + static_cast<u64>(off);
                check(str, in, in[v], off, "str_" + what);
                in = sentinels();
                in[v] = value;
                in[b] = base;
                in[x] = static_cast<u64>(off);
                check(stxr, in, in[v], off, "stxr_" + what);
                in = sentinels();
                in[v] = value;
                in[b] = base;
                check(stxi, in, in[v], off, "stxi_" + what);
                in = sentinels();
                in[v] = value;
                check(sti, in, in[v], off, "sti_" + what);
                if (HasFatalFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Stores, testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

// Base-and-displacement loads and stores with each of the registers 0 to 7 as the base and as the other
// register (the same one too), at displacements without a byte, with one and with four: the encodings whose
// base needs a SIB byte (r12) or always a displacement (r13), and the byte stores whose register needs a
// prefix.
TEST(JitMemory, BaseAndDisplacementFormsOfEveryRegisterPair) {
    // The displacements reach 0x1000 to either side, so 0x1100 leaves room to spare: the lowest
    // access starts at byte 0x100, and 8 bytes at the highest end before byte 0x2108 of 0x2200.
    constexpr int64_t kMiddle = 0x1100;
    constexpr int64_t kDisplacements[] = {0, 1, -1, 127, -128, 128, -129, 0x1000, -0x1000};
    std::vector<uint8_t> bytes(2 * kMiddle);
    // Without i / 16 the contents would repeat every 16 bytes, and a load at 128 would see what a
    // load at 0 sees. The extra term moves on one table entry per 16 bytes, so displacement 0
    // finds 0x80 and 128 finds 0x00.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = kPattern[(i * 7 + i / 16) % 16];
    const std::vector<uint8_t> initial = bytes;
    const auto middle = reinterpret_cast<u64>(bytes.data() + kMiddle);
    // Reads the bytes as they are now. After the first round that includes what the last store
    // left, which the generated load sees as well, so the loads need no refill.
    const auto read = [&](int64_t disp, int size, bool is_signed) {
        u64 v = 0;
        std::memcpy(&v, bytes.data() + kMiddle + disp, static_cast<size_t>(size));
        if (is_signed && size < 8) {
            const int shift = 64 - 8 * size;
            v = static_cast<u64>(static_cast<int64_t>(v << shift) >> shift);
        }
        return v;
    };
    for (jit_gpr_t b = 0; b < JIT_OPERAND_REGISTERS; ++b) {
        for (jit_gpr_t r = 0; r < JIT_OPERAND_REGISTERS; ++r) {
            for (int64_t disp : kDisplacements) {
                const std::string where =
                    "base=" + std::to_string(b) + " reg=" + std::to_string(r) + " disp=" + std::to_string(disp);
                for (const LoadCase& c : kLoads) {
                    RegisterHarness h([&](jit_state_t* j) { c.ldxi(j, r, b, disp); });
                    ASSERT_TRUE(h.ok()) << h.error();
                    Regs in = sentinels();
                    in[b] = middle;
                    expect_regs(h, in, r, read(disp, c.bytes, c.is_signed), std::string("ldxi_") + c.name + " " + where);
                    if (HasFatalFailure()) return;
                }
                for (const StoreCase& c : kStores) {
                    RegisterHarness h([&](jit_state_t* j) { c.stxi(j, disp, b, r); });
                    ASSERT_TRUE(h.ok()) << h.error();
                    Regs in = sentinels();
                    in[b] = middle;
                    // If r is b, the register has to keep the address, and the low bytes of that
                    // address are what gets stored. The reference copies from in[r], so it fits
                    // both cases.
                    if (r != b) in[r] = 0x8877'6655'F4F3'F2F1ull;
                    bytes = initial;
                    std::vector<uint8_t> want = initial;
                    std::memcpy(want.data() + kMiddle + disp, &in[r], static_cast<size_t>(c.bytes));
                    expect_regs(h, in, -1, 0, std::string("stxi_") + c.name + " " + where);
                    ASSERT_TRUE(bytes == want) << "stxi_" << c.name << " " << where;
                }
            }
        }
    }
}

// Unaligned accesses of each size at every byte offset.
TEST(JitMemory, UnalignedLoadsAndStoresOfEachSize) {
    Buffer buf = pattern();
    const auto base = reinterpret_cast<u64>(buf.data() + kBase);
    // The size is fixed when the code is generated, while the offset varies at run time. The
    // unsigned load overwrites its own address register; the other two keep their registers apart.
    for (int size : {1, 2, 4, 8}) {
        RegisterHarness load_s([&](jit_state_t* j) { jit_unldr(j, JIT_V0, JIT_R1, size); });
        RegisterHarness load_u([&](jit_state_t* j) { jit_unldr_u(j, JIT_R0, JIT_R0, size); });
        RegisterHarness store([&](jit_state_t* j) { jit_unstr(j, JIT_R2, JIT_V3, size); });
        ASSERT_TRUE(load_s.ok() && load_u.ok() && store.ok());
        for (int64_t off = -9; off <= 9; ++off) {
            buf = pattern();
            const std::string what = "size " + std::to_string(size) + " offset " + std::to_string(off);
            Regs in = sentinels();
            in[JIT_R1] = base + static_cast<u64>(off);
            expect_regs(load_s, in, JIT_V0, read_ref(buf, off, size, true), "unldr " + what);
            in = sentinels();
            in[JIT_R0] = base + static_cast<u64>(off);
            expect_regs(load_u, in, JIT_R0, read_ref(buf, off, size, false), "unldr_u " + what);
            in = sentinels();
            in[JIT_R2] = base + static_cast<u64>(off);
            in[JIT_V3] = 0xF1E2'D3C4'B5A6'9788ull;
            Buffer want = buf;
            std::memcpy(want.data() + kBase + off, &in[JIT_V3], static_cast<size_t>(size));
            expect_regs(store, in, -1, 0, "unstr " + what);
            ASSERT_EQ(buf, want) << "unstr " << what;
        }
    }
}

// A memory add changes only the addressed 64-bit word, by values of every immediate width and sign,
// with small and wide displacements, through each of the registers 0 to 7 as the base, and leaves every
// register alone.
TEST(JitMemory, AddImmediateToMemoryWord) {
    struct Case {
        int64_t offset;
        int64_t value;
    };
    // 1, -1, 127 and -128 fit a signed byte, 300 does not, and the other two are the ends of the
    // 32-bit range. The lowest is written -0x7FFFFFFF - 1 because the literal 0x80000000 is
    // unsigned and its negation would stay positive.
    constexpr Case kCases[] = {
        {0, 1}, {8, -1}, {-40, 127}, {16, -128}, {24, 0x7FFFFFFF}, {-8, -0x7FFFFFFF - 1}, {32, 300}};
    for (jit_gpr_t base = 0; base < JIT_OPERAND_REGISTERS; ++base) {
        for (const Case& c : kCases) {
            Buffer buf = pattern();
            Buffer want = buf;
            u64 word;
            std::memcpy(&word, want.data() + kBase + c.offset, 8);
            // The cast makes a negative value subtract, modulo 2^64. The row {24, 0x7FFFFFFF}
            // turns 0x7FFF0055FE000080 into 0x7FFF00567E00007F: a carry leaves the low half, so an
            // add limited to 32 bits would be caught.
            word += static_cast<u64>(c.value);
            std::memcpy(want.data() + kBase + c.offset, &word, 8);
            RegisterHarness add([&](jit_state_t* j) { jit_addmi_l(j, c.offset, base, c.value); });
            ASSERT_TRUE(add.ok());
            Regs in = sentinels();
            in[base] = reinterpret_cast<u64>(buf.data() + kBase);
            expect_regs(add, in, -1, 0,
                        "addmi_l " + std::to_string(c.offset) + " " + std::to_string(c.value));
            ASSERT_EQ(buf, want) << c.offset << " " << c.value;
        }
    }
    // A displacement beyond 32 bits reaches the word through the layer's own scratch register.
    Buffer buf = pattern();
    Buffer want = buf;
    // The pattern has 0x00 at kBase, so adding 5 carries nothing into the next byte, and this one
    // byte shows the whole change.
    want[kBase] = static_cast<uint8_t>(want[kBase] + 5);
    const int64_t far = int64_t{1} << 33;
    RegisterHarness add([&](jit_state_t* j) { jit_addmi_l(j, far, JIT_R1, 5); });
    Regs in = sentinels();
    in[JIT_R1] = reinterpret_cast<u64>(buf.data() + kBase) - static_cast<u64>(far);
    expect_regs(add, in, -1, 0, "addmi_l far");
    EXPECT_EQ(buf[kBase], want[kBase]);
}

// The memory branches compare the 32-bit word at base + displacement with the value (the word beside it
// playing no part) and change no register: only the flag each path sets differs.
TEST(JitMemory, MemoryBranchesCompareTheWordTheyAddress) {
    struct Case {
        int64_t offset;
        uint32_t word;
        int32_t value;
    };
    // The row with 0x80000000 against 0 tells signed from unsigned order: as a signed word it is
    // the smallest value and blemi branches, while an unsigned comparison would fall through.
    constexpr Case kCases[] = {{0, 1, 1},           {8, 2, 1},         {-40, 0, 1},        {16, 0x80000000u, 0},
                               {24, 0xFFFFFFFFu, -1}, {-8, 300, 300},   {32, 299, 300},     {4, 0x7FFFFFFFu, -128},
                               {12, 0x80000000u, -0x7FFFFFFF - 1}};
    using Emit = jit_node_t* (*)(jit_state_t*, jit_word_t, jit_gpr_t, int32_t);
    const std::pair<Emit, bool (*)(int32_t, int32_t)> kForms[] = {
        {jit_bnemi_i, [](int32_t w, int32_t v) { return w != v; }},
        {jit_blemi_i, [](int32_t w, int32_t v) { return w <= v; }}};
    // Named, not a structured binding: Clang 14 lets no lambda capture a binding.
    for (const auto& form : kForms) {
        const Emit emit = form.first;
        const auto taken = form.second;
        for (jit_gpr_t base = 0; base < JIT_OPERAND_REGISTERS; ++base) {
            // The flag is overwritten while the base is expected to come back unchanged, so they
            // need different registers.
            const jit_gpr_t flag = base == JIT_R0 ? JIT_R1 : JIT_R0;
            for (const Case& c : kCases) {
                Buffer buf = pattern();
                std::memcpy(buf.data() + kBase + c.offset, &c.word, 4);
                RegisterHarness branch([&](jit_state_t* j) {
                    // Falling through sets the flag to 0 and jumps over the rest; the taken branch
                    // lands on the instruction that sets it to 1. jit_patch binds a jump to the
                    // place reached so far, so each call has to stand exactly where its jump
                    // should land.
                    jit_node_t* yes = emit(j, c.offset, base, c.value);
                    jit_movi(j, flag, 0);
                    jit_node_t* over = jit_jmpi(j);
                    jit_patch(j, yes);
                    jit_movi(j, flag, 1);
                    jit_patch(j, over);
                });
                ASSERT_TRUE(branch.ok());
                Regs in = sentinels();
                in[base] = reinterpret_cast<u64>(buf.data() + kBase);
                const bool want = taken(static_cast<int32_t>(c.word), c.value);
                expect_regs(branch, in, flag, want ? 1 : 0,
                            "base " + std::to_string(base) + " offset " + std::to_string(c.offset) + " value " +
                                std::to_string(c.value));
            }
        }
    }
}

// The register-memory branches compare the 32-bit (bnerm_i) or 64-bit (bnerm_l) word at base + displacement
// with a register's low 32 bits or all of it, for every pair of two different registers 0 to 7 as base and
// compared register: the register's upper bits play no part in the narrow form, and only the flag register
// changes.
TEST(JitMemory, RegisterMemoryBranchesCompareTheWordTheyAddress) {
    struct Case {
        int64_t offset;
        u64 word, value;
    };
    // Rows 3, 4 and 6 separate the two forms: 0x500000007 and 7 have equal low halves, so bnerm_i
    // falls through while bnerm_l branches.
    constexpr Case kCases[] = {{0, 1, 1},
                               {8, 2, 1},
                               {-40, 0x500000007ull, 7},
                               {16, 0x80000000u, 0xFFFFFFFF80000000ull},
                               {24, 0x1234567800000000ull, 0x1234567800000000ull},
                               {-8, 300, 0x100000000ull + 300},
                               {32, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}};
    using Emit = jit_node_t* (*)(jit_state_t*, jit_word_t, jit_gpr_t, jit_gpr_t);
    const std::pair<Emit, bool (*)(u64, u64)> kForms[] = {
        {jit_bnerm_i, [](u64 w, u64 v) { return static_cast<uint32_t>(w) != static_cast<uint32_t>(v); }},
        {jit_bnerm_l, [](u64 w, u64 v) { return w != v; }}};
    // Named, not a structured binding: Clang 14 lets no lambda capture a binding.
    for (const auto& form : kForms) {
        const Emit emit = form.first;
        const auto taken = form.second;
        for (jit_gpr_t base = 0; base < JIT_OPERAND_REGISTERS; ++base) {
            for (jit_gpr_t value = 0; value < JIT_OPERAND_REGISTERS; ++value) {
                if (value == base) continue;
                // Takes the first of R0, R1 and R2 that is neither base nor value. Two registers
                // are in use, so one of the three is free: base R0 with value R1 gives R2.
                const jit_gpr_t flag = base != JIT_R0 && value != JIT_R0 ? JIT_R0 : base != JIT_R1 && value != JIT_R1 ? JIT_R1 : JIT_R2;
                for (const Case& c : kCases) {
                    Buffer buf = pattern();
                    std::memcpy(buf.data() + kBase + c.offset, &c.word, 8);
                    RegisterHarness branch([&](jit_state_t* j) {
                        jit_node_t* yes = emit(j, c.offset, base, value);
                        jit_movi(j, flag, 0);
                        jit_node_t* over = jit_jmpi(j);
                        jit_patch(j, yes);
                        jit_movi(j, flag, 1);
                        jit_patch(j, over);
                    });
                    ASSERT_TRUE(branch.ok());
                    Regs in = sentinels();
                    in[base] = reinterpret_cast<u64>(buf.data() + kBase);
                    in[value] = c.value;
                    expect_regs(branch, in, flag, taken(c.word, c.value) ? 1 : 0,
                                "base " + std::to_string(base) + " value " + std::to_string(value) + " offset " +
                                    std::to_string(c.offset));
                }
            }
        }
    }
}

// The bit branch takes its path when the bit its index names in the string at the base is set (bit k of
// byte k / 8), for bits in every byte of a 32-bit word and past the first words, and leaves every register
// alone but the one it sets.
TEST(JitMemory, BitBranchTestsTheBitItsIndexNames) {
    const Buffer buf = pattern();
    // From 64 on, an index exceeds the width of a register. Bit 100 is bit 4 of byte 12, which
    // holds 0x01, so it is clear; an emitter that reduced the index modulo 64 would look at bit 4
    // of byte 4, 0x55, and find it set.
    constexpr u64 kBits[] = {0, 1, 7, 8, 15, 16, 23, 24, 31, 32, 33, 63, 64, 100, 255, 300, 319};
    struct Roles {
        jit_gpr_t flag, base, index;
    };
    constexpr Roles kRoles[] = {{JIT_R0, JIT_R1, JIT_R2}, {JIT_V4, JIT_V0, JIT_V3}, {JIT_R2, JIT_V2, JIT_R0}};
    for (const Roles& r : kRoles) {
        RegisterHarness branch([&](jit_state_t* j) {
            jit_node_t* taken = jit_bbsr(j, r.base, r.index);
            jit_movi(j, r.flag, 0);
            jit_node_t* over = jit_jmpi(j);
            jit_patch(j, taken);
            jit_movi(j, r.flag, 1);
            jit_patch(j, over);
        });
        ASSERT_TRUE(branch.ok()) << branch.error();
        for (u64 bit : kBits) {
            Regs in = sentinels();
            in[r.base] = reinterpret_cast<u64>(buf.data());
            in[r.index] = bit;
            const u64 want = (buf[bit / 8] >> (bit % 8)) & 1;
            expect_regs(branch, in, r.flag, want, "bbsr bit " + std::to_string(bit));
        }
    }
}

// The bit clear clears, and the bit set sets, the bit its index names in the string at the base, and no other
// bit of the string, and leaves every register alone.
TEST(JitMemory, BitClearAndSetChangeTheBitTheirIndexNames) {
    constexpr u64 kBits[] = {0, 1, 7, 8, 15, 16, 23, 24, 31, 32, 33, 63, 64, 100, 255, 300, 319};
    struct Roles {
        jit_gpr_t base, index;
    };
    constexpr Roles kRoles[] = {{JIT_R1, JIT_R2}, {JIT_V0, JIT_V3}, {JIT_V2, JIT_R0}};
    for (const bool set : {false, true}) {
        const char* name = set ? "bsetr" : "bclrr";
        for (const Roles& r : kRoles) {
            RegisterHarness change([&](jit_state_t* j) {
                if (set)
                    jit_bsetr(j, r.base, r.index);
                else
                    jit_bclrr(j, r.base, r.index);
            });
            ASSERT_TRUE(change.ok()) << change.error();
            for (u64 bit : kBits) {
                Buffer buf = pattern();
                Buffer want = buf;
                const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
                // Bit 33 is bit 1 of byte 4, so the mask is 0x02 and the byte 0x55: setting gives
                // 0x57 and clearing leaves 0x55. The operands are promoted to int, and the cast
                // brings the result back to a byte.
                want[bit / 8] = static_cast<std::uint8_t>(set ? want[bit / 8] | mask : want[bit / 8] & ~mask);
                Regs in = sentinels();
                in[r.base] = reinterpret_cast<u64>(buf.data());
                in[r.index] = bit;
                expect_regs(change, in, -1, 0, std::string(name) + " bit " + std::to_string(bit));
                EXPECT_TRUE(buf == want) << name << " bit " << bit;
            }
        }
    }
}

// The capture starts after the wide value has been passed, so the message is expected from
// jit_emit, which also returns null. GetCapturedStderr ends the capture and so has to follow the
// emission.
TEST(JitMemory, AddImmediateToMemoryRefusesWideValues) {
    jit_test::Code code;
    jit_prolog(*code);
    jit_addmi_l(*code, 0, JIT_R0, int64_t{1} << 32);
    jit_ret(*code);
    jit_epilog(*code);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jit_emit(*code), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit 32 bits"), std::string::npos);
    EXPECT_EQ(jit_error(*code), -22);
}

// Tries sizes below, between and above the permitted ones, each in a Code of its own so that one
// refusal cannot stand in for the next.
TEST(JitMemory, UnalignedAccessRefusesOtherSizes) {
    for (int size : {0, 3, 5, 16}) {
        jit_test::Code code;
        jit_prolog(*code);
        jit_unldr(*code, JIT_R0, JIT_R1, size);
        jit_ret(*code);
        jit_epilog(*code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(jit_emit(*code), nullptr) << size;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is not 1, 2, 4 or 8"), std::string::npos);
        EXPECT_EQ(jit_error(*code), -22);
    }
}

} // namespace
