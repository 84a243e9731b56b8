// The SPU core's clock, register map and voices: ADPCM decoding, interpolation, pitch, key timing and the
// block flags.
#include "spu_test_support.h"

#include "emucore/psx/spu/spu_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using namespace spu_test;
using spu_detail::FIR_Table;

using SpuClock = SpuFixture;
using SpuRegisters = SpuFixture;
using SpuVoices = SpuFixture;

constexpr uint32_t kSample = 0x1000; // halfword address of test samples

TEST_F(SpuClock, MakesOneStepPer768ClocksAndCarriesTheRemainder) {
    struct Case {
        int32_t clocks;
        int32_t returned;
        uint32_t framesSoFar;
    };
    // Calls in sequence from power on. A negative count gives clocks back; one that would carry the count
    // past 32 bits holds it at the largest, never wrapping it into a flood of steps.
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {767, 1, 0},      {1, 768, 1},   {100, 668, 1},
        {1536, 668, 3},   {668, 768, 4}, {768 * 5 + 10, 758, 9},
        {0, 758, 9},      {-42, 800, 9}, {std::numeric_limits<int32_t>::min(), kMost, 9},
        {kMost, 768, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clocks " << c.clocks);
        EXPECT_EQ(SPU_UpdateFromCDC(c.clocks), c.returned);
        EXPECT_EQ(block->OutputCount, c.framesSoFar);
    }
}

// Freeing the bound block leaves no pointer to freed memory current: the default block takes its place.
TEST(SpuBlocks, FreeingTheCurrentBlockMakesTheDefaultCurrent) {
    SpuState* own = SPU_NewState();
    ASSERT_NE(own, nullptr);
    SPU_BindState(own);
    SPU_Write(0, 0x1A4, 0x1234);
    ASSERT_EQ(spu_cur, own);
    SPU_FreeState(own);
    EXPECT_EQ(spu_cur, &spu_default_state);
    EXPECT_EQ(SPU_Read(0, 0x1A4), spu_default_state.Regs[0x1A4 / 2]);
}

