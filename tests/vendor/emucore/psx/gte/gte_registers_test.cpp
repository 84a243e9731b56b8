// The register file, block binding and the state walk of the GTE core.
#include "gte_test_support.h"

#include "emucore/psx/gte/gte.h"
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gte_test;

using GteRegisters = GteFixture;

// The value read and the word stored are held apart, so a rule that the core applied on reading
// alone would show up as a wrong word.
struct DataCase {
    uint32_t index;
    uint32_t value;
    uint32_t read; // what reading the same index gives afterwards
    uint32_t word; // what the block holds in that register
};

// Signed 16-bit registers are widened when written: 0x1234FFFF in VZ0 is stored as 0xFFFFFFFF. OTZ
// and the SZ registers are cut to 16 bits without a sign, and the others keep the full word.
// Registers with side effects or computed reads have their own tests below.
TEST_F(GteRegisters, DataWritesStoreAndReadBackByTheirRules) {
    const DataCase cases[] = {
        {GTE_VXY0, 0x80017FFF, 0x80017FFF, 0x80017FFF},  {GTE_VZ0, 0x1234FFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {GTE_VZ1, 0x00008000, 0xFFFF8000, 0xFFFF8000},   {GTE_VZ2, 0xFFFF7FFF, 0x00007FFF, 0x00007FFF},
        {GTE_RGBC, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF},  {GTE_OTZ, 0xFFFF8000, 0x00008000, 0x00008000},
        {GTE_IR0, 0x00018001, 0xFFFF8001, 0xFFFF8001},   {GTE_IR1, 0xABCD0FFF, 0x00000FFF, 0x00000FFF},
        {GTE_IR2, 0x0000FFFF, 0xFFFFFFFF, 0xFFFFFFFF},   {GTE_IR3, 0x00008000, 0xFFFF8000, 0xFFFF8000},
        {GTE_SXY0, 0xFC00FC00, 0xFC00FC00, 0xFC00FC00},  {GTE_SXY1, 0x12345678, 0x12345678, 0x12345678},
        {GTE_SZ0, 0xABCD1234, 0x00001234, 0x00001234},   {GTE_SZ3, 0xFFFFFFFF, 0x0000FFFF, 0x0000FFFF},
        {GTE_RGB0, 0x01020304, 0x01020304, 0x01020304},  {GTE_RGB2, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00},
        {GTE_REG23, 0xCAFEF00D, 0xCAFEF00D, 0xCAFEF00D}, {GTE_MAC0, 0x80000000, 0x80000000, 0x80000000},
        {GTE_MAC3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},  {GTE_LZCS, 0x00010000, 0x00010000, 0x00010000},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.index);
        GTE_WriteDR(c.index, c.value);
        EXPECT_EQ(GTE_ReadDR(c.index), c.read);
        EXPECT_EQ(regs.dr[c.index], c.word);
    }
}

// Adding 32 or 64 to an index leaves its low five bits alone, so both forms reach the same
// register.
TEST_F(GteRegisters, DataIndexIsReducedToFiveBits) {
    GTE_WriteDR(32 + GTE_IR1, 0x1234);
    EXPECT_EQ(GTE_ReadDR(GTE_IR1), 0x1234u);
    EXPECT_EQ(GTE_ReadDR(64 + GTE_IR1), 0x1234u);
}

