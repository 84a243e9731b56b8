// The judge of a shadow-run call: which registers count, the dead-stack window, memory ranges and their
// byte texts, the effect logs, the continuation pc and the GTE normalisation, and the detail text.
#include "cpu/differential_judge.h"

#include "psx/core/core.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zentrix::test {
namespace differential_judge_cases {

using psx::cpu::CallObservation;
using psx::cpu::DeadStack;
using psx::cpu::DifferentialOutcome;
using psx::cpu::DifferentialVerdict;
using psx::cpu::ExecutionExitReason;
using psx::cpu::ExecutionResult;
using psx::cpu::MachineSnapshot;
using psx::cpu::NativeReturn;
using psx::cpu::SideEffect;
using K = psx::cpu::SideEffectKind;

// A zeroed snapshot with both memories at full size, so a setup can write a byte by its offset
// without resizing first.
MachineSnapshot blank() {
    MachineSnapshot s;
    s.ram.assign(kRamSize, 0);
    s.scratchpad.assign(kScratchSize, 0);
    return s;
}

// Both sides of one shadow-run call. They start out equal, so whatever the judge reports comes
// from what the setup changed.
struct Pair {
    MachineSnapshot original = blank();
    MachineSnapshot native = blank();
    // The two results return to the same pc, which keeps the continuation pc out of the other
    // cases.
    ExecutionResult originalResult{ExecutionExitReason::guestReturn, 0x80010100, 0, {}};
    ExecutionResult nativeResult{ExecutionExitReason::guestReturn, 0x80010100, 0, {}};
    std::vector<SideEffect> originalLog;
    std::vector<SideEffect> nativeLog;
    // The window is the 8192 bytes below the entry sp: 0x801FFF00 - 0x2000 = 0x801FDF00, in RAM
    // offsets [0x1FDF00,0x1FFF00).
    DeadStack deadStack{0x801FFF00, 8192};
    // With Values, v0 and v1 count as results; a setup picks Void to leave v0 out.
    NativeReturn returnKind = NativeReturn::Values;

