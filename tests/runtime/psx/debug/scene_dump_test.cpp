// The scene and display listings over ordering tables the tests write into RAM, with host packets spliced
// in: how each command is classified and sized, where a packet's listing stops, the totals, the frame the
// scene-dump setting names, and the display lines.
#include "psx/debug/scene_dump.h"

#include "case_name.h"
#include "executor_fixture.h"
#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/debug/image_write.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/gpu/host_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::CvarOverride;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kOtBase = 0x80100000;
constexpr std::uint32_t kSecond = 0x80100400;
constexpr std::uint32_t kThird = 0x80100800;

// A node at `node` holding `words` and linking to `next` (0xFFFFFF ends the list).
void putNode(Core& core, std::uint32_t node, std::uint32_t next, const Words& words) {
    core.mem_w32(node, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF), ExecutableWriteSource::cpu);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(node + 4 + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
}

std::string header(std::uint32_t table) {
    char text[80];
    std::snprintf(text, sizeof text, "[scene] f0 OT@0x%08X \u2014 classified display list:\n", table);
    return text;
}

struct SceneCase {
    const char* name;
    Words first, second, third; // the three nodes' packets
    Words hostBeforeSecond;     // a host packet drawn before the second node (none when empty)
    std::string listed;         // the lines between the header and the totals
    std::string totals;
};

class SceneListing : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneListing, ClassifiesEveryPacketOfTheTable) {
    const SceneCase& c = GetParam();
    GuestMachine machine;
    Core& core = machine.core();
    putNode(core, kOtBase, kSecond, c.first);
    putNode(core, kSecond, kThird, c.second);
    putNode(core, kThird, 0xFFFFFF, c.third);
    if (!c.hostBeforeSecond.empty()) core.hostPackets().insertBefore(core, kOtBase, kSecond, c.hostBeforeSecond);
    core.lastOrderingTable = kOtBase & 0x1FFFFC;

    int last = 0;
    const std::optional<std::string> text =
        psx::debug::captureText([&](std::FILE* file) { last = psx::debug::dumpScene(core, file); });
    ASSERT_TRUE(text.has_value());
    const std::string totals = "[scene] f0 totals: " + c.totals + "\n";
    EXPECT_EQ(*text, header(kOtBase) + c.listed + totals);
    EXPECT_EQ(last, int(totals.size())) << "the result is that of the last line";
}

INSTANTIATE_TEST_SUITE_P(
    SceneDump, SceneListing,
    ::testing::Values(
        SceneCase{"an empty table", {}, {}, {}, {}, "",
                  "poly=0 rect=0 line=0 fill=0 vramcopy=0 upload=0 env=0 host-packets=0"},
        // The fill after the line is in the same packet and is not listed; the next packet is.
        SceneCase{"a line stops its packet",
                  {0x40FFFFFF, 0x00000000, 0x00100010, 0x02010203, 0x00000000, 0x00100010},
                  {0x02040506, 0x00200010, 0x00080008},
                  {},
                  {},
                  "  FILL rgb=(6,5,4) at(16,32) 8x8\n",
                  "poly=0 rect=0 line=1 fill=1 vramcopy=0 upload=0 env=0 host-packets=0"},
        // Gouraud (bit 28) and semi-transparent (bit 25), untextured: listed as flat. Opaque and textured
        // ones are only counted; each takes its own size, so the fill behind them is found.
        SceneCase{"polygons",
                  {0x32302010, 0x00000000, 0x00405060, 0x00000010, 0x00708090, 0x00100000,
                   0x20FFFFFF, 0x00000000, 0x00000010, 0x00100000,
                   0x2E000000, 0, 0, 0, 0, 0, 0, 0, 0,
                   0x3A0A0B0C, 0, 0, 0, 0, 0, 0, 0,
                   0x02000001, 0x00000000, 0x00010001},
                  {},
                  {},
                  {},
                  "  POLY semi flat rgb=(16,32,48) [fade/overlay?]\n"
                  "  POLY semi flat rgb=(12,11,10) [fade/overlay?]\n"
                  "  FILL rgb=(1,0,0) at(0,0) 1x1\n",
                  "poly=4 rect=0 line=0 fill=1 vramcopy=0 upload=0 env=0 host-packets=0"},
        // A variable textured sprite (4 words), a 16 x 16 one (3 words) and a 1 x 1 tile (2 words).
        SceneCase{"rectangles and settings",
                  {0xE1000200, 0x64808080, 0, 0, 0x00100010, 0x7C808080, 0, 0, 0x68FFFFFF, 0, 0xE6000000},
                  {},
                  {},
                  {},
                  "",
                  "poly=0 rect=3 line=0 fill=0 vramcopy=0 upload=0 env=2 host-packets=0"},
        SceneCase{"a copy",
                  {0x80000000, 0x00200010, 0x00400030, 0x00080010},
                  {},
                  {},
                  {},
                  "  COPY src(16,32)->dst(48,64) 16x8 [reflection/fade]\n",
                  "poly=0 rect=0 line=0 fill=0 vramcopy=1 upload=0 env=0 host-packets=0"},
        // The fill is the packet's last word: its position and size are 0.
        SceneCase{"a fill at a packet's last word",
                  {0xE3000000, 0x02112233},
                  {},
                  {},
                  {},
                  "  FILL rgb=(51,34,17) at(0,0) 0x0\n",
                  "poly=0 rect=0 line=0 fill=1 vramcopy=0 upload=0 env=1 host-packets=0"},
        // The upload's image words are read as commands in turn: an environment word, then a fill.
        SceneCase{"upload image words",
                  {0xA0000000, 0x00000000, 0x00010004, 0xE2000000, 0x02030201, 0x00050004, 0x00020002},
                  {},
                  {},
                  {},
                  "  FILL rgb=(1,2,3) at(4,5) 2x2\n",
                  "poly=0 rect=0 line=0 fill=1 vramcopy=0 upload=1 env=1 host-packets=0"},
        // The host's packet is listed where it is drawn: after the first node, before the second.
        SceneCase{"a host packet",
                  {0x02000001, 0x00000000, 0x00010001},
                  {0x02000003, 0x00000000, 0x00010001},
                  {},
                  {0x02000002, 0x00000000, 0x00010001},
                  "  FILL rgb=(1,0,0) at(0,0) 1x1\n"
                  "  FILL rgb=(2,0,0) at(0,0) 1x1\n"
                  "  FILL rgb=(3,0,0) at(0,0) 1x1\n",
                  "poly=0 rect=0 line=0 fill=3 vramcopy=0 upload=0 env=0 host-packets=1"}),
    [](const auto& info) { return zentrix::test::caseName(info.param.name); });

