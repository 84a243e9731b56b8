// The GTE commands on hand-computed cases: results, every FLAG bit's trigger, the division and its table.
#include "gte_reference.h"
#include "gte_test_support.h"

#include "emucore/psx/gte/gte.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

using namespace gte_test;

using GteCommands = GteFixture;

TEST(GteDivTable, MatchesItsClosedFormAndRebuildsTheSame) {
    GTE_Init();
    for (uint32_t i = 0; i < 257; ++i) {
        const int closed = std::max(0, static_cast<int>((0x40000 / (i + 0x100) + 1) / 2) - 0x101);
        EXPECT_EQ(DivTable[i], closed) << "entry " << i;
    }
    EXPECT_EQ(DivTable[0], 255);
    EXPECT_EQ(DivTable[1], 253);
    EXPECT_EQ(DivTable[2], 251);
    EXPECT_EQ(DivTable[3], 249);
    EXPECT_EQ(DivTable[254] | DivTable[255] | DivTable[256], 0);
    uint8_t copy[257];
    std::memcpy(copy, DivTable, sizeof copy);
    GTE_Init();
    EXPECT_EQ(std::memcmp(copy, DivTable, sizeof copy), 0);
}

// An RTPS whose transform leaves SZ3 = sz3 (translation only) and whose depth cue hands the quotient to
// MAC0 (DQA = 1, DQB = 0).
uint32_t quotientOf(uint32_t h, uint32_t sz3, uint32_t* flagOut = nullptr) {
    GTE_WriteCR(GTE_TRZ, sz3);
    GTE_WriteCR(GTE_H, h);
    GTE_WriteCR(GTE_DQA, 1);
    GTE_WriteCR(GTE_DQB, 0);
    GTE_Instruction(command(0x01));
    if (flagOut != nullptr) *flagOut = GTE_ReadCR(GTE_FLAG);
    return GTE_ReadDR(GTE_MAC0);
}

TEST_F(GteCommands, DivisionEdgeCases) {
    struct Case {
        uint32_t h, sz3, q;
        bool overflow;
    };
    const Case cases[] = {
        {0x100, 0x100, 0x10000, false}, // exactly 1.0
        {0x200, 0x100, 0x1FFFF, true},  // H = 2 x SZ3 overflows
        {0x1FF, 0x100, 0x1FF00, false}, // one below the overflow
        {0, 0, 0x1FFFF, true},          // SZ3 = 0 always overflows
        {5, 0, 0x1FFFF, true},
        {0xFFFF, 1, 0x1FFFF, true},
        {0, 1, 0, false},
        {1, 1, 0x10000, false},
        {3, 2, 0x18000, false},
        {1000, 1000, 0x10000, false},
        {0xFFFF, 0x8000, 0x1FFFE, false}, // seed index 0
        {0xFFFF, 0xFFFF, 0xFFFF, false},  // seed index 256, the table's extra entry
        {0x7FFF, 0xFFFF, 0x7FFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "H " << c.h << " SZ3 " << c.sz3);
        uint32_t f = 0;
        EXPECT_EQ(quotientOf(c.h, c.sz3, &f), c.q);
        EXPECT_EQ((f & bit(17)) != 0, c.overflow);
    }
}

// Every depth but 0, which always overflows (DivisionEdgeCases), at numerators that never overflow.
TEST_F(GteCommands, DivisionOverEveryDepthMatchesTheReferenceAndStaysCloseToTheTrueQuotient) {
    for (uint32_t sz3 = 1; sz3 <= 0xFFFF; ++sz3) {
        const uint32_t hs[] = {std::min<uint32_t>(2 * sz3 - 1, 0xFFFF), sz3, sz3 / 2, (sz3 * 3) / 4 + 1};
        for (uint32_t h : hs) {
            bool overflow = false;
            const uint32_t expected = gte_ref::divide(h, sz3, overflow);
            const uint32_t q = quotientOf(h, sz3);
            ASSERT_EQ(q, expected) << "H " << h << " SZ3 " << sz3;
            ASSERT_FALSE(overflow);
            const uint64_t exact = ((uint64_t{h} << 16) + sz3 / 2) / sz3;
            // The reciprocal carries about 15 bits: the quotient stays within 1 + exact / 2^15 of `exact`,
            // the rounded true quotient.
            ASSERT_LE(std::llabs(static_cast<long long>(q) - static_cast<long long>(exact)),
                      1 + (exact >> 15))
                << "H " << h << " SZ3 " << sz3;
        }
    }
}

void setUpScene() {
    GteFixture::setDiagonal(GTE_RT, 0x1000, 0x1000, 0x1000);
    GTE_WriteCR(GTE_H, 1000);
    GTE_WriteCR(GTE_OFX, 160u << 16);
    GTE_WriteCR(GTE_OFY, 120u << 16);
    GTE_WriteCR(GTE_DQA, static_cast<uint32_t>(-100));
    GTE_WriteCR(GTE_DQB, 0x01000000);
}