// Callers pass control indices 0..31. One past them would reach the working flags and the views that follow
// the control words in the block; the core keeps every index inside the control words.
TEST_F(GteRegisters, ControlIndexPastTheFileStaysInsideTheControlWords) {
    // Control indices wrap the same way: the low five bits of 0xFFFFFFE7 are 7, the register of
    // GTE_TRZ.
    const struct {
        uint32_t index;
        uint32_t reg;
    } cases[] = {{32, GTE_RT},         {33, 1}, {34, 2}, {32 + GTE_H, GTE_H}, {32 + GTE_FLAG, GTE_FLAG},
                 {0xFFFFFFE7, GTE_TRZ}};
    // A marker value that a write landing just past the control words would destroy.
    regs.flags = 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index);
        // 0x1000 suits every register in the table: it is positive as a 16-bit value, and FLAG
        // keeps bit 12 without adding the error bit, so one expected value serves all rows.
        GTE_WriteCR(c.index, 0x1000);
        EXPECT_EQ(regs.cr[c.reg], 0x1000u);
        EXPECT_EQ(GTE_ReadCR(c.index), 0x1000u);
        EXPECT_EQ(regs.flags, 0x1234u);
        EXPECT_EQ(regs.cr_view, regs.cr);
        EXPECT_EQ(regs.dr_view, regs.dr);
    }
}

// Each five-bit field is multiplied by 0x80 on its way into IR, so 31 becomes 0xF80. Reading
// either packed register builds the fields again from IR, which is why register 28 itself can stay
// 0.
TEST_F(GteRegisters, IrgbWriteSplitsIntoIrAndReadsBackThroughOrgb) {
    GTE_WriteDR(GTE_IRGB, 0x7FFF);
    EXPECT_EQ(GTE_ReadDR(GTE_IR1), 0xF80u);
    EXPECT_EQ(GTE_ReadDR(GTE_IR2), 0xF80u);
    EXPECT_EQ(GTE_ReadDR(GTE_IR3), 0xF80u);
    EXPECT_EQ(GTE_ReadDR(GTE_IRGB), 0x7FFFu);
    EXPECT_EQ(GTE_ReadDR(GTE_ORGB), 0x7FFFu);
    EXPECT_EQ(regs.dr[GTE_IRGB], 0u) << "nothing is stored in register 28";

    // Fields land separately: R = 1, G = 2, B = 3; bits above 15 are ignored.
    GTE_WriteDR(GTE_IRGB, 0xFFFF0000 | 3u << 10 | 2u << 5 | 1u);
    EXPECT_EQ(GTE_ReadDR(GTE_IR1), 1u << 7);
    EXPECT_EQ(GTE_ReadDR(GTE_IR2), 2u << 7);
    EXPECT_EQ(GTE_ReadDR(GTE_IR3), 3u << 7);
    EXPECT_EQ(GTE_ReadDR(GTE_ORGB), 3u << 10 | 2u << 5 | 1u);
}

// The field is IR / 0x80 held to 0..31: 0xF7F gives 30, 0x1000 would give 32 and becomes 31, and
// negative values give 0.
TEST_F(GteRegisters, OrgbClampsEachIrToFiveBits) {
    struct Case {
        int32_t ir;
        uint32_t field;
    };
    const Case cases[] = {{-1, 0},     {-0x8000, 0}, {0, 0},      {0x7F, 0},    {0x80, 1},
                          {0xF7F, 30}, {0xF80, 31},  {0xFFF, 31}, {0x1000, 31}, {0x7FFF, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ir);
        // IR2 stays 0, so a value spilling over into the middle field would break the comparison.
        setIr(c.ir, 0, c.ir);
        EXPECT_EQ(GTE_ReadDR(GTE_ORGB), c.field | c.field << 10);
        EXPECT_EQ(GTE_ReadDR(GTE_IRGB), c.field | c.field << 10);
    }
}

// The IR values and the leading bit count are set to something other than 0 first. The whole data
// file is then compared, because a write to ORGB treated like one to IRGB would change IR rather
// than ORGB.
TEST_F(GteRegisters, OrgbAndLzcrIgnoreWrites) {
    setIr(0x100, 0x200, 0x300);
    GTE_WriteDR(GTE_LZCS, 0x00010000);
    const GteRegs before = regs;
    GTE_WriteDR(GTE_ORGB, 0xFFFFFFFF);
    GTE_WriteDR(GTE_LZCR, 0xFFFFFFFF);
    EXPECT_EQ(std::memcmp(before.dr, regs.dr, sizeof regs.dr), 0);
}

