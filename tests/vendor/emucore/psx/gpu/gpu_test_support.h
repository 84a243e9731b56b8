// Shared fixture of the GPU core tests: the core is initialised once per test suite (NTSC, visible lines 0
// to 239, native resolution, as the device does) and powered on afresh for every test.
#pragma once

#include "emucore/psx/gpu/gpu.h"
#include "emucore/state/emuss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <vector>

namespace gpu_test {

// A GP0 position or size word: y (or height) in the high half, x (or width) in the low half.
inline uint32_t xy(uint32_t x, uint32_t y) {
    return (y << 16) | x;
}

// A GP0 vertex word: x in bits 0-10, y in bits 16-26 (negative values keep their low 11 bits).
inline uint32_t pos(int32_t x, int32_t y) {
    return (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 16;
}
// A GP0 texel word: u, v and the high halfword (CLUT or page).
inline uint32_t tex(uint32_t u, uint32_t v, uint32_t high = 0) {
    return u | v << 8 | high << 16;
}

// A state stream that releases its buffer.
struct OwnedStream {
    StateStream s{};
    OwnedStream() = default;
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    ~OwnedStream() { std::free(s.data); }
};

// The core's saved state, and a restore from one (1 when it was taken).
inline std::vector<uint8_t> saveGpuState() {
    OwnedStream out;
    out.s.initialCapacity = 1u << 21;
    EXPECT_EQ(GPU_StateAction(&out.s, 0, 0), 1);
    return std::vector<uint8_t>(out.s.data, out.s.data + out.s.length);
}
inline int loadGpuState(std::vector<uint8_t>& blob) {
    StateStream in{blob.data(), 0, static_cast<uint32_t>(blob.size()), 0, 0};
    return GPU_StateAction(&in, 1, 0);
}

inline uint32_t census(GpuCensus index) {
    return static_cast<uint32_t>(zentrix_gpu_census[index]);
}

struct GpuFixture : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(GPU_Init(false, 0, 239, 0)); }
    static void TearDownTestSuite() { GPU_Destroy(); }

    void SetUp() override {
        GPU_SetEndOfFieldHook(nullptr);
        GPU_StartFrame(nullptr);
        GPU_Power();
        GPU_ResetTS();
        zentrix_gpu_grant_drawtime();
    }
    void TearDown() override {
        GPU_SetEndOfFieldHook(nullptr);
        GPU_StartFrame(nullptr);
    }

    static void gp0(uint32_t word) { GPU_Write(0, 0, word); }
    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words)
            gp0(w);
    }
    static void gp0(std::span<const uint32_t> words) {
        for (uint32_t w : words)
            gp0(w);
    }
    // Sends the words, each after a fresh grant as the device gives it, and answers what the last word's
    // command consumed.
    static int64_t sendCharged(std::span<const uint32_t> words) {
        for (uint32_t w : words) {
            zentrix_gpu_grant_drawtime();
            gp0(w);
        }
        return int64_t{kGpuDrawTimeGrant} - GPU.DrawTimeAvail;
    }
    static int64_t sendCharged(std::initializer_list<uint32_t> words) {
        return sendCharged(std::span<const uint32_t>(words.begin(), words.size()));
    }
    static std::vector<uint16_t> vramCopy() {
        return std::vector<uint16_t>(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    }
    static void gp1(uint32_t word) { GPU_Write(0, 4, word); }
    static uint32_t status() { return GPU_Read(0, 4); }
    static uint32_t read() { return GPU_Read(0, 0); }

    static uint16_t& vram(uint32_t x, uint32_t y) { return GPU.GPURAM[(y & 511) * 1024 + (x & 1023)]; }

    // A CPU-to-VRAM transfer of `pixels` into the rectangle.
    static void upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::vector<uint16_t>& pixels) {
        gp0({0xA0000000, xy(x, y), xy(w, h)});
        for (size_t i = 0; i < pixels.size(); i += 2) {
            const uint32_t high = i + 1 < pixels.size() ? pixels[i + 1] : 0;
            gp0(pixels[i] | high << 16);
        }
    }
};

} // namespace gpu_test
