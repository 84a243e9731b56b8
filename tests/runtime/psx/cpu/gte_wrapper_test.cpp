// The machine's GTE wrapper: precise points of guest screen writes, projected vertices with and without a
// projection adjustment, raw state copies, the executor's write-back and several machines sharing the one
// core.
#include "guest_fixture.h"

#include "psx/cpu/emu/gte.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

// The entry type lives in the global namespace, so its operators must too for the test macros to find them.
static bool operator==(const PreciseScreenEntry& a, const PreciseScreenEntry& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.tag == b.tag;
}
static std::ostream& operator<<(std::ostream& out, const PreciseScreenEntry& e) {
    return out << "{x " << e.x << ", y " << e.y << ", z " << e.z << ", w " << e.w << ", tag " << e.tag << "}";
}

namespace {

using psx::cpu::Gte;
using psx::cpu::GteRawState;
using zentrix::test::GuestMachine;

PreciseScreenEntry at(float x, float y) {
    return {x, y, 0.0f, 0.0f, 0};
}

std::uint32_t pack16(std::int32_t low, std::int32_t high) {
    return (static_cast<std::uint32_t>(low) & 0xFFFF) | static_cast<std::uint32_t>(high) << 16;
}

// Identity rotation, no translation, projection plane at 500, no screen offset.
void setUpProjection(Gte& gte) {
    for (std::uint32_t i = 0; i < 32; ++i)
        gte.writeControl(i, 0);
    gte.writeControl(GTE_RT + 0, 0x1000);
    gte.writeControl(GTE_RT + 2, 0x1000);
    gte.writeControl(GTE_RT + 4, 0x1000);
    gte.writeControl(GTE_H, 500);
}

constexpr std::uint32_t kRtps = 0x00080001; // sf set

void rtps(Gte& gte, std::int32_t x, std::int32_t y, std::int32_t z) {
    gte.writeData(GTE_VXY0, pack16(x, y));
    gte.writeData(GTE_VZ0, static_cast<std::uint32_t>(z));
    gte.execute(kRtps);
}

struct GteWrapper : ::testing::Test {
    GuestMachine machine;
    Gte& gte = machine.core().gte;