TEST_F(SpuClock, RenderTakesFramesFromTheFrontAndKeepsTheRest) {
    for (int i = 0; i < 5; ++i) {
        machine().cdFrames.push_back({i * 100, -i * 100});
    }
    write(0x1AA, 0xC001);
    write(0x1B0, 0x7FFF);
    write(0x1B2, 0x7FFF);
    write(0x1B8, 0x7FFE);
    write(0x1BA, 0x7FFE);
    write(0x180, 0x3FFF);
    write(0x182, 0x3FFF);
    steps(5);
    int16_t out[6] = {};
    ASSERT_EQ(SPU_Render(out, 2), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_GT(out[2], 0);
    EXPECT_LT(out[3], 0);
    EXPECT_EQ(block->OutputCount, 3u);
    const auto rest = drain();
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_GT(rest[0][0], out[2]);
    EXPECT_EQ(SPU_Render(out, 3), 0);
}

TEST(SpuTables, GaussianTableHasTheConsolesCheckValuesAndUnitRows) {
    // Row i = (g[255 - i], g[511 - i], g[256 + i], g[i]).
    auto g = [](int n) { return n < 256 ? FIR_Table[n][3] : FIR_Table[n - 256][2]; };
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(g(n), -1) << n;
    for (int n = 16; n < 23; ++n)
        EXPECT_EQ(g(n), 0) << n;
    EXPECT_EQ(g(23), 1);
    EXPECT_EQ(FIR_Table[0][0], 4807);  // g[255]
    EXPECT_EQ(FIR_Table[0][2], 4871);  // g[256]
    EXPECT_EQ(FIR_Table[0][1], 22963); // g[511]
    EXPECT_EQ(g(511), 22963);
    for (int i = 0; i < 256; ++i) {
        const int sum = FIR_Table[i][0] + FIR_Table[i][1] + FIR_Table[i][2] + FIR_Table[i][3];
        EXPECT_TRUE(sum >= 32639 && sum <= 32641) << "row " << i << " sums to " << sum;
        EXPECT_EQ(FIR_Table[i][0], FIR_Table[255 - i][3]) << "row " << i;
        EXPECT_EQ(FIR_Table[i][1], FIR_Table[255 - i][2]) << "row " << i;
    }
}

TEST_F(SpuRegisters, WritesReachTheirFieldsAndReadBackByTheirRules) {
    voiceWrite(2, 0x0, 0x1234);
    voiceWrite(2, 0x4, 0x0ABC);
    voiceWrite(2, 0x6, 0x0400);
    voiceWrite(2, 0xC, 0x5555);
    voiceWrite(2, 0xE, 0x0801);
    EXPECT_EQ(voice(2).Sweep[0].Control, 0x1234);
    EXPECT_EQ(voice(2).Pitch, 0x0ABC);
    EXPECT_EQ(voice(2).StartAddr, 0x1000u);
    EXPECT_EQ(voice(2).LoopAddr, 0x2004u);
    EXPECT_TRUE(voice(2).IgnoreSampLA);
    EXPECT_EQ(read(0x2C), 0x5555);
    EXPECT_EQ(read(0x2E), 0x0801); // LoopAddr / 4
    EXPECT_EQ(read(0x24), 0x0ABC); // the register copy

    write(0x18A, 0xFFFF);
    EXPECT_EQ(block->VoiceOn, 0x00FF0000u);
    write(0x196, 0xFFFF);
    EXPECT_EQ(block->Noise_Mode, 0x00FF0000u);
    write(0x19E, 0xFFFF);
    EXPECT_EQ(block->BlockEnd, 0xFFFF0000u);
    EXPECT_EQ(read(0x19E), 0xFFFF);
    write(0x1B0, 0x8000);
    EXPECT_EQ(block->CDVol[0], -32768);
    write(0x1A2, 0x8000);
    EXPECT_EQ(block->ReverbWA, 0x20000u);
    EXPECT_EQ(block->ReverbCur, 0x20000u);

    write(0x212, 0x4321); // voice 4's right volume, current value
    EXPECT_EQ(voice(4).Sweep[1].Current, 0x4321);
    EXPECT_EQ(read(0x212), 0x4321);
    write(0x264, 0x9999);
    EXPECT_EQ(block->AuxRegs[2], 0x9999);
    EXPECT_EQ(read(0x264), 0x9999);
    write(0x300, 0x1111); // ignored
    EXPECT_EQ(read(0x300), 0xFFFF);
    EXPECT_EQ(read(0x1BC), 0);
    write(0x1C0 + 0x400, 0x0042); // offsets wrap at 1 KiB
    EXPECT_EQ(read(0x1C0), 0x0042);
}

// The developer print of the left CD volume follows the environment at every write of that register.
TEST_F(SpuRegisters, LeftCdVolumeWritesArePrintedWhileTheSettingIsSet) {
    testing::internal::CaptureStderr();
    setenv("ZENTRIX_CDVOL_DBG", "1", 1);
    write(0x1B0, 0x8000);
    write(0x1B2, 0x1234); // the right volume is never printed
    write(0x1B0, 0x0100);
    unsetenv("ZENTRIX_CDVOL_DBG");
    write(0x1B0, 0x0200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[cdvol] L=-32768\n[cdvol] L=256\n");
    EXPECT_EQ(block->CDVol[0], 0x200);
}

TEST_F(SpuRegisters, StatusReflectsControlInterruptAndCaptureHalf) {
    write(0x1A4, 0x0010); // before enabling: power-on IRQAddr 0 equals RWAddr 0
    write(0x1AA, 0x807F);
    write(0x1AC, 0x0004);
    steps(1);
    EXPECT_EQ(read(0x1AE), 0x003F);
    // Pointing the transfer address at the interrupt address 0x40 raises the interrupt.
    write(0x1A6, 0x0010);
    EXPECT_TRUE(block->IRQAsserted);
    block->CWA = 0x100;
    steps(1);
    EXPECT_EQ(read(0x1AE), 0x40 | 0x3F | 0x800);
    // Clearing the enable bit drops the line.
    write(0x1AA, 0x8000);
    EXPECT_FALSE(block->IRQAsserted);
    ASSERT_FALSE(machine().irqCalls.empty());
    EXPECT_EQ(machine().irqCalls.back(), std::make_pair(9, false));
}

// Sets up voice v to play the sample at kSample at a fixed envelope level once its key-on delay is over.
void fixedLevelVoice(uint32_t v, uint16_t pitch) {
    SpuFixture::write(0x1AA, 0xC000);
    SpuFixture::voiceWrite(v, 0x6, kSample / 4);
    SpuFixture::voiceWrite(v, 0x4, pitch);
    SpuFixture::voiceWrite(v, 0x8, 0x7F00); // attack rate 127: a level below 0x7FFF never moves
    SpuFixture::voiceWrite(v, 0xA, 0x0000);
}

TEST_F(SpuVoices, SquareWaveSampleComesOutThroughInterpolationEnvelopeAndVolumes) {
    // A block looping on itself: 14 samples of +1792 (nibble 7, shift 4) then 14 of -2048 (nibble 8).
    std::array<uint8_t, 28> nibbles{};
    for (size_t i = 0; i < 28; ++i)
        nibbles[i] = i < 14 ? 7 : 8;
    poke(kSample, adpcmBlock(4, 0, kLoopStart | kEnd | kRepeat, nibbles));
    auto x = [](int n) { return n % 28 < 14 ? 1792 : -2048; };

    fixedLevelVoice(0, 0x1000);
    write(0x200, 0x7FFE); // voice volumes, current values
    write(0x202, 0x7FFE);
    write(0x000, 0x3FFF);
    write(0x002, 0x3FFF);
    write(0x1B8, 0x7FFE); // main volume
    write(0x1BA, 0x7FFE);
    write(0x180, 0x3FFF);
    write(0x182, 0x3FFF);
    keyOn(1);
    steps(1);
    voiceWrite(0, 0xC, 0x4000); // level set after the key-on step
    steps(100);

    const auto frames = drain();
    ASSERT_EQ(frames.size(), 101u);
    EXPECT_EQ(frames[0][0], 0);
    for (size_t k = 1; k < frames.size(); ++k) {
        // Steps 2 to 5 hold position 0; from step 6 the read position advances by one per step.
        const int r = k < 5 ? 0 : static_cast<int>(k) - 5;
        const int sample = (4807 * x(r) + 22963 * x(r + 1) + 4871 * x(r + 2) - x(r + 3)) >> 15;
        const int pre = (sample * 0x4000) >> 15;
        const int mixed = (pre * 0x7FFE) >> 15;
        const int o = (mixed * 0x7FFE) >> 15;
        SCOPED_TRACE(testing::Message() << "frame " << k);
        EXPECT_EQ(frames[k][0], (3 * o + 2) >> 2);
        EXPECT_EQ(frames[k][1], frames[k][0]);
    }
    EXPECT_EQ(block->BlockEnd, 1u); // the end flag was passed, and the voice still plays
    EXPECT_EQ(voice(0).ADSR.Phase, 0u);
}

TEST_F(SpuVoices, KeyedOnVoiceWaitsFourStepsWhileItsDecoderFillsTheRing) {
    std::array<uint8_t, 28> nibbles{};
    nibbles.fill(1);
    poke(kSample, adpcmBlock(0, 0, 0, nibbles));
    fixedLevelVoice(5, 0x1000);
    voiceWrite(5, 0x8, 0x0000); // attack rate 0: rises at once when clocked
    keyOn(1u << 5);
    steps(1);
    EXPECT_EQ(voice(5).DecodePlayDelay, 4u);
    const uint32_t avail[] = {4, 8, 12, 12};
    for (int i = 0; i < 4; ++i) {
        steps(1);
        EXPECT_EQ(voice(5).DecodeAvail, avail[i]) << "delay step " << i;
        EXPECT_EQ(voice(5).ADSR.EnvLevel, 0) << "delay step " << i;
        EXPECT_EQ(voice(5).DecodeReadPos, 0u);
    }
    steps(1);
    EXPECT_GT(voice(5).ADSR.EnvLevel, 0);
    EXPECT_EQ(voice(5).DecodeReadPos, 1u);
}

TEST_F(SpuVoices, KeyOffIsIgnoredInTheFirstStepAfterKeyOnOnly) {
    struct Case {
        int stepsBetween; // sample steps between the key-on step and the key-off write
        bool released;
    };
    const Case cases[] = {{0, false}, {1, true}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "steps between " << c.stepsBetween);
        SPU_Power();
        fixedLevelVoice(3, 0x1000);
        keyOn(1u << 3);
        steps(1);
        steps(c.stepsBetween);
        keyOff(1u << 3);
        steps(1);
        EXPECT_EQ(voice(3).ADSR.Phase == 3, c.released);
    }
    // Both bits in one period: key off first, then key on.
    SPU_Power();
    fixedLevelVoice(3, 0x1000);
    keyOn(1u << 3);
    steps(3);
    keyOff(1u << 3);
    keyOn(1u << 3);
    steps(1);
    EXPECT_EQ(voice(3).ADSR.Phase, 0u);
    EXPECT_EQ(voice(3).DecodePlayDelay, 4u);
}

TEST_F(SpuVoices, EndFlagSilencesOrLoopsAndMarksBlockEnd) {
    struct Case {
        uint8_t flags;
        bool noise;
        bool silenced;
    };
    const Case cases[] = {{kEnd, false, true}, {kEnd | kRepeat, false, false}, {kEnd, true, false}};
    std::array<uint8_t, 28> nibbles{};
    nibbles.fill(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " noise " << c.noise);
        SPU_Power();
        poke(kSample, adpcmBlock(0, 0, c.flags, nibbles));
        poke(0x2000, adpcmBlock(0, 0, kRepeat | kEnd | kLoopStart, nibbles));
        fixedLevelVoice(7, 0x1000);
        voiceWrite(7, 0xE, 0x2000 / 4); // the loop target, written before key on: the data may replace it
        write(0x196, 0);                // noise bits of voices 16 to 23
        write(0x194, c.noise ? 1u << 7 : 0);
        keyOn(1u << 7);
        steps(1);
        voiceWrite(7, 0xC, 0x4000);
        voiceWrite(7, 0xE, 0x2000 / 4);
        steps(30);
        EXPECT_EQ(block->BlockEnd, 1u << 7);
        EXPECT_EQ(voice(7).ADSR.Phase == 3 && voice(7).ADSR.EnvLevel == 0, c.silenced);
        if (!c.silenced) {
            EXPECT_EQ(voice(7).CurAddr & ~7u, 0x2000u);
        }
    }
}