TEST_F(GteCommands, RtpsProjectsOneVertex) {
    setUpScene();
    setVertex(0, 100, 50, 1000);
    for (uint32_t k = 0; k < 3; ++k)
        GTE_WriteDR(GTE_SZ1 + k, k + 1);
    for (uint32_t k = 0; k < 3; ++k)
        GTE_WriteDR(GTE_SXY0 + k, 0xA0 + k);

    EXPECT_EQ(GTE_Instruction(command(0x01)), 14);
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(dr(GTE_MAC1), 100);
    EXPECT_EQ(dr(GTE_MAC2), 50);
    EXPECT_EQ(dr(GTE_MAC3), 1000);
    EXPECT_EQ(dr(GTE_IR1), 100);
    EXPECT_EQ(dr(GTE_IR3), 1000);
    EXPECT_EQ(dr(GTE_SZ0), 1);
    EXPECT_EQ(dr(GTE_SZ2), 3);
    EXPECT_EQ(dr(GTE_SZ3), 1000);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY0), 0xA1u);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY1), 0xA2u);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), pack16(260, 170));
    EXPECT_EQ(GTE_ReadDR(GTE_SXYP), pack16(260, 170));
    // Depth cue: 0x1000000 - 100 x 0x10000.
    EXPECT_EQ(dr(GTE_MAC0), 10223616);
    EXPECT_EQ(dr(GTE_IR0), 2496);
    EXPECT_EQ(regs.precise_fifo[2].x, 260.0f);
    EXPECT_EQ(regs.precise_fifo[2].y, 170.0f);
    EXPECT_EQ(regs.precise_fifo[2].z, 1000.0f);

    // Opcode 0 runs RTPS as well.
    EXPECT_EQ(GTE_Instruction(command(0x00)), 14);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY1), pack16(260, 170));
}

TEST_F(GteCommands, RtptProjectsThreeVerticesAndDepthCuesTheLast) {
    setUpScene();
    setVertex(0, 100, 50, 1000);
    setVertex(1, -100, -50, 2000);
    setVertex(2, 0, 0, 500); // H = 2 x SZ3: the last division overflows
    EXPECT_EQ(GTE_Instruction(command(0x30)), 22);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY0), pack16(260, 170));
    EXPECT_EQ(GTE_ReadDR(GTE_SXY1), pack16(110, 95));
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), pack16(160, 120));
    EXPECT_EQ(dr(GTE_SZ1), 1000);
    EXPECT_EQ(dr(GTE_SZ2), 2000);
    EXPECT_EQ(dr(GTE_SZ3), 500);
    EXPECT_EQ(flag(), bit(17) | kError);
    // The depth cue uses the last quotient, 0x1FFFF.
    EXPECT_EQ(dr(GTE_MAC0), 0x01000000 - 100 * 0x1FFFF);
    EXPECT_EQ(dr(GTE_IR0), 896);
    const float expected[3][3] = {{260, 170, 1000}, {110, 95, 2000}, {160, 120, 500}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(regs.precise_fifo[i].x, expected[i][0]);
        EXPECT_EQ(regs.precise_fifo[i].y, expected[i][1]);
        EXPECT_EQ(regs.precise_fifo[i].z, expected[i][2]);
    }
}

