// The back half of the SPU's sample step: one frame of CD audio mixed in and captured, the noise clock,
// the reverb unit at half rate inside its sound-RAM work area, the output frame and the main volume.
#include "emucore/psx/spu/spu_internal.h"

#include <cstdio>
#include <cstdlib>

namespace spu_detail {

namespace {

// Reverb registers as halfword indices into Regs (offsets 0x1C0 to 0x1FE). Paired registers are left
// then right.
enum ReverbRegister : uint32_t {
    kApfOffset1 = regIndex(0x1C0),
    kApfOffset2 = regIndex(0x1C2),
    kReflVolume1 = regIndex(0x1C4),
    kCombVolume1 = regIndex(0x1C6),
    kReflVolume2 = regIndex(0x1CE),
    kApfVolume1 = regIndex(0x1D0),
    kApfVolume2 = regIndex(0x1D2),
    kSameSideDest = regIndex(0x1D4),
    kComb1Src = regIndex(0x1D8),
    kComb2Src = regIndex(0x1DC),
    kSameSideSrc = regIndex(0x1E0),
    kDiffSideDest = regIndex(0x1E4),
    kComb3Src = regIndex(0x1E8),
    kComb4Src = regIndex(0x1EC),
    kDiffSideSrc = regIndex(0x1F0),
    kApf1Dest = regIndex(0x1F4),
    kApf2Dest = regIndex(0x1F8),
    kInputVolume = regIndex(0x1FC),
};

// The input side halves the rate with 39 taps; the output side doubles it with the odd taps of the same
// filter.
constexpr int32_t kDownTaps[39] = {-1,   0, 2,     0, -10,   0,     35,    0, -103,  0, 266,  0, -616, 0,
                                   1332, 0, -2960, 0, 10246, 16384, 10246, 0, -2960, 0, 1332, 0, -616, 0,
                                   266,  0, -103,  0, 35,    0,     -10,   0, 2,     0, -1};
constexpr int32_t kUpTaps[20] = {-1,    2,     -10,  35,   -103, 266,  -616, 1332, -2960, 10246,
                                 10246, -2960, 1332, -616, 266,  -103, 35,   -10,  2,     -1};

int32_t reg(const SpuState* s, uint32_t index) {
    return s16(s->Regs[index]);
}

int32_t negate(int32_t x) {
    return x == -32768 ? 0x7FFF : -x;
}

// `sample` scaled by (32768 - alpha), the complementary volume of the reflection filters; at alpha -32768
// that complement wraps to -65536, and a sample of -32768 then gives 0.
int64_t complementary(int32_t alpha, int32_t sample) {
    if (alpha != -32768) return int64_t{sample} * (32768 - alpha);
    return sample == -32768 ? 0 : int64_t{sample} * -65536;
}

// Reverb address of register value `o` (in units of 4 halfwords) plus `extra`: an offset from the moving
// origin, wrapping within the work area, which runs from ReverbWA to the end of sound RAM. An origin high in
// a small work area plus a long offset passes the end by more than the area's length; it keeps wrapping
// inside the area, so the unit never reaches past sound RAM, nor below its work area from an origin inside
// it.
uint32_t reverbAddress(const SpuState* s, uint32_t o, int32_t extra) {
    uint32_t a = s->ReverbCur + ((o * 4 + static_cast<uint32_t>(extra)) & kSpuAddressMask);
    if (a >= kSpuRamHalfwords) {
        const uint32_t start = s->ReverbWA & kSpuAddressMask;
        a = start + (a - kSpuRamHalfwords) % (kSpuRamHalfwords - start);
    }
    return a;
}

int32_t reverbRead(SpuState* s, uint32_t o, int32_t extra = 0) {
    const uint32_t a = reverbAddress(s, o & 0xFFFF, extra);
    irqCheck(s, a);
    return static_cast<int16_t>(s->SPURAM[a]);
}

void reverbWrite(SpuState* s, uint32_t o, int32_t value) {
    if ((s->SPUControl & kCtrlReverbWrites) == 0) return;
    const uint32_t a = reverbAddress(s, o & 0xFFFF, 0);
    irqCheck(s, a);
    s->SPURAM[a] = static_cast<uint16_t>(value);
}

void mixCdAudio(SpuState* s, int64_t dry[2], int64_t reverbIn[2]) {
    int32_t frame[2] = {0, 0};
    CDC_GetCDAudioSample(frame);

    irqCheck(s, s->CWA);
    s->SPURAM[s->CWA] = static_cast<uint16_t>(frame[0]);
    irqCheck(s, s->CWA | 0x200);
    s->SPURAM[s->CWA | 0x200] = static_cast<uint16_t>(frame[1]);

    // Developer print of the CD volume while CD audio plays; the setting is read once per process.
    static const bool printVolume = std::getenv("ZENTRIX_XAMIX_DBG") != nullptr;
    static bool printed = false;
    static int32_t lastPrinted = 0;
    if (printVolume && (frame[0] != 0 || frame[1] != 0) && (!printed || s->CDVol[0] != lastPrinted)) {
        std::fprintf(stderr, "[xamix] CDVolL=%d (on=%d) raw0=%d\n", s16(static_cast<uint32_t>(s->CDVol[0])),
                     s->SPUControl & kCtrlCdAudio, frame[0]);
        printed = true;
        lastPrinted = s->CDVol[0];
    }

    if ((s->SPUControl & kCtrlCdAudio) != 0) {
        const int64_t left = (int64_t{frame[0]} * s->CDVol[0]) >> 15;
        const int64_t right = (int64_t{frame[1]} * s->CDVol[1]) >> 15;
        dry[0] += left;
        dry[1] += right;
        if ((s->SPUControl & kCtrlCdReverb) != 0) {
            reverbIn[0] += left;
            reverbIn[1] += right;
        }
    }
    s->CWA = (s->CWA + 1) & 0x1FF;
}

// One reverb cycle of channel c on its half-rate input sample `in`; answers the channel's output sample.
int32_t reverbChannel(SpuState* s, uint32_t c, int32_t in) {
    const uint32_t other = c ^ 1;
    const int32_t reflVolume1 = reg(s, kReflVolume1);
    const int32_t reflVolume2 = reg(s, kReflVolume2);
    const int32_t apfVolume1 = reg(s, kApfVolume1);
    const int32_t apfVolume2 = reg(s, kApfVolume2);

    const int32_t s1 = (reverbRead(s, s->Regs[kSameSideSrc + c]) * reflVolume2) >> 14;
    const int32_t s2 = (in * reg(s, kInputVolume + c)) >> 14;
    const int32_t inA = sat16((int64_t{s1} + s2) >> 1);
    const int32_t s3 = (reverbRead(s, s->Regs[kDiffSideSrc + other]) * reflVolume2) >> 14;
    const int32_t inB = sat16((int64_t{s3} + s2) >> 1);

    const int64_t sameEcho = complementary(reflVolume1, reverbRead(s, s->Regs[kSameSideDest + c], -1)) >> 14;
    const int32_t a = sat16((((int64_t{inA} * reflVolume1) >> 14) + sameEcho) >> 1);
    const int64_t diffEcho = complementary(reflVolume1, reverbRead(s, s->Regs[kDiffSideDest + c], -1)) >> 14;
    const int32_t b = sat16((((int64_t{inB} * reflVolume1) >> 14) + diffEcho) >> 1);
    reverbWrite(s, s->Regs[kSameSideDest + c], a);
    reverbWrite(s, s->Regs[kDiffSideDest + c], b);

    int64_t acc = 0;
    acc += (reverbRead(s, s->Regs[kComb1Src + c]) * reg(s, kCombVolume1)) >> 14;
    acc += (reverbRead(s, s->Regs[kComb2Src + c]) * reg(s, kCombVolume1 + 1)) >> 14;
    acc += (reverbRead(s, s->Regs[kComb3Src + c]) * reg(s, kCombVolume1 + 2)) >> 14;
    acc += (reverbRead(s, s->Regs[kComb4Src + c]) * reg(s, kCombVolume1 + 3)) >> 14;

    const int32_t fa = reverbRead(s, static_cast<uint16_t>(s->Regs[kApf1Dest + c] - s->Regs[kApfOffset1]));
    const int32_t fb = reverbRead(s, static_cast<uint16_t>(s->Regs[kApf2Dest + c] - s->Regs[kApfOffset2]));
    const int32_t mda = sat16((acc + ((int64_t{fa} * negate(apfVolume1)) >> 14)) >> 1);
    const int32_t mdb =
        sat16(fa + ((((int64_t{mda} * apfVolume1) >> 14) + ((int64_t{fb} * negate(apfVolume2)) >> 14)) >> 1));
    const int32_t out = sat16(fb + ((int64_t{apfVolume2} * mdb) >> 15));
    reverbWrite(s, s->Regs[kApf1Dest + c], mda);
    reverbWrite(s, s->Regs[kApf2Dest + c], mdb);
    return out;
}

void runReverb(SpuState* s, const int64_t reverbIn[2], int32_t out[2]) {
    const uint32_t p = s->RvbResPos & 0x3F;
    for (uint32_t c = 0; c < 2; ++c) {
        const auto in = static_cast<int16_t>(sat16(reverbIn[c]));
        s->RDSB[c][p] = in;
        s->RDSB[c][p + 64] = in;
    }

    const uint32_t b = ((p >> 1) + 13) & 0x1F;
    if ((p & 1) != 0) {
        int32_t down[2];
        for (uint32_t c = 0; c < 2; ++c) {
            const int16_t* history = &s->RDSB[c][((p + 26) & 0x3F)];
            int64_t sum = 0;
            for (uint32_t k = 0; k < 39; ++k)
                sum += kDownTaps[k] * history[k];
            down[c] = sat16(sum >> 15);
        }
        for (uint32_t c = 0; c < 2; ++c) {
            const auto value = static_cast<int16_t>(reverbChannel(s, c, down[c]));
            s->RUSB[c][p >> 1] = value;
            s->RUSB[c][(p >> 1) + 32] = value;
        }
        s->ReverbCur = (s->ReverbCur + 1) & kSpuAddressMask;
        if (s->ReverbCur == 0) s->ReverbCur = s->ReverbWA;
        for (uint32_t c = 0; c < 2; ++c) {
            int64_t sum = 0;
            for (uint32_t k = 0; k < 20; ++k)
                sum += kUpTaps[k] * s->RUSB[c][b + k];
            out[c] = sat16(sum >> 14);
        }
    } else {
        for (uint32_t c = 0; c < 2; ++c)
            out[c] = s->RUSB[c][b + 9];
    }
    s->RvbResPos = (p + 1) & 0x3F;
}

} // namespace

void mixOutput(SpuState* s, int64_t dry[2], int64_t reverbIn[2]) {
    mixCdAudio(s, dry, reverbIn);
    clockNoise(s);

    int32_t reverbOut[2];
    runReverb(s, reverbIn, reverbOut);

    if (s->OutputCount < kSpuOutputFrames) {
        int16_t* frame = s->OutputBuffer[s->OutputCount];
        for (uint32_t c = 0; c < 2; ++c) {
            const int32_t m = sat16(int64_t{dry[c]} + ((int64_t{reverbOut[c]} * s->ReverbVol[c]) >> 15));
            int32_t o = (m * s16(s->GlobalSweep[c].Current)) >> 15;
            if (o > 32767) o = 32767;
            frame[c] = static_cast<int16_t>((3 * o + 2) >> 2);
        }
        ++s->OutputCount;
    }

    clockSweep(s->GlobalSweep[0]);
    clockSweep(s->GlobalSweep[1]);
}

} // namespace spu_detail
