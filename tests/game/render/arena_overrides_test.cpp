// The packet arenas, the HUD anchor and the layer objects over the synthetic title's stubs (the HUD pass
// and the object drawing routines append scripted packets): which packets move, by how much, and that
// the anchor and the layer objects pass over what they must not touch.
#include "render/arena_packets.h"
#include "render/hud_anchor.h"
#include "render/hud_overrides.h"
#include "render/layer_objects.h"

#include "kr_machine.h"
#include "presented_margins.h"
#include "synthetic_title.h"

#include "cpu/native_dispatch.h"
#include "psx/gpu/host_packets.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kr::test::arena_overrides {
namespace {

using namespace zentrix::test::mips;
namespace synthetic = zentrix::test::synthetic;
using psx::gpu::HostPackets;

// The return address given to each called routine. Reaching it is how the dispatch recognizes that
// the routine has returned.
constexpr std::uint32_t kParkingRa = 0x8012f000;
constexpr std::uint32_t kBuffer = 0x80166c10;
constexpr std::uint32_t kArenaBase = 0x80158000;
constexpr std::uint32_t kObject = 0x80150000;
constexpr std::uint32_t kFrames = 0x80150100;
constexpr auto kDebug = psx::cpu::ExecutableWriteSource::debugger;

// Packs a vertex as the GPU takes it, y in the high half and x in the low half. The masks keep a
// negative x out of the y field: xy(-7, 3) is 0x0003FFF9.
constexpr std::uint32_t xy(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint32_t>(y) & 0xFFFF) << 16 | (static_cast<std::uint32_t>(x) & 0xFFFF);
}
// The arenas lie 0x1000 bytes apart, so arena 1 starts at 0x80159000. The scripted packets are far
// smaller than that, and an address shows which arena it belongs to.
constexpr std::uint32_t arenaStart(std::uint32_t arena) {
    return kArenaBase + 0x1000 * arena;
}

// Loads the synthetic title, registers the HUD and layer object overrides and points every arena
// cursor at the start of its arena. A test then scripts which packets a stub appends, runs the
// routine with call() and reads the registered shifts back with moves().
class ArenaTest : public ::testing::Test {
protected:
    void SetUp() override {
        synthetic::loadText(core());
        hud::registerOverrides(core());
        layer_objects::registerOverrides(core());
        w32(arena::kDisplayBuffer, kBuffer);
        for (std::uint32_t i = 0; i < arena::kArenas; ++i)
            w32(arena::kCursors + 4 * i, arenaStart(i));
    }

    Core& core() { return machine.core(); }
    void w32(std::uint32_t a, std::uint32_t v) { core().mem_w32(a, v, kDebug); }

    // Clears the log first, so the calls counted afterwards belong to this run. The object pointer
    // goes into a0, and the budget ends a routine that would not return, which fails the assertion
    // with the dispatcher's detail.
    void call(std::uint32_t routine, std::uint32_t object = 0) {
        synthetic::clearCallLog(core());
        core().regs.r[a0] = object;
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), routine, psx::cpu::ExecutionBudget{100000, 64}, "test");
        ASSERT_TRUE(result.returned()) << result.detail;
    }

    // The registered moves as (packet, dx).
    std::vector<std::pair<std::uint32_t, std::int32_t>> moves() {
        std::vector<std::pair<std::uint32_t, std::int32_t>> out;
        for (const HostPackets::Move& m : core().hostPackets().moves()) {
            // Every move must be tied to the table at offset 156 of the current display buffer, so
            // each test that reads the moves checks this as well.
            EXPECT_EQ(m.table, HostPackets::ramOffset(kBuffer + 156));
            // A move stores its packet as a RAM offset. Setting the top bit turns it back into the
            // guest address, which can be compared with arenaStart().
            out.emplace_back(m.node | 0x80000000, m.dx);
        }
        return out;
    }

    zentrix::test::KrMachine machine;
};

