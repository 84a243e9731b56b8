// The background margins over the synthetic title's tile and bucket builders: which tiles the margins
// need, the sprite words, the moves of a shifted layer's tiles, the host packets the splice registers
// and, through the ordering-table walk, that each bucket's margin sprites follow its own tiles under its
// texture page. Also the refusals and the allocation-free frame.
#include "render/background_overrides.h"
#include "render/background_tiles.h"

#include "kr_machine.h"
#include "presented_margins.h"
#include "synthetic_title.h"

#include "log_capture.h"

#include "cpu/native_dispatch.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <vector>

namespace kr::test::background_tiles {
namespace {

using namespace zentrix::test::mips;
namespace synthetic = zentrix::test::synthetic;
namespace bg = kr::background;
using psx::gpu::HostPackets;

constexpr std::uint32_t kParkingRa = 0x8012f000;
constexpr std::uint32_t kBuffer = 0x80166c10;
constexpr std::uint32_t kTable = kBuffer + 156;
constexpr std::uint32_t kBlockMapAt = 0x80150000;
constexpr std::uint32_t kBlockDataAt = 0x80151000;
constexpr std::uint32_t kDescriptorsAt = 0x80154000;
constexpr std::uint32_t kTileArena = 0x80158000;
constexpr auto kDebug = psx::cpu::ExecutableWriteSource::debugger;

constexpr std::uint32_t entry(int slot) {
    return kBuffer + 112 + 4 * static_cast<std::uint32_t>(slot);
}
constexpr std::uint32_t head(int group, int bucket) {
    return synthetic::kBucketHeads + 64 * static_cast<std::uint32_t>(group) + 8 * static_cast<std::uint32_t>(bucket);
}

// The splice scene's descriptors: bucket in the top byte.
constexpr std::uint32_t kLinkedLow = 0x02000100;  // bucket 2, group 1: the game drew tiles of it
constexpr std::uint32_t kEmptyLow = 0x06000200;   // bucket 6, group 1: left out
constexpr std::uint32_t kLinkedHigh = 0x05000300; // bucket 5, group 4
constexpr std::uint32_t kEmptyHigh = 0x01000400;  // bucket 1, group 4: left out


class BackgroundTest : public ::testing::Test {
protected:
    void SetUp() override {
        synthetic::loadText(core());
        bg::registerOverrides(core());
        w32(bg::kDisplayBuffer, kBuffer);
        w32(bg::kBufferIndex, 0);
        w32(bg::kBlockMap, kBlockMapAt);
        w32(bg::kBlockData, kBlockDataAt);
        w32(bg::kDescriptors, kDescriptorsAt);
        w32(bg::kTileArenaCursor, kTileArena);
        // Two 256-pixel blocks per row, 16 bytes of block map per layer; layer L's blocks are 2L and 2L + 1.
        core().mem_w8(bg::kBlocksPerRow, 2, kDebug);
        core().mem_w16(bg::kLayerMapBytes, 16, kDebug);
        for (int layer = 0; layer < 3; ++layer) {
            core().mem_w8(kBlockMapAt + 16 * layer, static_cast<std::uint8_t>(2 * layer), kDebug);
            core().mem_w8(kBlockMapAt + 16 * layer + 1, static_cast<std::uint8_t>(2 * layer + 1), kDebug);
            const std::uint32_t record = bg::kLayerRecords + 84 * static_cast<std::uint32_t>(layer);
            core().mem_w8(record + bg::kLastBlockColumn, 1, kDebug);
            core().mem_w8(record + bg::kLastBlockRow, 0, kDebug);
        }
        // The frame's ordering table as the game clears it: each entry leads to the one below, entry 0 ends.
        for (int slot = 0; slot < 12; ++slot)
            w32(entry(slot), slot == 0 ? 0x00FFFFFF : (entry(slot - 1) & 0xFFFFFF));
    }

    Core& core() { return machine.core(); }
    void w32(std::uint32_t a, std::uint32_t v) { core().mem_w32(a, v, kDebug); }