    void TearDown() override { GTE_BindState(nullptr); }
};

TEST_F(GteWrapper, ScreenWritesSetPrecisePointsToTheWordsOwnPosition) {
    const PreciseScreenEntry e0{1, 2, 3, 4, 5}, e1{6, 7, 8, 9, 10}, e2{11, 12, 13, 14, 15};
    struct Case {
        std::uint32_t index;
        std::uint32_t value;
        PreciseScreenEntry expected[3];
    };
    const Case cases[] = {
        {12, 0x00FF0010, {at(16, 255), e1, e2}},
        {13, 0xFC00F800, {e0, at(0, -1024), e2}}, // only bits 0-10 of each half count
        {14, 0x07FF03FF, {e0, e1, at(1023, -1)}},
        {15, 0x04000400, {e1, e2, at(-1024, -1024)}}, // SXYP pushes: the earlier points move down
        {44, 0x00010001, {at(1, 1), e1, e2}},         // the index is reduced to 5 bits, as the core does
        {GTE_IR1, 0x00010001, {e0, e1, e2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "writeData(" << c.index << ", 0x" << std::hex << c.value << ")");
        GteRawState raw = gte.saveRaw();
        raw.precise_fifo[0] = e0;
        raw.precise_fifo[1] = e1;
        raw.precise_fifo[2] = e2;
        gte.restoreRaw(raw);
        gte.writeData(c.index, c.value);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(gte.regs.precise_fifo[k], c.expected[k]) << "entry " << k;
        const std::uint32_t index = c.index & 31;
        if (index >= GTE_SXY0 && index <= GTE_SXYP) {
            EXPECT_EQ(gte.projected(std::min(index, std::uint32_t{GTE_SXY2}) - GTE_SXY0).word, c.value);
        }
    }
}

TEST_F(GteWrapper, ProjectedReportsThePointsTheProjectionPushed) {
    setUpProjection(gte);
    rtps(gte, 100, 50, 1000);
    rtps(gte, -200, 80, 2000);

    const psx::gte::ProjectedVertex second = gte.projected(2);
    EXPECT_EQ(second.word, gte.regs.dr[GTE_SXY2]);
    EXPECT_EQ(second.x, -50.0f);
    EXPECT_EQ(second.y, 20.0f);
    EXPECT_EQ(second.depth, 2000.0f); // the pushed divisor, max(H / 2, SZ3)
    EXPECT_EQ(second.w, 0.0f);
    EXPECT_EQ(second.tag, 0u);

    const psx::gte::ProjectedVertex first = gte.projected(1);
    EXPECT_EQ(first.word, gte.regs.dr[GTE_SXY1]);
    EXPECT_EQ(first.x, 50.0f);
    EXPECT_EQ(first.y, 25.0f);
    EXPECT_EQ(first.depth, 1000.0f);

    // The integer words agree with the float points.
    EXPECT_EQ(second.word, pack16(-50, 20));
    EXPECT_EQ(first.word, pack16(50, 25));
}

TEST_F(GteWrapper, ProjectedFollowsTheAdjustmentWhileItIsActive) {
    setUpProjection(gte);
    rtps(gte, 100, 50, 1000); // slot 2: z 1000, w 0, tag 0
    struct Case {
        ProjectionAdjustment adjustment;
        float depth, w;
        std::uint32_t tag;
    };
    const Case cases[] = {
        {{0.5f, 100.0f, 2.0f, 7, 1}, 400.0f, 2.0f, 7},
        {{0.05f, 100.0f, 0.0f, 1, 1}, 0.0f, 0.0f, 1}, // a negative depth is held at 0
        {{1.0f, 0.0f, -3.5f, 0xABC, 1}, 1000.0f, -3.5f, 0xABC},
        {{0.5f, 100.0f, 2.0f, 7, 0}, 1000.0f, 0.0f, 0}, // inactive: the point's own values
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "scale " << c.adjustment.scale << " active " << c.adjustment.active);
        gte.setAdjustment(c.adjustment);
        const psx::gte::ProjectedVertex v = gte.projected(2);
        EXPECT_EQ(v.x, 50.0f);
        EXPECT_EQ(v.y, 25.0f);
        EXPECT_EQ(v.depth, c.depth);
        EXPECT_EQ(v.w, c.w);
        EXPECT_EQ(v.tag, c.tag);
    }

    // Without an adjustment a negative divisor is reported as depth 0.
    gte.clearAdjustment();
    GteRawState raw = gte.saveRaw();
    raw.precise_fifo[0] = {3.0f, 4.0f, -5.0f, 1.5f, 9};
    gte.restoreRaw(raw);
    const psx::gte::ProjectedVertex v = gte.projected(0);
    EXPECT_EQ(v.depth, 0.0f);
    EXPECT_EQ(v.w, 1.5f);
    EXPECT_EQ(v.tag, 9u);
}

TEST_F(GteWrapper, WritingTrzClearsTheAdjustmentWhateverTheValue) {
    const ProjectionAdjustment adjustment{0.5f, 1.0f, 2.0f, 3, 1};
    for (const std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        gte.setAdjustment(adjustment);
        gte.writeControl(GTE_TRY, value);
        EXPECT_EQ(gte.adjustment().active, 1u) << "TRY leaves it";
        gte.writeControl(GTE_TRZ, value);
        const ProjectionAdjustment& after = gte.adjustment();
        EXPECT_EQ(after.active, 0u);
        EXPECT_EQ(after.scale, 0.0f);
        EXPECT_EQ(after.offset, 0.0f);
        EXPECT_EQ(after.w_add, 0.0f);
        EXPECT_EQ(after.tag, 0u);
        EXPECT_EQ(gte.readControl(GTE_TRZ), value);
    }
}

TEST_F(GteWrapper, ReadingAScreenRegisterAsAWordEndsTheProcess) {
    for (const std::uint32_t index : {12u, 13u, 14u, 15u}) {
        const std::string expected = "\\[gte:error\\] data register " + std::to_string(index) +
                                     " read as a word; a projected vertex is read through Gte::projected";
        EXPECT_DEATH(gte.readData(index), expected) << "index " << index;
    }
    // Only indices 12 to 15 are refused; past 31 the core reduces the index and answers the word.
    gte.writeData(GTE_SXY0, 0x00200010);
    gte.writeData(GTE_SXY2, 0x00400030);
    EXPECT_EQ(gte.readData(32 + GTE_SXY0), 0x00200010u);
    EXPECT_EQ(gte.readData(32 + GTE_SXYP), 0x00400030u);
    // A slot past SXY2 has no precise point to report.
    EXPECT_DEATH(gte.projected(3), "screen slot 3");
    // The neighbours read normally.
    gte.writeData(GTE_IR3, 0xFFFF8000);
    EXPECT_EQ(gte.readData(GTE_IR3), 0xFFFF8000u);
    gte.writeData(GTE_SZ0, 0x12345678);
    EXPECT_EQ(gte.readData(GTE_SZ0), 0x5678u);
}

TEST_F(GteWrapper, OnlyRtpsAndRtptCountAsPerspectiveTransforms) {
    const struct {
        std::uint32_t instruction;
        bool counts;
    } cases[] = {
        {0x00000000, false}, {0x00000001, true},  {0x00080001, true}, {0x00000030, true},  {0x4A280030, true},
        {0x00000006, false}, {0x00000031, false}, {0x4A180041, true}, {0x4A00002D, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Gte::countsAsPerspectiveTransform(c.instruction), c.counts) << std::hex << c.instruction;
}

TEST_F(GteWrapper, WriteBackResetsChangedScreenSlotsOnly) {
    setUpProjection(gte);
    rtps(gte, 10, 10, 1000);
    rtps(gte, 20, 20, 1000);
    rtps(gte, 30, 30, 1000);
    const GteRawState before = gte.saveRaw();

    std::uint32_t words[64];
    std::memcpy(words, before.registers, sizeof words);
    words[GTE_SXY1] = pack16(-7, 300); // guest code changed SXY1 in its own copy
    words[GTE_SXYP] = 0xDEADBEEF;      // stale; SXYP follows SXY2
    words[32 + GTE_FLAG] = 0x80001000;
    words[GTE_IR1] = 0x1234;
    gte.writeBack(words);

    EXPECT_EQ(GTE_CurState(), &gte.regs);
    EXPECT_EQ(gte.regs.precise_fifo[0], before.precise_fifo[0]);
    EXPECT_EQ(gte.regs.precise_fifo[1], at(-7, 300));
    EXPECT_EQ(gte.regs.precise_fifo[2], before.precise_fifo[2]);
    EXPECT_EQ(gte.regs.dr[GTE_SXY1], pack16(-7, 300));
    EXPECT_EQ(gte.regs.dr[GTE_SXYP], gte.regs.dr[GTE_SXY2]);
    EXPECT_EQ(gte.regs.dr[GTE_IR1], 0x1234u);
    EXPECT_EQ(gte.regs.flags, 0x80001000u);
    EXPECT_EQ(gte.regs.cr[GTE_FLAG], 0x80001000u);
}

// The executor's in-place command against the copies it replaced: its words written back, the command run
// on the block and the block's words copied out again. Seeded random register words, guest edits of the
// copy (screen words changed, rewritten with the same value or left alone) and every command with random
// field bits; after each step the words, flags, precise points and projected vertices agree, and so does the
// whole block once both hand the words back.
TEST(GteMachines, InPlaceCommandMatchesWriteBackExecuteAndCopyOut) {
    constexpr std::uint32_t kOpcodes[] = {0x00, 0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14,
                                          0x16, 0x1A, 0x1B, 0x1C, 0x1E, 0x20, 0x28, 0x29, 0x2A,
                                          0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F, 0x02, 0x3B};
    int seeds = 6;
    if (const char* more = std::getenv("ZENTRIX_GTE_INPLACE_SEEDS")) seeds = std::max(seeds, std::atoi(more));
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(seed);
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return static_cast<std::uint32_t>(x >> 16);
        };
        // Mostly small values, so that projections land inside the screen and flags stay mixed.
        auto value = [&] {
            const std::uint32_t r = next();
            switch (r & 3) {
            case 0:
                return r;
            case 1:
                return pack16(static_cast<std::int16_t>(next()) >> 6, static_cast<std::int16_t>(next()) >> 6);
            case 2:
                return next() & 0x1FFF;
            default:
                return static_cast<std::uint32_t>(static_cast<std::int32_t>(next()) >> 20);
            }
        };

        GuestMachine a, b;
        Gte& reference = a.core().gte;
        Gte& inPlace = b.core().gte;
        setUpProjection(reference);
        for (std::uint32_t i = 0; i < 32; ++i) {
            reference.writeData(i, value());
            reference.writeControl(i, value());
        }
        reference.writeControl(GTE_H, 200 + (next() & 511));
        reference.writeControl(GTE_OFX, 160u << 16);
        reference.writeControl(GTE_OFY, 120u << 16);
        rtps(reference, 10, -20, 300);
        inPlace.restoreRaw(reference.saveRaw());

        std::uint32_t words[64];
        std::memcpy(words, reference.regs.dr, sizeof reference.regs.dr);
        std::memcpy(words + 32, reference.regs.cr, sizeof reference.regs.cr);
        std::uint32_t data[32], control[32];
        std::memcpy(data, words, sizeof data);
        std::memcpy(control, words + 32, sizeof control);

        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Guest moves between commands, into both copies alike.
            const std::uint32_t edits = next() % 4;
            for (std::uint32_t e = 0; e < edits; ++e) {
                const std::uint32_t r = next();
                const std::uint32_t index = (r >> 8) % 64;
                std::uint32_t v = value();
                if ((r & 3) == 0) v = words[index]; // the same value again
                if ((r & 0xC) == 0) {
                    const std::uint32_t slot = GTE_SXY0 + (r >> 4) % 4; // the screen FIFO, often
                    words[slot] = v;
                    data[slot] = v;
                } else {
                    words[index] = v;
                    (index < 32 ? data[index] : control[index - 32]) = v;
                }
            }
            std::uint32_t instruction = (next() & 0x01FFFFC0u) | kOpcodes[next() % std::size(kOpcodes)];
            SCOPED_TRACE("instruction " + std::to_string(instruction));

            reference.writeBack(words);
            reference.execute(instruction);
            std::memcpy(words, reference.regs.dr, sizeof reference.regs.dr);
            std::memcpy(words + 32, reference.regs.cr, sizeof reference.regs.cr);

            inPlace.executeOn(data, control, instruction);

            ASSERT_EQ(std::memcmp(data, words, sizeof data), 0);
            ASSERT_EQ(std::memcmp(control, words + 32, sizeof control), 0);
            ASSERT_EQ(inPlace.regs.flags, reference.regs.flags);
            for (std::uint32_t k = 0; k < 3; ++k) {
                ASSERT_EQ(inPlace.regs.precise_fifo[k], reference.regs.precise_fifo[k]) << "entry " << k;
                const psx::gte::ProjectedVertex va = reference.projected(k), vb = inPlace.projected(k);
                ASSERT_EQ(vb.word, va.word);
                ASSERT_EQ(vb.x, va.x);
                ASSERT_EQ(vb.y, va.y);
                ASSERT_EQ(vb.depth, va.depth);
            }
            ASSERT_EQ(GTE_CurState(), &inPlace.regs);
            ASSERT_EQ(inPlace.regs.dr_view, inPlace.regs.dr);
            ASSERT_EQ(inPlace.regs.cr_view, inPlace.regs.cr);
        }