// A packet of the given words at an address, its tag's count set.
void putPacket(Core& core, std::uint32_t at, const std::vector<std::uint32_t>& words) {
    // The tag holds the word count in its top byte and 0xFFFFFF as the link, so four words give
    // 0x04FFFFFF. The words follow at +4, and the count leaves out the tag itself.
    core.mem_w32(at, static_cast<std::uint32_t>(words.size()) << 24 | 0xFFFFFF, kDebug);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(at + 4 + 4 * static_cast<std::uint32_t>(i), words[i], kDebug);
}

TEST_F(ArenaTest, LeftmostXOfEachKindOfCommand) {
    // Where the vertices sit depends on the command: texturing puts a word after each vertex and
    // shading puts a colour before each one after the first. The leftmost vertex is not the first
    // in the polygon rows, so reading just one vertex would fail. Lines, fills and draw modes give
    // no x, even with a negative coordinate in the packet.
    struct Case {
        const char* what;
        std::vector<std::uint32_t> words;
        std::optional<std::int32_t> x;
    } const cases[] = {
        {"sprite", {0x64808080, xy(-7, 3), 0, xy(16, 16)}, -7},
        {"16x16 rectangle", {0x78000000, xy(300, 3)}, 300},
        {"flat triangle", {0x20000000, xy(50, 0), xy(40, 9), xy(45, 9)}, 40},
        {"flat quad", {0x28000000, xy(50, 0), xy(60, 9), xy(45, 9), xy(-3, 1)}, -3},
        {"textured triangle", {0x24000000, xy(50, 0), 0, xy(30, 9), 0, xy(45, 9), 0}, 30},
        {"shaded triangle", {0x30000000, xy(50, 0), 0, xy(60, 9), 0, xy(20, 9)}, 20},
        {"textured shaded quad",
         {0x3C000000, xy(50, 0), 0, 0, xy(60, 9), 0, 0, xy(45, 9), 0, 0x00FF0000, xy(44, 1), 0},
         44},
        {"line", {0x40000000, xy(-50, 0), xy(60, 9)}, std::nullopt},
        {"draw mode", {0xE1000005}, std::nullopt},
        {"fill", {0x02000000, xy(-50, 0), xy(60, 9)}, std::nullopt},
    };
    for (const Case& c : cases) {
        putPacket(core(), kArenaBase, c.words);
        EXPECT_EQ(arena::leftmostX(core(), kArenaBase), c.x) << c.what;
        // The next packet follows the tag and the counted words: the sprite's four words put it at
        // +20.
        EXPECT_EQ(arena::nextPacket(core(), kArenaBase), kArenaBase + 4 + 4 * c.words.size()) << c.what;
        EXPECT_EQ(arena::words(core(), kArenaBase), c.words) << c.what;
    }
    // A count of zero is a valid packet, and it yields an empty list of words.
    putPacket(core(), kArenaBase, {});
    EXPECT_TRUE(arena::words(core(), kArenaBase).empty());

    putPacket(core(), kArenaBase, {0x64808080, xy(-7, 3), 0, xy(16, 16)});
    const std::vector<std::uint32_t> replacement{0x65000000, xy(1, 1), 0, xy(8, 8)};
    // A replacement is only registered with the host packets, under the packet's RAM offset. The
    // guest's own words are not rewritten, as the read of the old command word below shows.
    arena::replace(core(), kArenaBase, replacement);
    ASSERT_EQ(core().hostPackets().replacements().size(), 1u);
    EXPECT_EQ(core().hostPackets().replacements()[0].node, HostPackets::ramOffset(kArenaBase));
    EXPECT_EQ(core().mem_r32(kArenaBase + 4), 0x64808080u) << "guest memory stays";
    EXPECT_EQ(arena::positions(core()), (std::array<std::uint32_t, 5>{arenaStart(0), arenaStart(1), arenaStart(2),
                                                                       arenaStart(3), arenaStart(4)}));
}

