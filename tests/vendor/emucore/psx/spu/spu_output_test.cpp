// The back half of the SPU's sample step: CD-audio mixing and capture, the output scaling, the reverb unit
// and the full output buffer.
#include "spu_test_support.h"

#include "emucore/psx/spu/spu_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace spu_test;

using SpuOutput = SpuFixture;
using SpuReverb = SpuFixture;

TEST_F(SpuOutput, OutputFrameIsScaledByMainVolumeAndThreeQuarters) {
    struct Case {
        int64_t dry;
        uint16_t mainCurrent;
        int16_t stored;
    };
    const Case cases[] = {
        {32767, 0x7FFE, 24574},  // o = 32765
        {-32768, 0x8000, 24575}, // 32768 capped at 32767
        {40000, 0x7FFE, 24574},  // the mix saturates first
        {1000, 0x4000, 375},     // o = 500
        {-1000, 0x4000, -375},   // o = -500: (3 * -500 + 2) >> 2
        {0, 0x7FFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dry " << c.dry << " volume " << c.mainCurrent);
        block->OutputCount = 0;
        block->GlobalSweep[0] = {0, c.mainCurrent, 0};
        int64_t dry[2] = {c.dry, 0};
        int64_t reverbIn[2] = {0, 0};
        spu_detail::mixOutput(block, dry, reverbIn);
        ASSERT_EQ(block->OutputCount, 1u);
        EXPECT_EQ(block->OutputBuffer[0][0], c.stored);
        EXPECT_EQ(block->OutputBuffer[0][1], 0);
    }
}

TEST_F(SpuOutput, CdAudioIsCapturedAlwaysAndHeardWhenEnabled) {
    struct Case {
        uint16_t control;
        uint16_t cdVolume;
        int16_t left;
    };
    // CD frame (1000, -2000); main volume 0x7FFE.
    const Case cases[] = {
        {0xC000, 0x7FFF, 0},                                       // CD audio off: captured, not heard
        {0xC001, 0x7FFF, (3 * ((999 * 0x7FFE) >> 15) + 2) >> 2},   // heard
        {0x8001, 0x7FFF, (3 * ((999 * 0x7FFE) >> 15) + 2) >> 2},   // voices muted, CD still heard
        {0xC001, 0x8000, (3 * ((-1000 * 0x7FFE) >> 15) + 2) >> 2}, // 0x8000 inverts at full scale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "control " << c.control << " volume " << c.cdVolume);
        SPU_Power();
        machine().cdFrames = {std::array<int32_t, 2>{1000, -2000}};
        write(0x1AA, c.control);
        write(0x1B0, c.cdVolume);
        write(0x1B2, c.cdVolume);
        write(0x1B8, 0x7FFE);
        write(0x1BA, 0x7FFE);
        write(0x180, 0x3FFF);
        write(0x182, 0x3FFF);
        block->CWA = 0x1FF;
        steps(1);
        EXPECT_EQ(static_cast<int16_t>(block->SPURAM[0x1FF]), 1000);
        EXPECT_EQ(static_cast<int16_t>(block->SPURAM[0x3FF]), -2000);
        EXPECT_EQ(block->CWA, 0u);
        EXPECT_EQ(drain().at(0)[0], c.left);
    }
}

// The developer print of the CD volume while CD audio plays. The setting is read once, at the first sample
// step of the process, so the check runs in a process of its own.
TEST(SpuDeveloperPrint, CdVolumeIsPrintedWhenLiveCdAudioMeetsANewValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        setenv("ZENTRIX_XAMIX_DBG", "1", 1);
        SpuState* s = SPU_NewState();
        SPU_BindState(s);
        SPU_Power();
        SpuFixture::write(0x1AA, 0xC001);
        SpuFixture::write(0x1B0, 0x7FFF);
        machine().cdFrames = {{0, 0}, {100, 0}, {200, 5}};
        SpuFixture::steps(3);
        SpuFixture::write(0x1AA, 0xC000);
        SpuFixture::write(0x1B0, 0x8000);
        machine().cdFrames = {{0, 0}, {0, 7}, {300, 0}};
        SpuFixture::steps(3);
        std::exit(0);
    };
    // Silent frames print nothing, nor does an unchanged volume; a right channel alone does.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0),
                "^\\[xamix\\] CDVolL=32767 \\(on=1\\) raw0=100\n"
                "\\[xamix\\] CDVolL=-32768 \\(on=0\\) raw0=0\n$");
}

