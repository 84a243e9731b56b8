// The SPU's clocked generators: the voices' ADSR envelopes, the volume sweeps and the noise generator. The
// envelopes and sweeps share one rate rule that turns a 7-bit rate into a step and a divider increment; the
// noise generator takes its own from a 6-bit frequency. In each, the divider reaching bit 15 applies a step.
#include "emucore/psx/spu/spu_internal.h"

namespace spu_detail {

// The low two bits of the rate pick a step of 7 to 4 rising or -8 to -5 falling; each four rates
// lower doubles it up to rate 43, and each four rates higher halves the increment from rate 48.
// Rate 0 rising gives 7 << 11 = 14336 on every clock. From rate 108 the increment shifts out to 0,
// which is why callers apply floorIncrement.
Ramp ramp(uint32_t rate, bool rising) {
    // Rates are seven bits wide, but a loaded envelope may hold any word: beyond seven bits the shifts
    // below would pass the width of their operands.
    const int32_t r = static_cast<int32_t>(rate & 0x7F);
    Ramp rp{rising ? 7 - (r & 3) : (r & 3) - 8, 0x8000};
    if (r <= 43) rp.step *= 1 << ((47 - r) >> 2);
    if (r >= 48) rp.increment = 0x8000u >> ((r - 44) >> 2);
    return rp;
}

// Quarters the slope once bits 13 and 14 of v are set. At rates 40 to 43 the step is only 14 to 8,
// so half the cut moves to the divider to avoid losing fractions; from 44 the divider takes it
// all.
void slowNearTop(Ramp& rp, uint32_t rate, int32_t v) {
    if ((v & 0x6000) != 0x6000) return;
    if (rate < 40) {
        rp.step >>= 2;
    } else if (rate < 44) {
        rp.step >>= 1;
        rp.increment >>= 1;
    } else {
        rp.increment >>= 2;
    }
}

void scaleByValue(Ramp& rp, int32_t v) {
    // The shift rounds down, so a falling step of -5 at v = 1 still gives -1 and the level can
    // reach 0.
    rp.step = (rp.step * v) >> 15;
}

void floorIncrement(Ramp& rp, uint32_t rate, uint32_t limit) {
    if (rp.increment == 0 && rate < limit) rp.increment = 1;
}

void deriveEnvelope(SpuVoice& voice) {
    const uint32_t c = voice.ADSRControl;
    SpuEnvelope& e = voice.ADSR;
    // A field of 15 gives 32768, above any level, so decay then ends at its first applied step.
    e.SustainLevel = static_cast<int32_t>(((c & 0xF) + 1) * 2048);
    e.DecayRate = ((c >> 4) & 0xF) * 4;
    e.AttackRate = (c >> 8) & 0x7F;
    e.AttackExp = ((c >> 15) & 1) != 0;
    e.ReleaseRate = ((c >> 16) & 0x1F) * 4;
    e.ReleaseExp = ((c >> 21) & 1) != 0;
    e.SustainRate = (c >> 22) & 0x7F;
    e.SustainDec = ((c >> 30) & 1) != 0;
    e.SustainExp = ((c >> 31) & 1) != 0;
}

void clockEnvelope(SpuVoice& voice) {
    SpuEnvelope& e = voice.ADSR;
    if (e.Phase == kPhaseAttack && e.EnvLevel == 0x7FFF) e.Phase = kPhaseDecay;

    uint32_t rate = 0;
    bool rising = false;
    bool exponential = false;
    uint16_t reset = 0;
    uint32_t floorLimit = 127;
    switch (e.Phase) {
    case kPhaseAttack:
        rate = e.AttackRate;
        rising = true;
        exponential = e.AttackExp;
        reset = 0x7FFF;
        break;
    case kPhaseDecay:
        rate = e.DecayRate;
        exponential = true;
        floorLimit = 124;
        break;
    case kPhaseSustain:
        rate = e.SustainRate;
        rising = !e.SustainDec;
        exponential = e.SustainExp;
        reset = e.SustainDec ? 0 : 0x7FFF;
        break;
    default:
        rate = e.ReleaseRate;
        exponential = e.ReleaseExp;
        floorLimit = 124;
        break;
    }

    Ramp rp = ramp(rate, rising);
    if (exponential) {
        if (rising)
            slowNearTop(rp, rate, s16(e.EnvLevel));
        else
            scaleByValue(rp, s16(e.EnvLevel));
    }
    // This must follow slowNearTop, which can shift a small increment to 0: at rate 104 it turns 1
    // into 0.
    floorIncrement(rp, rate, floorLimit);
    e.Divider += rp.increment;
    if ((e.Divider & 0x8000) == 0) return;
    e.Divider = 0;

    const uint16_t old = e.EnvLevel;
    uint16_t level = static_cast<uint16_t>(old + rp.step);
    // Attack clamps only when the step crosses 0x7FFF from below, as in 0x7000 + 0x3800. Other
    // phases treat a set top bit as having passed their end.
    if (e.Phase == kPhaseAttack) {
        if ((old & 0x8000) == 0 && (level & 0x8000) != 0) level = reset;
    } else if ((level & 0x8000) != 0) {
        level = reset;
    }
    e.EnvLevel = level;
    if (e.Phase == kPhaseDecay && static_cast<int32_t>(level) < e.SustainLevel) e.Phase = kPhaseSustain;
}

void clockSweep(SpuSweep& sweep) {
    const uint16_t control = sweep.Control;
    if ((control & 0x8000) == 0) {
        sweep.Current = static_cast<uint16_t>((control & 0x7FFF) * 2);
        return;
    }
    const uint32_t rate = control & 0x7F;
    const bool exponential = (control & 0x4000) != 0;
    const bool decreasing = (control & 0x2000) != 0;
    const bool inverted = (control & 0x1000) != 0;

    // An exponential decrease keeps a falling step even when inverted: scaling by a negative level
    // flips its sign, so it still moves toward zero.
    const bool falling = (decreasing != inverted) || (decreasing && exponential);
    uint16_t v = sweep.Current;
    // Complementing maps 0x8000 to 0x7FFF, so slowNearTop sees a negative level's distance from
    // zero.
    if (inverted && !(decreasing && exponential)) v = static_cast<uint16_t>(~v);
    Ramp rp = ramp(rate, !falling);
    if (exponential) {
        if (decreasing)
            scaleByValue(rp, s16(v));
        else
            slowNearTop(rp, rate, s16(v));
    }
    floorIncrement(rp, rate, 127);

    const int32_t current = s16(sweep.Current);
    // An overshoot past zero stays for one clock and is cleared here, before the divider is
    // touched.
    if (decreasing && !(inverted && exponential) &&
        (current == 0 || (!inverted && current < 0) || (inverted && current >= 0))) {
        sweep.Current = 0;
        return;
    }

    sweep.Divider += rp.increment;
    if ((sweep.Divider & 0x8000) == 0) return;
    sweep.Divider = 0;
    const uint16_t flip = inverted ? 0xFFFF : 0;
    if (!decreasing && (sweep.Current ^ flip) == 0x7FFF) return;
    const uint16_t old = sweep.Current;
    sweep.Current = static_cast<uint16_t>(old + rp.step);
    // Clamps only when the sign flips to the wrong side; crossing zero toward the sweep's own side
    // is allowed.
    if (!decreasing && ((old ^ sweep.Current) & 0x8000) != 0 && ((sweep.Current >> 15) != 0) != inverted)
        sweep.Current = inverted ? 0x8000 : 0x7FFF;
}

void clockNoise(SpuState* s) {
    const uint32_t f = (s->SPUControl >> 8) & 0x3F;
    uint32_t increment = 0x8000;
    uint32_t counterIncrement = 8;
    if (f < 0x3C) {
        increment = 2u << (f >> 2);
        counterIncrement = 4 + (f & 3);
    }
    s->NoiseDivider += increment;
    if ((s->NoiseDivider & 0x8000) == 0) return;
    s->NoiseDivider = 0;
    s->NoiseCounter += counterIncrement;
    // At f = 0 the counter gains 4 per divider overflow, so the register shifts on every second
    // one.
    if ((s->NoiseCounter & 8) == 0) return;
    s->NoiseCounter &= 7;
    const uint32_t l = s->LFSR;
    // The constant 1 lets an all-zero register restart, since its feedback is then 1.
    const uint32_t feedback = 1u ^ (l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10);
    s->LFSR = static_cast<uint16_t>((l << 1) | (feedback & 1));
}

} // namespace spu_detail
