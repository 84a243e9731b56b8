// Shared fixture of the SPU core tests: each test works on a block of its own, powered on and bound for the
// test's duration, with doubles of the machine's interrupt entry and CD-audio pull.
#pragma once

#include "emucore/psx/spu/spu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace spu_test {

// What the core reported through IRQ_Assert, and the CD-audio frames it will pull (then (0, 0)).
struct MachineDouble {
    std::vector<std::pair<int, bool>> irqCalls;
    std::deque<std::array<int32_t, 2>> cdFrames;
    int cdPulls = 0;
};
MachineDouble& machine();

// ADPCM flag bits of a block header.
inline constexpr uint8_t kEnd = 1;
inline constexpr uint8_t kRepeat = 2;
inline constexpr uint8_t kLoopStart = 4;

// One 8-halfword ADPCM block: the header, then 28 nibbles, lowest nibble of each halfword first.
std::array<uint16_t, 8> adpcmBlock(uint8_t shift, uint8_t filter, uint8_t flags,
                                   const std::array<uint8_t, 28>& nibbles);

struct SpuFixture : ::testing::Test {
    SpuState* block = nullptr;

    void SetUp() override;
    void TearDown() override;

    static void write(uint32_t offset, uint16_t value) { SPU_Write(0, offset, value); }
    static uint16_t read(uint32_t offset) { return SPU_Read(0, offset); }
    // Runs `n` sample steps.
    static void steps(int n) {
        for (int i = 0; i < n; ++i)
            SPU_UpdateFromCDC(kSpuClocksPerSample);
    }
    // Copies halfwords into sound RAM at a halfword address through the data port.
    static void poke(uint32_t address, const uint16_t* words, size_t count);
    template <size_t N>
    static void poke(uint32_t address, const std::array<uint16_t, N>& words) {
        poke(address, words.data(), N);
    }
    // Voice v's register at `reg` (0x0 to 0xE).
    static void voiceWrite(uint32_t v, uint32_t reg, uint16_t value) { write(v * 16 + reg, value); }
    static void keyOn(uint32_t mask) {
        write(0x188, static_cast<uint16_t>(mask));
        write(0x18A, static_cast<uint16_t>(mask >> 16));
    }
    static void keyOff(uint32_t mask) {
        write(0x18C, static_cast<uint16_t>(mask));
        write(0x18E, static_cast<uint16_t>(mask >> 16));
    }
    // Drains the output buffer.
    static std::vector<std::array<int16_t, 2>> drain();
    SpuVoice& voice(uint32_t v) { return block->Voices[v]; }
};

} // namespace spu_test
