// The SPU's clocked generators: the rate rule, the ADSR envelope phases, the volume sweeps and the noise
// generator.
#include "spu_test_support.h"

#include "emucore/psx/spu/spu_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace spu_test;
using namespace spu_detail;

// The low two bits of a rate pick the base step, 7 down to 4 rising or -8 up to -5 falling; rate
// >> 2 sets the speed. Below 11 it enlarges the step: rate 43 gives 4 << 1 = 8. Above 11 it
// shrinks the divider increment: rate 52 gives 0x8000 >> 2 = 0x2000.
TEST(SpuRateRule, StepAndIncrementFollowTheRate) {
    struct Case {
        uint32_t rate;
        bool rising;
        uint32_t floorLimit;
        int32_t step;
        uint32_t increment;
    };
    const Case cases[] = {
        {0, true, 127, 7 << 11, 0x8000}, {0, false, 127, -8 << 11, 0x8000},
        {3, true, 127, 4 << 11, 0x8000}, {43, true, 127, 8, 0x8000},
        {43, false, 127, -10, 0x8000},   {44, true, 127, 7, 0x8000},
        {47, false, 127, -5, 0x8000},    {48, true, 127, 7, 0x4000},
        {51, false, 127, -5, 0x4000},    {52, true, 127, 7, 0x2000},
        {104, true, 127, 7, 1},          {107, true, 127, 4, 1},
        {108, true, 127, 7, 1},          {126, true, 127, 5, 1},
        {127, true, 127, 4, 0},          {120, false, 124, -8, 1},
        {124, false, 124, -8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << (c.rising ? " rising" : " falling"));
        Ramp rp = ramp(c.rate, c.rising);
        // From rate 108 the shift would leave an increment of 0, so it is held at 1 until the rate
        // reaches the limit, where 0 stands and the ramp stops moving. The limit 124 fits five-bit
        // rates scaled by 4, whose highest is 31 * 4.
        floorIncrement(rp, c.rate, c.floorLimit);
        EXPECT_EQ(rp.step, c.step);
        EXPECT_EQ(rp.increment, c.increment);
    }
}

TEST(SpuRateRule, ExponentialRampsSlowNearTheTopAndScaleFalling) {
    struct Case {
        uint32_t rate;
        int32_t v;
        int32_t step;
        uint32_t increment;
    };
    // From 0x6000 upward a rising ramp runs at a quarter of its speed, taken from the step at rate
    // 32 (56 to 14), from the increment at rate 44 (0x8000 to 0x2000), and half from each at rate
    // 40 (14 to 7 and 0x8000 to 0x4000).
    const Case rising[] = {
        {32, 0x5FFF, 56, 0x8000},
        {32, 0x6000, 14, 0x8000},
        {40, 0x7000, 7, 0x4000},
        {44, 0x6000, 7, 0x2000},
    };
    for (const Case& c : rising) {
        SCOPED_TRACE(testing::Message() << "rising rate " << c.rate << " at " << c.v);
        Ramp rp = ramp(c.rate, true);
        slowNearTop(rp, c.rate, c.v);
        EXPECT_EQ(rp.step, c.step);
        EXPECT_EQ(rp.increment, c.increment);
    }
    Ramp rp = ramp(0, false);
    scaleByValue(rp, 0x4000);
    EXPECT_EQ(rp.step, -8192);
    rp = ramp(47, false);
    scaleByValue(rp, 0x7FFF);
    EXPECT_EQ(rp.step, -5); // (-5 * 32767) >> 15 rounds towards minus infinity
}

// ADSR control words: attack in the low half's bits 8 to 15, decay bits 4 to 7, sustain level bits 0 to 3;
// sustain rate and direction in bits 22 to 31, release in bits 16 to 21.
constexpr uint32_t adsr(uint32_t attackRate, bool attackExp, uint32_t decay, uint32_t sustainLevel,
                        uint32_t sustainRate, bool sustainDec, bool sustainExp, uint32_t release,
                        bool releaseExp) {
    // Nothing is masked, so an argument too wide for its field spills into the next one: an attack
    // rate of 0x80 would set the exponential bit. The flags become uint32_t before shifting, since
    // a bool would promote to int, where bit 31 is the sign.
    return sustainLevel | decay << 4 | attackRate << 8 | uint32_t{attackExp} << 15 | release << 16 |
           uint32_t{releaseExp} << 21 | sustainRate << 22 | uint32_t{sustainDec} << 30 |
           uint32_t{sustainExp} << 31;
}