        std::uint32_t handed[64];
        std::memcpy(handed, data, sizeof data);
        std::memcpy(handed + 32, control, sizeof control);
        reference.writeBack(words);
        inPlace.writeBack(handed);
        const GteRawState ra = reference.saveRaw(), rb = inPlace.saveRaw();
        EXPECT_EQ(std::memcmp(&ra, &rb, sizeof ra), 0);
        GTE_BindState(nullptr);
    }
}

TEST(GteMachines, EachMachineKeepsItsOwnBlock) {
    auto a = std::make_unique<GuestMachine>();
    auto b = std::make_unique<GuestMachine>();
    Gte& ga = a->core().gte;
    Gte& gb = b->core().gte;

    setUpProjection(ga);
    setUpProjection(gb);
    gb.writeControl(GTE_H, 250);
    // Interleaved: every operation works on its own machine's block whatever was bound before.
    rtps(ga, 100, 50, 1000);
    EXPECT_EQ(GTE_CurState(), &ga.regs);
    rtps(gb, 100, 50, 1000);
    EXPECT_EQ(GTE_CurState(), &gb.regs);
    ga.writeData(GTE_IR3, 11);
    gb.writeData(GTE_IR3, 22);

    EXPECT_EQ(ga.readControl(GTE_H), 500u);
    EXPECT_EQ(gb.readControl(GTE_H), 250u);
    EXPECT_EQ(ga.readData(GTE_IR3), 11u);
    EXPECT_EQ(gb.readData(GTE_IR3), 22u);
    EXPECT_EQ(ga.projected(2).x, 50.0f);
    EXPECT_EQ(gb.projected(2).x, 25.0f);
    EXPECT_EQ(ga.projected(2).word, pack16(50, 25));
    EXPECT_EQ(gb.projected(2).word, pack16(25, 12));

    // release() only lets go of the machine's own block.
    ga.bind();
    gb.release();
    EXPECT_EQ(GTE_CurState(), &ga.regs);
    ga.release();
    EXPECT_EQ(GTE_CurState(), &gte_default_regs);

    // A machine that goes away while its block is current leaves the default block current.
    b->core().gte.bind();
    b.reset();
    EXPECT_EQ(GTE_CurState(), &gte_default_regs);
    EXPECT_EQ(ga.readControl(GTE_H), 500u);
}