// The HUD pass appends a polygon at x 159, a shaded textured quad whose leftmost vertex is at 160 (to
// arena 1), a sprite at -5, a line (to arena 3) and a draw-mode word (to arena 4).
const std::vector<synthetic::ScriptPacket> kHudPackets = {
    {1, {0x28000000, xy(159, 10), xy(300, 10), xy(200, 20), xy(300, 20)}},
    {1, {0x3C000000, xy(200, 0), 0, 0, xy(160, 0), 0, 0, xy(250, 9), 0, 0, xy(170, 9), 0}},
    {3, {0x64000000, xy(-5, 0), 0, xy(8, 8)}},
    {3, {0x40000000, xy(0, 0), xy(10, 10)}},
    {4, {0xE1000005}},
};

TEST_F(ArenaTest, HudPacketsMoveOutwardByTheirSidesMargin) {
    // A packet already in arena 1 before the pass is not the pass's.
    w32(arena::kCursors + 4, arenaStart(1) + 0x40);
    synthetic::setPacketScript(core(), synthetic::kHudScript, kHudPackets);
    // The margins are 30 on the left and 20 on the right. A packet whose leftmost x is below 160
    // moves by -30, and one from 160 on moves by +20.
    zentrix::test::presentMargins(session(core()).widescreen, 30, 20);
    call(hud::kHudPass);
    EXPECT_EQ(synthetic::callsOf(core(), hud::kHudPass).size(), 1u) << "the game's pass ran";
    const std::uint32_t a1 = arenaStart(1) + 0x40;
    // The first quad starts at x 159 and goes left. It takes a tag and five words, so the second
    // one, whose leftmost vertex is at 160, lies 24 bytes further on and goes right. The sprite at
    // -5 goes left. The line and the draw mode have no x and are not listed.
    EXPECT_EQ(moves(), (std::vector<std::pair<std::uint32_t, std::int32_t>>{
                           {a1, -30}, {a1 + 24, 20}, {arenaStart(3), -30}}));
}

TEST_F(ArenaTest, HudAt43RegistersNothing) {
    synthetic::setPacketScript(core(), synthetic::kHudScript, kHudPackets);
    call(hud::kHudPass);
    // Arena 3 received the sprite, 5 words with its tag, and the line, 4 words with its tag: 36
    // bytes. This shows that the empty list of moves is not due to a pass that drew nothing.
    EXPECT_EQ(core().mem_r32(arena::kCursors + 12), arenaStart(3) + 36) << "the pass appended its packets";
    EXPECT_TRUE(moves().empty());
    EXPECT_TRUE(core().hostPackets().packets().empty());
}

struct ObjectCase {
    const char* name;
    std::uint32_t routine;
    std::uint8_t spriteLayer; // the byte at +20
    std::uint8_t quadLayer;   // the byte at +55
    std::size_t packets;      // appended by the routine
    std::int32_t dx;          // 0: nothing moves
};

// Lets a failing parameterized case be printed by its name.
std::ostream& operator<<(std::ostream& out, const ObjectCase& c) {
    return out << c.name;
}

class LayerObjectsTest : public ArenaTest, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(LayerObjectsTest, MovesTheObjectsArenaPacketsByItsLayersShift) {
    const ObjectCase& c = GetParam();
    // The view is 24 pixels off the camera; layers 1 and 2 scroll without parallax, so both shift by 24.
    session(core()).widescreen.view.offset = 24;
    // Both layer bytes are written in every case, but a routine goes by one of them: the sprite
    // builder and the armor part by +20, the two quad routines by +55. The rows give the other
    // byte a value with the opposite outcome, so reading the wrong one fails.
    core().mem_w8(kObject + 20, c.spriteLayer, kDebug);
    core().mem_w8(kObject + 55, c.quadLayer, kDebug);
    w32(kObject + layer_objects::kFrameList, kFrames);
    core().mem_w8(kObject + layer_objects::kFrameIndex, 3, kDebug);
    // Frame index 3 selects the entry at +12, four bytes per frame. It must not be zero, because a
    // sprite with an empty frame is skipped before the routine runs.
    core().mem_w16(kFrames + 12, 0x0101, kDebug);
    // Textured quads of 9 words: 40 bytes each; arena 1 gets one too, never moved.
    std::vector<synthetic::ScriptPacket> script(c.packets, synthetic::ScriptPacket{0, std::vector<std::uint32_t>(9, 0x2C000000)});
    script.push_back({1, std::vector<std::uint32_t>(9, 0x2C000000)});
    synthetic::setPacketScript(core(), synthetic::kObjectScript, script);
    call(c.routine, kObject);
    EXPECT_EQ(synthetic::callsOf(core(), c.routine).size(), 1u);
    std::vector<std::pair<std::uint32_t, std::int32_t>> expected;
    // The expected packets lie 40 bytes apart from the start of arena 0, one tag and nine words
    // each. The packet in arena 1 is left out, so a move registered for it would fail the
    // comparison.
    if (c.dx != 0)
        for (std::uint32_t i = 0; i < c.packets; ++i)
            expected.emplace_back(arenaStart(0) + 40 * i, c.dx);
    EXPECT_EQ(moves(), expected);
}