    void cell(int layer, int column, int row, std::uint16_t value) {
        const auto block = static_cast<std::uint32_t>(2 * layer + (column >> 4));
        core().mem_w16(kBlockDataAt + 512 * block + 32 * static_cast<std::uint32_t>(row & 15) +
                           2 * static_cast<std::uint32_t>(column & 15),
                       value, kDebug);
    }
    void descriptor(std::uint32_t tile, std::uint32_t d) { w32(kDescriptorsAt + 4 * tile, d); }
    void scroll(int layer, int x, int y) {
        const std::uint32_t record = bg::kLayerRecords + 84 * static_cast<std::uint32_t>(layer);
        core().mem_w16(record + bg::kScrollX, static_cast<std::uint16_t>(x), kDebug);
        core().mem_w16(record + bg::kScrollY, static_cast<std::uint16_t>(y), kDebug);
    }
    void slots(int layer, int first, int second) {
        const std::uint32_t record = bg::kLayerRecords + 84 * static_cast<std::uint32_t>(layer);
        core().mem_w8(record + bg::kFirstSlot, static_cast<std::uint8_t>(first), kDebug);
        core().mem_w8(record + bg::kSecondSlot, static_cast<std::uint8_t>(second), kDebug);
    }

    void call(std::uint32_t routine, int layer) {
        core().regs.r[a0] = static_cast<std::uint32_t>(layer);
        core().regs.r[ra] = kParkingRa;
        const psx::cpu::ExecutionResult result =
            psx::cpu::dispatchGuest(core(), routine, psx::cpu::ExecutionBudget{100000, 64}, "test");
        ASSERT_TRUE(result.returned()) << result.detail;
    }

    HostPackets& packets() { return core().hostPackets(); }

    void scene(int second) {
        slots(1, 5, second);
        scroll(1, 48, 0);
        cell(1, 2, 0, 1);
        cell(1, 2, 1, 2);
        cell(1, 2, 2, 0x8003);
        cell(1, 2, 3, 0x8004);
        descriptor(1, kLinkedLow);
        descriptor(2, kEmptyLow);
        descriptor(3, kLinkedHigh);
        descriptor(4, kEmptyHigh);
        // Each bucket's head: one draw-mode word naming its own texture page.
        const struct {
            int group, bucket;
            std::uint32_t mode;
        } heads[] = {{1, 2, 0xE1000003}, {1, 6, 0xE1000005}, {4, 5, 0xE1000007}, {4, 1, 0xE1000009}};
        for (const auto& h : heads) {
            w32(head(h.group, h.bucket), 0x01FFFFFF);
            w32(head(h.group, h.bucket) + 4, h.mode);
        }
        // The game's own tiles: two of bucket 2 in group 1, one of bucket 5 in group 4.
        synthetic::setTileScript(core(), 1,
                                 {{8 * 1 + 2, 0x7D000000, 0x00000000, 0}, {8 * 1 + 2, 0x7D000000, 0x00000010, 0},
                                  {8 * 4 + 5, 0x7D000000, 0x00100000, 0}});
        zentrix::test::presentMargins(session(core()).widescreen, 16, 0);
    }


    zentrix::test::KrMachine machine;
};

// --- Which columns the margins need --------------------------------------------------------------------

struct ColumnCase {
    const char* name;
    int layer;
    int left, right, shift;
    int scrollX, scrollY;
    std::vector<int> xs; // the sprites' x in the first tile row, left to right
    int moved;           // tile packets moved (three built)
};

std::ostream& operator<<(std::ostream& out, const ColumnCase& c) {
    return out << c.name;
}

class MarginColumnsTest : public BackgroundTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(MarginColumnsTest, BuildsTheTilesBesideTheGamesColumns) {
    const ColumnCase& c = GetParam();
    // Every cell of the layer is tile 1, of bucket 0.
    for (int column = 0; column < 32; ++column)
        for (int row = 0; row < 16; ++row)
            cell(c.layer, column, row, 1);
    descriptor(1, 0x00000000);
    scroll(c.layer, c.scrollX, c.scrollY);
    // The game's routine built three tile packets.
    w32(bg::kTileArenaCursor, kTileArena + 48);