// Three writes to SXYP fill the queue from the oldest entry to the newest, and SXYP reads back as
// the newest. Writing SXY2 replaces that entry in place.
TEST_F(GteRegisters, ScreenFifoPushesOnSxypAndSxy2SetsSxyp) {
    GTE_WriteDR(GTE_SXYP, 0xA);
    GTE_WriteDR(GTE_SXYP, 0xB);
    GTE_WriteDR(GTE_SXYP, 0xC);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY0), 0xAu);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY1), 0xBu);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), 0xCu);
    EXPECT_EQ(GTE_ReadDR(GTE_SXYP), 0xCu);

    GTE_WriteDR(GTE_SXY2, 0xD);
    EXPECT_EQ(GTE_ReadDR(GTE_SXYP), 0xDu);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY1), 0xBu) << "a write of SXY2 does not push";
}

// The count covers the run of bits equal to bit 31, with bit 31 included, so it is at least 1.
// 0x00010000 has 15 zeros on top, 0xFFFF0000 has 16 ones, and a word of equal bits gives 32.
TEST_F(GteRegisters, LzcsCountsLeadingSignBits) {
    struct Case {
        uint32_t value;
        uint32_t count;
    };
    const Case cases[] = {{0, 32},         {0xFFFFFFFF, 32}, {0x00010000, 15}, {0xFFFF0000, 16},
                          {1, 31},         {0xFFFFFFFE, 31}, {0x7FFFFFFF, 1},  {0x80000000, 1},
                          {0x40000000, 1}, {0xBFFFFFFF, 1},  {0x00008000, 16}, {0xFFFF7FFF, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        GTE_WriteDR(GTE_LZCS, c.value);
        EXPECT_EQ(GTE_ReadDR(GTE_LZCS), c.value);
        EXPECT_EQ(GTE_ReadDR(GTE_LZCR), c.count);
    }
}

TEST_F(GteRegisters, ControlWritesKeepUnmaskedBitsAndHalfRegistersReadSignExtended) {
    // True at 4, 12 and 20, the ninth entry of each matrix, and at 26, 27, 29 and 30, the single
    // 16-bit values.
    const bool half[32] = {false, false, false, false, true,  false, false, false, false, false, false,
                           false, true,  false, false, false, false, false, false, false, true,  false,
                           false, false, false, false, true,  true,  false, true,  true,  false};
    // Register 31 is left out because FLAG has its own mask and is tested separately.
    for (uint32_t i = 0; i < 31; ++i) {
        SCOPED_TRACE(i);
        // The upper half is filled beforehand, so a write that clears it can be told from one that
        // leaves it alone.
        regs.cr[i] = 0x5A5A0000;
        // 0xF00D has bit 15 set, which makes the sign extension visible in the value read.
        GTE_WriteCR(i, 0x1234F00D);
        if (half[i]) {
            EXPECT_EQ(regs.cr[i], 0x5A5AF00Du) << "the upper half keeps what it held";
            EXPECT_EQ(GTE_ReadCR(i), 0xFFFFF00Du);
        } else {
            EXPECT_EQ(regs.cr[i], 0x1234F00Du);
            EXPECT_EQ(GTE_ReadCR(i), 0x1234F00Du);
        }
    }
}

// 0x8000 is the smallest distance whose read turns negative. The stored low half is still the
// plain number, and the reference model divides with it as an unsigned value.
TEST_F(GteRegisters, ProjectionDistanceReadsSignExtendedAndKeepsItsUpperHalf) {
    regs.cr[GTE_H] = 0x12340000;
    GTE_WriteCR(GTE_H, 0x8000);
    EXPECT_EQ(GTE_ReadCR(GTE_H), 0xFFFF8000u);
    EXPECT_EQ(regs.cr[GTE_H], 0x12348000u);
}

// Bits 12..30 are kept and bit 31 is worked out from them, so writing 0x80000000 alone stores 0.
// Bit 13, 17 or 23 sets it, while bit 12, bit 22 and bits 19..21 do not, the same split as in the
// reference model's mask.
TEST_F(GteRegisters, FlagWriteMasksAndComputesTheErrorBit) {
    struct Case {
        uint32_t value;
        uint32_t stored;
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0xFFFFF000}, {0x00000FFF, 0x00000000}, {0x00001000, 0x00001000},
        {0x00002000, 0x80002000}, {0x00400000, 0x00400000}, {0x00800000, 0x80800000},
        {0x00020000, 0x80020000}, {0x80000000, 0x00000000}, {0x00380000, 0x00380000},
    };
    regs.flags = 0x1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        GTE_WriteCR(GTE_FLAG, c.value);
        EXPECT_EQ(GTE_ReadCR(GTE_FLAG), c.stored);
    }
    EXPECT_EQ(regs.flags, 0x1234u) << "a FLAG write does not touch the working flags";
}

