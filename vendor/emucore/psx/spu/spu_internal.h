// Pieces of the SPU core shared by its source files: the tables, the interrupt checks, the clocked
// generators and the two halves of the sample step. Not part of the core's interface.
#pragma once

#include "emucore/psx/spu/spu.h"

#include <array>
#include <cstdint>

namespace spu_detail {

// ADPCM filter weights (newest, second-newest sample) by filter index; indices 5 to 15 act as 0.
extern const int32_t Weights[16][2];
// The Gaussian interpolation table g of 512 entries, row i = (g[255 - i], g[511 - i], g[256 + i], g[i]).
extern const std::array<std::array<int16_t, 4>, 256> FIR_Table;

// Halfword indices into Regs of the registers the core reads back from there.
inline constexpr uint32_t regIndex(uint32_t offset) {
    return (offset & 0x1FF) / 2;
}
inline constexpr uint32_t kRegStatus = regIndex(0x1AE);
inline constexpr uint32_t kRegTransferControl = regIndex(0x1AC);

inline constexpr uint16_t kCtrlCdAudio = 1u << 0;
inline constexpr uint16_t kCtrlCdReverb = 1u << 2;
inline constexpr uint16_t kCtrlIrq = 1u << 6;
inline constexpr uint16_t kCtrlReverbWrites = 1u << 7;
inline constexpr uint16_t kCtrlUnmuted = 1u << 14;
inline constexpr uint16_t kCtrlEnabled = 1u << 15;

inline constexpr uint32_t kPhaseAttack = 0;
inline constexpr uint32_t kPhaseDecay = 1;
inline constexpr uint32_t kPhaseSustain = 2;
inline constexpr uint32_t kPhaseRelease = 3;

// Sample steps a keyed-on voice waits before it advances.
inline constexpr uint32_t kKeyOnDelay = 4;

// The current block, binding the default block first when none is.
inline SpuState* current() {
    SpuState* s = spu_cur;
    if (s == nullptr) {
        SPU_BindState(nullptr);
        s = spu_cur;
    }
    return s;
}

inline int32_t sat16(int64_t x) {
    return x < -32768 ? -32768 : (x > 32767 ? 32767 : static_cast<int32_t>(x));
}

inline int32_t s16(uint32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Exact match: register, data-port, DMA, capture and reverb accesses.
inline void irqCheck(SpuState* s, uint32_t address) {
    if ((s->SPUControl & kCtrlIrq) != 0 && s->IRQAddr == address) {
        s->IRQAsserted = true;
        IRQ_Assert(9, true);
    }
}

// Loose match of the decoder: the address itself or the start of its 8-halfword block.
inline void irqCheckLoose(SpuState* s, uint32_t address) {
    if ((s->SPUControl & kCtrlIrq) != 0 && (s->IRQAddr == address || s->IRQAddr == (address & ~7u))) {
        s->IRQAsserted = true;
        IRQ_Assert(9, true);
    }
}

// Step and divider increment of a clocked ramp.
struct Ramp {
    int32_t step;
    uint32_t increment;
};

// The rate rule shared by the envelopes and sweeps for rate r (0 to 127) and a direction, then the
// exponential adjustments at value v (rising: slower near the top; falling: the step scaled by v) and the
// floor that turns a zero increment into 1 below a limit rate.
Ramp ramp(uint32_t rate, bool rising);
void slowNearTop(Ramp& rp, uint32_t rate, int32_t v);
void scaleByValue(Ramp& rp, int32_t v);
void floorIncrement(Ramp& rp, uint32_t rate, uint32_t limit);

// Rederives a voice's envelope parameters from its ADSRControl.
void deriveEnvelope(SpuVoice& voice);
void clockEnvelope(SpuVoice& voice);
void clockSweep(SpuSweep& sweep);
void clockNoise(SpuState* s);

// The back half of a sample step: CD audio, noise, reverb, the output frame and the main-volume sweeps.
// `dry` and `reverbIn` are the voices' accumulators (left, right).
void mixOutput(SpuState* s, int64_t dry[2], int64_t reverbIn[2]);

// The 24 voices of one sample step into the accumulators.
void runVoices(SpuState* s, int64_t dry[2], int64_t reverbIn[2]);

} // namespace spu_detail
