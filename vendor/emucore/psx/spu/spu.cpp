// The SPU core's blocks and binding, its clock and sample step, the register file, sound-RAM transfers
// through the data port and DMA, and the saved state.
#include "emucore/psx/spu/spu.h"

#include "emucore/psx/spu/spu_internal.h"
#include "emucore/state/emuss.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace spu_detail;

SpuState spu_default_state{};
SpuState* spu_cur = &spu_default_state;
uint8_t spu_samples = 1;
uint8_t psx_spu_silent_voice_opt = 1;

namespace {

int32_t clocksPerReload() {
    return int32_t{spu_samples} * kSpuClocksPerSample;
}

void sampleStep(SpuState* s) {
    uint16_t status = static_cast<uint16_t>((s->IRQAsserted ? 0x40 : 0) | (s->SPUControl & 0x3F));
    if (s->Regs[kRegTransferControl] == 4) status = static_cast<uint16_t>(status + (s->CWA & 0x100) * 8);
    s->Regs[kRegStatus] = status;

    int64_t dry[2] = {0, 0};
    int64_t reverbIn[2] = {0, 0};
    runVoices(s, dry, reverbIn);
    s->VoiceOn = 0;
    s->VoiceOff = 0;
    if ((s->SPUControl & kCtrlUnmuted) == 0) {
        dry[0] = dry[1] = 0;
        reverbIn[0] = reverbIn[1] = 0;
    }
    mixOutput(s, dry, reverbIn);
}

void dataPortWrite(SpuState* s, uint16_t value) {
    irqCheck(s, s->RWAddr);
    s->SPURAM[s->RWAddr & kSpuAddressMask] = value;
    s->RWAddr = (s->RWAddr + 1) & kSpuAddressMask;
    irqCheck(s, s->RWAddr);
}

uint16_t dataPortRead(SpuState* s) {
    irqCheck(s, s->RWAddr);
    const uint16_t value = s->SPURAM[s->RWAddr & kSpuAddressMask];
    s->RWAddr = (s->RWAddr + 1) & kSpuAddressMask;
    irqCheck(s, s->RWAddr);
    return value;
}

void setLow(uint32_t& word, uint16_t value) {
    word = (word & 0xFFFF0000u) | value;
}

// The high registers of the per-voice bit masks cover voices 16 to 23 only.
void setVoiceHigh(uint32_t& word, uint16_t value) {
    word = (word & 0xFFFFu) | static_cast<uint32_t>(value & 0xFF) << 16;
}

void writeVoiceRegister(SpuState* s, uint32_t offset, uint16_t value) {
    SpuVoice& voice = s->Voices[offset >> 4];
    switch (offset & 0xF) {
    case 0x0:
    case 0x2:
        voice.Sweep[(offset & 2) / 2].Control = value;
        break;
    case 0x4:
        voice.Pitch = value;
        break;
    case 0x6:
        voice.StartAddr = uint32_t{value} * 4;
        break;
    case 0x8:
        voice.ADSRControl = (voice.ADSRControl & 0xFFFF0000u) | value;
        deriveEnvelope(voice);
        break;
    case 0xA:
        voice.ADSRControl = (voice.ADSRControl & 0xFFFFu) | uint32_t{value} << 16;
        deriveEnvelope(voice);
        break;
    case 0xC:
        voice.ADSR.EnvLevel = value;
        break;
    case 0xE:
        voice.LoopAddr = uint32_t{value} * 4;
        voice.IgnoreSampLA = true;
        break;
    default:
        break;
    }
}

void writeGlobalRegister(SpuState* s, uint32_t offset, uint16_t value) {
    switch (offset & 0x7F) {
    case 0x00:
    case 0x02:
        s->GlobalSweep[(offset & 2) / 2].Control = value;
        break;
    case 0x04:
    case 0x06:
        s->ReverbVol[(offset & 2) / 2] = s16(value);
        break;
    case 0x08:
        setLow(s->VoiceOn, value);
        break;
    case 0x0A:
        setVoiceHigh(s->VoiceOn, value);
        break;
    case 0x0C:
        setLow(s->VoiceOff, value);
        break;
    case 0x0E:
        setVoiceHigh(s->VoiceOff, value);
        break;
    case 0x10:
        setLow(s->FM_Mode, value);
        break;
    case 0x12:
        setVoiceHigh(s->FM_Mode, value);
        break;
    case 0x14:
        setLow(s->Noise_Mode, value);
        break;
    case 0x16:
        setVoiceHigh(s->Noise_Mode, value);
        break;
    case 0x18:
        setLow(s->Reverb_Mode, value);
        break;
    case 0x1A:
        setVoiceHigh(s->Reverb_Mode, value);
        break;
    case 0x1C:
        setLow(s->BlockEnd, value);
        break;
    case 0x1E:
        s->BlockEnd = (s->BlockEnd & 0xFFFFu) | uint32_t{value} << 16;
        break;
    case 0x22:
        s->ReverbWA = uint32_t{value} * 4;
        s->ReverbCur = s->ReverbWA;
        break;
    case 0x24:
        s->IRQAddr = uint32_t{value} * 4;
        irqCheck(s, s->RWAddr);
        break;
    case 0x26:
        s->RWAddr = uint32_t{value} * 4;
        irqCheck(s, s->RWAddr);
        break;
    case 0x28:
        dataPortWrite(s, value);
        break;
    case 0x2A:
        s->SPUControl = value;
        if ((value & kCtrlIrq) == 0) {
            s->IRQAsserted = false;
            IRQ_Assert(9, false);
        }
        irqCheck(s, s->RWAddr);
        break;
    case 0x30:
        s->CDVol[0] = s16(value);
        if (std::getenv("ZENTRIX_CDVOL_DBG") != nullptr) std::fprintf(stderr, "[cdvol] L=%d\n", s->CDVol[0]);
        break;
    case 0x32:
        s->CDVol[1] = s16(value);
        break;
    case 0x34:
    case 0x36:
        s->ExternVol[(offset & 2) / 2] = s16(value);
        break;
    case 0x38:
    case 0x3A:
        s->GlobalSweep[(offset & 2) / 2].Current = value;
        break;
    default:
        break;
    }
}

// Restores the ranges a loaded block must hold before anything runs: the ring positions and the sound-RAM
// addresses index arrays directly, and a clock outside one reload would hold the sample steps back or run
// millions at once. Three more fields are held to what the console holds. The pitch position keeps its 12-bit
// fraction: the bits above it would be subtracted from the decoded-sample count at the next step, which can
// wrap it to billions and stop the voice's decoding for as many steps. The interrupt address keeps the 18
// bits a register write gives it: a wider one matches no address the checks compare, and the interrupt a game
// armed would never come. The interrupt flag is clear while SPUCNT's interrupt bit is, as a write that clears
// the bit leaves it: a flag held high would keep the line high, and the next match would raise no edge. Every
// other field keeps the value stored; the envelope parameters among them, which the sample step only compares
// or masks.
void repairLoadedState(SpuState* s) {
    for (SpuVoice& voice : s->Voices) {
        voice.DecodeWritePos &= 0x1F;
        voice.DecodeReadPos &= 0x1F;
        voice.StartAddr &= kSpuAddressMask;
        voice.CurAddr &= kSpuAddressMask;
        voice.LoopAddr &= kSpuAddressMask;
        voice.CurPhase &= 0xFFF;
    }
    if (s->clock_divider < 1 || s->clock_divider > clocksPerReload()) s->clock_divider = clocksPerReload();
    s->RWAddr &= kSpuAddressMask;
    s->CWA &= 0x1FF;
    s->ReverbWA &= kSpuAddressMask;
    s->RvbResPos &= 0x3F;
    s->ReverbCur &= kSpuAddressMask;
    s->IRQAddr &= kSpuAddressMask;
    if ((s->SPUControl & kCtrlIrq) == 0) s->IRQAsserted = false;
}

// The most decoded samples a voice's ring holds.
constexpr uint32_t kMostDecodedSamples = sizeof SpuVoice::DecodeBuffer / sizeof SpuVoice::DecodeBuffer[0];

// Values no console holds that would stop a voice for good if taken as they stand; a stream carrying one is
// refused, with `why` naming it. A voice holding more decoded samples than its ring decodes nothing until
// the count runs down, for up to 2^32 steps: its address stands still, and the end flag and the interrupt at
// its next block wait as long. A delay longer than a key-on's holds the envelope and the pitch and ignores
// key-off for as many steps.
bool consoleCouldHold(const SpuState& s, std::string& why) {
    const auto refuse = [&why](uint32_t n, const char* field, uint32_t value, uint32_t most) {
        why = "Voices[" + std::to_string(n) + "]." + field + " " + std::to_string(value) + ", above " +
              std::to_string(most);
        return false;
    };
    for (uint32_t n = 0; n < kSpuVoices; ++n) {
        const SpuVoice& voice = s.Voices[n];
        if (voice.DecodeAvail > kMostDecodedSamples)
            return refuse(n, "DecodeAvail", voice.DecodeAvail, kMostDecodedSamples);
        if (voice.DecodePlayDelay > kKeyOnDelay)
            return refuse(n, "DecodePlayDelay", voice.DecodePlayDelay, kKeyOnDelay);
    }
    return true;
}

// The text of the last load refused for a value; see SPU_StateRefusal.
std::string& refusal() {
    static std::string text;
    return text;
}

// Entry names of the saved state, one set per voice, built once.
struct VoiceNames {
    std::string buffer, m2, m1, playDelay, writePos, readPos, avail, shift, weight, flags, ignoreLoop;
    std::string sweep[2][3];
    std::string pitch, phase, start, cur, adsrControl, loop, preLr;
    std::string envLevel, envDivider, envPhase, attackExp, sustainExp, sustainDec, releaseExp;
    std::string attackRate, decayRate, sustainRate, releaseRate, sustainLevel;
};

const std::vector<VoiceNames>& voiceNames() {
    static const std::vector<VoiceNames> names = [] {
        std::vector<VoiceNames> all(kSpuVoices);
        for (uint32_t n = 0; n < kSpuVoices; ++n) {
            VoiceNames& v = all[n];
            const std::string p = "Voices[" + std::to_string(n) + "].";
            v.buffer = "&" + p + "DecodeBuffer[0]";
            v.m2 = p + "DecodeM2";
            v.m1 = p + "DecodeM1";
            v.playDelay = p + "DecodePlayDelay";
            v.writePos = p + "DecodeWritePos";
            v.readPos = p + "DecodeReadPos";
            v.avail = p + "DecodeAvail";
            v.shift = p + "DecodeShift";
            v.weight = p + "DecodeWeight";
            v.flags = p + "DecodeFlags";
            v.ignoreLoop = p + "IgnoreSampLA";
            for (int k = 0; k < 2; ++k) {
                const std::string sweep =
                    "((spu_cur->Voices)[" + std::to_string(n) + "].Sweep[" + std::to_string(k) + "]).";
                v.sweep[k][0] = sweep + "Control";
                v.sweep[k][1] = sweep + "Current";
                v.sweep[k][2] = sweep + "Divider";
            }
            v.pitch = p + "Pitch";
            v.phase = p + "CurPhase";
            v.start = p + "StartAddr";
            v.cur = p + "CurAddr";
            v.adsrControl = p + "ADSRControl";
            v.loop = p + "LoopAddr";
            v.preLr = p + "PreLRSample";
            v.envLevel = p + "ADSR.EnvLevel";
            v.envDivider = p + "ADSR.Divider";
            v.envPhase = p + "ADSR.Phase";
            v.attackExp = p + "ADSR.AttackExp";
            v.sustainExp = p + "ADSR.SustainExp";
            v.sustainDec = p + "ADSR.SustainDec";
            v.releaseExp = p + "ADSR.ReleaseExp";
            v.attackRate = p + "ADSR.AttackRate";
            v.decayRate = p + "ADSR.DecayRate";
            v.sustainRate = p + "ADSR.SustainRate";
            v.releaseRate = p + "ADSR.ReleaseRate";
            v.sustainLevel = p + "ADSR.SustainLevel";
        }
        return all;
    }();
    return names;
}

constexpr uint32_t kEntriesPerVoice = 36;
constexpr uint32_t kGlobalEntries = 32;
constexpr uint32_t kStateEntries = kSpuVoices * kEntriesPerVoice + kGlobalEntries;

constexpr uint32_t S = kStateFlagScalar;
constexpr uint32_t W16 = kStateFlag16;
constexpr uint32_t W32 = kStateFlag32;
constexpr uint32_t B = kStateFlagBool;

template <typename T>
StateEntry entry(T& field, uint32_t flags, const std::string& name) {
    return {&field, static_cast<uint32_t>(sizeof field), flags, name.c_str()};
}

template <typename T>
StateEntry entry(T& field, uint32_t flags, const char* name) {
    return {&field, static_cast<uint32_t>(sizeof field), flags, name};
}

// The saved state's entries over `s`, in the stream's order, ending with the closing entry.
std::vector<StateEntry> stateTable(SpuState* s) {
    const std::vector<VoiceNames>& names = voiceNames();

    std::vector<StateEntry> table;
    table.reserve(kStateEntries + 1);
    for (uint32_t n = 0; n < kSpuVoices; ++n) {
        SpuVoice& v = s->Voices[n];
        const VoiceNames& nm = names[n];
        table.push_back(entry(v.DecodeBuffer, W16, nm.buffer));
        table.push_back(entry(v.DecodeM2, S, nm.m2));
        table.push_back(entry(v.DecodeM1, S, nm.m1));
        table.push_back(entry(v.DecodePlayDelay, S, nm.playDelay));
        table.push_back(entry(v.DecodeWritePos, S, nm.writePos));
        table.push_back(entry(v.DecodeReadPos, S, nm.readPos));
        table.push_back(entry(v.DecodeAvail, S, nm.avail));
        table.push_back(entry(v.DecodeShift, S, nm.shift));
        table.push_back(entry(v.DecodeWeight, S, nm.weight));
        table.push_back(entry(v.DecodeFlags, S, nm.flags));
        table.push_back(entry(v.IgnoreSampLA, B, nm.ignoreLoop));
        for (int k = 0; k < 2; ++k) {
            table.push_back(entry(v.Sweep[k].Control, S, nm.sweep[k][0]));
            table.push_back(entry(v.Sweep[k].Current, S, nm.sweep[k][1]));
            table.push_back(entry(v.Sweep[k].Divider, S, nm.sweep[k][2]));
        }
        table.push_back(entry(v.Pitch, S, nm.pitch));
        table.push_back(entry(v.CurPhase, S, nm.phase));
        table.push_back(entry(v.StartAddr, S, nm.start));
        table.push_back(entry(v.CurAddr, S, nm.cur));
        table.push_back(entry(v.ADSRControl, S, nm.adsrControl));
        table.push_back(entry(v.LoopAddr, S, nm.loop));
        table.push_back(entry(v.PreLRSample, S, nm.preLr));
        table.push_back(entry(v.ADSR.EnvLevel, S, nm.envLevel));
        table.push_back(entry(v.ADSR.Divider, S, nm.envDivider));
        table.push_back(entry(v.ADSR.Phase, S, nm.envPhase));
        table.push_back(entry(v.ADSR.AttackExp, B, nm.attackExp));
        table.push_back(entry(v.ADSR.SustainExp, B, nm.sustainExp));
        table.push_back(entry(v.ADSR.SustainDec, B, nm.sustainDec));
        table.push_back(entry(v.ADSR.ReleaseExp, B, nm.releaseExp));
        table.push_back(entry(v.ADSR.AttackRate, S, nm.attackRate));
        table.push_back(entry(v.ADSR.DecayRate, S, nm.decayRate));
        table.push_back(entry(v.ADSR.SustainRate, S, nm.sustainRate));
        table.push_back(entry(v.ADSR.ReleaseRate, S, nm.releaseRate));
        table.push_back(entry(v.ADSR.SustainLevel, S, nm.sustainLevel));
    }
    table.push_back(entry(s->NoiseDivider, S, "NoiseDivider"));
    table.push_back(entry(s->NoiseCounter, S, "NoiseCounter"));
    table.push_back(entry(s->LFSR, S, "LFSR"));
    table.push_back(entry(s->FM_Mode, S, "FM_Mode"));
    table.push_back(entry(s->Noise_Mode, S, "Noise_Mode"));
    table.push_back(entry(s->Reverb_Mode, S, "Reverb_Mode"));
    table.push_back(entry(s->ReverbWA, S, "ReverbWA"));
    table.push_back(entry(s->GlobalSweep[0].Control, S, "((spu_cur->GlobalSweep)[0]).Control"));
    table.push_back(entry(s->GlobalSweep[0].Current, S, "((spu_cur->GlobalSweep)[0]).Current"));
    table.push_back(entry(s->GlobalSweep[0].Divider, S, "((spu_cur->GlobalSweep)[0]).Divider"));
    table.push_back(entry(s->GlobalSweep[1].Control, S, "((spu_cur->GlobalSweep)[1]).Control"));
    table.push_back(entry(s->GlobalSweep[1].Current, S, "((spu_cur->GlobalSweep)[1]).Current"));
    table.push_back(entry(s->GlobalSweep[1].Divider, S, "((spu_cur->GlobalSweep)[1]).Divider"));
    table.push_back(entry(s->ReverbVol, W32, "ReverbVol"));
    table.push_back(entry(s->CDVol, W32, "CDVol"));
    table.push_back(entry(s->ExternVol, W32, "ExternVol"));
    table.push_back(entry(s->IRQAddr, S, "IRQAddr"));
    table.push_back(entry(s->RWAddr, S, "RWAddr"));
    table.push_back(entry(s->SPUControl, S, "SPUControl"));
    table.push_back(entry(s->VoiceOn, S, "VoiceOn"));
    table.push_back(entry(s->VoiceOff, S, "VoiceOff"));
    table.push_back(entry(s->BlockEnd, S, "BlockEnd"));
    table.push_back(entry(s->CWA, S, "CWA"));
    table.push_back(entry(s->Regs, W16, "regs.Regs"));
    table.push_back(entry(s->AuxRegs, W16, "AuxRegs"));
    table.push_back(entry(s->RDSB, W16, "&RDSB[0][0]"));
    table.push_back(entry(s->RvbResPos, S, "RvbResPos"));
    table.push_back(entry(s->RUSB, W16, "&RUSB[0][0]"));
    table.push_back(entry(s->ReverbCur, S, "ReverbCur"));
    table.push_back(entry(s->IRQAsserted, B, "IRQAsserted"));
    table.push_back(entry(s->clock_divider, S, "clock_divider"));
    table.push_back(entry(s->SPURAM, W16, "SPURAM"));
    table.push_back({nullptr, 0, 0, nullptr});
    return table;
}

} // namespace