// Some data registers are computed when read. Filling every word with its own pattern reveals a
// read that stores its result back.
TEST_F(GteRegisters, ReadsChangeNothing) {
    for (uint32_t i = 0; i < 32; ++i) {
        regs.dr[i] = 0x9E3779B9u * (i + 1);
        regs.cr[i] = 0x7F4A7C15u * (i + 3);
    }
    regs.flags = 0xABCD;
    const GteRegs before = regs;
    for (uint32_t i = 0; i < 32; ++i) {
        (void)GTE_ReadDR(i);
        (void)GTE_ReadCR(i);
    }
    EXPECT_TRUE(sameBlock(before, regs));
}

TEST_F(GteRegisters, PowerClearsRegistersButNotPrecisePointsOrAdjustment) {
    for (uint32_t i = 0; i < 32; ++i)
        regs.dr[i] = regs.cr[i] = i + 1;
    regs.flags = 7;
    // Values other than 0 that have to outlive the reset.
    regs.precise_fifo[1] = {1.5f, 2.5f, 3.5f, 4.5f, 9};
    regs.adjustment = {2.0f, 1.0f, 0.5f, 3, 1};
    uint32_t buffer[64] = {};
    // The views point into the buffer when the reset comes, so the checks below prove that it also
    // returns them to the block's own words.
    GTE_SwitchRegisters(1, buffer);
    GTE_Power();
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(regs.dr[i] | regs.cr[i], 0u);
    EXPECT_EQ(regs.flags, 0u);
    EXPECT_EQ(regs.dr_view, regs.dr);
    EXPECT_EQ(regs.cr_view, regs.cr);
    EXPECT_EQ(regs.precise_fifo[1].x, 1.5f);
    EXPECT_EQ(regs.precise_fifo[1].tag, 9u);
    EXPECT_EQ(regs.adjustment.active, 1u);
}

// Both blocks run the same command on different IR values, with checks after each switch. A result
// or control word held outside the bound block would turn up in the other one.
TEST_F(GteRegisters, TwoBlocksBoundInTurnKeepSeparateState) {
    GteRegs other{};
    GTE_BindState(&regs);
    setIr(10, 20, 30);
    GTE_WriteCR(GTE_H, 0x100);

    EXPECT_EQ(GTE_BindState(&other), &other);
    EXPECT_EQ(GTE_CurState(), &other);
    EXPECT_EQ(GTE_ReadDR(GTE_IR1), 0u);
    setIr(-1, -2, -3);
    // The squares are expected unshifted. Divided by 4096 they would all be 0, and the two blocks'
    // sums could not be told apart.
    GTE_Instruction(command(0x28, false)); // SQR: 1, 4, 9

    GTE_BindState(&regs);
    GTE_Instruction(command(0x28, false)); // SQR: 100, 400, 900
    EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 100u);
    EXPECT_EQ(GTE_ReadCR(GTE_H), 0x100u);

    GTE_BindState(&other);
    EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 1u);
    EXPECT_EQ(GTE_ReadDR(GTE_MAC3), 9u);
    EXPECT_EQ(GTE_ReadCR(GTE_H), 0u);
    EXPECT_EQ(regs.dr[GTE_MAC3], 900u);
    // The other block is a local variable, so the binding has to leave it before the test returns.
    GTE_BindState(&regs);
}

