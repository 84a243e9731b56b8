// The sound processor core (SPU): 24 voices playing 4-bit ADPCM samples from 512 KiB of sound RAM, each with
// pitch, an ADSR envelope and a stereo volume sweep; a noise generator; frequency modulation between
// neighbouring voices; the CD-audio input with its capture buffers; a reverb unit working inside sound RAM;
// and an interrupt on a chosen sound-RAM address. It produces one signed 16-bit stereo frame per 768 CPU
// clocks (44,100 frames a second) into an output buffer that the caller drains.
//
// All of one machine's SPU state lives in one `SpuState` block; every entry point works on the block that
// `spu_cur` designates, so several machines can exist side by side while the one that runs binds its block
// first. The core knows nothing of fields, threads or the bus: its caller decides when to advance it and
// forwards its interrupt line.
//
// Main thread only: the core, its globals and every block belong to the thread that runs guest code.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateStream;

// One volume: a fixed value or a glide, clocked once per sample step (not while the silent-voice skip
// passes its voice over).
struct SpuSweep {
    uint16_t Control;
    uint16_t Current; // read as a signed volume
    uint32_t Divider;
};

// A voice's ADSR envelope. The rates, directions and sustain level are derived from `ADSRControl` when
// the guest writes either half of it, never at clock time.
struct SpuEnvelope {
    uint16_t EnvLevel; // used as signed
    uint32_t Divider;
    uint32_t Phase; // 0 attack, 1 decay, 2 sustain, 3 release
    bool AttackExp;
    bool SustainExp;
    bool SustainDec;
    bool ReleaseExp;
    uint32_t AttackRate;
    uint32_t DecayRate;
    uint32_t SustainRate;
    uint32_t ReleaseRate;
    int32_t SustainLevel;
};

struct SpuVoice {
    int16_t DecodeBuffer[32]; // ring of decoded samples
    int16_t DecodeM2;         // ADPCM filter history: the second-newest decoded sample
    int16_t DecodeM1;         // the newest decoded sample
    uint32_t DecodePlayDelay; // steps left before a keyed-on voice starts advancing
    uint32_t DecodeWritePos;  // ring index of the next decoded sample
    uint32_t DecodeReadPos;   // ring index of the oldest of the four interpolation taps
    uint32_t DecodeAvail;     // decoded samples not yet consumed
    bool IgnoreSampLA;        // a loop address written by the guest wins over loop-start flags in the data
    uint8_t DecodeShift;
    uint8_t DecodeWeight;
    uint8_t DecodeFlags;
    SpuSweep Sweep[2]; // left, right
    uint16_t Pitch;    // 0x1000 = one decoded sample per output frame
    uint32_t CurPhase; // 12-bit fraction of the position
    uint32_t StartAddr;
    uint32_t CurAddr;
    uint32_t ADSRControl; // low register in bits 0 to 15
    uint32_t LoopAddr;
    int32_t PreLRSample; // this step's sample after the envelope, before the left/right volumes
    SpuEnvelope ADSR;
};

inline constexpr uint32_t kSpuVoices = 24;
inline constexpr uint32_t kSpuRamHalfwords = 0x40000;
inline constexpr uint32_t kSpuAddressMask = 0x3FFFF;
inline constexpr uint32_t kSpuOutputFrames = 4096;
inline constexpr int32_t kSpuClocksPerSample = 768;

// Sound-RAM addresses are halfword indices (18 bits). The saved state names its entries after these fields;
// the output buffer and its count are not saved.
struct SpuState {
    SpuVoice Voices[kSpuVoices];

    uint32_t NoiseDivider;
    uint32_t NoiseCounter;
    uint16_t LFSR;
    uint32_t FM_Mode;
    uint32_t Noise_Mode;
    uint32_t Reverb_Mode;
    uint32_t ReverbWA;
    SpuSweep GlobalSweep[2];
    int32_t ReverbVol[2];
    int32_t CDVol[2];
    int32_t ExternVol[2]; // stored and saved; nothing is mixed with it
    uint32_t IRQAddr;
    uint32_t RWAddr;
    uint16_t SPUControl;
    uint32_t VoiceOn;  // key-on bits written since the last sample step
    uint32_t VoiceOff; // key-off bits written since the last sample step
    uint32_t BlockEnd;
    uint32_t CWA; // capture write position, 0 to 0x1FF