TEST_F(GteCommands, PerspectiveTransformRules) {
    struct Case {
        const char* what;
        bool sf, lm;
        int32_t rt33;
        int32_t v[3];
        int32_t trz;
        uint32_t h;
        int32_t mac3, ir1, ir3, sz3;
        uint32_t flag;
    };
    const Case cases[] = {
        // With sf clear IR3 saturates without a flag of its own; depth and its flag use the shift 12.
        {"sf clear, depth in range", false, false, 0x1000, {0, 0, 16}, 0, 16, 65536, 0, 0x7FFF, 16, 0},
        {"sf clear, depth out of range",
         false,
         false,
         0x2000,
         {0, 0, 0x7FFF},
         0,
         0,
         0xFFFE000,
         0,
         0x7FFF,
         0xFFFE,
         bit(22)},
        {"negative depth",
         true,
         false,
         0x1000,
         {-100, 0, -100},
         0,
         0x100,
         -100,
         -100,
         -100,
         0,
         bit(18) | bit(17) | kError},
        {"negative depth with lm",
         true,
         true,
         0x1000,
         {-100, 0, -100},
         0,
         0x100,
         -100,
         0,
         0,
         0,
         bit(24) | bit(18) | bit(17) | kError},
        {"depth above 0xFFFF",
         true,
         false,
         0x1000,
         {0, 0, 0},
         0x10000,
         0,
         0x10000,
         0,
         0x7FFF,
         0xFFFF,
         bit(22) | bit(18) | kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        setDiagonal(GTE_RT, 0x1000, 0x1000, c.rt33);
        setVertex(0, c.v[0], c.v[1], c.v[2]);
        GTE_WriteCR(GTE_TRZ, static_cast<uint32_t>(c.trz));
        GTE_WriteCR(GTE_H, c.h);
        GTE_Instruction(command(0x01, c.sf, c.lm));
        EXPECT_EQ(dr(GTE_MAC3), c.mac3);
        EXPECT_EQ(dr(GTE_IR1), c.ir1);
        EXPECT_EQ(dr(GTE_IR3), c.ir3);
        EXPECT_EQ(dr(GTE_SZ3), c.sz3);
        EXPECT_EQ(flag(), c.flag);
    }
}

TEST_F(GteCommands, PrecisePointsClampToTheScreenAndNanBecomesTheUpperEdge) {
    // H = 0 and SZ3 = 0: the ratio is 0 / 0.
    GTE_Instruction(command(0x01));
    EXPECT_EQ(regs.precise_fifo[2].x, 1023.0f);
    EXPECT_EQ(regs.precise_fifo[2].y, 1023.0f);
    EXPECT_EQ(regs.precise_fifo[2].z, 0.0f);

    GTE_WriteCR(GTE_TRZ, 0x100);
    GTE_WriteCR(GTE_H, 0x100);
    GTE_WriteCR(GTE_OFX, static_cast<uint32_t>(-2000 * 65536));
    GTE_WriteCR(GTE_OFY, 2000u << 16);
    GTE_Instruction(command(0x01));
    EXPECT_EQ(regs.precise_fifo[2].x, -1024.0f);
    EXPECT_EQ(regs.precise_fifo[2].y, 1023.0f);
    EXPECT_EQ(regs.precise_fifo[2].z, 256.0f);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), pack16(-0x400, 0x3FF));

    // A fraction of the screen offset survives in the precise point only.
    GTE_WriteCR(GTE_OFX, 0x00108000); // 16.5
    GTE_WriteCR(GTE_OFY, 0x00004000); // 0.25
    GTE_Instruction(command(0x01));
    EXPECT_EQ(regs.precise_fifo[2].x, 16.5f);
    EXPECT_EQ(regs.precise_fifo[2].y, 0.25f);
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), pack16(16, 0));
}

struct FlagCase {
    const char* what;
    void (*setUp)();
    uint32_t instruction;
    uint32_t flag;
};

void overflowRow(int k, int32_t translation, int32_t component) {
    GTE_WriteCR(GTE_TRX + k, static_cast<uint32_t>(translation));
    int32_t d[3] = {0, 0, 0};
    d[k] = 0x1000;
    GteFixture::setDiagonal(GTE_RT, d[0], d[1], d[2]);
    int32_t v[3] = {0, 0, 0};
    v[k] = component;
    GteFixture::setVertex(0, v[0], v[1], v[2]);
}

void screenAt(int32_t ofx, int32_t ofy) {
    GTE_WriteCR(GTE_TRZ, 0x100);
    GTE_WriteCR(GTE_H, 0x100);
    GTE_WriteCR(GTE_OFX, static_cast<uint32_t>(ofx) << 16);
    GTE_WriteCR(GTE_OFY, static_cast<uint32_t>(ofy) << 16);
}

void nclipPoints(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    GTE_WriteDR(GTE_SXY0, pack16(x0, y0));
    GTE_WriteDR(GTE_SXY1, pack16(x1, y1));
    GTE_WriteDR(GTE_SXY2, pack16(x2, y2));
}