extern "C" {

SpuState* SPU_NewState() {
    // Zeroed memory: every field of a new block reads as 0.
    return static_cast<SpuState*>(std::calloc(1, sizeof(SpuState)));
}

void SPU_FreeState(SpuState* block) {
    // The default block takes the freed one's place, so no entry point reaches freed memory.
    if (block == spu_cur) spu_cur = &spu_default_state;
    std::free(block);
}

void SPU_BindState(SpuState* block) {
    spu_cur = block != nullptr ? block : &spu_default_state;
}

void SPU_Init() {
    std::memset(static_cast<void*>(current()), 0, sizeof(SpuState));
}

void SPU_Power() {
    SpuState* s = current();
    std::memset(static_cast<void*>(s->Voices), 0, sizeof s->Voices);
    // The console's envelope steps follow from the ADSR registers, which read 0 now: a sustain level of
    // 0x800, never 0, for a voice keyed on before its ADSR is written.
    for (SpuVoice& voice : s->Voices)
        deriveEnvelope(voice);
    std::memset(static_cast<void*>(&s->NoiseDivider), 0,
                offsetof(SpuState, clock_divider) - offsetof(SpuState, NoiseDivider));
    std::memset(s->SPURAM, 0, sizeof s->SPURAM);
    s->clock_divider = clocksPerReload();
}

void SPU_Kill() {}

int32_t SPU_UpdateFromCDC(int32_t clocks) {
    SpuState* s = current();
    const int64_t left = int64_t{s->clock_divider} - clocks;
    if (left > 0) {
        // Held at the largest count: a negative call that carried it past the largest 32-bit signed count
        // would wrap it negative, and the next call would run millions of sample steps at once.
        s->clock_divider = static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max()));
        return s->clock_divider;
    }
    const int64_t reload = clocksPerReload();
    const int64_t reloads = (-left) / reload + 1;
    s->clock_divider = static_cast<int32_t>(left + reloads * reload);
    const int64_t steps = reloads * spu_samples;
    for (int64_t i = 0; i < steps; ++i)
        sampleStep(s);
    return s->clock_divider;
}