    uint16_t Regs[256];   // last value written to each halfword register below offset 0x200; each sample
                          // step writes the status register's (0x1AE)
    uint16_t AuxRegs[16]; // offsets 0x260 to 0x27F

    int16_t RDSB[2][128]; // reverb input history, left and right
    int16_t RUSB[2][64];  // reverb output history, left and right
    uint32_t RvbResPos;
    uint32_t ReverbCur;
    bool IRQAsserted;

    int32_t clock_divider; // CPU clocks until the next sample step

    uint32_t OutputCount;
    int16_t OutputBuffer[kSpuOutputFrames][2]; // left then right, oldest first

    uint16_t SPURAM[kSpuRamHalfwords];
};

extern "C" {

extern SpuState spu_default_state;       // current whenever no machine's block is bound
extern SpuState* spu_cur;                // the current block
extern uint8_t spu_samples;              // sample steps made per reload of the clock (1)
extern uint8_t psx_spu_silent_voice_opt; // 1: a released voice at level 0 is skipped, unless interrupts are
                                         // on or it is keyed on, in its start delay or playing noise

// A block with every byte 0 (null when memory runs out), and its release; releasing the current block makes
// spu_default_state current.
SpuState* SPU_NewState();
void SPU_FreeState(SpuState* block);
// Makes `block` current; null makes spu_default_state current.
void SPU_BindState(SpuState* block);
// Sets every field of the current block to 0, sound RAM, clock and output buffer included.
void SPU_Init();
// Power-on reset of the current block; the output buffer keeps its frames.
void SPU_Power();
void SPU_Kill();

// Advances the core by `clocks` CPU clocks; answers the clocks until the next sample step.
int32_t SPU_UpdateFromCDC(int32_t clocks);
// Moves up to `maximum` frames (all when negative) from the front of the output buffer into `destination`
// (interleaved left/right); answers the frames moved.
int32_t SPU_Render(int16_t* destination, int32_t maximum);

// Register access at an offset within the SPU's 1 KiB window. The time stamp is ignored.
void SPU_Write(int32_t timestamp, uint32_t offset, uint16_t value);
uint16_t SPU_Read(int32_t timestamp, uint32_t offset);
// One DMA word: two halfwords at the transfer address, low first.
void SPU_WriteDMA(uint32_t word);
uint32_t SPU_ReadDMA();

// Saves (load 0) or loads the current block as the state-stream chunk "SPU"; 1 when the walk succeeded and,
// for a load, the block took the stream. A load walks the stream into a copy of the block; it refuses (0, the
// block unchanged) a voice holding more than 32 decoded samples or a key-on delay above 4 steps, and
// otherwise replaces the block with the copy. A load refused for a value leaves the block as it was; after
// any other load (one that did not take the stream stores nothing) the block's ring positions and addresses
// are masked into range, the pitch fractions to 12 bits, a clock outside 1..768 becomes 768 and the
// interrupt flag is cleared while SPUCNT's interrupt bit is. Every other field, the envelope parameters
// included, is taken as stored. After every load the interrupt line is restated at the block's level.
// `dataOnly` is handed to the walk as it is.
int SPU_StateAction(StateStream* state, int load, int dataOnly = 0);
// Why the last load refused its stream's values: the entry, its value and the limit ("Voices[3].DecodeAvail
// 40, above 32"). Empty when the last load was taken, or refused because its stream did not read or no copy
// of the block could be made.
const char* SPU_StateRefusal();

// Copies all of sound RAM (524288 bytes) out of or into the current block.
void SPU_PeekRAM(uint8_t* destination);
void SPU_PokeRAM(const uint8_t* source);

// Supplied by the machine, not by the core: the interrupt entry (the SPU reports source 9) and the CD-audio
// sample pull (one stereo frame, each channel in -32768..32767; (0, 0) when no stream is bound); the XA
// stream defines the pull. Both are referenced weakly: the core's archive comes after the runtime's on a
// link line, and a program may pull a core object for an unrelated reason (a shared template instance)
// without running the core. Every program that runs the core links their definitions (the runtime's, or a
// test's or the benchmark's doubles).
[[gnu::weak]] void IRQ_Assert(int source, bool level);
[[gnu::weak]] void CDC_GetCDAudioSample(int32_t out[2]);

} // extern "C"