TEST_F(GteCommands, EveryFlagBitHasItsTrigger) {
    const uint32_t mvmva = command(0x12, true, false, 0, 0, 0);
    const FlagCase cases[] = {
        {"MAC1 positive", [] { overflowRow(0, 0x7FFFFFFF, 1); }, mvmva, bit(30) | bit(24) | kError},
        {"MAC2 positive", [] { overflowRow(1, 0x7FFFFFFF, 1); }, mvmva, bit(29) | bit(23) | kError},
        {"MAC3 positive", [] { overflowRow(2, 0x7FFFFFFF, 1); }, mvmva, bit(28) | bit(22) | kError},
        {"MAC1 negative", [] { overflowRow(0, INT32_MIN, -1); }, mvmva, bit(27) | bit(24) | kError},
        {"MAC2 negative", [] { overflowRow(1, INT32_MIN, -1); }, mvmva, bit(26) | bit(23) | kError},
        {"MAC3 negative", [] { overflowRow(2, INT32_MIN, -1); }, mvmva, bit(25) | bit(22) | kError},
        {"IR1", [] { GteFixture::setIr(0x7FFF, 0, 0); }, command(0x28, false), bit(24) | kError},
        {"IR2", [] { GteFixture::setIr(0, -0x8000, 0); }, command(0x28, false), bit(23) | kError},
        {"IR3 (outside the error summary)", [] { GteFixture::setIr(0, 0, 0x7FFF); }, command(0x28, false),
         bit(22)},
        {"colour R",
         [] {
             GTE_WriteDR(GTE_IR0, 0x1000);
             GteFixture::setIr(0x1000, 0, 0);
         },
         command(0x3D), bit(21)},
        {"colour G",
         [] {
             GTE_WriteDR(GTE_IR0, 0x1000);
             GteFixture::setIr(0, -16, 0);
         },
         command(0x3D), bit(20)},
        {"colour B",
         [] {
             GTE_WriteDR(GTE_IR0, 0x1000);
             GteFixture::setIr(0, 0, 0x1000);
         },
         command(0x3D), bit(19)},
        {"OTZ",
         [] {
             GTE_WriteCR(GTE_ZSF3, 0xFFFF);
             for (uint32_t k = 1; k <= 3; ++k)
                 GTE_WriteDR(GTE_SZ0 + k, 1);
         },
         command(0x2D), bit(18) | kError},
        {"division",
         [] {
             GTE_WriteCR(GTE_TRZ, 0x100);
             GTE_WriteCR(GTE_H, 0x200);
         },
         command(0x01), bit(17) | kError},
        {"MAC0 positive", [] { nclipPoints(32767, -32768, 32767, 32767, -32768, -32768); }, command(0x06),
         bit(16) | kError},
        {"MAC0 negative", [] { nclipPoints(32767, -32768, -32768, -32768, 32767, 32767); }, command(0x06),
         bit(15) | kError},
        {"SX2", [] { screenAt(1024, 0); }, command(0x01), bit(14) | kError},
        {"SY2", [] { screenAt(0, -1025); }, command(0x01), bit(13) | kError},
        {"IR0 (outside the error summary)",
         [] {
             screenAt(0, 0);
             GTE_WriteCR(GTE_DQB, 0x1001000);
         },
         command(0x01), bit(12)},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        c.setUp();
        GTE_Instruction(c.instruction);
        EXPECT_EQ(flag(), c.flag);
        EXPECT_EQ(regs.flags, c.flag);
    }
}

TEST_F(GteCommands, FlagDescribesTheLastCommandOnly) {
    GTE_WriteCR(GTE_FLAG, 0xFFFFFFFF);
    regs.flags = 0xFFFFFFFF;
    EXPECT_EQ(GTE_Instruction(0x02), 0);
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(regs.flags, 0u);
}

TEST_F(GteCommands, EveryOpcodeReturnsItsCycleValue) {
    const std::map<uint32_t, int32_t> cycles = {
        {0x00, 14}, {0x01, 14}, {0x06, 7}, {0x0C, 5},  {0x10, 7},  {0x11, 7},  {0x12, 7},  {0x13, 18},
        {0x14, 12}, {0x16, 43}, {0x1A, 7}, {0x1B, 16}, {0x1C, 10}, {0x1E, 13}, {0x20, 29}, {0x28, 4},
        {0x29, 7},  {0x2A, 16}, {0x2D, 4}, {0x2E, 4},  {0x30, 22}, {0x3D, 4},  {0x3E, 4},  {0x3F, 38},
    };
    for (uint32_t op = 0; op < 64; ++op) {
        const auto it = cycles.find(op);
        EXPECT_EQ(GTE_Instruction(op | 0xFFFFFFC0u), it == cycles.end() ? 0 : it->second) << "opcode " << op;
    }
}

TEST_F(GteCommands, NclipIsTheDoubledSignedArea) {
    struct Case {
        int32_t p[6];
        uint32_t mac0, flag;
    };
    const Case cases[] = {
        {{0, 0, 10, 0, 0, 10}, 100, 0},
        {{0, 0, 0, 10, 10, 0}, static_cast<uint32_t>(-100), 0},
        {{-1024, -1024, 1023, -1024, -1024, 1023}, 2047u * 2047u, 0},
        {{32767, -32768, 32767, 32767, -32768, -32768}, 0xFFFE0001, bit(16) | kError},
        {{32767, -32768, -32768, -32768, 32767, 32767}, 0x0001FFFF, bit(15) | kError},
    };
    for (const Case& c : cases) {
        nclipPoints(c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5]);
        EXPECT_EQ(GTE_Instruction(command(0x06)), 7);
        EXPECT_EQ(GTE_ReadDR(GTE_MAC0), c.mac0);
        EXPECT_EQ(flag(), c.flag);
    }
}

// Expected MAC1..3, IR1..3 and FLAG of one command.
struct Outcome {
    int32_t mac[3];
    int32_t ir[3];
    uint32_t flag;
};

void expectOutcome(const Outcome& o) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(GteFixture::dr(GTE_MAC1 + k), o.mac[k]) << "MAC" << k + 1;
        EXPECT_EQ(GteFixture::dr(GTE_IR1 + k), o.ir[k]) << "IR" << k + 1;
    }
    EXPECT_EQ(GteFixture::flag(), o.flag);
}