int32_t SPU_Render(int16_t* destination, int32_t maximum) {
    SpuState* s = current();
    const uint32_t count = s->OutputCount;
    const uint32_t n =
        maximum < 0 || static_cast<uint32_t>(maximum) > count ? count : static_cast<uint32_t>(maximum);
    if (n != 0) std::memcpy(destination, s->OutputBuffer, n * sizeof s->OutputBuffer[0]);
    std::memmove(s->OutputBuffer, s->OutputBuffer[n], (count - n) * sizeof s->OutputBuffer[0]);
    s->OutputCount = count - n;
    return static_cast<int32_t>(n);
}

void SPU_Write(int32_t /*timestamp*/, uint32_t offset, uint16_t value) {
    SpuState* s = current();
    offset &= 0x3FF;
    if (offset < 0x180) {
        writeVoiceRegister(s, offset, value);
    } else if (offset < 0x200) {
        writeGlobalRegister(s, offset, value);
    } else if (offset < 0x260) {
        s->Voices[(offset - 0x200) / 4].Sweep[(offset & 2) / 2].Current = value;
        return;
    } else {
        if (offset < 0x280) s->AuxRegs[(offset & 0x1F) / 2] = value;
        return;
    }
    s->Regs[regIndex(offset)] = value;
}

uint16_t SPU_Read(int32_t /*timestamp*/, uint32_t offset) {
    SpuState* s = current();
    offset &= 0x3FF;
    if (offset >= 0x280) return 0xFFFF;
    if (offset >= 0x260) return s->AuxRegs[(offset & 0x1F) / 2];
    if (offset >= 0x200) return s->Voices[(offset - 0x200) / 4].Sweep[(offset & 2) / 2].Current;
    if (offset < 0x180) {
        const SpuVoice& voice = s->Voices[offset >> 4];
        switch (offset & 0xF) {
        case 0xC:
            return voice.ADSR.EnvLevel;
        case 0xE:
            return static_cast<uint16_t>(voice.LoopAddr >> 2);
        default:
            return s->Regs[regIndex(offset)];
        }
    }
    switch (offset & 0x7F) {
    case 0x1C:
        return static_cast<uint16_t>(s->BlockEnd);
    case 0x1E:
        return static_cast<uint16_t>(s->BlockEnd >> 16);
    case 0x28:
        return dataPortRead(s);
    case 0x2A:
        return s->SPUControl;
    case 0x38:
    case 0x3A:
        return s->GlobalSweep[(offset & 2) / 2].Current;
    case 0x3C:
        return 0;
    default:
        return s->Regs[regIndex(offset)];
    }
}