TEST(GteMachines, RawStateCopiesToAnotherMachine) {
    GuestMachine a, b;
    Gte& ga = a.core().gte;
    Gte& gb = b.core().gte;
    setUpProjection(ga);
    ga.writeControl(GTE_OFX, 0x00100000);
    rtps(ga, 100, 50, 1000);
    ga.writeData(GTE_SXYP, 0x00200010);
    ga.writeData(GTE_LZCS, 0x00010000);
    ga.regs.flags = 0x00400000;
    ga.setAdjustment({0.25f, 3.0f, 1.0f, 42, 1});

    gb.bind();
    const GteRawState raw = ga.saveRaw();
    ga.bind();
    gb.restoreRaw(raw);
    EXPECT_EQ(GTE_CurState(), &ga.regs) << "restoreRaw leaves the binding alone";

    const GteRawState copied = gb.saveRaw();
    EXPECT_EQ(std::memcmp(&copied, &raw, sizeof raw), 0);
    EXPECT_EQ(std::memcmp(gb.regs.dr, ga.regs.dr, sizeof ga.regs.dr), 0);
    EXPECT_EQ(std::memcmp(gb.regs.cr, ga.regs.cr, sizeof ga.regs.cr), 0);
    EXPECT_EQ(gb.regs.flags, 0x00400000u);
    EXPECT_EQ(gb.adjustment().tag, 42u);
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        const psx::gte::ProjectedVertex va = ga.projected(slot), vb = gb.projected(slot);
        EXPECT_EQ(va.word, vb.word);
        EXPECT_EQ(va.x, vb.x);
        EXPECT_EQ(va.y, vb.y);
        EXPECT_EQ(va.depth, vb.depth);
        EXPECT_EQ(va.w, vb.w);
        EXPECT_EQ(va.tag, vb.tag);
    }
    EXPECT_EQ(gb.readData(GTE_LZCR), 15u);
    GTE_BindState(nullptr);
}

} // namespace