TEST_F(SpuOutput, MutedVoicesAreSilentWhileCdAudioIsHeard) {
    block->LFSR = 0x4000;
    write(0x1AA, 0x8001); // enabled, muted, CD audio on
    write(0x194, 1);
    voiceWrite(0, 0x8, 0x7F00);
    voiceWrite(0, 0x0, 0x3FFF);
    voiceWrite(0, 0x2, 0x3FFF);
    write(0x1B0, 0x7FFF);
    write(0x1B8, 0x7FFE);
    write(0x180, 0x3FFF);
    keyOn(1);
    steps(1);
    voiceWrite(0, 0xC, 0x7FFF);
    steps(2);
    machine().cdFrames = {std::array<int32_t, 2>{0, 0}, std::array<int32_t, 2>{4000, 0}};
    steps(2);
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_NE(voice(0).PreLRSample, 0);
    EXPECT_EQ(frames[3][0], 0);
    EXPECT_EQ(frames[4][0], (3 * ((3999 * 0x7FFE) >> 15) + 2) >> 2);
}

TEST_F(SpuOutput, FullBufferDropsFramesWhileReverbAndCaptureGoOn) {
    block->OutputCount = kSpuOutputFrames;
    const uint32_t position = block->RvbResPos;
    const uint32_t cwa = block->CWA;
    steps(3);
    EXPECT_EQ(block->OutputCount, kSpuOutputFrames);
    EXPECT_EQ(block->RvbResPos, (position + 3) & 0x3F);
    EXPECT_EQ(block->CWA, cwa + 3);
    int16_t one[2];
    EXPECT_EQ(SPU_Render(one, 1), 1);
    steps(2);
    EXPECT_EQ(block->OutputCount, kSpuOutputFrames);
}

TEST_F(SpuReverb, EvenStepsTakeTheCentreTapUnfiltered) {
    for (int k = 0; k < 64; ++k) {
        block->RUSB[0][k] = static_cast<int16_t>(k * 10);
        block->RUSB[1][k] = static_cast<int16_t>(-k * 10);
    }
    block->RvbResPos = 2; // b = (1 + 13) & 31 = 14: the entry at 23, nine cycles before the newest (0 = 32)
    write(0x1AA, 0xC000);
    write(0x184, 0x8000); // reverb volume -1.0: r * -32768 >> 15 = -r
    write(0x186, 0x8000);
    write(0x1B8, 0x8000);
    write(0x1BA, 0x8000);
    steps(1);
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], (3 * 230 + 2) >> 2);
    EXPECT_EQ(frames[0][1], (3 * -230 + 2) >> 2);
    EXPECT_EQ(block->RvbResPos, 3u);
}

// A reverb layout with one comb and pass-through all-pass filters; each test lays its own sound-RAM
// contents.
struct ReverbLayout {
    static constexpr uint32_t kWorkArea = 0x20000;
    static void apply() {
        SpuFixture::write(0x1A2, kWorkArea / 4);
        SpuFixture::write(0x1C6, 0x4000); // comb 1 volume: x * 0x4000 >> 14 = x
        SpuFixture::write(0x1D8, 0x0010); // comb 1 source left: work area + 0x40
        SpuFixture::write(0x1DA, 0x0011); // right: + 0x44
        SpuFixture::write(0x1F4, 0x0020); // all-pass 1 destination left: + 0x80
        SpuFixture::write(0x1F6, 0x0021);
        SpuFixture::write(0x1F8, 0x0030); // all-pass 2 destination left: + 0xC0
        SpuFixture::write(0x1FA, 0x0032);
        SpuFixture::write(0x1C2, 0x0001); // all-pass 2 reads one unit (4 halfwords) before its destination
    }
};