// The scene-dump setting names a frame (the presenter's count of built pictures): the table the machine
// starts on that frame is listed on channel "scene", line by line, just before it is drawn.
TEST(SceneDump, TheSettingNamesTheFrameWhoseTableIsLogged) {
    struct Case {
        const char* setting;
        bool logged;
    } cases[] = {{"-1", false}, {"0", true}, {"1", false}};
    for (const Case& c : cases) {
        GuestMachine machine;
        Core& core = machine.core();
        putNode(core, kOtBase, 0xFFFFFF, {0x02000001, 0x00000000, 0x00010001});
        ASSERT_EQ(machine.game().presenter.builds, 0u);
        const CvarOverride setting("ZENTRIX_SCENEDUMP", c.setting);
        LogCapture log;
        psx::gpu::dma2LinkedList(core, kOtBase);
        EXPECT_EQ(core.lastOrderingTable, kOtBase & 0x1FFFFC);
        if (!c.logged) {
            EXPECT_EQ(log.count("[scene]"), 0u) << c.setting;
            continue;
        }
        const std::vector<std::string> lines = log.snapshot();
        ASSERT_EQ(lines.size(), 3u) << c.setting;
        EXPECT_EQ(log.count("[scene] [scene] f0 OT@0x80100000 \u2014 classified display list:"), 1u);
        EXPECT_EQ(log.count("[scene]   FILL rgb=(1,0,0) at(0,0) 1x1"), 1u);
        EXPECT_EQ(log.count("[scene] [scene] f0 totals: poly=0 rect=0 line=0 fill=1 "), 1u);
    }
}

TEST(SceneDump, DisplayLinesNameTheScannedRectangleAndTheDrawingOrigin) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::string expected;
    } cases[] = {
        {"PAL", 0x09, "[disp] f0 display VRAM rect = (64,32) 320x240 PAL\n  draw area origin = (8,16)\n"},
        {"NTSC 24-bit", 0x13,
         "[disp] f0 display VRAM rect = (64,32) 640x240 NTSC  24-BIT\n  draw area origin = (8,16)\n"},
    };
    for (const Case& c : cases) {
        GuestMachine machine;
        Core& core = machine.core();
        psx::gpu::gp1Write(core, 0x05000000 | 64 | 32 << 10);
        psx::gpu::gp1Write(core, 0x07000000 | 16 | 256 << 10);
        psx::gpu::gp1Write(core, 0x08000000 | c.mode);
        core.gpuDevice().gp0(0xE3000000 | 8 | 16 << 10, {});
        int last = 0;
        const std::optional<std::string> text =
            psx::debug::captureText([&](std::FILE* file) { last = psx::debug::dumpDisplay(core, file); });
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.expected) << c.name;
        EXPECT_EQ(last, int(std::string("  draw area origin = (8,16)\n").size())) << c.name;
    }
}

} // namespace