TEST_F(GteRegisters, BindingNullSelectsTheDefaultBlockAndAMissingBindingIsRepaired) {
    EXPECT_EQ(GTE_BindState(nullptr), &gte_default_regs);
    EXPECT_EQ(gte_default_regs.dr_view, gte_default_regs.dr);
    // Clears the pointer directly, past the binding function, to reach the repair made on first
    // use. Both a register read and GTE_CurState have to make it.
    gte_cur = nullptr;
    (void)GTE_ReadDR(0);
    EXPECT_EQ(gte_cur, &gte_default_regs);
    gte_cur = nullptr;
    EXPECT_EQ(GTE_CurState(), &gte_default_regs);
    GTE_BindState(&regs);
}

// The buffer holds the 32 data words followed by the 32 control words. Switching on copies the
// registers there and redirects access to it; switching off copies the changed words back into the
// block.
TEST_F(GteRegisters, SwitchedRegistersWorkOnTheBufferUntilSwitchedBack) {
    GTE_WriteDR(GTE_MAC1, 11);
    GTE_WriteCR(GTE_TRX, 22);
    // Starts at 0, so the 11 and 22 checked next can have come only from the copy.
    uint32_t buffer[64] = {};
    GTE_SwitchRegisters(1, buffer);
    EXPECT_EQ(buffer[GTE_MAC1], 11u);
    EXPECT_EQ(buffer[32 + GTE_TRX], 22u);

    GTE_WriteDR(GTE_MAC1, 33);
    GTE_WriteCR(GTE_TRY, 44);
    EXPECT_EQ(buffer[GTE_MAC1], 33u);
    EXPECT_EQ(buffer[32 + GTE_TRY], 44u);
    EXPECT_EQ(regs.dr[GTE_MAC1], 11u) << "the block's own words are untouched while switched";

    GTE_SwitchRegisters(0, buffer);
    EXPECT_EQ(regs.dr_view, regs.dr);
    EXPECT_EQ(regs.dr[GTE_MAC1], 33u);
    EXPECT_EQ(regs.cr[GTE_TRY], 44u);
    // After the switch back the buffer is detached, so it still holds 33 while the block moves on
    // to 55.
    GTE_WriteDR(GTE_MAC1, 55);
    EXPECT_EQ(buffer[GTE_MAC1], 33u);
}

// An RTPS that projects (100, 50) through an identity rotation onto a plane at distance 1000.
void setUpProjection() {
    // 0x1000 is 1.0 for a matrix entry, and the screen centre is given with 16 fraction bits. The
    // result is x = 160 + 100 * 1000 / 1000 = 260 and y = 120 + 50 = 170.
    GteFixture::setDiagonal(GTE_RT, 0x1000, 0x1000, 0x1000);
    GteFixture::setVertex(0, 100, 50, 1000);
    GTE_WriteCR(GTE_H, 1000);
    GTE_WriteCR(GTE_OFX, 160u << 16);
    GTE_WriteCR(GTE_OFY, 120u << 16);
}

TEST_F(GteRegisters, IsolatedExecutionRunsOnItsBlockAndPushesNoPrecisePoint) {
    // Without a block the call returns -1 and the binding stays as it was.
    EXPECT_EQ(GTE_ExecuteIsolated(nullptr, command(0x01)), -1);
    EXPECT_EQ(GTE_CurState(), &regs);

    GteRegs other{};
    // The setup writes to whichever block is bound, so the other block is bound for it and
    // released again before the isolated run.
    GTE_BindState(&other);
    setUpProjection();
    GTE_BindState(&regs);
    // Gives the bound block a precise point that a stray push would shift, which the comparison
    // with the copy below would reveal.
    regs.precise_fifo[2] = {1, 2, 3, 4, 5};
    const GteRegs before = regs;

    EXPECT_EQ(GTE_ExecuteIsolated(&other, command(0x01)), 14);
    EXPECT_EQ(GTE_CurState(), &regs);
    EXPECT_EQ(gte_isolated_depth, 0);
    EXPECT_EQ(other.dr[GTE_SXY2], pack16(260, 170));
    EXPECT_TRUE(sameBlock(before, regs));
    for (const PreciseScreenEntry& e : other.precise_fifo)
        EXPECT_EQ(e.x, 0.0f);
}