TEST(SpuEnvelope, OneClockInEachPhase) {
    struct Case {
        const char* what;
        uint32_t control;
        uint32_t phase;
        uint16_t level;
        uint32_t phaseAfter;
        uint16_t levelAfter;
    };
    // Phases count 0 attack, 1 decay, 2 sustain, 3 release. Attack ends at the start of a clock
    // that finds the level already at 0x7FFF, and that same clock then decays it: (-16384 *
    // 0x7FFF) >> 15 = -16384, giving 0x3FFF. A level that reaches 0x7FFF during the clock stays in
    // phase 0.
    const Case cases[] = {
        {"attack at the top turns to decay first", adsr(0, false, 0, 0, 0, false, false, 0, false), 0, 0x7FFF,
         1, 0x3FFF},
        {"attack at rate 127 never moves", adsr(127, false, 0, 0, 0, false, false, 0, false), 0, 0x1234, 0,
         0x1234},
        {"linear attack crossing bit 15 tops out", adsr(0, false, 0, 0, 0, false, false, 0, false), 0, 0x7000,
         0, 0x7FFF},
        {"decay below the sustain level enters sustain at once",
         adsr(0, false, 0, 0x9, 0, false, false, 0, false), 1, 0x7FFF, 2, 0x3FFF},
        {"decay with sustain level 0x8000 enters sustain at its first overflow",
         adsr(0, false, 15, 0xF, 0, false, false, 0, false), 1, 0x7FFF, 2, 0x7FF7},
        {"decay above the sustain level stays", adsr(0, false, 0, 0x0, 0, false, false, 0, false), 1, 0x7FFF,
         1, 0x3FFF},
        {"increasing sustain saturates", adsr(0, false, 0, 0, 0, false, false, 0, false), 2, 0x7000, 2,
         0x7FFF},
        {"decreasing exponential sustain", adsr(0, false, 0, 0, 0, true, true, 0, false), 2, 0x4000, 2,
         0x2000},
        {"decreasing linear sustain floors at 0", adsr(0, false, 0, 0, 0, true, false, 0, false), 2, 0x1000,
         2, 0},
        {"linear release floors at 0", adsr(0, false, 0, 0, 0, false, false, 0, false), 3, 0x0100, 3, 0},
        {"exponential release", adsr(0, false, 0, 0, 0, false, false, 0, true), 3, 0x4000, 3, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpuVoice voice{};
        voice.ADSRControl = c.control;
        deriveEnvelope(voice);
        voice.ADSR.Phase = c.phase;
        voice.ADSR.EnvLevel = c.level;
        voice.ADSR.Divider = 0x7800; // one increment of the slowest moving rate here (0x800) from overflowing
        clockEnvelope(voice);
        EXPECT_EQ(voice.ADSR.Phase, c.phaseAfter);
        EXPECT_EQ(voice.ADSR.EnvLevel, c.levelAfter);
    }
}

TEST(SpuEnvelope, ParametersComeFromTheControlWord) {
    SpuVoice voice{};
    voice.ADSRControl = adsr(0x55, true, 0xA, 0x3, 0x66, true, false, 0x1B, true);
    deriveEnvelope(voice);
    EXPECT_EQ(voice.ADSR.AttackRate, 0x55u);
    EXPECT_TRUE(voice.ADSR.AttackExp);
    // Decay is a four-bit rate scaled by 4. Sustain level n stands for (n + 1) * 2048, so 0xF
    // means 0x8000, above the envelope's top of 0x7FFF; that is why such a decay ends at its first
    // overflow.
    EXPECT_EQ(voice.ADSR.DecayRate, 40u);
    EXPECT_EQ(voice.ADSR.SustainLevel, 4 * 2048);
    EXPECT_EQ(voice.ADSR.SustainRate, 0x66u);
    EXPECT_TRUE(voice.ADSR.SustainDec);
    EXPECT_FALSE(voice.ADSR.SustainExp);
    EXPECT_EQ(voice.ADSR.ReleaseRate, 0x1Bu * 4);
    EXPECT_TRUE(voice.ADSR.ReleaseExp);
}

using SpuEnvelopeProgram = SpuFixture;

TEST_F(SpuEnvelopeProgram, KeyedOnVoiceRampsThroughAttackIntoDecay) {
    // Attack rate 32 linear: +56 per sample step. Decay rate 60: the divider overflows every 16 steps and
    // each overflow takes (-8 * level) >> 15.
    const uint32_t control = adsr(32, false, 15, 7, 0, false, false, 0, false);
    write(0x1AA, 0xC000);
    voiceWrite(4, 0x8, static_cast<uint16_t>(control));
    voiceWrite(4, 0xA, static_cast<uint16_t>(control >> 16));
    voiceWrite(4, 0x4, 0x1000);
    keyOn(1u << 4);
    steps(5); // the key-on step and the four-step delay, the envelope standing still
    // Offset 0x4C is voice 4's registers at 0x40 plus 0xC, the current envelope level.
    EXPECT_EQ(read(0x4C), 0);

    std::vector<uint16_t> expected;
    int level = 0;
    // 585 steps reach 32760; the 586th would pass 0x8000 and is held at 0x7FFF, so the list ends
    // there.
    for (;;) {
        level += 56;
        if (level >= 0x8000) {
            expected.push_back(0x7FFF);
            break;
        }
        expected.push_back(static_cast<uint16_t>(level));
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        steps(1);
        ASSERT_EQ(read(0x4C), expected[i]) << "attack step " << i;
    }
    EXPECT_EQ(voice(4).ADSR.Phase, 0u);
    // This step both changes the phase and counts as the first decay clock; the 15 after it make
    // 16 * 0x800 = 0x8000, the first overflow.
    steps(1);
    EXPECT_EQ(voice(4).ADSR.Phase, 1u);
    EXPECT_EQ(read(0x4C), 0x7FFF);
    steps(15);
    EXPECT_EQ(read(0x4C), 0x7FFF - 8);
}

TEST(SpuSweep, FixedVolumesAndGlides) {
    struct Case {
        const char* what;
        uint16_t control;
        uint16_t current;
        std::vector<uint16_t> after; // Current after each clock
    };
    // With bit 15 clear the control value is doubled into a fixed volume. Otherwise bit 14 selects
    // exponential, bit 13 decreasing and bit 12 inverted. The inverted increase takes the falling
    // step -8 << 11, not the rising one negated: -0x1000 - 0x4000 = -0x5000, stored as 0xB000, and
    // the next clock clamps at -0x8000.
    const Case cases[] = {
        {"fixed 0x4000 reads as -32768", 0x4000, 0, {0x8000}},
        {"fixed 0x3FFF", 0x3FFF, 0, {0x7FFE}},
        {"linear decrease holds a negative value for one clock", 0xA000, 0x1000, {0xD000, 0x0000, 0x0000}},
        {"linear increase stops at the top", 0x8000, 0x7000, {0x7FFF, 0x7FFF}},
        {"exponential increase slows above 0x6000", 0xC000, 0x6000, {0x6E00, 0x7C00, 0x7FFF}},
        {"exponential decrease scales by the value", 0xE000, 0x4000, {0x2000, 0x1000}},
        {"inverted linear increase runs downward and stops at -32768", 0x9000, 0xF000, {0xB000, 0x8000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpuSweep sweep{c.control, c.current, 0};
        for (uint16_t want : c.after) {
            clockSweep(sweep);
            EXPECT_EQ(sweep.Current, want);
        }
    }
}

TEST(SpuSweep, DecreasingSweepAtZeroKeepsItsDivider) {
    SpuSweep sweep{0xA07F, 0, 5};
    clockSweep(sweep);
    EXPECT_EQ(sweep.Current, 0);
    EXPECT_EQ(sweep.Divider, 5u);
}

TEST(SpuNoise, ShiftRegisterClockFollowsTheNoiseFrequency) {
    struct Case {
        uint32_t f;
        int stepsToFirstShift;
    };
    // In these cases the count is 32768 >> (f >> 2): 0x3B gives 32768 >> 14 = 2.
    const Case cases[] = {{0x00, 32768}, {0x04, 16384}, {0x3B, 2}, {0x3C, 1}, {0x3F, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "f " << c.f);
        auto* s = new SpuState{};
        s->SPUControl = static_cast<uint16_t>(c.f << 8);
        int n = 0;
        // From 0 the feedback bit is 1, so the first shift turns the register into 1 and ends the
        // loop; the bound stops it if no shift comes.
        while (s->LFSR == 0 && n < 100000) {
            clockNoise(s);
            ++n;
        }
        EXPECT_EQ(n, c.stepsToFirstShift);
        EXPECT_EQ(s->LFSR, 1);
        delete s;
    }
    // Feedback is 1 XOR bits 15, 12, 11 and 10.
    SpuState* s = new SpuState{};
    s->SPUControl = 0x3F00;
    // An even number of set taps feeds in 1, an odd number 0: 0x0400 has one and becomes 0x0800,
    // while 0x9C00 has all four, loses bit 15 and becomes 0x3801.
    const std::pair<uint16_t, uint16_t> shifts[] = {
        {0x0001, 0x0003}, {0x0400, 0x0800}, {0x0C00, 0x1801}, {0x9C00, 0x3801}, {0xFFFF, 0xFFFF}};
    for (const auto& [from, to] : shifts) {
        s->LFSR = from;
        clockNoise(s);
        EXPECT_EQ(s->LFSR, to) << std::hex << from;
    }
    delete s;
}

} // namespace