void SPU_WriteDMA(uint32_t word) {
    SpuState* s = current();
    for (int half = 0; half < 2; ++half) {
        irqCheck(s, s->RWAddr);
        s->SPURAM[s->RWAddr & kSpuAddressMask] = static_cast<uint16_t>(word >> (16 * half));
        s->RWAddr = (s->RWAddr + 1) & kSpuAddressMask;
    }
    irqCheck(s, s->RWAddr);
}

uint32_t SPU_ReadDMA() {
    SpuState* s = current();
    uint32_t word = 0;
    for (int half = 0; half < 2; ++half) {
        irqCheck(s, s->RWAddr);
        word |= uint32_t{s->SPURAM[s->RWAddr & kSpuAddressMask]} << (16 * half);
        s->RWAddr = (s->RWAddr + 1) & kSpuAddressMask;
    }
    irqCheck(s, s->RWAddr);
    return word;
}

int SPU_StateAction(StateStream* state, int load, int dataOnly) {
    SpuState* s = current();
    if (load == 0) {
        std::vector<StateEntry> table = stateTable(s);
        return EMUSS_StateAction(state, load, dataOnly, table.data(), "SPU");
    }
    refusal().clear();
    // The stream is walked into a copy of the block, which is checked before it replaces the block: a stream
    // refused for a value leaves the block as it was.
    int result = 0;
    std::unique_ptr<SpuState> staged(new (std::nothrow) SpuState(*s));
    if (staged != nullptr) {
        std::vector<StateEntry> table = stateTable(staged.get());
        result = EMUSS_StateAction(state, load, dataOnly, table.data(), "SPU");
    }
    if (result != 0) {
        if (!consoleCouldHold(*staged, refusal())) {
            IRQ_Assert(9, s->IRQAsserted);
            return 0;
        }
        std::memcpy(static_cast<void*>(s), static_cast<const void*>(staged.get()), sizeof(SpuState));
    }
    // Whatever the walk answered, the block is repaired: a stream taken is put in range here, and a load
    // that did not take the stream copied nothing, so the repair finds a running block in range (only a clock
    // a negative call raised past one reload, or the 0 of a block never powered, becomes a full reload). The
    // line is restated at the block's own level.
    repairLoadedState(s);
    IRQ_Assert(9, s->IRQAsserted);
    return result;
}

const char* SPU_StateRefusal() {
    return refusal().c_str();
}

void SPU_PeekRAM(uint8_t* destination) {
    std::memcpy(destination, current()->SPURAM, sizeof current()->SPURAM);
}

void SPU_PokeRAM(const uint8_t* source) {
    std::memcpy(current()->SPURAM, source, sizeof current()->SPURAM);
}

} // extern "C"