// Two projections in a row check both the values and the order: the first point moves to slot 1.
// For the second, 160 - 100 * 0.5 = 110 and 120 - 50 * 0.5 = 95.
TEST_F(GteRegisters, ProjectionPushesPrecisePoints) {
    setUpProjection();
    GTE_Instruction(command(0x01));
    setVertex(0, -100, -50, 2000);
    GTE_Instruction(command(0x01));
    // The second point: distance 2000 halves the offsets from the screen centre.
    EXPECT_EQ(regs.precise_fifo[2].x, 110.0f);
    EXPECT_EQ(regs.precise_fifo[2].y, 95.0f);
    EXPECT_EQ(regs.precise_fifo[2].z, 2000.0f);
    EXPECT_EQ(regs.precise_fifo[2].w, 0.0f);
    EXPECT_EQ(regs.precise_fifo[2].tag, 0u);
    EXPECT_EQ(regs.precise_fifo[1].x, 260.0f);
    EXPECT_EQ(regs.precise_fifo[1].y, 170.0f);
    EXPECT_EQ(regs.precise_fifo[1].z, 1000.0f);
}

TEST_F(GteRegisters, PrecisePushShiftsTheFifo) {
    PVX_pushSXYZ2f(1, 2, 3);
    PVX_pushSXYZ2f(4, 5, 6);
    // A push takes no tag, so one is set by hand. It has to travel with its point to slot 1, while
    // the new entry starts with tag 0.
    regs.precise_fifo[2].tag = 7;
    PVX_pushSXYZ2f(7, 8, 9);
    EXPECT_EQ(regs.precise_fifo[0].x, 1.0f);
    EXPECT_EQ(regs.precise_fifo[1].y, 5.0f);
    EXPECT_EQ(regs.precise_fifo[1].tag, 7u);
    EXPECT_EQ(regs.precise_fifo[2].z, 9.0f);
    EXPECT_EQ(regs.precise_fifo[2].tag, 0u);
    // Three points are queued, yet the precise area is reported as not valid and gives 0.
    EXPECT_EQ(PVX_NCLIP_valid(), 0);
    EXPECT_EQ(PVX_NCLIP(), 0.0f);
}

// --- State walk -------------------------------------------------------------------------------------------

struct StoredEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Splits a saved chunk into its stored entries.
std::vector<StoredEntry> entriesOf(const StateStream& s) {
    std::vector<StoredEntry> out;
    uint32_t length = 0;
    // The chunk starts with 32 bytes of name and a four-byte length, so its entries begin at byte
    // 36 and end at 36 + length.
    std::memcpy(&length, s.data + 32, 4);
    size_t at = 36;
    while (at < 36 + length) {
        // An entry is one length byte, the name without a terminator, a four-byte size and then
        // that many bytes. The sizes are taken as found, so the stream must hold a complete chunk.
        const size_t n = s.data[at++];
        StoredEntry e{std::string(reinterpret_cast<const char*>(s.data + at), n), {}};
        at += n;
        uint32_t size = 0;
        std::memcpy(&size, s.data + at, 4);
        at += 4;
        e.bytes.assign(s.data + at, s.data + at + size);
        at += size;
        out.push_back(std::move(e));
    }
    return out;
}

uint32_t leadingSignBits(uint32_t v) {
    // Inverting a negative value turns its leading ones into zeros: 0xFFFF0000 becomes 0x0000FFFF
    // and counts 16. For 0 and 0xFFFFFFFF the argument is 0, and the count is 32.
    return static_cast<uint32_t>(std::countl_zero(v >> 31 ? ~v : v));
}