TEST_F(SpuReverb, OddCycleAccumulatesCombsAndWritesTheAllPassStages) {
    ReverbLayout::apply();
    const uint32_t wa = ReverbLayout::kWorkArea;
    block->SPURAM[wa + 0x40] = 1000;
    block->SPURAM[wa + 0x44] = static_cast<uint16_t>(-600);
    block->SPURAM[wa + 0xC0 - 4] = 777; // what all-pass 2 reads, left
    block->SPURAM[wa + 0xC8 - 4] = 555;
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "reverb writes on" : "reverb writes off");
        block->ReverbCur = wa;
        block->RvbResPos = 1;
        block->SPURAM[wa + 0x80] = 0;
        block->SPURAM[wa + 0x84] = 0;
        write(0x1AA, writes ? 0xC080 : 0xC000);
        steps(1);
        // acc = comb; all-pass volumes 0: mda = acc >> 1, mdb = fa, out = fb.
        EXPECT_EQ(static_cast<int16_t>(block->SPURAM[wa + 0x80]), writes ? 500 : 0);
        EXPECT_EQ(static_cast<int16_t>(block->SPURAM[wa + 0x84]), writes ? -300 : 0);
        EXPECT_EQ(block->RUSB[0][0], 777);
        EXPECT_EQ(block->RUSB[0][32], 777);
        EXPECT_EQ(block->RUSB[1][0], 555);
        EXPECT_EQ(block->ReverbCur, wa + 1);
    }
}

TEST_F(SpuReverb, ReadsRaiseTheInterruptEvenWithWritesOff) {
    ReverbLayout::apply();
    write(0x1A4, static_cast<uint16_t>((ReverbLayout::kWorkArea + 0x40) / 4)); // comb 1 source left
    write(0x1AA, 0xC040);
    block->RvbResPos = 1;
    const uint16_t before = block->SPURAM[ReverbLayout::kWorkArea + 0x80];
    steps(1);
    EXPECT_TRUE(block->IRQAsserted);
    ASSERT_FALSE(machine().irqCalls.empty());
    EXPECT_EQ(machine().irqCalls.back(), std::make_pair(9, true));
    EXPECT_EQ(block->SPURAM[ReverbLayout::kWorkArea + 0x80], before);
}

TEST_F(SpuReverb, WorkAreaWrapsToItsStartAndOriginCycles) {
    ReverbLayout::apply();
    write(0x1AA, 0xC080);
    block->ReverbCur = kSpuAddressMask; // the last halfword: comb reads at +0x40 wrap into the work area
    block->RvbResPos = 1;
    block->SPURAM[ReverbLayout::kWorkArea + 0x3F] = 2000;
    steps(1);
    EXPECT_EQ(block->ReverbCur, ReverbLayout::kWorkArea);
    // all-pass 1 destination left = 0x3FFFF + 0x80 wrapped: work area + 0x7F.
    EXPECT_EQ(static_cast<int16_t>(block->SPURAM[ReverbLayout::kWorkArea + 0x7F]), 1000);
}

// An origin near the end of a half-size work area plus an offset of almost all of sound RAM passes the end
// by more than the area's length: the address keeps wrapping inside the area, neither past sound RAM nor
// below the area, where the voices' samples live.
TEST_F(SpuReverb, LongOffsetsWrapInsideTheWorkAreaAsOftenAsNeeded) {
    struct Case {
        uint16_t combSource; // comb 1 source left, units of 4 halfwords from the origin
        uint32_t read;       // the halfword that source reads
    };
    const uint32_t wa = ReverbLayout::kWorkArea;
    const Case cases[] = {
        {0xFFFC, 0x3FFE0},   // 0x3FFF0 + 0x3FFF0 = 0x7FFE0: twice past the end
        {0x0010, wa + 0x30}, // 0x3FFF0 + 0x40: once, as the plain rule has it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "comb source " << c.combSource);
        SPU_Power();
        ReverbLayout::apply();
        write(0x1D8, c.combSource);
        write(0x1AA, 0xC080);
        block->ReverbCur = 0x3FFF0;
        block->RvbResPos = 1;
        block->SPURAM[c.read] = 1000;
        block->SPURAM[0x1FFE0] = 0x7777; // below the work area: never read, never written
        steps(1);
        // All-pass volumes 0: the first all-pass stage stores acc >> 1 at its destination, origin + 0x80
        // wrapped once: work area + 0x70.
        EXPECT_EQ(static_cast<int16_t>(block->SPURAM[wa + 0x70]), 500);
        EXPECT_EQ(block->SPURAM[0x1FFE0], 0x7777);
    }
}

} // namespace