    // Builds the observations at the call, after the setup has run, so changed logs, window and
    // return kind all take effect. The original side goes first.
    DifferentialOutcome judge() const {
        return psx::cpu::judgeCompletedCall(CallObservation{original, originalResult, originalLog},
                                            CallObservation{native, nativeResult, nativeLog}, deadStack,
                                            returnKind);
    }
};

// A four-byte device read that yields 1, which the judge prints as "device-read 32-bit @0x1F801814
// = 0x00000001".
SideEffect read(std::uint32_t address) {
    return {K::deviceRead, address, 4, 1};
}

// One row of the table: a change to an equal pair and the whole outcome expected from it, counts
// included.
struct Case {
    const char* name;
    std::function<void(Pair&)> setup;
    DifferentialVerdict verdict;
    // With null here the two texts below are not looked at, so matching rows leave them empty.
    const char* firstWhat; // null: none
    const char* firstOriginal;
    const char* firstNative;
    // A differing continuation pc, cop0 status or GTE register is counted here too, as the rows
    // for them show.
    std::uint32_t registers;
    // Neighbouring differing bytes form one range; the dead-stack window cuts a run in two.
    std::uint32_t ranges;
    std::uint64_t bytes;
    // Counts the bytes that differ inside the window, not its size: a row that changes 16 of its
    // bytes expects 16.
    std::uint64_t deadStackBytes;
    // Differences listed after the first one. The list is capped, so this can be less than the
    // counts above suggest.
    std::size_t further;
};

// GoogleTest appends this to the test's name, so a row's name must be unique and made of letters,
// digits or underscores.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class DifferentialJudgeTest : public testing::TestWithParam<Case> {};

TEST_P(DifferentialJudgeTest, Judges) {
    const Case& c = GetParam();
    Pair pair;
    c.setup(pair);
    const DifferentialOutcome outcome = pair.judge();
    EXPECT_EQ(outcome.verdict, c.verdict);
    if (c.firstWhat == nullptr) {
        EXPECT_FALSE(outcome.firstDifference);
    } else {
        // An assertion that ends the test, because the lines below dereference the optional.
        ASSERT_TRUE(outcome.firstDifference);
        EXPECT_EQ(outcome.firstDifference->what, c.firstWhat);
        EXPECT_EQ(outcome.firstDifference->original, c.firstOriginal);
        EXPECT_EQ(outcome.firstDifference->native, c.firstNative);
    }
    EXPECT_EQ(outcome.registersDiffering, c.registers);
    EXPECT_EQ(outcome.memoryRangesDiffering, c.ranges);
    EXPECT_EQ(outcome.memoryBytesDiffering, c.bytes);
    EXPECT_EQ(outcome.deadStackBytesIgnored, c.deadStackBytes);
    EXPECT_EQ(outcome.furtherDifferences.size(), c.further);
}

const Case kCases[] = {
    {"Equal", [](Pair&) {}, DifferentialVerdict::match, nullptr, "", "", 0, 0, 0, 0, 0},
    {"VoidIgnoresV0", [](Pair& p) { p.returnKind = NativeReturn::Void; p.native.registers[2] = 5; },
     DifferentialVerdict::match, nullptr, "", "", 0, 0, 0, 0, 0},
    {"ValuesComparesV0", [](Pair& p) { p.native.registers[2] = 5; }, DifferentialVerdict::mismatch,
     "register v0", "0x00000000", "0x00000005", 1, 0, 0, 0, 0},
    {"A0AndT0AreNotCompared", [](Pair& p) { p.native.registers[4] = 1; p.native.registers[8] = 1; },
     DifferentialVerdict::match, nullptr, "", "", 0, 0, 0, 0, 0},
    {"S0", [](Pair& p) { p.native.registers[16] = 1; }, DifferentialVerdict::mismatch, "register s0", "0x00000000",
     "0x00000001", 1, 0, 0, 0, 0},
    {"Ra", [](Pair& p) { p.original.registers[31] = 0x80010008; }, DifferentialVerdict::mismatch, "register ra",
     "0x80010008", "0x00000000", 1, 0, 0, 0, 0},
    {"TenRegisters",
     [](Pair& p) {
         // v0, v1 and s0 to s7 differ, ten in all. The count says 10, but only the first
         // difference and eight further ones are kept, so the tenth shows in the count alone.
         for (std::uint32_t r : {2u, 3u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u}) p.native.registers[r] = r;
     },
     DifferentialVerdict::mismatch, "register v0", "0x00000000", "0x00000002", 10, 0, 0, 0, 8},
    {"ContinuationPc", [](Pair& p) { p.nativeResult.pc = 0x80010200; }, DifferentialVerdict::mismatch,
     "continuation pc", "0x80010100", "0x80010200", 1, 0, 0, 0, 0},
    {"Cop0Status", [](Pair& p) { p.native.cop0[12] = 1; }, DifferentialVerdict::mismatch, "cop0 status",
     "0x00000000", "0x00000001", 1, 0, 0, 0, 0},
    {"GteControl0", [](Pair& p) { p.native.gte.registers[32] = 0x10; }, DifferentialVerdict::mismatch,
     "gte control register 0", "0x00000000", "0x00000010", 1, 0, 0, 0, 0},
    {"GteData1UpperBitsOnly", [](Pair& p) { p.native.gte.registers[1] = 0x00010000; },
     DifferentialVerdict::match, nullptr, "", "", 0, 0, 0, 0, 0},
    {"GteData7ZeroExtends", [](Pair& p) { p.native.gte.registers[7] = 0xFFFF0000; }, DifferentialVerdict::match,
     nullptr, "", "", 0, 0, 0, 0, 0},
    {"DeadStackIgnored",
     [](Pair& p) {
         // Fills the window from its first byte to its last, 0x1FFF00 - 0x1FDF00 = 8192 bytes. The
         // call still matches, and the ignored bytes are reported.
         for (std::uint32_t o = 0x1FDF00; o < 0x1FFF00; ++o) p.native.ram[o] = 1;
     },
     DifferentialVerdict::match, nullptr, "", "", 0, 0, 0, 8192, 0},
    {"WordAtSpIsJudged", [](Pair& p) { p.native.ram[0x1FFF00] = 1; }, DifferentialVerdict::mismatch,
     "ram [0x001FFF00,0x001FFF01)", "00", "01", 0, 1, 1, 0, 0},
    {"StraddlesTheLowerEnd",
     [](Pair& p) {
         // 32 bytes across the lower end: the 16 below 0x1FDF00 are judged as one range, the 16
         // from there on are ignored.
         for (std::uint32_t o = 0x1FDEF0; o < 0x1FDF10; ++o) p.native.ram[o] = 1;
     },
     DifferentialVerdict::mismatch, "ram [0x001FDEF0,0x001FDF00)", "00000000000000000000000000000000",
     "01010101010101010101010101010101", 0, 1, 16, 16, 0},
    {"StraddlesBothEnds",
     [](Pair& p) {
         // One byte below the window, all 8192 inside it and two from sp upwards. That leaves two
         // ranges with 1 + 2 = 3 bytes, the second range being the further difference.
         for (std::uint32_t o = 0x1FDEFF; o < 0x1FFF02; ++o) p.native.ram[o] = 1;
     },
     DifferentialVerdict::mismatch, "ram [0x001FDEFF,0x001FDF00)", "00", "01", 0, 2, 3, 8192, 1},
    {"ScratchpadSp",
     [](Pair& p) {
         // The stack lies in the scratchpad here, and 0x400 bytes below sp would reach past its
         // start, so the window is cut to the 0x100 bytes that exist.
         p.deadStack = {0x1F800100, 0x400};
         // Offsets 0 to 0xFF are dead stack; the last byte written, 0x100, is the one at sp and is
         // judged.
         for (std::uint32_t o = 0; o < 0x101; ++o) p.native.scratchpad[o] = 1;
     },
     DifferentialVerdict::mismatch, "scratchpad [0x1F800100,0x1F800101)", "00", "01", 0, 1, 1, 0x100, 0},
    {"FortyBytes",
     [](Pair& p) {
         // 0x28 = 40 bytes in one range. The text shows the first 16 and says how many there are,
         // while the byte count stays 40.
         for (std::uint32_t o = 0x1000; o < 0x1028; ++o) p.native.ram[o] = 0xAB;
     },
     DifferentialVerdict::mismatch, "ram [0x00001000,0x00001028)", "00000000000000000000000000000000... (16 of 40 bytes shown)",
     "ABABABABABABABABABABABABABABABAB... (16 of 40 bytes shown)", 0, 1, 40, 0, 0},
    {"LogsOfFiveAndSeven",
     [](Pair& p) {
         for (std::uint32_t i = 0; i < 5; ++i) p.originalLog.push_back(read(0x1F801070 + 4 * i));
         p.nativeLog = p.originalLog;
         // The logs agree on effects 0 to 4, so the first difference is #5, where the original log
         // has already ended.
         p.nativeLog.push_back(read(0x1F801814));
         // The seventh effect shows in the log length only: the comparison stops at the first
         // difference and adds no further one.
         p.nativeLog.push_back(read(0x1F801814));
     },
     DifferentialVerdict::mismatch, "side effect #5 (logs of 5 and 7 effects)", "(none: log ended)",
     "device-read 32-bit @0x1F801814 = 0x00000001", 0, 0, 0, 0, 0},
    {"LogsDiverge",
     [](Pair& p) {
         // Effect 0 agrees and effect 1 does not. Both logs have two entries, so the text names no
         // lengths.
         p.originalLog = {read(0x1F801070), read(0x1F801074)};
         p.nativeLog = {read(0x1F801070), read(0x1F801814)};
     },
     DifferentialVerdict::mismatch, "side effect #1", "device-read 32-bit @0x1F801074 = 0x00000001",
     "device-read 32-bit @0x1F801814 = 0x00000001", 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DifferentialJudgeTest, testing::ValuesIn(kCases), caseName);

// RAM windows are given as offsets into RAM, scratchpad windows as 0x1F800000 addresses, with the
// end exclusive in both.
TEST(DifferentialJudge, DeadStackWindows) {
    struct Case {
        DeadStack deadStack;
        GuestAddressRange window;
    };
    // The second row is cut at the start of RAM. In the third, 0x400100 folds to offset 0x100 in
    // the 2 MiB of RAM. An sp of 0x400 into the scratchpad is one past its last byte and still has
    // a window; an sp outside both memories gets an empty one.
    const Case cases[] = {
        {{0x801FFF00, 8192}, {0x1FDF00, 0x1FFF00}},
        {{0x80000100, 8192}, {0, 0x100}},
        {{0xA0400100, 0x10}, {0xF0, 0x100}}, // a mirror
        {{0x1F800100, 0x400}, {0x1F800000, 0x1F800100}},
        {{0x9F800400, 0x10}, {0x1F8003F0, 0x1F800400}},
        {{0x1F801000, 0x10}, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(psx::cpu::deadStackWindow(c.deadStack), c.window) << std::hex << c.deadStack.entrySp;
}

TEST(DifferentialJudge, DetailTexts) {
    Pair equal;
    equal.originalLog = {read(0x1F801070)};
    equal.nativeLog = equal.originalLog;
    // The last byte below sp, so it is ignored and the verdict stays a match.
    equal.native.ram[0x1FFEFF] = 1;
    EXPECT_EQ(psx::cpu::outcomeDetail(equal.judge()), "1 side effect(s) replayed, 1 dead-stack byte(s) ignored");

    Pair differing;
    // Two registers and one RAM byte differ. The counts follow the first difference, and the
    // others come after them, registers before memory.
    differing.native.registers[16] = 1;
    differing.native.registers[31] = 2;
    differing.native.ram[0x10] = 3;
    EXPECT_EQ(psx::cpu::outcomeDetail(differing.judge()),
              "first difference register s0: original 0x00000000 native 0x00000001 (2 register(s), 1 memory "
              "range(s) / 1 byte(s) differ); register ra: original 0x00000000 native 0x00000002; ram "
              "[0x00000010,0x00000011): original 00 native 03");

    // Filled in by hand, since an incomparable call has nothing to judge: its detail is the reason
    // alone.
    DifferentialOutcome incomparable;
    incomparable.verdict = DifferentialVerdict::incomparable;
    incomparable.reason = "original did not return: fault at 0x80010000";
    EXPECT_EQ(psx::cpu::outcomeDetail(incomparable), "original did not return: fault at 0x80010000");
    // A value past the named verdicts still gets a text.
    EXPECT_EQ(psx::cpu::differentialVerdictName(static_cast<DifferentialVerdict>(3)), "unknown");
}

} // namespace differential_judge_cases
} // namespace zentrix::test