// Layers 1 and 2 shift by the view offset. Layers 0 and 3, and a layer byte with bit 7 set such as
// 0x81, do not. The last row has a layer that shifts but appends nothing to arena 0, so no packet
// may be registered although dx is 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerObjectsTest,
    ::testing::Values(ObjectCase{"sprite_builder_layer_1", layer_objects::kSpriteBuilder, 1, 0x80, 3, 24},
                      ObjectCase{"armor_part_layer_2", layer_objects::kArmorPart, 2, 0x80, 2, 24},
                      ObjectCase{"quad_draw_layer_1", layer_objects::kQuadDraw, 0x80, 1, 2, 24},
                      ObjectCase{"flagged_quad_draw_layer_2", layer_objects::kQuadDrawFlagged, 0x80, 2, 1, 24},
                      ObjectCase{"screen_object_bit_7", layer_objects::kSpriteBuilder, 0x81, 1, 2, 0},
                      ObjectCase{"layer_3", layer_objects::kArmorPart, 3, 1, 2, 0},
                      ObjectCase{"layer_0", layer_objects::kQuadDraw, 1, 0, 2, 0},
                      ObjectCase{"cursor_did_not_advance", layer_objects::kQuadDrawFlagged, 0x80, 1, 0, 24}),
    [](const ::testing::TestParamInfo<ObjectCase>& info) { return std::string(info.param.name); });

TEST_F(ArenaTest, ASpriteWithAnEmptyFrameRunsNoGuestCode) {
    session(core()).widescreen.view.offset = 24;
    core().mem_w8(kObject + 20, 1, kDebug);
    w32(kObject + layer_objects::kFrameList, kFrames);
    core().mem_w8(kObject + layer_objects::kFrameIndex, 3, kDebug);
    core().mem_w16(kFrames + 12, 0, kDebug);
    // The neighbouring entry for frame 2 is filled, so a wrong index would find a frame that is
    // not empty and run the routine.
    core().mem_w16(kFrames + 8, 0x0101, kDebug);
    // The script is ready to append a packet, so an unchanged arena cursor shows that the routine
    // was skipped and not that it had nothing to draw.
    synthetic::setPacketScript(core(), synthetic::kObjectScript, {{0, std::vector<std::uint32_t>(9, 0)}});
    // The skipped routine must leave v0 alone, and this value makes a write to it visible.
    core().regs.r[v0] = 0x1234;
    const std::uint64_t ticks = machine.ticks();
    call(layer_objects::kSpriteBuilder, kObject);
    EXPECT_EQ(synthetic::callCount(core()), 0u);
    EXPECT_EQ(core().mem_r32(arena::kCursors), arenaStart(0));
    EXPECT_EQ(core().regs.r[v0], 0x1234u);
    EXPECT_EQ(machine.ticks(), ticks) << "no guest instruction ran";
    EXPECT_TRUE(moves().empty());
}

} // namespace
} // namespace kr::test::arena_overrides