TEST_F(GteCommands, OuterProductOfTheRotationDiagonalAndIr) {
    struct Case {
        bool sf, lm;
        Outcome out;
    };
    const Case cases[] = {
        {true, false, {{80, -40, 0}, {80, -40, 0}, 0}},
        {true, true, {{80, -40, 0}, {80, 0, 0}, bit(23) | kError}},
        {false, false, {{327680, -163840, 0}, {0x7FFF, -0x8000, 0}, bit(24) | bit(23) | kError}},
    };
    for (const Case& c : cases) {
        setDiagonal(GTE_RT, 4096, 8192, -4096);
        setIr(10, 20, 30);
        EXPECT_EQ(GTE_Instruction(command(0x0C, c.sf, c.lm)), 5);
        expectOutcome(c.out);
    }
}

TEST_F(GteCommands, SquareOfIr) {
    setIr(3, -4, 0x7FFF);
    GTE_Instruction(command(0x28, false));
    expectOutcome({{9, 16, 0x3FFF0001}, {9, 16, 0x7FFF}, bit(22)});
    setIr(3, -4, 0x7FFF);
    GTE_Instruction(command(0x28, true));
    expectOutcome({{0, 0, 0x3FFF0}, {0, 0, 0x7FFF}, bit(22)});
}

TEST_F(GteCommands, AverageDepths) {
    struct Case {
        const char* what;
        uint32_t opcode;
        uint32_t scale;
        uint32_t sz[4];
        uint32_t mac0, otz, flag;
    };
    const Case cases[] = {
        {"AVSZ3", 0x2D, 0x555, {9999, 100, 200, 300}, 819000, 199, 0},
        {"AVSZ4", 0x2E, 0x400, {100, 200, 300, 400}, 1024000, 250, 0},
        {"negative average", 0x2D, 0xFFFF, {0, 1, 1, 1}, 0xFFFFFFFD, 0, bit(18) | kError},
        {"average above 0xFFFF",
         0x2E,
         0x1000,
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         0x3FFFC000,
         0xFFFF,
         bit(18) | kError},
        {"MAC0 below -2^31",
         0x2D,
         0x8000,
         {0, 0xFFFF, 0xFFFF, 0xFFFF},
         0x80018000,
         0,
         bit(18) | bit(15) | kError},
        {"MAC0 at or above 2^31",
         0x2D,
         0x7FFF,
         {0, 0xFFFF, 0xFFFF, 0xFFFF},
         0x7FFB8003,
         0xFFFF,
         bit(18) | bit(16) | kError},
        {"MAC0 exactly 2^31",
         0x2D,
         0x4000,
         {0, 0xFFFF, 0xFFFF, 2},
         0x80000000,
         0xFFFF,
         bit(18) | bit(16) | kError},
        {"MAC0 exactly -2^31", 0x2D, 0xC000, {0, 0xFFFF, 0xFFFF, 2}, 0x80000000, 0, bit(18) | kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_WriteCR(c.opcode == 0x2D ? GTE_ZSF3 : GTE_ZSF4, c.scale);
        for (uint32_t k = 0; k < 4; ++k)
            GTE_WriteDR(GTE_SZ0 + k, c.sz[k]);
        EXPECT_EQ(GTE_Instruction(c.opcode), 4);
        EXPECT_EQ(GTE_ReadDR(GTE_MAC0), c.mac0);
        EXPECT_EQ(GTE_ReadDR(GTE_OTZ), c.otz);
        EXPECT_EQ(flag(), c.flag);
    }
}

// The matrices and vectors the MVMVA selections choose between.
void setUpSelections() {
    GteFixture::setMatrix(GTE_RT, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    GteFixture::setMatrix(GTE_LLM, {{-1, 0, 0}, {0, -2, 0}, {0, 0, -3}});
    GteFixture::setMatrix(GTE_LCM, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}});
    GteFixture::setVector(GTE_TRX, 1, 2, 3);
    GteFixture::setVector(GTE_RBK, -4, -5, -6);
    GteFixture::setVector(GTE_RFC, 7, 8, 9);
    GteFixture::setVertex(0, 10, 20, 30);
    GteFixture::setVertex(1, -10, 5, 2);
    GteFixture::setVertex(2, 100, 200, 300);
    GteFixture::setIr(1, 2, 3);
    GTE_WriteDR(GTE_IR0, 5);
    GTE_WriteDR(GTE_RGBC, 0x10);
}