TEST_F(SpuVoices, GuestLoopAddressWinsOnlyWhenWrittenAfterTheKeyOnDelay) {
    // Block 0 plays on into block 1, which starts a loop; block 1 ends and repeats.
    std::array<uint8_t, 28> nibbles{};
    for (int delayWrite : {0, 1}) {
        SCOPED_TRACE(testing::Message() << (delayWrite ? "written during the delay" : "written after it"));
        SPU_Power();
        poke(kSample, adpcmBlock(0, 0, 0, nibbles));
        poke(kSample + 8, adpcmBlock(0, 0, kLoopStart | kEnd | kRepeat, nibbles));
        fixedLevelVoice(1, 0x1000);
        keyOn(1u << 1);
        steps(delayWrite ? 2 : 6);
        voiceWrite(1, 0xE, 0x3000 / 4);
        steps(30);
        EXPECT_EQ(voice(1).LoopAddr, delayWrite ? kSample + 8 : 0x3000u);
    }
}

TEST_F(SpuVoices, DecodesShiftsAndFiltersByTheirRules) {
    struct Case {
        uint8_t shift;
        uint8_t filter;
        std::array<uint8_t, 4> nibbles;
        int16_t m2, m1; // history before the halfword
        std::array<int16_t, 4> samples;
    };
    const Case cases[] = {
        {0, 0, {1, 7, 8, 0xF}, 0, 0, {4096, 28672, -32768, -4096}},
        {12, 0, {1, 7, 8, 0xF}, 0, 0, {1, 7, -8, -1}},
        {13, 0, {1, 7, 8, 0xF}, 0, 0, {0, 0, -128, -128}},
        {15, 0, {8, 0, 0xC, 3}, 0, 0, {-128, 0, -128, 0}},
        {12, 1, {0, 0, 0, 0}, 0, 64, {60, 56, 52, 48}},
        {12, 5, {2, 2, 2, 2}, 100, 100, {2, 2, 2, 2}},
        {12, 15, {2, 2, 2, 2}, 100, 100, {2, 2, 2, 2}},
        {12, 2, {0, 0, 0, 0}, 64, 128, {(128 * 115 >> 6) + (64 * -52 >> 6), 0, 0, 0}},
        {0, 4, {7, 7, 7, 7}, 32767, 32767, {32767, 32767, 32767, 32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << int(c.shift) << " filter " << int(c.filter));
        SPU_Power();
        std::array<uint8_t, 28> nibbles{};
        for (size_t i = 0; i < 4; ++i)
            nibbles[i] = c.nibbles[i];
        poke(kSample, adpcmBlock(c.shift, c.filter, 0, nibbles));
        fixedLevelVoice(0, 0);
        keyOn(1);
        steps(1);
        voice(0).DecodeM2 = c.m2;
        voice(0).DecodeM1 = c.m1;
        steps(1);
        if (c.filter == 2) {
            EXPECT_EQ(voice(0).DecodeBuffer[0], c.samples[0]);
            continue;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(voice(0).DecodeBuffer[i], c.samples[i]) << "sample " << i;
    }
}

TEST_F(SpuVoices, PitchIsCappedAndModulationSkipsVoiceZero) {
    // Noise mode gives every voice a known, constant sample: the shift register, here 0x4000 (16384).
    block->LFSR = 0x4000;
    write(0x1AA, 0xC000);
    write(0x194, 0x0007); // voices 0 to 2 play noise
    write(0x190, 0x0007); // modulation bits, bit 0 included
    for (uint32_t v = 0; v < 3; ++v) {
        voiceWrite(v, 0x8, 0x7F00);
        voiceWrite(v, 0x4, v == 0 ? 0x0800 : (v == 1 ? 0x0800 : 0x4000));
    }
    keyOn(0x7);
    steps(5); // the key-on step and the four-step delay
    for (uint32_t v = 0; v < 3; ++v)
        voiceWrite(v, 0xC, 0x7FFF);
    for (uint32_t v = 0; v < 3; ++v) {
        voice(v).CurPhase = 0;
        voice(v).DecodeReadPos = 0;
        voice(v).DecodeAvail = 16;
    }
    steps(1);
    // Voice 0: plain pitch 0x800. Voice 1: 0x800 + (0x800 * pre0 >> 15). Voice 2: 0x4000 plus its
    // modulation, capped at 0x3FFF.
    const int32_t pre = (16384 * 0x7FFF) >> 15;
    EXPECT_EQ(voice(0).CurPhase, 0x800u);
    const uint32_t p1 = 0x800 + ((0x800 * pre) >> 15);
    EXPECT_EQ(voice(1).CurPhase, p1 & 0xFFF);
    EXPECT_EQ(voice(1).DecodeReadPos, p1 >> 12);
    EXPECT_EQ(voice(2).CurPhase, 0xFFFu);
    EXPECT_EQ(voice(2).DecodeReadPos, 3u);
}

TEST_F(SpuVoices, ReleasedSilentVoiceStandsStillAndSetsNoBlockEnd) {
    std::array<uint8_t, 28> nibbles{};
    poke(kSample, adpcmBlock(0, 0, kEnd | kRepeat | kLoopStart, nibbles));
    fixedLevelVoice(9, 0x3FFF);
    keyOn(1u << 9);
    steps(2);
    keyOff(1u << 9);
    steps(3); // released, and the key-on delay is over
    ASSERT_EQ(voice(9).ADSR.Phase, 3u);
    ASSERT_EQ(voice(9).DecodePlayDelay, 0u);
    write(0x19C, 0); // clear BlockEnd
    const SpuVoice before = voice(9);
    steps(50);
    EXPECT_EQ(block->BlockEnd, 0u);
    EXPECT_EQ(voice(9).CurAddr, before.CurAddr);
    EXPECT_EQ(voice(9).DecodeAvail, before.DecodeAvail);
    // With the interrupt enabled the same voice is processed again and passes its end flag.
    write(0x1AA, 0xC040);
    steps(50);
    EXPECT_EQ(block->BlockEnd, 1u << 9);
}

TEST_F(SpuVoices, VoicesOneAndThreeWriteTheirCaptureBuffers) {
    block->LFSR = 0x2000;
    write(0x1AA, 0xC000);
    write(0x194, 0x000A);
    for (uint32_t v : {1u, 3u}) {
        voiceWrite(v, 0x8, 0x7F00);
    }
    keyOn(0xA);
    steps(1);
    voiceWrite(1, 0xC, 0x7FFF);
    voiceWrite(3, 0xC, 0x4000);
    const uint32_t cwa = block->CWA;
    steps(1);
    EXPECT_EQ(static_cast<int16_t>(block->SPURAM[0x400 | cwa]), (0x2000 * 0x7FFF) >> 15);
    EXPECT_EQ(static_cast<int16_t>(block->SPURAM[0x600 | cwa]), (0x2000 * 0x4000) >> 15);
}

TEST_F(SpuVoices, DisablingTheSpuReleasesAndSilencesAPlayingVoice) {
    fixedLevelVoice(0, 0x1000);
    keyOn(1);
    steps(2);
    voiceWrite(0, 0xC, 0x4000);
    write(0x1AA, 0x4000);
    steps(1);
    EXPECT_EQ(voice(0).ADSR.Phase, 3u);
    EXPECT_EQ(voice(0).ADSR.EnvLevel, 0);
}

} // namespace
