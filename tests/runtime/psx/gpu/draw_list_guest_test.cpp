// A guest program sets the draw environment through the GP0 port, builds an ordering table of triangles,
// quads, lines and sprites (with a CLUT and a texture uploaded by the list itself) and hands it to the GPU by
// DMA channel 2 in linked-list mode. The device's VRAM must then be exactly the reference model's image of
// the same words: the environment, then the list as it lies in RAM. The record tap watches every textured
// command on the way and would end the run on a CLUT it disagrees with.
#include "guest/draw_list.h"
#include "gpu_reference.h"
#include "guest_fixture.h"

#include "cpu/recomp_executor.h"
#include "psx/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using zentrix::test::GuestMachine;

TEST(DrawListGuest, TheDeviceDrawsTheOrderingTableAsTheModelDoes) {
    GuestMachine m;
    Core& core = m.core();
    const psx::cpu::PsxExeLoadResult loaded = m.loadExe(DRAW_LIST_EXE);
    ASSERT_TRUE(loaded.identity) << loaded.error;
    const psx::cpu::ExecutionResult r =
        core.recompExecutor().executeUntilExit(core.regs.pc, psx::cpu::ExecutionBudget{1u << 22, 1u << 22});
    ASSERT_EQ(r.reason, psx::cpu::ExecutionExitReason::hostService) << r.detail;
    ASSERT_EQ(core.regs.r[2], 0u);
    EXPECT_EQ(core.mem_r32(0x1F8010A8) & 0x01000000u, 0u) << "the channel finished";

    gpu_test::GpuReference model;
    for (const std::uint32_t w : std::vector<std::uint32_t>(DL_ENV_WORDS))
        model.gp0(w);
    // The list as the DMA walks it: a header of (word count, next node), the words, until the end mark.
    std::uint32_t node = DL_OT;
    int nodes = 0;
    for (;; ++nodes) {
        ASSERT_LT(nodes, 100) << "the list does not end";
        const std::uint32_t header = m.ramWord(node);
        for (std::uint32_t i = 0; i < header >> 24; ++i)
            model.gp0(m.ramWord(node + 4 + 4 * i));
        if ((header & 0x800000) != 0) break;
        node = 0x80000000 | (header & 0xFFFFFF);
    }

    const std::span<std::uint16_t> vram = core.gpuDevice().vram();
    ASSERT_EQ(vram.size(), model.vram.size());
    for (std::size_t i = 0; i < vram.size(); ++i) {
        ASSERT_EQ(vram[i], model.vram[i]) << "VRAM column " << i % 1024 << ", row " << i / 1024;
    }
    // The picture is there: the flat sprite at (200, 160) + (16, 8), colour 0x204080 in 15 bits, and the
    // CLUT the list uploaded.
    EXPECT_EQ(vram[(168 + 2) * 1024 + 216 + 2], 16 | 8 << 5 | 4 << 10);
    EXPECT_NE(vram[480 * 1024 + 1], 0);
}

} // namespace
