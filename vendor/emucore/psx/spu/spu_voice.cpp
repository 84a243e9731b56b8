// The front half of the SPU's sample step: each voice decodes its ADPCM blocks into a ring, interpolates
// its sample at the current pitch position (a noise voice takes the noise generator's instead), scales it by
// the envelope and the two volumes, advances, and takes the key-off and key-on bits written since the last
// step and the enable bit. A silent released voice may be passed over whole.
#include "emucore/psx/spu/spu_internal.h"

#include <algorithm>

namespace spu_detail {

namespace {

// Capture buffers of voices 1 and 3 in sound RAM.
void captureVoice(SpuState* s, uint32_t v, int32_t sample) {
    const uint32_t address = (v == 1 ? 0x400u : 0x600u) | s->CWA;
    irqCheck(s, address);
    s->SPURAM[address] = static_cast<uint16_t>(sample);
}

// Decodes the next four samples of a voice into its ring, following the end and loop flags of its blocks.
void decodeHalfword(SpuState* s, SpuVoice& voice, uint32_t v) {
    if ((voice.CurAddr & 7) == 0 && (voice.DecodeFlags & 1) != 0) {
        voice.CurAddr = voice.LoopAddr & ~7u & kSpuAddressMask;
        s->BlockEnd |= 1u << v;
        if ((voice.DecodeFlags & 2) == 0 && (s->Noise_Mode & (1u << v)) == 0) {
            voice.ADSR.Phase = kPhaseRelease;
            voice.ADSR.EnvLevel = 0;
        }
    }
    if ((s->SPUControl & kCtrlIrq) != 0) irqCheckLoose(s, voice.CurAddr);

    uint32_t address = voice.CurAddr & kSpuAddressMask;
    if ((address & 7) == 0) {
        const uint16_t header = s->SPURAM[address];
        voice.DecodeShift = header & 0xF;
        voice.DecodeWeight = (header >> 4) & 0xF;
        voice.DecodeFlags = static_cast<uint8_t>(header >> 8);
        if ((voice.DecodeFlags & 4) != 0 && !voice.IgnoreSampLA) voice.LoopAddr = address;
        address = (address + 1) & kSpuAddressMask;
    }

    uint32_t data = s->SPURAM[address];
    uint32_t shift = voice.DecodeShift;
    if (shift >= 13) {
        data &= 0x8888;
        shift = 8;
    }
    // A header gives four bits, but a loaded block may hold any byte here: the mask keeps the row in the
    // table.
    const int32_t w1 = Weights[voice.DecodeWeight & 0xF][0];
    const int32_t w2 = Weights[voice.DecodeWeight & 0xF][1];
    for (uint32_t i = 0; i < 4; ++i) {
        const int32_t nibble = static_cast<int16_t>(static_cast<uint16_t>(((data >> (4 * i)) & 0xF) << 12));
        const int32_t sample =
            sat16((nibble >> shift) + ((voice.DecodeM2 * w2) >> 6) + ((voice.DecodeM1 * w1) >> 6));
        voice.DecodeBuffer[(voice.DecodeWritePos + i) & 31] = static_cast<int16_t>(sample);
        voice.DecodeM2 = voice.DecodeM1;
        voice.DecodeM1 = static_cast<int16_t>(sample);
    }
    voice.DecodeWritePos = (voice.DecodeWritePos + 4) & 31;
    voice.DecodeAvail += 4;
    voice.CurAddr = (address + 1) & kSpuAddressMask;
}

int32_t interpolate(const SpuVoice& voice) {
    const auto& row = FIR_Table[(voice.CurPhase >> 4) & 0xFF];
    const uint32_t r = voice.DecodeReadPos;
    const int16_t* b = voice.DecodeBuffer;
    const int32_t sum =
        row[0] * b[r & 31] + row[1] * b[(r + 1) & 31] + row[2] * b[(r + 2) & 31] + row[3] * b[(r + 3) & 31];
    return sum >> 15;
}

void keyOn(SpuState* s, SpuVoice& voice, uint32_t v) {
    voice.ADSR.EnvLevel = 0;
    voice.ADSR.Divider = 0;
    voice.ADSR.Phase = kPhaseAttack;
    voice.DecodeFlags = 0;
    voice.DecodePlayDelay = kKeyOnDelay;
    voice.DecodeWritePos = 0;
    voice.DecodeReadPos = 0;
    voice.DecodeAvail = 0;
    s->BlockEnd &= ~(1u << v);
    voice.DecodeM2 = 0;
    voice.DecodeM1 = 0;
    voice.CurPhase = 0;
    voice.CurAddr = voice.StartAddr & ~7u & kSpuAddressMask;
    voice.IgnoreSampLA = false;
}

} // namespace

void runVoices(SpuState* s, int64_t dry[2], int64_t reverbIn[2]) {
    const uint32_t modulated = s->FM_Mode & ~1u;
    const bool irqEnabled = (s->SPUControl & kCtrlIrq) != 0;
    int32_t previous = 0; // PreLRSample of the voice before, as computed in this step

    for (uint32_t v = 0; v < kSpuVoices; ++v) {
        SpuVoice& voice = s->Voices[v];
        const uint32_t bit = 1u << v;

        if (voice.ADSR.EnvLevel == 0 && voice.ADSR.Phase == kPhaseRelease && psx_spu_silent_voice_opt == 1 &&
            voice.DecodePlayDelay == 0 && !irqEnabled && (s->VoiceOn & bit) == 0 &&
            (s->Noise_Mode & bit) == 0) {
            voice.PreLRSample = 0;
            if (v == 1 || v == 3) captureVoice(s, v, 0);
            previous = 0;
            continue;
        }

        voice.PreLRSample = 0;
        if (voice.DecodePlayDelay != 0) voice.IgnoreSampLA = false;

        if (voice.DecodeAvail >= 11) {
            if (irqEnabled) irqCheckLoose(s, (voice.CurAddr - 1) & kSpuAddressMask);
        } else {
            decodeHalfword(s, voice, v);
        }

        const int32_t sample = (s->Noise_Mode & bit) != 0 ? s16(s->LFSR) : interpolate(voice);
        voice.PreLRSample = (sample * s16(voice.ADSR.EnvLevel)) >> 15;
        if (v == 1 || v == 3) captureVoice(s, v, voice.PreLRSample);

        const int32_t left = (voice.PreLRSample * s16(voice.Sweep[0].Current)) >> 15;
        const int32_t right = (voice.PreLRSample * s16(voice.Sweep[1].Current)) >> 15;
        dry[0] += left;
        dry[1] += right;
        if ((s->Reverb_Mode & bit) != 0) {
            reverbIn[0] += left;
            reverbIn[1] += right;
        }
        clockSweep(voice.Sweep[0]);
        clockSweep(voice.Sweep[1]);

        const uint32_t delayAtStart = voice.DecodePlayDelay;
        if (voice.DecodePlayDelay != 0) {
            --voice.DecodePlayDelay;
        } else {
            clockEnvelope(voice);
            int32_t p = voice.Pitch;
            if ((modulated & bit) != 0) p += (s16(voice.Pitch) * previous) >> 15;
            p = std::min(p, 0x3FFF);
            const uint32_t t = voice.CurPhase + static_cast<uint32_t>(p);
            voice.CurPhase = t & 0xFFF;
            voice.DecodeAvail -= t >> 12;
            voice.DecodeReadPos = (voice.DecodeReadPos + (t >> 12)) & 31;
        }

        if ((s->VoiceOff & bit) != 0 && voice.ADSR.Phase != kPhaseRelease && delayAtStart <= 3) {
            voice.ADSR.Divider = 0;
            voice.ADSR.Phase = kPhaseRelease;
        }
        if ((s->VoiceOn & bit) != 0) keyOn(s, voice, v);
        if ((s->SPUControl & kCtrlEnabled) == 0) {
            voice.ADSR.Phase = kPhaseRelease;
            voice.ADSR.EnvLevel = 0;
        }
        previous = voice.PreLRSample;
    }
}

} // namespace spu_detail
