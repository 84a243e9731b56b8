/*
 * Applies register writes to an SpuState and advances it by one output sample, recording interrupt
 * level reports in a Calls list. The write function decodes an offset into fields and keeps the
 * raw value in Regs, from which sampleStep later takes the reverb settings. A sample step runs the
 * voices, then CD audio, the noise generator, reverb and the final mix. That order matters: a
 * voice is modulated by its predecessor's fresh sample, noise voices hear the previous step's
 * generator value, and key-on and key-off bits are consumed once the voice loop ends.
 */
#include "spu_reference.h"

#include "emucore/psx/spu/spu_internal.h"

#include <cstdint>

namespace spu_reference {

namespace {

// Everything in 64-bit signed arithmetic, narrowed only where a field stores it.
using i64 = int64_t;

// Drops everything above bit 15 before taking the sign, so a wider intermediate may be passed:
// 0x7FFF stays 32767, 0x8000 gives -32768.
i64 sx16(i64 v) {
    v &= 0xFFFF;
    return v >= 0x8000 ? v - 0x10000 : v;
}

i64 clamp16(i64 v) {
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// Arithmetic shift right, floor division by a power of two.
i64 asr(i64 v, int n) {
    // Plain division truncates toward zero, so negative values are rounded away from it by hand:
    // -5 shifted by 1 gives -((5 + 1) / 2) = -3, not -2.
    i64 d = i64{1} << n;
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Predictor weights in 64ths: the first applies to the latest sample, the second to the one
// before. Rows 5 to 15 are zero-filled, so a header nibble above 4 decodes without prediction
// instead of indexing past the table.
const int kWeights[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// The interpolation rows are data the table test checks on their own; the model takes them as they are.
const int16_t* gaussRow(int i) {
    return spu_detail::FIR_Table[static_cast<size_t>(i)].data();
}

struct Env {
    SpuState& s;
    Calls& calls;
};

// A match is reported even when the flag is already set, so the call list can hold several true
// entries in a row.
void irqExact(Env& e, i64 a) {
    if ((e.s.SPUControl >> 6 & 1) != 0 && i64{e.s.IRQAddr} == a) {
        e.s.IRQAsserted = true;
        e.calls.irq.push_back(true);
    }
}

// Also matches the first halfword of the 8-halfword block holding the address: reading 0x1005
// matches an interrupt address of 0x1005 or 0x1000, but not 0x1004. One call reports at most once.
void irqLoose(Env& e, i64 a) {
    if ((e.s.SPUControl >> 6 & 1) != 0 && (i64{e.s.IRQAddr} == a || i64{e.s.IRQAddr} == (a & ~i64{7}))) {
        e.s.IRQAsserted = true;
        e.calls.irq.push_back(true);
    }
}

// How fast a level moves: inc is added to a divider per clock, and when that reaches bit 15 the
// level moves by step. An inc of 0x8000 moves it on every clock.
struct StepInc {
    i64 step;
    i64 inc;
};

// Rules 1 to 3 of the generators, as one function of everything they depend on.
StepInc rateRule(i64 r, bool rising, bool exponential, bool scaleFalling, i64 v, i64 limit) {
    // The low two rate bits choose the base step, 7 down to 4 when rising and -8 up to -5 when
    // falling. The remaining bits scale it: below 44 the step doubles per four rates (rate 0
    // rising: 7 * 2048 = 14336), from 48 on the divider increment halves instead (rate 48:
    // 0x4000).
    StepInc out{rising ? 7 - (r & 3) : (r & 3) - 8, 0x8000};
    if (r <= 43) out.step = out.step * (i64{1} << ((47 - r) >> 2));
    if (r >= 48) out.inc = 0x8000 >> ((r - 44) >> 2);
    if (exponential) {
        if (scaleFalling) {
            // An exponential fall is proportional to the level: step -8 at level 0x4000 becomes
            // -4. Flooring keeps the step at -1 for small positive levels, so the fall still
            // reaches zero.
            out.step = asr(out.step * v, 15);
        } else if ((v & 0x6000) == 0x6000) {
            // A rising exponential runs at quarter speed from 0x6000 up. Low rates have step bits
            // to spare; rates 40 to 43 have just one, so they halve both parts (rate 40: step 14
            // to 7, inc 0x8000 to 0x4000); higher rates slow the divider alone.
            if (r < 40) {
                out.step = asr(out.step, 2);
            } else if (r <= 43) {
                out.step = asr(out.step, 1);
                out.inc >>= 1;
            } else {
                out.inc >>= 2;
            }
        }
    }
    // Shifting can bring the increment to zero, which would stop the generator; it is held at 1
    // below the limit. At or past the limit zero stands, so a release rate of 31 * 4 = 124 holds
    // its level.
    if (out.inc == 0 && r < limit) out.inc = 1;
    return out;
}

// Must run after either half of ADSRControl changes. Decay and release fields are multiplied by 4
// to share the 7-bit rate scale. The sustain level runs from 0x800 to 0x8000; the top value
// exceeds any level up to 0x7FFF, so decay then ends at its first level change.
void derive(SpuVoice& v) {
    const uint32_t c = v.ADSRControl;
    v.ADSR.SustainLevel = static_cast<int32_t>(((c & 0xF) + 1) * 2048);
    v.ADSR.DecayRate = ((c >> 4) & 0xF) * 4;
    v.ADSR.AttackRate = (c >> 8) & 0x7F;
    v.ADSR.AttackExp = (c >> 15) & 1;
    v.ADSR.ReleaseRate = ((c >> 16) & 0x1F) * 4;
    v.ADSR.ReleaseExp = (c >> 21) & 1;
    v.ADSR.SustainRate = (c >> 22) & 0x7F;
    v.ADSR.SustainDec = (c >> 30) & 1;
    v.ADSR.SustainExp = (c >> 31) & 1;
}

void envelopeClock(SpuVoice& v) {
    SpuEnvelope& a = v.ADSR;
    // The peak is tested before clocking, so decay begins on the clock after attack arrives at
    // 0x7FFF.
    if (a.Phase == 0 && a.EnvLevel == 0x7FFF) a.Phase = 1;
    i64 rate = 0;
    bool rising = false, exponential = false;
    i64 reset = 0, limit = 127;
    if (a.Phase == 0) {
        rate = a.AttackRate, rising = true, exponential = a.AttackExp, reset = 0x7FFF;
    } else if (a.Phase == 1) {
        rate = a.DecayRate, exponential = true, limit = 124;
    } else if (a.Phase == 2) {
        rate = a.SustainRate, rising = !a.SustainDec, exponential = a.SustainExp,
        reset = a.SustainDec ? 0 : 0x7FFF;
    } else {
        rate = a.ReleaseRate, exponential = a.ReleaseExp, limit = 124;
    }
    const StepInc si = rateRule(rate, rising, exponential, !rising, sx16(a.EnvLevel), limit);
    a.Divider = static_cast<uint32_t>(a.Divider + si.inc);
    // The level moves only when the divider has reached bit 15; the divider then restarts from
    // zero, dropping any remainder.
    if (((a.Divider >> 15) & 1) == 0) return;
    a.Divider = 0;
    const i64 before = a.EnvLevel;
    i64 after = (before + si.step) & 0xFFFF;
    // Attack saturates only when crossing into bit 15: 0x7FFC + 7 = 0x8003 becomes 0x7FFF, while a
    // level written with bit 15 already set goes on counting. In the other phases bit 15 means
    // overshoot: 3 - 8 wraps to 0xFFFB and becomes 0, or 0x7FFF in a rising sustain.
    if (a.Phase == 0) {
        if (!(before & 0x8000) && (after & 0x8000)) after = reset;
    } else if (after & 0x8000) {
        after = reset;
    }
    a.EnvLevel = static_cast<uint16_t>(after);
    if (a.Phase == 1 && after < a.SustainLevel) a.Phase = 2;
}

void sweepClock(SpuSweep& w) {
    if (!(w.Control & 0x8000)) {
        // With bit 15 clear the register is a fixed volume, a signed 15-bit value doubled: 0x3FFF
        // gives 0x7FFE, 0x4000 gives 0x8000, which reads as negative.
        w.Current = static_cast<uint16_t>((w.Control & 0x7FFF) * 2);
        return;
    }
    const i64 r = w.Control & 0x7F;
    const bool ex = w.Control >> 14 & 1, dec = w.Control >> 13 & 1, inv = w.Control >> 12 & 1;
    // Direction of the raw value, not of its magnitude: an inverted increase heads down to 0x8000.
    // An inverted exponential decrease also takes the falling step, because scaling by a negative
    // level turns it upward: -8 at -0x4000 gives +4.
    const bool falling = (dec != inv) || (dec && ex);
    i64 v = w.Current;
    // Complementing a negative level gives the rate rule its magnitude, so the slowdown at 0x6000
    // works on the inverted side too. The exponential decrease is left out since it needs the
    // sign.
    if (inv && !(dec && ex)) v = ~v & 0xFFFF;
    const StepInc si = rateRule(r, !falling, ex, dec, sx16(v), 127);
    const i64 cur = sx16(w.Current);
    // A decrease that is at zero or on the wrong side of it settles at zero before the divider is
    // touched. Inverted exponential decreases skip this test.
    if (dec && !(inv && ex) && (cur == 0 || (!inv && cur < 0) || (inv && cur >= 0))) {
        w.Current = 0;
        return;
    }
    w.Divider = static_cast<uint32_t>(w.Divider + si.inc);
    if (!(w.Divider & 0x8000)) return;
    w.Divider = 0;
    // Already at the end of an increase, 0x7FFF or inverted 0x8000, so the level holds.
    if (!dec && (w.Current ^ (inv ? 0xFFFF : 0)) == 0x7FFF) return;
    const i64 before = w.Current;
    const i64 after = (before + si.step) & 0xFFFF;
    w.Current = static_cast<uint16_t>(after);
    // A sign change onto the wrong side is overshoot: 0x7FFC + 7 becomes 0x7FFF, inverted 0x8003 -
    // 8 becomes 0x8000. Crossing zero toward the proper side is kept, as in 0xFFFE + 7 = 5.
    if (!dec && ((before ^ after) & 0x8000) && ((after >> 15) != (inv ? 1 : 0)))
        w.Current = inv ? 0x8000 : 0x7FFF;
}

i64 reverbAddr(const SpuState& s, i64 o, i64 e) {
    // Offsets count units of four halfwords, and e moves by single halfwords. With ReverbCur
    // 0x3FFF0 and offset 0x10 the sum 0x40030 becomes ReverbWA + 0x30. The loop ends because
    // ReverbWA is below 0x40000.
    i64 a = i64{s.ReverbCur} + ((o * 4 + e) & 0x3FFFF);
    // Past the end of sound RAM the address goes on from the work area's start, as often as it takes.
    while (a >= 0x40000)
        a = a - 0x40000 + s.ReverbWA;
    return a;
}

i64 rvRead(Env& e, i64 o, i64 extra = 0) {
    const i64 a = reverbAddr(e.s, o & 0xFFFF, extra);
    irqExact(e, a);
    return sx16(e.s.SPURAM[a]);
}

void rvWrite(Env& e, i64 o, i64 value) {
    // With control bit 7 clear neither the store nor its interrupt check happens; reverb reads and
    // their checks carry on.
    if (!(e.s.SPUControl & 0x80)) return;
    const i64 a = reverbAddr(e.s, o & 0xFFFF, 0);
    irqExact(e, a);
    e.s.SPURAM[a] = static_cast<uint16_t>(value);
}

// Multiplies by 32768 - alpha, the weight left over by alpha. The lowest alpha is a case of its
// own: the factor becomes -65536, and the lowest sample gives 0.
i64 mulComplement(i64 alpha, i64 sample) {
    if (alpha != -32768) return sample * (32768 - alpha);
    return sample == -32768 ? 0 : sample * -65536;
}

// Negating -32768 gives 32768, which does not fit 16 bits, so it saturates.
i64 negSat(i64 x) {
    return x == -32768 ? 0x7FFF : -x;
}

// Register value of the reverb register at byte offset `off` (0x1C0 to 0x1FE), raw and signed.
i64 rawReg(const SpuState& s, uint32_t off) {
    return s.Regs[(off & 0x1FF) >> 1];
}
i64 sReg(const SpuState& s, uint32_t off) {
    return sx16(rawReg(s, off));
}

// Symmetric half-band filter: apart from the centre, 16384, the odd-numbered taps are zero. The
// whole sums to 32766, hence the shift by 15 on input; the 20 even-numbered taps sum to 16382,
// hence 14 on output.
const i64 kH[39] = {-1,   0,    2,   0,     -10,  0,     35,    0,     -103, 0,     266, 0,    -616,
                    0,    1332, 0,   -2960, 0,    10246, 16384, 10246, 0,    -2960, 0,   1332, 0,
                    -616, 0,    266, 0,     -103, 0,     35,    0,     -10,  0,     2,   0,    -1};

} // namespace

void write(SpuState& s, Calls& calls, uint32_t offset, uint16_t value) {
    Env e{s, calls};
    offset %= 0x400;
    // Widened so that shifting a value such as 0x8000 left by 16 does not overflow a 32-bit int.
    const i64 V = value;
    if (offset >= 0x200) {
        // Four bytes per voice, left then right: 0x206 sets the right current volume of voice 1.
        if (offset < 0x260)
            s.Voices[(offset - 0x200) / 4].Sweep[(offset & 2) / 2].Current = value;
        else if (offset < 0x280)
            s.AuxRegs[(offset & 0x1F) / 2] = value;
        // Leaves before the store into Regs, whose 0x1FF mask would otherwise overwrite the voice
        // registers.
        return;
    }
    if (offset < 0x180) {
        SpuVoice& v = s.Voices[offset >> 4];
        const uint32_t c = offset & 0xF;
        if (c == 0x0) v.Sweep[0].Control = value;
        if (c == 0x2) v.Sweep[1].Control = value;
        if (c == 0x4) v.Pitch = value;
        // Address registers count 8-byte units while SPURAM is indexed by halfword, so 0x400 means
        // index 0x1000 and the largest value, 0x3FFFC, stays inside sound RAM.
        if (c == 0x6) v.StartAddr = static_cast<uint32_t>(V * 4);
        if (c == 0x8) {
            v.ADSRControl = (v.ADSRControl & 0xFFFF0000u) | value;
            derive(v);
        }
        if (c == 0xA) {
            v.ADSRControl = (v.ADSRControl & 0xFFFF) | static_cast<uint32_t>(V << 16);
            derive(v);
        }
        if (c == 0xC) v.ADSR.EnvLevel = value;
        if (c == 0xE) {
            v.LoopAddr = static_cast<uint32_t>(V * 4);
            // Makes loop-start flags in the sample data leave the written address alone. A key-on,
            // or a step taken while the start delay runs, lifts this again.
            v.IgnoreSampLA = true;
        }
    } else {
        auto low = [&](uint32_t& w) { w = (w & 0xFFFF0000u) | value; };
        // Keeps 8 bits because there are 24 voices; BlockEnd below takes all 16 instead.
        auto high = [&](uint32_t& w) { w = (w & 0xFFFF) | static_cast<uint32_t>((V & 0xFF) << 16); };
        // Offsets without a case, the reverb registers from 0x1C0 among them, take effect through
        // Regs alone.
        switch (offset & 0x7F) {
        case 0x00:
            s.GlobalSweep[0].Control = value;
            break;
        case 0x02:
            s.GlobalSweep[1].Control = value;
            break;
        case 0x04:
            s.ReverbVol[0] = static_cast<int32_t>(sx16(V));
            break;
        case 0x06:
            s.ReverbVol[1] = static_cast<int32_t>(sx16(V));
            break;
        case 0x08:
            low(s.VoiceOn);
            break;
        case 0x0A:
            high(s.VoiceOn);
            break;
        case 0x0C:
            low(s.VoiceOff);
            break;
        case 0x0E:
            high(s.VoiceOff);
            break;
        case 0x10:
            low(s.FM_Mode);
            break;
        case 0x12:
            high(s.FM_Mode);
            break;
        case 0x14:
            low(s.Noise_Mode);
            break;
        case 0x16:
            high(s.Noise_Mode);
            break;
        case 0x18:
            low(s.Reverb_Mode);
            break;
        case 0x1A:
            high(s.Reverb_Mode);
            break;
        case 0x1C:
            low(s.BlockEnd);
            break;
        case 0x1E:
            s.BlockEnd = (s.BlockEnd & 0xFFFF) | static_cast<uint32_t>(V << 16);
            break;
        case 0x22:
            s.ReverbWA = static_cast<uint32_t>(V * 4);
            // Moving the work area also restarts the reverb position at its beginning.
            s.ReverbCur = s.ReverbWA;
            break;
        case 0x24:
            s.IRQAddr = static_cast<uint32_t>(V * 4);
            irqExact(e, s.RWAddr);
            break;
        case 0x26:
            s.RWAddr = static_cast<uint32_t>(V * 4);
            irqExact(e, s.RWAddr);
            break;
        case 0x28:
            // Checked both before the store and after the advance: with RWAddr 0x400, an interrupt
            // address of 0x400 or 0x401 raises it. The address wraps from 0x3FFFF to 0.
            irqExact(e, s.RWAddr);
            s.SPURAM[s.RWAddr] = value;
            s.RWAddr = (s.RWAddr + 1) & 0x3FFFF;
            irqExact(e, s.RWAddr);
            break;
        case 0x2A:
            s.SPUControl = value;
            // Clearing bit 6 acknowledges the interrupt, and a low level is reported even if the
            // flag was already clear. The check that follows uses the new control value, so
            // enabling the bit on a matching transfer address raises it at once.
            if (!(V & 0x40)) {
                s.IRQAsserted = false;
                calls.irq.push_back(false);
            }
            irqExact(e, s.RWAddr);
            break;
        case 0x30:
            s.CDVol[0] = static_cast<int32_t>(sx16(V));
            break;
        case 0x32:
            s.CDVol[1] = static_cast<int32_t>(sx16(V));
            break;
        case 0x34:
            s.ExternVol[0] = static_cast<int32_t>(sx16(V));
            break;
        case 0x36:
            s.ExternVol[1] = static_cast<int32_t>(sx16(V));
            break;
        case 0x38:
            s.GlobalSweep[0].Current = value;
            break;
        case 0x3A:
            s.GlobalSweep[1].Current = value;
            break;
        default:
            break;
        }
    }
    s.Regs[(offset & 0x1FF) / 2] = value;
}

void sampleStep(SpuState& s, Calls& calls, CdSource& cd) {
    Env e{s, calls};
    // The status word shows the state from before this step. If register 0x1AC holds 4, bit 11 is
    // set while the capture position is in its upper half: 0x100 * 8 = 0x800.
    i64 status = (s.IRQAsserted ? 0x40 : 0) | (s.SPUControl & 0x3F);
    if (s.Regs[0x1AC / 2] == 4) status += (s.CWA & 0x100) * 8;
    s.Regs[0x1AE / 2] = static_cast<uint16_t>(status);

    // Voice 0 has no predecessor to modulate it; dropping its bit keeps the vi - 1 index below
    // from reaching -1.
    const i64 fmMask = s.FM_Mode & ~i64{1};
    i64 dryL = 0, dryR = 0, rvL = 0, rvR = 0;

    for (int vi = 0; vi < 24; ++vi) {
        SpuVoice& v = s.Voices[vi];
        const i64 bit = i64{1} << vi;
        // With the option on, a released voice at level zero is frozen, its decoding, sweeps and
        // phase included. Interrupts must be off because decoding could raise one, and pending
        // key-ons and noise voices need the full path. Voices 1 and 3 still write silence to their
        // capture areas.
        if (v.ADSR.EnvLevel == 0 && v.ADSR.Phase == 3 && psx_spu_silent_voice_opt == 1 &&
            v.DecodePlayDelay == 0 && !(s.SPUControl & 0x40) && !(s.VoiceOn & bit) && !(s.Noise_Mode & bit)) {
            v.PreLRSample = 0;
            if (vi == 1 || vi == 3) {
                const i64 a = (vi == 1 ? 0x400 : 0x600) | s.CWA;
                irqExact(e, a);
                s.SPURAM[a] = 0;
            }
            continue;
        }
        v.PreLRSample = 0;
        if (v.DecodePlayDelay != 0) v.IgnoreSampLA = false;

        // One decode adds 4 samples, and a step uses at most (0xFFF + 0x3FFF) >> 12 = 4, so the
        // ring keeps up. With 11 or more waiting nothing is decoded, yet the halfword before
        // CurAddr is still checked for the interrupt.
        if (v.DecodeAvail >= 11) {
            if (s.SPUControl & 0x40) irqLoose(e, (i64{v.CurAddr} - 1) & 0x3FFFF);
        } else {
            // The end flag belongs to the block just finished, so it acts when the next header is
            // due. Key-on clears DecodeFlags to stop an old end flag from diverting the new sound.
            if ((v.CurAddr & 7) == 0 && (v.DecodeFlags & 1)) {
                v.CurAddr = v.LoopAddr & ~7u;
                s.BlockEnd |= static_cast<uint32_t>(bit);
                // End without repeat silences the voice at once, but a noise voice keeps its
                // envelope since it does not play the decoded data.
                if (!(v.DecodeFlags & 2) && !(s.Noise_Mode & bit)) {
                    v.ADSR.Phase = 3;
                    v.ADSR.EnvLevel = 0;
                }
            }
            if (s.SPUControl & 0x40) irqLoose(e, v.CurAddr);
            i64 dataAddr = v.CurAddr;
            if ((v.CurAddr & 7) == 0) {
                const i64 h = s.SPURAM[v.CurAddr];
                v.DecodeShift = h & 0xF;
                v.DecodeWeight = (h >> 4) & 0xF;
                v.DecodeFlags = static_cast<uint8_t>(h >> 8);
                if ((v.DecodeFlags & 4) && !v.IgnoreSampLA) v.LoopAddr = v.CurAddr;
                // A header step consumes two halfwords, the header and the first data: from 0x1000
                // it reads data at 0x1001 and leaves CurAddr at 0x1002.
                dataAddr = (v.CurAddr + 1) & 0x3FFFF;
            }
            i64 data = s.SPURAM[dataAddr];
            int sh = v.DecodeShift;
            if (sh >= 13) {
                // For shifts of 13 and up just the top bit of each nibble counts: it yields -32768
                // >> 8 = -128, or 0 when clear.
                data &= 0x8888;
                sh = 8;
            }
            const i64 w1 = kWeights[v.DecodeWeight][0], w2 = kWeights[v.DecodeWeight][1];
            for (int i = 0; i < 4; ++i) {
                const i64 nib = sx16(((data >> (4 * i)) & 0xF) << 12);
                // The terms are floored separately before adding, and the clamped result feeds the
                // history, so rounding and saturation carry into later samples.
                const i64 smp = clamp16(asr(nib, sh) + asr(v.DecodeM2 * w2, 6) + asr(v.DecodeM1 * w1, 6));
                v.DecodeBuffer[(v.DecodeWritePos + i) % 32] = static_cast<int16_t>(smp);
                v.DecodeM2 = v.DecodeM1;
                v.DecodeM1 = static_cast<int16_t>(smp);
            }
            v.DecodeWritePos = (v.DecodeWritePos + 4) % 32;
            v.DecodeAvail += 4;
            v.CurAddr = static_cast<uint32_t>((dataAddr + 1) % 0x40000);
        }

        i64 sample;
        if (s.Noise_Mode & bit) {
            sample = sx16(s.LFSR);
        } else {
            // The phase has 12 fraction bits, and the upper eight pick one of 256 rows: 0x123 uses
            // row 0x12.
            const int16_t* row = gaussRow(static_cast<int>((v.CurPhase >> 4) & 0xFF));
            const i64 r = v.DecodeReadPos;
            i64 acc = 0;
            for (int k = 0; k < 4; ++k)
                acc += i64{row[k]} * v.DecodeBuffer[(r + k) % 32];
            sample = asr(acc, 15);
        }
        v.PreLRSample = static_cast<int32_t>(asr(sample * sx16(v.ADSR.EnvLevel), 15));
        // Captured after the envelope but before the volumes.
        if (vi == 1 || vi == 3) {
            const i64 a = (vi == 1 ? 0x400 : 0x600) | s.CWA;
            irqExact(e, a);
            s.SPURAM[a] = static_cast<uint16_t>(v.PreLRSample);
        }

        const i64 l = asr(i64{v.PreLRSample} * sx16(v.Sweep[0].Current), 15);
        const i64 rr = asr(i64{v.PreLRSample} * sx16(v.Sweep[1].Current), 15);
        dryL += l;
        dryR += rr;
        if (s.Reverb_Mode & bit) {
            rvL += l;
            rvR += rr;
        }
        // Clocked after the volumes were used, so a glide is heard from the next step.
        sweepClock(v.Sweep[0]);
        sweepClock(v.Sweep[1]);

        // Taken before the decrement, because the key-off test below ignores a key-off in the
        // first step after key-on, when the delay is still 4.
        const uint32_t delayBefore = v.DecodePlayDelay;
        if (v.DecodePlayDelay != 0) {
            v.DecodePlayDelay--;
        } else {
            envelopeClock(v);
            i64 p = v.Pitch;
            // The previous voice's sample bends the pitch: 0x1000 with a sample of 16384 gives
            // 0x1800.
            if (fmMask & bit) p = v.Pitch + asr(sx16(v.Pitch) * i64{s.Voices[vi - 1].PreLRSample}, 15);
            if (p > 0x3FFF) p = 0x3FFF;
            // 0x1000 is one whole sample: phase 0x800 plus pitch 0x1800 is 0x2000, which consumes
            // two samples and leaves a fraction of 0.
            const i64 t = i64{v.CurPhase} + p;
            v.CurPhase = static_cast<uint32_t>(t & 0xFFF);
            v.DecodeAvail = static_cast<uint32_t>(v.DecodeAvail - (t >> 12));
            v.DecodeReadPos = static_cast<uint32_t>((v.DecodeReadPos + (t >> 12)) % 32);
        }

        if ((s.VoiceOff & bit) && v.ADSR.Phase != 3 && !(delayBefore > 3)) {
            v.ADSR.Divider = 0;
            v.ADSR.Phase = 3;
        }
        // Comes after key-off, so key-on wins when both are set. The delay of 4 gives the decoder
        // time to fill the emptied ring, to 4, 8, then 12 samples, before playback moves.
        if (s.VoiceOn & bit) {
            v.ADSR.EnvLevel = 0;
            v.ADSR.Divider = 0;
            v.ADSR.Phase = 0;
            v.DecodeFlags = 0;
            v.DecodePlayDelay = 4;
            v.DecodeWritePos = v.DecodeReadPos = v.DecodeAvail = 0;
            s.BlockEnd &= ~static_cast<uint32_t>(bit);
            v.DecodeM2 = v.DecodeM1 = 0;
            v.CurPhase = 0;
            v.CurAddr = v.StartAddr & ~7u;
            v.IgnoreSampLA = false;
        }
        // Control bit 15 clear forces release at level zero, overriding even a key-on from this
        // step.
        if (!(s.SPUControl & 0x8000)) {
            v.ADSR.Phase = 3;
            v.ADSR.EnvLevel = 0;
        }
    }
    s.VoiceOn = 0;
    s.VoiceOff = 0;
    // Mutes the voices alone; CD audio is added afterwards.
    if (!(s.SPUControl & 0x4000)) dryL = dryR = rvL = rvR = 0;

    // CD audio.
    i64 cdL = 0, cdR = 0;
    if (cd.next < cd.count) {
        cdL = cd.frames[cd.next][0];
        cdR = cd.frames[cd.next][1];
        ++cd.next;
    }
    // CD samples are captured before their volume and even when control bit 0 keeps them out of
    // the mix. CWA moves on afterwards, so the voice and CD captures share one position.
    irqExact(e, s.CWA);
    s.SPURAM[s.CWA] = static_cast<uint16_t>(cdL);
    irqExact(e, s.CWA | 0x200);
    s.SPURAM[s.CWA | 0x200] = static_cast<uint16_t>(cdR);
    if (s.SPUControl & 1) {
        const i64 a = asr(cdL * s.CDVol[0], 15), b = asr(cdR * s.CDVol[1], 15);
        dryL += a;
        dryR += b;
        if (s.SPUControl & 4) {
            rvL += a;
            rvR += b;
        }
    }
    s.CWA = (s.CWA + 1) & 0x1FF;

    // Noise.
    {
        const i64 f = (s.SPUControl >> 8) & 0x3F;
        // At frequency 0 the divider needs 0x8000 / 2 = 16384 steps, and two counts of 4 are
        // needed per shift, 32768 steps in total. From 0x3C up the register shifts on every step.
        const i64 inc = f >= 0x3C ? 0x8000 : (2 << (f >> 2));
        const i64 cinc = f >= 0x3C ? 8 : 4 + (f & 3);
        s.NoiseDivider = static_cast<uint32_t>(s.NoiseDivider + inc);
        if (s.NoiseDivider & 0x8000) {
            s.NoiseDivider = 0;
            s.NoiseCounter = static_cast<uint32_t>(s.NoiseCounter + cinc);
            if (s.NoiseCounter & 8) {
                s.NoiseCounter &= 7;
                const i64 o = s.LFSR;
                // The inverted parity lets a register of zero start itself: 0 becomes 1.
                const i64 fb = 1 ^ (o >> 15 & 1) ^ (o >> 12 & 1) ^ (o >> 11 & 1) ^ (o >> 10 & 1);
                s.LFSR = static_cast<uint16_t>(((o << 1) | fb) & 0xFFFF);
            }
        }
    }

    // Reverb.
    const i64 p = s.RvbResPos;
    const i64 in[2] = {rvL, rvR};
    for (int c = 0; c < 2; ++c) {
        // Stored twice, 64 apart, so the 39-tap window reads straight on without wrapping; its
        // highest index is 63 + 38 = 101.
        s.RDSB[c][p] = static_cast<int16_t>(clamp16(in[c]));
        s.RDSB[c][p + 64] = static_cast<int16_t>(clamp16(in[c]));
    }
    i64 rout[2];
    const i64 b = ((p >> 1) + 13) & 0x1F;
    // The reverb core runs on odd steps, at half the sample rate. Both inputs are filtered first,
    // then the left channel runs to its end before the right, which can read what the left just
    // wrote.
    if (p & 1) {
        i64 d[2];
        for (int c = 0; c < 2; ++c) {
            i64 acc = 0;
            for (int k = 0; k < 39; ++k)
                acc += kH[k] * s.RDSB[c][((p + 26) & 0x3F) + k];
            d[c] = clamp16(asr(acc, 15));
        }
        for (int c = 0; c < 2; ++c) {
            const int o = c ^ 1;
            const uint32_t cc = static_cast<uint32_t>(c) * 2;
            const i64 refl1 = sReg(s, 0x1C4), refl2 = sReg(s, 0x1CE);
            const i64 apfV1 = sReg(s, 0x1D0), apfV2 = sReg(s, 0x1D2);
            const i64 s1 = asr(rvRead(e, rawReg(s, 0x1E0 + cc)) * refl2, 14);
            const i64 s2 = asr(d[c] * sReg(s, 0x1FC + cc), 14);
            const i64 inA = clamp16(asr(s1 + s2, 1));
            const i64 s3 = asr(rvRead(e, rawReg(s, 0x1F0 + static_cast<uint32_t>(o) * 2)) * refl2, 14);
            const i64 inB = clamp16(asr(s3 + s2, 1));
            // The -1 reads the halfword behind this write position, normally the result of the
            // previous pass, making a one-pole low-pass filter weighted by refl1 and its
            // complement.
            const i64 A = clamp16(asr(asr(inA * refl1, 14) +
                                          asr(mulComplement(refl1, rvRead(e, rawReg(s, 0x1D4 + cc), -1)), 14),
                                      1));
            const i64 B = clamp16(asr(asr(inB * refl1, 14) +
                                          asr(mulComplement(refl1, rvRead(e, rawReg(s, 0x1E4 + cc), -1)), 14),
                                      1));
            rvWrite(e, rawReg(s, 0x1D4 + cc), A);
            rvWrite(e, rawReg(s, 0x1E4 + cc), B);
            i64 acc = 0;
            acc += asr(rvRead(e, rawReg(s, 0x1D8 + cc)) * sReg(s, 0x1C6), 14);
            acc += asr(rvRead(e, rawReg(s, 0x1DC + cc)) * sReg(s, 0x1C8), 14);
            acc += asr(rvRead(e, rawReg(s, 0x1E8 + cc)) * sReg(s, 0x1CA), 14);
            acc += asr(rvRead(e, rawReg(s, 0x1EC + cc)) * sReg(s, 0x1CC), 14);
            // The difference wraps at 16 bits and so can point backwards: 0x10 - 0x20 = 0xFFF0,
            // which reverbAddr turns into 0x40 halfwords back. Both delayed values are read before
            // the writes below replace them.
            const i64 fa = rvRead(e, (rawReg(s, 0x1F4 + cc) - rawReg(s, 0x1C0)) & 0xFFFF);
            const i64 fb = rvRead(e, (rawReg(s, 0x1F8 + cc) - rawReg(s, 0x1C2)) & 0xFFFF);
            const i64 mda = clamp16(asr(acc + asr(fa * negSat(apfV1), 14), 1));
            const i64 mdb = clamp16(fa + asr(asr(mda * apfV1, 14) + asr(fb * negSat(apfV2), 14), 1));
            const i64 out = clamp16(fb + asr(apfV2 * mdb, 15));
            rvWrite(e, rawReg(s, 0x1F4 + cc), mda);
            rvWrite(e, rawReg(s, 0x1F8 + cc), mdb);
            s.RUSB[c][p >> 1] = static_cast<int16_t>(out);
            s.RUSB[c][(p >> 1) + 32] = static_cast<int16_t>(out);
        }
        s.ReverbCur = (s.ReverbCur + 1) & 0x3FFFF;
        if (s.ReverbCur == 0) s.ReverbCur = s.ReverbWA;
        for (int c = 0; c < 2; ++c) {
            i64 sum = 0;
            for (int k = 0; k < 20; ++k)
                sum +=
                    kH[2 * k] * s.RUSB[c][b + k]; // every other tap of the input filter, the centre skipped
            rout[c] = clamp16(asr(sum, 14));
        }
    } else {
        // Even steps take a stored sample in place of the filter. The preceding odd step gave the
        // midpoint before this sample, so the two alternate to restore the full rate.
        for (int c = 0; c < 2; ++c)
            rout[c] = s.RUSB[c][b + 9];
    }
    s.RvbResPos = static_cast<uint32_t>((p + 1) & 0x3F);

    // Output.
    if (s.OutputCount < 4096) {
        const i64 dry[2] = {dryL, dryR};
        for (int c = 0; c < 2; ++c) {
            const i64 m = clamp16(dry[c] + asr(rout[c] * s.ReverbVol[c], 15));
            // -32768 times -32768 gives +32768, the one product that leaves the 16-bit range, so a
            // cap on the upper side is enough.
            i64 o = asr(m * sx16(s.GlobalSweep[c].Current), 15);
            if (o > 32767) o = 32767;
            // Three quarters, rounded: 100 gives 302 >> 2 = 75.
            s.OutputBuffer[s.OutputCount][c] = static_cast<int16_t>(asr(3 * o + 2, 2));
        }
        // When the buffer holds 4096 frames this one is dropped, while the rest of the state still
        // advances.
        s.OutputCount++;
    }
    sweepClock(s.GlobalSweep[0]);
    sweepClock(s.GlobalSweep[1]);
}

} // namespace spu_reference