// Writes the words directly, past the rules for register writes. Sixteen-bit registers therefore
// hold stray upper bits, and computed ones hold values that do not fit their sources, which lets
// the tests see what saving and loading drop or rebuild.
void fillRegisters(GteRegs& r) {
    for (uint32_t i = 0; i < 32; ++i) {
        r.dr[i] = 0x9E3779B9u * (i + 1);
        r.cr[i] = 0x7F4A7C15u * (i + 5);
    }
    r.flags = 0x80401000;
}

// Fixes the names, order and sizes of the stored entries, so a renamed or resized field fails
// here. The byte checks afterwards show which register each part comes from.
TEST_F(GteRegisters, StateActionSavesTheNamedFields) {
    fillRegisters(regs);
    StateStream s{};
    ASSERT_EQ(GTE_StateAction(&s, 0), 1);
    ASSERT_EQ(std::memcmp(s.data, "GTE\0\0\0", 6), 0);
    const std::vector<StoredEntry> entries = entriesOf(s);

    const char* names[] = {"CR",
                           "FLAGS",
                           "&Matrices.Raw16[0][0]",
                           "&CRVectors.All[0][0]",
                           "OFX",
                           "OFY",
                           "H",
                           "DQA",
                           "DQB",
                           "ZSF3",
                           "ZSF4",
                           "&Vectors[0][0]",
                           "RGB.Raw8",
                           "OTZ",
                           "IR",
                           "XY_FIFO[0].X",
                           "XY_FIFO[0].Y",
                           "XY_FIFO[1].X",
                           "XY_FIFO[1].Y",
                           "XY_FIFO[2].X",
                           "XY_FIFO[2].Y",
                           "XY_FIFO[3].X",
                           "XY_FIFO[3].Y",
                           "Z_FIFO",
                           "RGB_FIFO[0].Raw8",
                           "RGB_FIFO[1].Raw8",
                           "RGB_FIFO[2].Raw8",
                           "MAC",
                           "LZCS",
                           "LZCR",
                           "Reg23"};
    // Sizes in bytes: the matrices are 4 slots of 20, the vectors 4 slots of 16 and the vertices 3
    // of 8, with room for the padding zeros.
    const uint32_t sizes[] = {128, 4, 80, 64, 4, 4, 2, 2, 4, 2, 2, 24, 4, 2, 8, 2,
                              2,   2, 2,  2,  2, 2, 2, 8, 4, 4, 4, 16, 4, 4, 4};
    static_assert(std::size(names) == std::size(sizes));
    // Stops the test on a different count, because the loop and the fixed indices below rely on
    // it.
    ASSERT_EQ(entries.size(), std::size(names));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].bytes.size(), sizes[i]) << names[i];
    }
    auto u32At = [](const StoredEntry& e, size_t offset) {
        uint32_t v = 0;
        std::memcpy(&v, e.bytes.data() + offset, 4);
        return v;
    };
    auto u16At = [](const StoredEntry& e, size_t offset) {
        uint16_t v = 0;
        std::memcpy(&v, e.bytes.data() + offset, 2);
        return v;
    };
    EXPECT_EQ(std::memcmp(entries[0].bytes.data(), regs.cr, 128), 0);
    EXPECT_EQ(u32At(entries[1], 0), 0x80401000u);
    // Matrices: slot k holds control words 8k..8k+4, slot 3 is 0.
    EXPECT_EQ(u32At(entries[2], 20 + 4), regs.cr[9]);
    // Slot 2 starts at byte 40 and its fifth word 16 bytes later, which is control word 8 * 2 + 4
    // = 20.
    EXPECT_EQ(u32At(entries[2], 40 + 16), regs.cr[20]);
    EXPECT_EQ(u32At(entries[2], 60), 0u);
    // Vectors: slot k holds control words 8k+5..8k+7 and a 0.
    EXPECT_EQ(u32At(entries[3], 16 + 8), regs.cr[15]);
    EXPECT_EQ(u32At(entries[3], 16 + 12), 0u);
    EXPECT_EQ(u32At(entries[3], 48), 0u);
    EXPECT_EQ(u16At(entries[6], 0), regs.cr[GTE_H] & 0xFFFF);
    // Vertices: x, y, z, 0 per vertex.
    EXPECT_EQ(u16At(entries[11], 8 + 2), regs.dr[GTE_VXY1] >> 16);
    EXPECT_EQ(u16At(entries[11], 8 + 4), regs.dr[GTE_VZ1] & 0xFFFF);
    EXPECT_EQ(u16At(entries[11], 8 + 6), 0u);
    EXPECT_EQ(u16At(entries[22], 0), regs.dr[GTE_SXY2] >> 16) << "XY entry 3 also comes from SXY2";
    EXPECT_EQ(u32At(entries[29], 0), leadingSignBits(regs.dr[GTE_LZCS])) << "LZCR is recomputed from LZCS";
    // The buffer filled by the save belongs to the test, which has to release it.
    std::free(s.data);
}