TEST_F(GteCommands, MvmvaSelectsMatrixVectorAndTranslation) {
    struct Case {
        const char* what;
        uint32_t mx, v, cv;
        bool sf, lm;
        Outcome out;
    };
    const Case cases[] = {
        {"RT V0 TR", 0, 0, 0, false, false, {{4236, 8512, 12788}, {4236, 8512, 12788}, 0}},
        {"RT V0 TR sf", 0, 0, 0, true, false, {{1, 2, 3}, {1, 2, 3}, 0}},
        {"RT V0", 0, 0, 3, false, false, {{140, 320, 500}, {140, 320, 500}, 0}},
        {"RT V1", 0, 1, 3, false, false, {{6, -3, -12}, {6, -3, -12}, 0}},
        {"RT V2", 0, 2, 3, false, false, {{1400, 3200, 5000}, {1400, 3200, 5000}, 0}},
        {"RT IR", 0, 3, 3, false, false, {{14, 32, 50}, {14, 32, 50}, 0}},
        {"LLM V0", 1, 0, 3, false, false, {{-10, -40, -90}, {-10, -40, -90}, 0}},
        {"LCM V0", 2, 0, 3, false, false, {{30, 20, 10}, {30, 20, 10}, 0}},
        // Rows [-(R << 4), R << 4, IR0], [RT13 x 3], [RT22 x 3] with R = 0x10, IR0 = 5.
        {"composite V0", 3, 0, 3, false, false, {{2710, 180, 300}, {2710, 180, 300}, 0}},
        {"RT V0 BK", 0, 0, 1, false, false, {{-16244, -20160, -24076}, {-16244, -20160, -24076}, 0}},
        {"RT V0 BK sf", 0, 0, 1, true, false, {{-4, -5, -6}, {-4, -5, -6}, 0}},
        {"RT V0 BK lm",
         0,
         0,
         1,
         false,
         true,
         {{-16244, -20160, -24076}, {0, 0, 0}, bit(24) | bit(23) | bit(22) | kError}},
        // FC and the first product leave only flags: FC x 4096 + M[k][0] x V0.x is 28682, 32808, 36934.
        {"RT V0 FC", 0, 0, 2, false, false, {{130, 280, 430}, {130, 280, 430}, bit(23) | bit(22) | kError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        setUpSelections();
        EXPECT_EQ(GTE_Instruction(command(0x12, c.sf, c.lm, c.mx, c.v, c.cv)), 7);
        expectOutcome(c.out);
    }
}

TEST_F(GteCommands, MvmvaFarColourCheckTakesTheLow32BitsOfTheShiftedAccumulator) {
    // FC1 << 12 is 2^32: its low 32 bits plus the first product (10) lie in range with sf clear, while
    // with sf set the shifted accumulator is 2^20 and flags IR1.
    setUpSelections();
    setVector(GTE_RFC, 0x100000, 0, 0);
    GTE_Instruction(command(0x12, false, false, 0, 0, 2));
    expectOutcome({{130, 280, 430}, {130, 280, 430}, 0});
    GTE_Instruction(command(0x12, true, false, 0, 0, 2));
    expectOutcome({{0, 0, 0}, {0, 0, 0}, bit(24) | kError});
}

TEST_F(GteCommands, AccumulatorLimitIsOneLowerForTheInterpolations) {
    // 0x7FFFFFFF << 12 plus 4095 is exactly 2^43 - 1.
    setMatrix(GTE_RT, {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    GTE_WriteCR(GTE_TRX, 0x7FFFFFFF);
    setVertex(0, 4095, 0, 0);
    GTE_Instruction(command(0x12, true, false, 0, 0, 0));
    EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 0x7FFFFFFFu);
    EXPECT_EQ(flag(), bit(24) | kError);

    // The projections' transforms, RTPS on V0 and RTPT on each vertex, keep the limit of the matrix products.
    setVertex(1, 4095, 0, 0);
    setVertex(2, 4095, 0, 0);
    for (const uint32_t op : {0x01u, 0x30u}) {
        SCOPED_TRACE(testing::Message() << "opcode " << op);
        GTE_Instruction(command(op));
        EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 0x7FFFFFFFu);
        EXPECT_EQ(flag() & (bit(30) | bit(27)), 0u);
    }

    GTE_Power();
    GTE_WriteDR(GTE_MAC1, 0x7FFFFFFF);
    GTE_WriteDR(GTE_IR0, 4095);
    setIr(1, 0, 0);
    GTE_Instruction(command(0x3E));
    EXPECT_EQ(GTE_ReadDR(GTE_MAC1), 0x7FFFFFFFu);
    EXPECT_EQ(flag(), bit(30) | bit(24) | bit(21) | kError);
}

TEST_F(GteCommands, DepthCueOfRgbc) {
    GTE_WriteDR(GTE_RGBC, 0x2CFF8010);
    setVector(GTE_RFC, 0x100, 0, 0x2000);
    GTE_WriteDR(GTE_IR0, 0x800);
    EXPECT_EQ(GTE_Instruction(command(0x10)), 7);
    expectOutcome({{256, 1024, 6136}, {256, 1024, 6136}, bit(19)});
    EXPECT_EQ(GTE_ReadDR(GTE_RGB2), 0x2CFF4010u);

    // A far colour beyond 16 bits saturates the interpolation step and flags IR1.
    GTE_Power();
    GTE_WriteDR(GTE_RGBC, 0x10);
    setVector(GTE_RFC, 0x10000, 0, 0);
    GTE_WriteDR(GTE_IR0, 0x800);
    GTE_Instruction(command(0x10));
    EXPECT_EQ(dr(GTE_MAC1), 16639);
    EXPECT_EQ(flag(), bit(24) | bit(21) | kError);
}

TEST_F(GteCommands, DepthCueTripleWalksTheColourFifo) {
    GTE_WriteDR(GTE_RGBC, 0x77000000);
    GTE_WriteDR(GTE_RGB0, 0x00000010);
    GTE_WriteDR(GTE_RGB1, 0x00002000);
    GTE_WriteDR(GTE_RGB2, 0x00300000);
    setVector(GTE_RFC, 0x1000, 0x1000, 0x1000);
    GTE_WriteDR(GTE_IR0, 0x800);
    EXPECT_EQ(GTE_Instruction(command(0x2A)), 16);
    EXPECT_EQ(GTE_ReadDR(GTE_RGB0), 0x77808088u);
    EXPECT_EQ(GTE_ReadDR(GTE_RGB1), 0x77809080u);
    EXPECT_EQ(GTE_ReadDR(GTE_RGB2), 0x77988080u);
    expectOutcome({{2048, 2048, 2432}, {2048, 2048, 2432}, 0});
}

TEST_F(GteCommands, InterpolationOfIrTowardTheFarColour) {
    GTE_WriteDR(GTE_RGBC, 0x55000000);
    setIr(0x100, 0x200, 0x300);
    setVector(GTE_RFC, 0x1100, 0x200, 0);
    GTE_WriteDR(GTE_IR0, 0x800);
    EXPECT_EQ(GTE_Instruction(command(0x11)), 7);
    expectOutcome({{2304, 512, 384}, {2304, 512, 384}, 0});
    EXPECT_EQ(GTE_ReadDR(GTE_RGB2), 0x55182090u);

    // (FC - IR) << 12 past 2^43 - 2 flags MAC1 and wraps to a negative step.
    GTE_Power();
    setIr(-0x8000, 0, 0);
    setVector(GTE_RFC, 0x7FFFFFFF, 0, 0);
    GTE_WriteDR(GTE_IR0, 0x800);
    GTE_Instruction(command(0x11));
    expectOutcome({{-0xC000, 0, 0}, {-0x8000, 0, 0}, bit(30) | bit(24) | bit(21) | kError});
}

TEST_F(GteCommands, InterpolationStepWrapsAt32BitsBeforeSaturatingWithoutSf) {
    // Without sf the step (FC << 12) - x is held in 32 bits before it saturates to IR: FC1 << 12 = 2^31
    // wraps to -2^31 and saturates to -0x8000, FC2 << 12 = -(2^31 + 2^12) wraps to 2^31 - 2^12 and
    // saturates to 0x7FFF. Every colour, IR and light term is 0, so each command's step is FC << 12
    // alone and MAC = IR0 * step.
    const struct {
        const char* what;
        uint32_t opcode;
    } cases[] = {{"DPCS", 0x10}, {"DPCT", 0x2A}, {"DCPL", 0x29}, {"INTPL", 0x11},
                 {"CDP", 0x14},  {"NCDS", 0x13}, {"NCDT", 0x16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        GTE_WriteDR(GTE_RGBC, 0x5A000000);
        setVector(GTE_RFC, 0x80000, -0x80001, 0);
        GTE_WriteDR(GTE_IR0, 0x1000);
        GTE_Instruction(command(c.opcode, false));
        expectOutcome({{-0x8000000, 0x7FFF000, 0},
                       {-0x8000, 0x7FFF, 0},
                       bit(24) | bit(23) | bit(21) | bit(20) | kError});
        EXPECT_EQ(GTE_ReadDR(GTE_RGB2), 0x5A00FF00u);
    }
}

// Light matrix and light colour matrix as identities, background (16, 0, 0), colour (0x80, 0x40, 0x20).
void setUpLighting() {
    GteFixture::setDiagonal(GTE_LLM, 0x1000, 0x1000, 0x1000);
    GteFixture::setDiagonal(GTE_LCM, 0x1000, 0x1000, 0x1000);
    GteFixture::setVector(GTE_RBK, 16, 0, 0);
    GTE_WriteDR(GTE_RGBC, 0x11204080);
    GTE_WriteDR(GTE_IR0, 0x800);
    GteFixture::setVertex(0, 1000, 2000, 3000);
    GteFixture::setVertex(1, 160, 320, 480);
    GteFixture::setVertex(2, 4096, -16, 0);
}

struct LightCase {
    const char* what;
    uint32_t opcode;
    int32_t cycles;
    Outcome out;
    uint32_t rgb[3]; // RGB0..2 afterwards (RGB1 and RGB2 start as 0xA1 and 0xA2)
};

TEST_F(GteCommands, LightingAndColourCommands) {
    const LightCase cases[] = {
        {"NCS", 0x1E, 13, {{1016, 2000, 3000}, {1016, 2000, 3000}, 0}, {0xA1, 0xA2, 0x11BB7D3F}},
        {"NCT",
         0x20,
         29,
         {{4112, -16, 0}, {4112, -16, 0}, bit(21) | bit(20)},
         {0x11BB7D3F, 0x111E140B, 0x110000FF}},
        {"NCCS", 0x1B, 16, {{508, 500, 375}, {508, 500, 375}, 0}, {0xA1, 0xA2, 0x11171F1F}},
        {"NCCT", 0x3F, 38, {{2056, -4, 0}, {2056, -4, 0}, bit(20)}, {0x11171F1F, 0x11030505, 0x11000080}},
        {"NCDS", 0x13, 18, {{254, 250, 187}, {254, 250, 187}, 0}, {0xA1, 0xA2, 0x110B0F0F}},
        {"NCDT", 0x16, 43, {{1028, -2, 0}, {1028, -2, 0}, bit(20)}, {0x110B0F0F, 0x11010202, 0x11000040}},
    };
    for (const LightCase& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        setUpLighting();
        GTE_WriteDR(GTE_RGB1, 0xA1);
        GTE_WriteDR(GTE_RGB2, 0xA2);
        EXPECT_EQ(GTE_Instruction(command(c.opcode)), c.cycles);
        expectOutcome(c.out);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(GTE_ReadDR(GTE_RGB0 + k), c.rgb[k]) << "RGB" << k;
    }
}

TEST_F(GteCommands, ColourCommandsOnIr) {
    struct Case {
        const char* what;
        uint32_t opcode;
        int32_t cycles;
        Outcome out;
        uint32_t rgb2;
    };
    const Case cases[] = {
        {"CC", 0x1C, 10, {{508, 500, 375}, {508, 500, 375}, 0}, 0x11171F1F},
        {"CDP", 0x14, 12, {{254, 250, 187}, {254, 250, 187}, 0}, 0x110B0F0F},
        {"DCPL", 0x1A, 7, {{250, 250, 187}, {250, 250, 187}, 0}, 0x110B0F0F},
        {"DCPL (0x29)", 0x29, 7, {{250, 250, 187}, {250, 250, 187}, 0}, 0x110B0F0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        setUpLighting();
        setIr(1000, 2000, 3000);
        EXPECT_EQ(GTE_Instruction(command(c.opcode)), c.cycles);
        expectOutcome(c.out);
        EXPECT_EQ(GTE_ReadDR(GTE_RGB2), c.rgb2);
    }
}

TEST_F(GteCommands, GeneralPurposeInterpolation) {
    struct Case {
        const char* what;
        uint32_t opcode;
        bool sf, lm;
        int32_t ir0;
        int32_t ir[3];
        int32_t mac[3];
        Outcome out;
        uint32_t rgb2;
    };
    const Case cases[] = {
        {"GPF",
         0x3D,
         true,
         false,
         0x800,
         {0x100, -0x200, 0x7FFF},
         {0, 0, 0},
         {{0x80, -0x100, 0x3FFF}, {0x80, -0x100, 0x3FFF}, bit(20) | bit(19)},
         0x11FF0008},
        {"GPF lm",
         0x3D,
         true,
         true,
         0x800,
         {0x100, -0x200, 0x7FFF},
         {0, 0, 0},
         {{0x80, -0x100, 0x3FFF}, {0x80, 0, 0x3FFF}, bit(23) | bit(20) | bit(19) | kError},
         0x11FF0008},
        {"GPL",
         0x3E,
         true,
         false,
         0x1000,
         {1, 2, 3},
         {100, 200, 300},
         {{101, 202, 303}, {101, 202, 303}, 0},
         0x11120C06},
        {"GPL sf clear",
         0x3E,
         false,
         false,
         0x1000,
         {1, 2, 3},
         {100, 200, 300},
         {{4196, 8392, 12588}, {4196, 8392, 12588}, bit(21) | bit(20) | bit(19)},
         0x11FFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Power();
        GTE_WriteDR(GTE_RGBC, 0x11000000);
        GTE_WriteDR(GTE_IR0, static_cast<uint32_t>(c.ir0));
        setIr(c.ir[0], c.ir[1], c.ir[2]);
        for (int k = 0; k < 3; ++k)
            GTE_WriteDR(GTE_MAC1 + k, static_cast<uint32_t>(c.mac[k]));
        EXPECT_EQ(GTE_Instruction(command(c.opcode, c.sf, c.lm)), 4);
        expectOutcome(c.out);
        EXPECT_EQ(GTE_ReadDR(GTE_RGB2), c.rgb2);
    }
}

TEST_F(GteCommands, CommandsReadSixteenBitFieldsOnlyFromTheLowHalf) {
    // Garbage in the upper halves of 16-bit registers (as a raw copy may leave it) changes nothing.
    setUpScene();
    setVertex(0, 100, 50, 1000);
    regs.dr[GTE_VZ0] |= 0xABCD0000;
    regs.cr[GTE_RT + 4] |= 0x55550000;
    regs.cr[GTE_H] |= 0x77770000;
    regs.cr[GTE_DQA] = (regs.cr[GTE_DQA] & 0xFFFF) | 0x12340000;
    GTE_Instruction(command(0x01));
    EXPECT_EQ(GTE_ReadDR(GTE_SXY2), pack16(260, 170));
    EXPECT_EQ(dr(GTE_MAC0), 10223616);
    EXPECT_EQ(flag(), 0u);
}

} // namespace