    bg::MarginBatch batch;
    bg::WideBackground wide{{c.left, c.right}, {0, 0, 0}};
    wide.shifts[static_cast<std::size_t>(c.layer)] = c.shift;
    wide.drawLayer(core(), {c.layer, kTileArena}, batch);

    std::vector<int> xs;
    const std::vector<std::uint32_t>& list = batch.lists[0];
    for (std::size_t i = 0; i < list.size(); i += 3)
        if ((list[i + 1] >> 16) == static_cast<std::uint32_t>(-(c.scrollY & 15)) % 0x10000u)
            xs.push_back(static_cast<std::int16_t>(list[i + 1] & 0xFFFF));
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(batch.layer, c.xs.empty() ? -1 : c.layer) << "begun only when the margins need columns";
    if (!c.xs.empty()) {
        EXPECT_EQ(list.size(), 3 * 16 * c.xs.size()) << "sixteen rows";
    }

    const std::vector<HostPackets::Move>& moves = packets().moves();
    ASSERT_EQ(moves.size(), static_cast<std::size_t>(c.moved));
    for (std::size_t i = 0; i < moves.size(); ++i)
        EXPECT_EQ(moves[i], (HostPackets::Move{HostPackets::ramOffset(kTable),
                                               HostPackets::ramOffset(kTileArena + 16 * static_cast<std::uint32_t>(i)),
                                               c.shift, false}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarginColumnsTest,
    ::testing::Values(ColumnCase{"margins_0_and_0", 1, 0, 0, 0, 48, 0, {}, 0},
                      ColumnCase{"left_32_fine_0", 1, 32, 0, 0, 48, 0, {-32, -16}, 0},
                      ColumnCase{"left_32_fine_5", 1, 32, 0, 0, 53, 0, {-37, -21}, 0},
                      ColumnCase{"right_16_fine_0", 1, 0, 16, 0, 48, 0, {}, 0},
                      ColumnCase{"right_40_fine_0", 1, 0, 40, 0, 48, 0, {336, 352}, 0},
                      ColumnCase{"fine_row_offset", 0, 16, 0, 0, 48, 7, {-16}, 0},
                      // Layer margins (32 + 10, 32 - 10): three columns left, one right, all 10 to the right.
                      ColumnCase{"shifted_layer", 2, 32, 32, 10, 48, 0, {-38, -22, -6, 346}, 3},
                      ColumnCase{"negative_vertical_scroll_moves_only", 2, 32, 32, -6, 48, -1, {}, 3},
                      ColumnCase{"margins_0_shifted_moves_only", 1, 0, 0, 4, 48, 0, {}, 3}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.name); });

TEST(BackgroundColumns, CountsFromTheFineScroll) {
    EXPECT_EQ(bg::marginColumns(48, {32, 0}), (std::pair{2, 0}));
    EXPECT_EQ(bg::marginColumns(53, {32, 0}), (std::pair{2, 0}));
    EXPECT_EQ(bg::marginColumns(48, {0, 16}), (std::pair{0, 0}));
    EXPECT_EQ(bg::marginColumns(63, {0, 16}), (std::pair{0, 1}));
    EXPECT_EQ(bg::marginColumns(-1, {32, 32}), (std::pair{0, 0}));
    EXPECT_EQ(bg::marginColumns(48, {20, -20}), (std::pair{0, 0})) << "a sum of 0 needs nothing";
}

TEST_F(BackgroundTest, GoldenSpriteOfASemiTransparentCell) {
    EXPECT_EQ(bg::marginSprite(0x4005, 0x03A52F00, -16, 8),
              (std::array<std::uint32_t, 3>{0x7F000000, 0x0008FFF0, 0x798FA050}));
    // The same cell from the map: column 2, tile row 1, one column left of the game's and 8 rows down.
    cell(0, 2, 1, 0x4005);
    descriptor(5, 0x03A52F00);
    scroll(0, 48, 8);
    bg::MarginBatch batch;
    bg::WideBackground{{16, 0}, {0, 0, 0}}.drawLayer(core(), {0, kTileArena}, batch);
    for (std::size_t list = 0; list < bg::kLists; ++list)
        EXPECT_EQ(batch.lists[list], list == 3 ? (std::vector<std::uint32_t>{0x7F000000, 0x0008FFF0, 0x798FA050})
                                               : std::vector<std::uint32_t>{})
            << "list " << list;
}

// --- The splice -----------------------------------------------------------------------------------------

struct Drawn {
    int x, y, pageX;
    friend bool operator==(const Drawn&, const Drawn&) = default;
};

std::ostream& operator<<(std::ostream& out, const Drawn& d) {
    return out << "(" << d.x << ", " << d.y << " page " << d.pageX << ")";
}

struct Registered {
    std::uint32_t node;
    std::vector<std::uint32_t> words;
    friend bool operator==(const Registered&, const Registered&) = default;
};

std::ostream& operator<<(std::ostream& out, const Registered& r) {
    out << "before 0x" << std::hex << r.node << ":";
    for (std::uint32_t w : r.words)
        out << " " << w;
    return out << std::dec;
}

struct SpliceCase {
    const char* name;
    int second; // the second slot (the first is 5)
    std::vector<Registered> registered;
    std::vector<Drawn> drawn;
};

std::ostream& operator<<(std::ostream& out, const SpliceCase& c) {
    return out << c.name;
}

// Layer 1 with a 16-pixel left margin: column 2 holds, in tile rows 0 to 3, a tile of each kind of bucket.
std::array<std::uint32_t, 3> sprite(int row, std::uint16_t cellValue, std::uint32_t d) {
    return bg::marginSprite(cellValue, d, -16, 16 * row);
}
std::vector<std::uint32_t> join(std::uint32_t first, const std::array<std::uint32_t, 3>& rest) {
    return {first, rest[0], rest[1], rest[2]};
}
std::vector<std::uint32_t> words(const std::array<std::uint32_t, 3>& s) {
    return {s.begin(), s.end()};
}

class SpliceTest : public BackgroundTest, public ::testing::WithParamInterface<SpliceCase> {
protected:
    std::vector<Registered> registered() {
        std::vector<Registered> out;
        for (const HostPackets::Packet& p : packets().packets()) {
            EXPECT_EQ(p.table, HostPackets::ramOffset(kTable));
            EXPECT_FALSE(p.after);
            out.push_back({p.node | 0x80000000,
                           {packets().words().begin() + p.offset, packets().words().begin() + p.offset + p.count}});
        }
        return out;
    }
};

TEST_P(SpliceTest, HandsEachBucketsSpritesToTheWalkAfterItsOwnTiles) {
    const SpliceCase& c = GetParam();
    scene(c.second);
    call(bg::kDrawLayer, 1);
    EXPECT_EQ(session(core()).margins.layer, 1);
    EXPECT_EQ(synthetic::callsOf(core(), bg::kDrawLayer).size(), 1u) << "the game's routine ran";
    EXPECT_EQ(core().mem_r32(bg::kTileArenaCursor), kTileArena + 48);
    w32(bg::kLinkedCount, 37);
    {
        tallow::enable_channel("kr-bg", true);
        const zentrix::test::LogCapture log(tallow::Level::debug);
        call(bg::kSpliceLayer, 1);
        tallow::enable_channel("kr-bg", false);
        // Four sprites, of which one in group 1 bucket 6 and one in group 4 bucket 1 were left out.
        EXPECT_EQ(log.count("[kr-bg] layer 1 margin: 4 sprites, 2 in 2 group(s) retail left empty; retail linked 37 "
                            "of its 1000"),
                  1u);
    }
    EXPECT_EQ(session(core()).margins.layer, -1);
    EXPECT_TRUE(std::all_of(session(core()).margins.lists.begin(), session(core()).margins.lists.end(),
                            [](const auto& l) { return l.empty() && l.capacity() >= bg::kReservedWords; }));
    EXPECT_EQ(registered(), c.registered);

    psx::gpu::submitOrderingTable(core(), core().gpuDevice(), kTable);
    std::vector<Drawn> drawn;
    for (const auto& e : core().gpuDevice().recordTap().recordInProgress().entries)
        if (const auto* p = std::get_if<psx::present::DrawPrimitive>(&e))
            drawn.push_back({p->vertices[0].x, p->vertices[0].y, p->drawState.pageX});
    EXPECT_EQ(drawn, c.drawn);
}

const std::array<std::uint32_t, 3> kRow0 = sprite(0, 1, kLinkedLow), kRow1 = sprite(1, 2, kEmptyLow),
                                   kRow2 = sprite(2, 0x8003, kLinkedHigh), kRow3 = sprite(3, 0x8004, kEmptyHigh);

INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceTest,
    ::testing::Values(
        // Slots 5 and 7: each slot's buckets through its own run.
        SpliceCase{"two_slots", 7,
                   {{entry(4), words(kRow0)},
                    {entry(6), words(kRow2)},
                    {entry(6), join(0xE1000009, kRow3)},
                    {head(1, 2), join(0xE1000005, kRow1)}},
                   {{0, 16, 448}, {-16, 32, 448}, {-16, 48, 576}, {-16, 16, 320}, {0, 0, 192}, {16, 0, 192},
                    {-16, 0, 192}}},
        // One entry for both groups: g0 h0, g0 h1, g1 h0, ... through one run.
        SpliceCase{"one_entry_for_both", 5,
                   {{entry(4), words(kRow0)},
                    {entry(4), join(0xE1000009, kRow3)},
                    {head(1, 2), words(kRow2)},
                    {head(4, 5), join(0xE1000005, kRow1)}},
                   {{-16, 16, 320}, {0, 16, 448}, {-16, 32, 448}, {0, 0, 192}, {16, 0, 192}, {-16, 0, 192},
                    {-16, 48, 576}}}),
    [](const ::testing::TestParamInfo<SpliceCase>& info) { return std::string(info.param.name); });

TEST_F(BackgroundTest, ALayerWithoutMarginSpritesSplicesNothing) {
    slots(1, 5, 7);
    scroll(1, 48, 0);
    synthetic::setTileScript(core(), 1, {{8 * 1 + 2, 0x7D000000, 0, 0}});
    w32(head(1, 2), 0x01FFFFFF);
    call(bg::kDrawLayer, 1);
    call(bg::kSpliceLayer, 1);
    EXPECT_TRUE(packets().packets().empty());
    EXPECT_EQ(core().mem_r32(entry(5)) & 0xFFFFFF, head(1, 2) & 0xFFFFFF) << "the game's splice ran";
}

// --- Refusals -------------------------------------------------------------------------------------------

using BackgroundDeathTest = BackgroundTest;

TEST_F(BackgroundDeathTest, ALayerDrawnTwiceBeforeItsSplice) {
    scroll(1, 48, 0);
    cell(1, 2, 0, 1);
    zentrix::test::presentMargins(session(core()).widescreen, 16, 0);
    call(bg::kDrawLayer, 1);
    EXPECT_DEATH(call(bg::kDrawLayer, 1), "layer 1 drew its margin while layer 1's was never spliced");
}

TEST_F(BackgroundDeathTest, ATailLinkedElsewhere) {
    scene(7);
    call(bg::kDrawLayer, 1);
    // Without the game's splice the last tile of bucket 2 still ends the list.
    const bg::SpliceSlots slots = bg::spliceSlots(core(), 1);
    EXPECT_DEATH(bg::spliceMargins(core(), 1, slots, session(core()).margins),
                 "layer 1 group 1 bucket 2: the splice linked its tail 0x80158010 to 0x801FFFFC, not to 0x80166C90");
}

TEST_F(BackgroundDeathTest, GuestDataNamingNoListOrNoLayer) {
    scroll(1, 48, 0);
    cell(1, 2, 0, 0x0007);
    descriptor(7, 0x08000000);
    const bg::WideBackground wide{{16, 0}, {0, 0, 0}};
    EXPECT_DEATH(wide.drawLayer(core(), {1, kTileArena}, session(core()).margins),
                 "layer 1 tile 0x0007: descriptor 0x08000000 names bucket 8, beyond the 8 buckets");
    EXPECT_DEATH(call(bg::kDrawLayer, 3), "layer 3 is not one of the background layers 0 to 2");
    EXPECT_DEATH(call(bg::kDrawLayer, -1), "layer -1 is not one of the background layers 0 to 2");
}

// --- After the first, a frame's margins allocate nothing ------------------------------------------------

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
// Only the drawing thread's allocations count: the machine's other threads (the outline-text field worker,
// the disc's hunk decoders) may allocate at any moment, and theirs are not the frame's.
thread_local bool g_counting = false;
thread_local std::uint64_t g_allocations = 0;
void countAllocation(const volatile void*, std::size_t) {
    if (g_counting) ++g_allocations;
}
void ignoreFree(const volatile void*) {}

TEST_F(BackgroundTest, AFramesMarginsAllocateNothing) {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "no allocation hooks in this build";
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
    ASSERT_TRUE(installed);
    // Full margins on every layer: every cell a tile, buckets spread over both groups, half of them left out.
    for (int layer = 0; layer < 3; ++layer) {
        slots(layer, 2 * layer + 1, 2 * layer + 2);
        scroll(layer, 53, 5);
        for (int column = 0; column < 32; ++column)
            for (int row = 0; row < 16; ++row)
                cell(layer, column, row, static_cast<std::uint16_t>((1 + (column + row) % 16) | ((row & 1) << 15)));
    }
    for (std::uint32_t tile = 1; tile <= 16; ++tile)
        descriptor(tile, (tile % 8) << 24);
    for (int group = 0; group < 6; ++group)
        for (int bucket = 0; bucket < 8; ++bucket) {
            w32(head(group, bucket), 0x01FFFFFF);
            w32(head(group, bucket) + 4, 0xE1000000 | static_cast<std::uint32_t>(bucket));
        }
    const bg::WideBackground wide{{60, 60}, {0, 12, -12}};
    bg::MarginBatch& batch = session(core()).margins;
    std::uint64_t allocations = 0;
    for (int frame = 0; frame < 3; ++frame) {
        packets().discard(kTable);
        // The game linked buckets 0 to 3 of each group this frame, the rest it left out.
        for (std::uint32_t group = 0; group < 6; ++group)
            for (std::uint32_t bucket = 0; bucket < 8; ++bucket) {
                const std::uint32_t offset = 32 * group + 4 * bucket;
                w32(synthetic::kBucketWords + offset, bucket < 4 ? 1 : 0);
                w32(synthetic::kBucketTails + offset, head(static_cast<int>(group), static_cast<int>(bucket)));
            }
        for (int layer = 0; layer < 3; ++layer) {
            const bg::SpliceSlots slots = bg::spliceSlots(core(), layer);
            // The game's splice, as the bucket builder would do it, without guest code in the count.
            bg::SpliceSlots linked = slots;
            for (int h = 0; h < 2; ++h)
                for (int bucket = 0; bucket < 4; ++bucket) {
                    const std::uint32_t tail = head(layer + 3 * h, bucket);
                    w32(tail, 0x01000000 | (linked.links[h] & 0xFFFFFF));
                    linked.links[h] = tail;
                }
            const std::uint64_t before = g_allocations;
            g_counting = true;
            wide.drawLayer(core(), {layer, kTileArena}, batch);
            bg::spliceMargins(core(), layer, slots, batch);
            g_counting = false;
            if (frame > 0) allocations += g_allocations - before;
        }
        EXPECT_GT(packets().packets().size(), 0u);
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace kr::test::background_tiles