TEST_F(GteRegisters, StateActionLoadRebuildsTheDataRegisters) {
    fillRegisters(regs);
    StateStream s{};
    ASSERT_EQ(GTE_StateAction(&s, 0), 1);
    const GteRegs saved = regs;

    // An empty block is the target, so whatever it holds afterwards came from the stream.
    GteRegs other{};
    GTE_BindState(&other);
    StateStream in{s.data, 0, s.length, 0, 0};
    ASSERT_EQ(GTE_StateAction(&in, 1), 1);
    EXPECT_EQ(in.position, 0u);
    EXPECT_EQ(std::memcmp(other.cr, saved.cr, sizeof other.cr), 0);
    EXPECT_EQ(other.flags, saved.flags);
    for (uint32_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        uint32_t expected = saved.dr[i];
        // Lists the registers that do not return as the raw fill pattern. Those saved as 16 bits
        // are widened again with or without a sign, and SXYP, the packed colours and LZCR are
        // derived from other registers; the rest come back whole.
        switch (i) {
        case GTE_VZ0:
        case GTE_VZ1:
        case GTE_VZ2:
        case GTE_IR0:
        case GTE_IR1:
        case GTE_IR2:
        case GTE_IR3:
            expected = static_cast<uint32_t>(static_cast<int16_t>(saved.dr[i]));
            break;
        case GTE_OTZ:
        case GTE_SZ0:
        case GTE_SZ1:
        case GTE_SZ2:
        case GTE_SZ3:
            expected = saved.dr[i] & 0xFFFF;
            break;
        case GTE_SXYP:
            expected = saved.dr[GTE_SXY2];
            break;
        case GTE_IRGB:
        case GTE_ORGB:
            // The read builds the value from the IR values just loaded into the bound block. The
            // load stores it in both words, unlike a write to IRGB, which stores nothing there.
            expected = GTE_ReadDR(GTE_ORGB);
            break;
        case GTE_LZCR:
            expected = leadingSignBits(saved.dr[GTE_LZCS]);
            break;
        default:
            break;
        }
        EXPECT_EQ(other.dr[i], expected);
    }
    GTE_BindState(&regs);
    // Both streams share this buffer, so it is freed once, after the last use.
    std::free(s.data);
}

TEST_F(GteRegisters, StateActionLoadWithoutItsChunkFailsAndChangesNothing) {
    fillRegisters(regs);
    const GteRegs before = regs;
    // Large enough for a 36-byte chunk header, but with another name and a length of 0. The load
    // has to report 0 and leave the filled registers as they were, not clear them.
    uint8_t bytes[40] = {'S', 'P', 'U'};
    StateStream in{bytes, 0, sizeof bytes, 0, 0};
    EXPECT_EQ(GTE_StateAction(&in, 1), 0);
    EXPECT_TRUE(sameBlock(before, regs));
}

} // namespace
