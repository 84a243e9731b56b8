// The ordering-table walk over tables the tests write into RAM, through the machine's real GPU device:
// node decoding and order, host packets spliced around nodes, the cycle refusal, slots, the due present,
// block DMA and the GP1 port. Most packets are 2x1 VRAM uploads, whose record entries keep the address of
// their first word and whose pixels name the packet.
#include "guest_fixture.h"
#include "log_capture.h"
#include "psx/gpu/draw_list_cycle.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/gpu/host_packets.h"
#include "psx/gpu/ordering_table.h"
#include "psx/present/display_presenter.h"
#include "psx/render/render_device.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::gpu::OtSlot;
using psx::gpu::OtTables;
using psx::gpu::OtWalk;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::VramUpload;
using zentrix::test::GuestMachine;

constexpr std::uint32_t kA = 0x80100000;
constexpr std::uint32_t kB = 0x80100040;
constexpr std::uint32_t kC = 0x80100080;
constexpr std::uint32_t kD = 0x801000C0;

// The four words of a packet that uploads `tag` into VRAM (0, 0)-(1, 0).
std::vector<std::uint32_t> upload(std::uint32_t tag) {
    return {0xA0000000, 0x00000000, 0x00010002, tag};
}

// A node at `node` holding `words` and linking to `next` (a guest address, or 0xFFFFFF for the end).
void putNode(Core& core, std::uint32_t node, std::uint32_t next, const std::vector<std::uint32_t>& words) {
    core.mem_w32(node, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF), ExecutableWriteSource::cpu);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(node + 4 + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
}

struct Sent {
    std::uint32_t source = 0; // address of the upload's first word, 0 for host words
    std::uint32_t tag = 0;
    friend bool operator==(const Sent&, const Sent&) = default;
};

std::vector<Sent> uploadsOf(const FrameRecord& record) {
    std::vector<Sent> out;
    for (const auto& entry : record.entries) {
        if (const auto* u = std::get_if<VramUpload>(&entry)) {
            const auto pixels = record.pixels(*u);
            out.push_back({u->sourceAddress, pixels.size() == 2 ? (pixels[0] | std::uint32_t{pixels[1]} << 16) : 0});
        }
    }
    return out;
}

const FrameRecord& inProgress(GuestMachine& m) {
    return m.core().gpuDevice().recordTap().recordInProgress();
}

// Counts the chances a due present gets: a show is scheduled far in the future, and every chance asks the
// presenter's clock once.
std::shared_ptr<int> countPresentChances(GuestMachine& m) {
    auto chances = std::make_shared<int>(0);
    psx::present::DisplayPresenter& presenter = m.game().presenter;
    presenter.scheduled = psx::present::ScheduledShow{1e300, {}};
    presenter.host.now = [chances] {
        ++*chances;
        return 0.0;
    };
    return chances;
}

void walk(GuestMachine& m, std::uint32_t table) {
    psx::gpu::dma2LinkedList(m.core(), table);
}

TEST(OrderingTableWalk, AnEmptyTableStillGivesAPresentItsChanceAndMakesAChain) {
    GuestMachine m;
    const auto chances = countPresentChances(m);
    putNode(m.core(), kA, 0xFFFFFF, {});
    walk(m, kA);
    EXPECT_EQ(*chances, 1);
    ASSERT_EQ(inProgress(m).chainRuns.size(), 1u);
    EXPECT_EQ(inProgress(m).chainRuns[0].address, kA);
    EXPECT_TRUE(inProgress(m).entries.empty());
    EXPECT_EQ(m.core().lastOrderingTable, 0x100000u);
}

TEST(OrderingTableWalk, SendsEveryPacketInListOrderWithItsWordAddress) {
    GuestMachine m;
    Core& core = m.core();
    // A (4 words) -> B (empty) -> C (4 words) -> D (4 words) -> end; the KSEG1 form of the start is the same
    // table, and a link's low two bits are ignored.
    putNode(core, kA, kB, upload(0x1111AAAA));
    putNode(core, kB, kC | 2, {});
    putNode(core, kC, kD, upload(0x2222CCCC));
    putNode(core, kD, 0xFFFFFF, upload(0x3333DDDD));
    const auto chances = countPresentChances(m);
    walk(m, kA | 0x20000000);
    EXPECT_EQ(uploadsOf(inProgress(m)),
              (std::vector<Sent>{{kA + 4, 0x1111AAAA}, {kC + 4, 0x2222CCCC}, {kD + 4, 0x3333DDDD}}));
    EXPECT_EQ(*chances, 4) << "one chance per node";
    EXPECT_EQ(core.gpuDevice().vram()[0], 0xDDDD);
    EXPECT_EQ(core.lastOrderingTable, 0x100000u);
    ASSERT_EQ(inProgress(m).chainRuns.size(), 1u);
    EXPECT_EQ(inProgress(m).chainRuns[0].address, kA);
}

// DMA reaches RAM through any of its mirrors and wraps at its end: a table started through a mirror,
// whose second node's packet runs past the last word of RAM into the first, is read word for word.
TEST(OrderingTableWalk, ReadsPacketsThatWrapAtTheEndOfRamThroughAnyMirror) {
    GuestMachine m;
    Core& core = m.core();
    constexpr std::uint32_t kLast = 0x801FFFF4; // its packet: 0x1FFFF8, 0x1FFFFC, then 0x000000, 0x000004
    putNode(core, kA, kLast, upload(0x1111AAAA));
    putNode(core, kLast, 0xFFFFFF, upload(0x5555BEEF));
    walk(m, 0x00700000); // the fourth RAM mirror of kA
    EXPECT_EQ(uploadsOf(inProgress(m)), (std::vector<Sent>{{kA + 4, 0x1111AAAA}, {kLast + 4, 0x5555BEEF}}));
    EXPECT_EQ(core.gpuDevice().vram()[0], 0xBEEF);
    EXPECT_EQ(core.gpuDevice().vram()[1], 0x5555);
    EXPECT_EQ(core.lastOrderingTable, 0x100000u);
}

// A table that ends is walked to its end however long its drawing keeps the GPU busy: a hundred
// 1024 x 511 fills (some 7 million units of drawing, many fields of the console's time) are all drawn, with
// the host packet registered before the last node, and nothing is refused.
TEST(OrderingTableWalk, DrawsAHeavyTableToItsEnd) {
    GuestMachine m;
    Core& core = m.core();
    constexpr std::uint32_t kFills = 100;
    for (std::uint32_t i = 0; i < kFills; ++i) {
        const std::uint32_t colour = i + 1 < kFills ? 0x02102030 : 0x020000F8; // the last one red
        putNode(core, kA + 16 * i, i + 1 < kFills ? kA + 16 * (i + 1) : 0xFFFFFF,
                {colour, 0x00000000, 0x01FF03FF});
    }
    const std::uint32_t last = kA + 16 * (kFills - 1);
    const std::vector<std::uint32_t> host = upload(0x4444BBBB);
    core.hostPackets().insertBefore(core, kA, last, host);
    zentrix::test::LogCapture log;
    walk(m, kA);
    const FrameRecord& record = inProgress(m);
    std::uint32_t fills = 0;
    for (const auto& entry : record.entries)
        fills += std::holds_alternative<psx::present::VramFill>(entry) ? 1 : 0;
    EXPECT_EQ(fills, kFills);
    ASSERT_GE(record.entries.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<VramUpload>(record.entries[record.entries.size() - 2]))
        << "the host packet before the last node";
    EXPECT_EQ(core.gpuDevice().vram()[510 * 1024 + 1023], 0x001F) << "the last fill reached VRAM";
    EXPECT_EQ(log.count("[ot:error]"), 0u);
    EXPECT_EQ(log.count("[host-packets:error]"), 0u);
    ASSERT_EQ(record.chainRuns.size(), 1u);
    EXPECT_FALSE(core.hostPackets().inWalk());
}

TEST(OrderingTableWalk, RefusesALoopingListOnceTheWalkMeetsACheckpointAgain) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> links; // node i links to nodes[links[i]]
        std::vector<std::uint32_t> sent;  // nodes whose packets reached the device, in order
        std::uint32_t refused;
        std::uint32_t linksBack;
        int nodes;
    };
    const std::uint32_t nodes[] = {kA, kB, kC};
    const Case cases[] = {
        {"A->A", {0, 0, 0}, {kA}, kA, kA, 2},
        {"A->B->A", {1, 0, 0}, {kA, kB}, kA, kB, 3},
        {"A->B->C->B", {1, 2, 1}, {kA, kB, kC, kB}, kC, kB, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::render::RenderDevice render; // outlives the machine, which borrows it
        GuestMachine m;
        m.game().attachRenderDevice(render);
        zentrix::test::LogCapture log;
        for (std::size_t i = 0; i < 3; ++i)
            putNode(m.core(), nodes[i], nodes[c.links[i]], upload(nodes[i]));
        walk(m, kA);
        std::vector<Sent> expected;
        for (std::uint32_t node : c.sent)
            expected.push_back({node + 4, node});
        EXPECT_EQ(uploadsOf(inProgress(m)), expected);
        ASSERT_TRUE(render.latched());
        EXPECT_EQ(render.cause(), psx::render::FaultCause::DrawListCycle);
        EXPECT_EQ(render.faultText(),
                  fmt::format("draw-list cycle at 0x{:08X}, refused by gpu/ordering_table:OrderingTableCursor::"
                              "advance: node 0x{:08X} links back to it after {} nodes; guest writer block "
                              "0x00000000 (its function is not on the shadow call stack) wrote 0x{:08X}",
                              c.refused, c.linksBack, c.nodes, c.linksBack));
        EXPECT_EQ(log.count("the renderer is latched off for the rest of this process"), 1u);
        // The walk itself ended normally: the chain is closed and the machine goes on.
        ASSERT_EQ(inProgress(m).chainRuns.size(), 1u);
        EXPECT_FALSE(m.core().hostPackets().inWalk());
    }
}

// Both walkers of guest draw lists (this walk and the packet-chain capture) use this one check: every loop,
// whatever the run before it, is caught within a bounded number of steps, and a list that ends never is.
TEST(ListCycleCheck, CatchesEveryLoopShapeAndNoEnd) {
    for (std::uint32_t lead = 0; lead <= 12; ++lead) {
        for (std::uint32_t loop = 1; loop <= 12; ++loop) {
            SCOPED_TRACE(fmt::format("{} node(s) before a loop of {}", lead, loop));
            // Node i links to i + 1, and the last node back to node `lead`.
            const auto next = [&](std::uint32_t i) { return i + 1 < lead + loop ? i + 1 : lead; };
            psx::gpu::ListCycleCheck check(0);
            std::uint32_t node = 0;
            std::uint32_t steps = 0;
            do {
                node = next(node);
                ++steps;
                ASSERT_LE(steps, 2 * (lead + 2 * loop) + 2);
            } while (!check.loopsAt(node));
            // The refusal comes while going round the loop, at a node met before, and for a list of at most
            // 2^k nodes before 2^(k + 1) steps (the in-between replay's chain limit relies on it).
            EXPECT_GE(node, lead);
            EXPECT_GE(steps, lead + loop);
            EXPECT_LT(steps, 2 * std::bit_ceil(lead + loop));
        }
    }
    psx::gpu::ListCycleCheck check(0);
    for (std::uint32_t node = 1; node < 5000; ++node)
        ASSERT_FALSE(check.loopsAt(node)) << node;
}

TEST(OrderingTableWalk, AMachineWithoutARendererLogsTheRefusal) {
    GuestMachine m;
    zentrix::test::LogCapture log;
    putNode(m.core(), kA, kA, upload(1));
    walk(m, kA);
    EXPECT_EQ(log.count("draw-list cycle at 0x80100000, refused by gpu/ordering_table:OrderingTableCursor::advance: "
                        "node 0x80100000 links back to it after 2 nodes"),
              1u);
    EXPECT_EQ(uploadsOf(inProgress(m)).size(), 1u);
}

TEST(OrderingTableWalk, NamesTheGuestFunctionThatWroteTheLink) {
    GuestMachine m;
    Core& core = m.core();
    core.guestWriterLatch.push({0x80012000, 0x80010010});
    core.guestWriterLatch.enterBlock(0x80012040, 0x80010010, core.regs.r, 0);
    putNode(core, kA, kA, {});
    EXPECT_EQ(psx::gpu::guestWriterOf(core, kA), "guest writer fn 0x80012000 block 0x80012040 wrote 0x80100000");
    EXPECT_EQ(psx::gpu::guestWriterOf(core, kB), "no recorded writer of 0x80100040");
}

TEST(OrderingTableWalk, SplicesHostPacketsAroundTheirNodes) {
    GuestMachine m;
    Core& core = m.core();
    psx::gpu::HostPackets& packets = core.hostPackets();
    putNode(core, kA, kB, upload(0xA));
    putNode(core, kB, kC, {});
    putNode(core, kC, 0xFFFFFF, upload(0xC));
    const auto h0 = upload(0x100);
    const auto h1 = upload(0x101);
    const auto h2 = upload(0x102);
    const auto h3 = upload(0x103);
    const auto other = upload(0x999);
    packets.insertBefore(core, kA, kB, h1);
    packets.insertBefore(core, kA & 0x1FFFFF, kA | 0xA0000000, h0); // any segment form names the same keys
    packets.insertAfter(core, kA, kB, {h2, {}}, 0);
    packets.insertBefore(core, kA, kB, h3);
    packets.insertBefore(core, kD, kA, other); // another table's packet waits for its own walk
    walk(m, kA);
    EXPECT_EQ(uploadsOf(inProgress(m)), (std::vector<Sent>{{0, 0x100}, {kA + 4, 0xA}, {0, 0x101}, {0, 0x103},
                                                            {0, 0x102}, {kC + 4, 0xC}}));
    // Drawn once: the next walk of the table sends only the guest's packets; the other table's packet stays.
    FrameRecord sealed;
    core.gpuDevice().sealRecord(sealed);
    walk(m, kA);
    EXPECT_EQ(uploadsOf(inProgress(m)), (std::vector<Sent>{{kA + 4, 0xA}, {kC + 4, 0xC}}));
    EXPECT_EQ(packets.packets().size(), 1u);
    EXPECT_EQ(packets.packets()[0].table, kD & 0x1FFFFC);
}

TEST(OrderingTableWalk, AHostPacketOffTheChainEndsTheRun) {
    EXPECT_DEATH(
        {
            GuestMachine m;
            putNode(m.core(), kA, 0xFFFFFF, {});
            m.core().hostPackets().insertBefore(m.core(), kA, kC, upload(1));
            m.core().hostPackets().insertBefore(m.core(), kA, kD, upload(2));
            walk(m, kA);
        },
        "the walk from 0x80100000 at field [0-9]+ never entered node 0x80100080: 2 packet\\(s\\) inserted before "
        "nodes off its chain");
}

TEST(OrderingTableWalk, ReadsReplacementsAndMovesIntoTheNodeWords) {
    GuestMachine m;
    Core& core = m.core();
    psx::gpu::HostPackets& packets = core.hostPackets();
    // A sprite at (100, 20); a second node with a flat triangle.
    putNode(core, kA, kB, {0x60808080, 0x00140064, 0x00080008});
    putNode(core, kB, 0xFFFFFF, {0x20FF0000, 0x00000010, 0x00000020, 0x00100010});
    packets.moveX(core, kA, kA, 8);
    packets.moveX(core, kA, kA, -3);
    packets.replace(core, kA, kB, std::vector<std::uint32_t>{0x20000000, 1, 2, 3});
    packets.replace(core, kA, kB, std::vector<std::uint32_t>{0x2000FF00, 0x00000001, 0x00000002, 0x00000003});
    packets.moveX(core, kA, kB, 4);
    packets.moveX(core, kA, kB, -4); // a sum of 0 leaves the node unmoved
    psx::gpu::OrderingTableWalk walk(core, kA);
    EXPECT_EQ(walk.move, 5);
    EXPECT_EQ(std::vector<std::uint32_t>(walk.packetWords().begin(), walk.packetWords().end()),
              (std::vector<std::uint32_t>{0x60808080, 0x00140069, 0x00080008}));
    ASSERT_TRUE(walk.advance());
    EXPECT_EQ(walk.move, 0);
    EXPECT_EQ(std::vector<std::uint32_t>(walk.packetWords().begin(), walk.packetWords().end()),
              (std::vector<std::uint32_t>{0x2000FF00, 1, 2, 3}))
        << "the later replacement";
    EXPECT_FALSE(walk.advance());
    EXPECT_EQ(m.ramWord(kA + 8), 0x00140064u) << "guest RAM is untouched";
}

// A replacement must hold as many words as its node, an empty one included, and a move needs words it can
// move: otherwise the walk ends the run where it meets the node, rather than consume the registration at its
// end as if it had been used.
TEST(OrderingTableWalk, RefusesReplacementsOfTheWrongSizeAndMovesItCannotMake) {
    using Words = std::vector<std::uint32_t>;
    struct Case {
        const char* name;
        Words nodeB; // the words of the middle node of A -> B -> C
        bool replace;
        Words replacement;
        std::int32_t move;
        const char* refusal;
    } const cases[] = {
        {"a replacement short of its node", {0x20FF0000, 0, 1, 2}, true, {0x20FF0000, 0, 1}, 0,
         "node 0x80100040 at field [0-9]+ holds 4 word\\(s\\) and was replaced by 3"},
        {"a replacement of an empty node", {}, true, {0x20FF0000, 0, 1, 2}, 0,
         "node 0x80100040 at field [0-9]+ holds 0 word\\(s\\) and was replaced by 4"},
        {"a move of a poly-line", {0x48FFFFFF, 0x00000000, 0x00100010, 0x55555555}, false, {}, 2,
         "node 0x80100040 at field [0-9]+ was given a move, but its 4 word\\(s\\) hold a poly-line or a cut "
         "command"},
        {"a move of an empty node", {}, false, {}, -6,
         "node 0x80100040 at field [0-9]+ was given a move of -6, but it holds no words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                GuestMachine m;
                Core& core = m.core();
                putNode(core, kA, kB, upload(0xA));
                putNode(core, kB, kC, c.nodeB);
                putNode(core, kC, 0xFFFFFF, upload(0xC));
                if (c.replace) core.hostPackets().replace(core, kA, kB, c.replacement);
                if (c.move != 0) core.hostPackets().moveX(core, kA, kB, c.move);
                walk(m, kA);
            },
            c.refusal);
    }
    // The first node is read as the walk starts.
    EXPECT_DEATH(
        {
            GuestMachine m;
            putNode(m.core(), kA, 0xFFFFFF, {});
            m.core().hostPackets().replace(m.core(), kA, kA, std::vector<std::uint32_t>{0x02000000, 0, 0});
            psx::gpu::OrderingTableWalk walk(m.core(), kA);
        },
        "node 0x80100000 at field [0-9]+ holds 0 word\\(s\\) and was replaced by 3");
}

// What an empty node can take: a replacement of no words, and moves that add up to none. The walk goes on to
// the next node, and the next walk has nothing left of them.
TEST(OrderingTableWalk, AnEmptyNodeTakesAnEmptyReplacementAndMovesThatCancel) {
    GuestMachine m;
    Core& core = m.core();
    psx::gpu::HostPackets& packets = core.hostPackets();
    putNode(core, kA, kB, {});
    putNode(core, kB, 0xFFFFFF, upload(0xB));
    packets.replace(core, kA, kA, std::vector<std::uint32_t>{});
    packets.moveX(core, kA, kA, 5);
    packets.moveX(core, kA, kA, -5);
    walk(m, kA);
    EXPECT_EQ(uploadsOf(inProgress(m)), (std::vector<Sent>{{kB + 4, 0xB}}));
    FrameRecord sealed;
    core.gpuDevice().sealRecord(sealed);
    walk(m, kA);
    EXPECT_TRUE(packets.replacements().empty());
    EXPECT_TRUE(packets.moves().empty());
}

TEST(OrderingTableWalk, EntersTheSlotsOfNamedTables) {
    GuestMachine m;
    Core& core = m.core();
    OtTables& tables = core.otTables();
    // Table 3 is eight slots of 8 bytes from kA, walked ascending; C lies outside and is assigned to (5, 9).
    tables.name(3, kA, 8, 8, OtWalk::ascending);
    tables.assign(kC, {5, 9});
    tables.placeEmpty({5, 10}, kC);
    putNode(core, kA + 8, kA + 16, {});
    putNode(core, kA + 16, kC, {});
    putNode(core, kC, 0xFFFFFF, upload(7));
    walk(m, kA + 8);
    std::vector<std::pair<OtSlot, bool>> slots;
    for (const auto& start : inProgress(m).slotStarts)
        slots.push_back({start.slot, start.descending});
    EXPECT_EQ(slots, (std::vector<std::pair<OtSlot, bool>>{{{3, 1}, false}, {{3, 2}, false}, {{5, 9}, true},
                                                           {{5, 10}, true}}));
    EXPECT_FALSE(tables.emptyAfter(kC)) << "the walk's end empties the empty-node list";
}

TEST(OtTables, LooksSlotsUp) {
    OtTables t;
    EXPECT_FALSE(t.slotOf(kA));
    EXPECT_FALSE(t.assigned(kA));
    EXPECT_TRUE(t.descending(1));
    t.name(1, kA | 0x20000000, 4, 12, OtWalk::descending);
    t.name(2, kB, 2, 0, OtWalk::ascending); // a stride of 0 names nothing
    EXPECT_EQ(t.slotOf(kA), (OtSlot{1, 0}));
    EXPECT_EQ(t.slotOf(kA + 36), (OtSlot{1, 3}));
    EXPECT_FALSE(t.slotOf(kA + 48)) << "past the last slot";
    EXPECT_FALSE(t.slotOf(kA + 8)) << "between two slots";
    EXPECT_FALSE(t.slotOf(kB));
    EXPECT_TRUE(t.descending(1));
    EXPECT_FALSE(t.descending(2));
    t.name(4, kA, 2, 4, OtWalk::ascending); // overwrites the area at the same base
    EXPECT_EQ(t.slotOf(kA + 4), (OtSlot{4, 1}));
    EXPECT_EQ(t.areas().size(), 2u);

    t.assign(kC, {1, 1});
    t.assign(kC | 0xA0000000, {1, 2});
    t.assign(kB, {1, 3});
    EXPECT_DEATH(t.assigned(kC), "an assigned bucket was asked for outside a walk");
    t.beginWalk();
    EXPECT_EQ(t.assigned(kC), (OtSlot{1, 2})) << "the last assignment of the address";
    EXPECT_EQ(t.assigned(kB), (OtSlot{1, 3}));
    EXPECT_FALSE(t.assigned(kD));
    t.endWalk();
    EXPECT_FALSE(t.assigned(kC));
}

TEST(GpuPorts, BlockDmaFeedsEveryWordAndGivesAPresentAChancePerBlock) {
    struct Case {
        std::uint32_t words;
        std::uint32_t blockWords;
        int shows;
    };
    for (const Case c : {Case{256, 16, 16}, Case{256, 0, 0}, Case{20, 16, 2}, Case{0, 16, 0}}) {
        SCOPED_TRACE(testing::Message() << c.words << " words in blocks of " << c.blockWords);
        GuestMachine m;
        Core& core = m.core();
        for (std::uint32_t i = 0; i < c.words; ++i)
            core.mem_w32(kA + 4 * i, 0xE1000000 | (i & 15), ExecutableWriteSource::cpu);
        const std::uint64_t executed = core.gpuDevice().censusMark().executed;
        const auto chances = countPresentChances(m);
        psx::gpu::dma2Block(core, {kA, c.words * 4 + 3}, c.blockWords, true);
        EXPECT_EQ(core.gpuDevice().censusMark().executed - executed, c.words);
        EXPECT_EQ(*chances, c.shows);
    }
}

TEST(GpuPorts, BlockDmaNamesItsWordsAndItsWriter) {
    GuestMachine m;
    Core& core = m.core();
    const auto words = upload(0xBEEF);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(kA + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
    psx::gpu::dma2Block(core, {kA & 0x1FFFFF, 16}, 0, true);
    EXPECT_EQ(uploadsOf(inProgress(m)), (std::vector<Sent>{{kA, 0xBEEF}}));
    const psx::present::OwnerLedger& ledger = core.ownerLedger;
    bool blockDmaWriter = false;
    for (std::uint32_t id = 1; id <= ledger.writerCount(); ++id)
        blockDmaWriter |= ledger.writer(id)->kind == psx::present::WriterKind::blockDma;
    EXPECT_TRUE(blockDmaWriter);
}

TEST(GpuPorts, BlockDmaFromTheDeviceStoresGpureadWords) {
    GuestMachine m;
    Core& core = m.core();
    core.gpuDevice().gp1(0x10000007, 0);
    const std::uint32_t version = core.gpuDevice().read();
    core.mem_w32(kA + 12, 0x12345678, ExecutableWriteSource::cpu);
    const auto chances = countPresentChances(m);
    psx::gpu::dma2Block(core, {kA, 12}, 2, false);
    EXPECT_EQ(m.ramWord(kA), version);
    EXPECT_EQ(m.ramWord(kA + 8), version);
    EXPECT_EQ(m.ramWord(kA + 12), 0x12345678u);
    EXPECT_EQ(*chances, 2);
}

TEST(GpuPorts, Gp1WritesReachTheDeviceAtTheEmulatedClock) {
    GuestMachine m;
    m.advanceClock(5000);
    psx::gpu::gp1Write(m.core(), 0x08000008);
    EXPECT_TRUE(m.core().gpuDevice().displayArea().pal);
    EXPECT_EQ(m.core().gpuDevice().clockTicks(), std::optional<std::uint64_t>(5000));
}

TEST(OrderingTableWalk, PrimitivesCarryTheirPacketAndTheWriterOfItsFirstWord) {
    GuestMachine m;
    Core& core = m.core();
    core.gpuDevice().gp0(0xE4000000 | 1023 | 511 << 10, {});
    putNode(core, kA, 0xFFFFFF, {0x20FF0000, 0x00000010, 0x00000020, 0x00100010});
    // Another writer rewrites the second word: the packet still carries the writer of its first word.
    const std::uint32_t first = core.ownerLedger.ownerOf(kA + 4);
    core.guestWriterLatch.push({0x80012000, 0x80010010});
    core.mem_w32(kA + 8, 0x00000010, ExecutableWriteSource::cpu);
    ASSERT_NE(core.ownerLedger.ownerOf(kA + 8), first);
    walk(m, kA);
    const DrawPrimitive* p = nullptr;
    for (const auto& entry : inProgress(m).entries)
        if (const auto* d = std::get_if<DrawPrimitive>(&entry)) p = d;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wordAddress, kA + 4);
    EXPECT_EQ(p->packetAddress, kA);
    EXPECT_EQ(p->writer, first);
}

} // namespace

// With vertex places tracked, a primitive's vertices take the places noted for their words, and only while
// a word still holds the value it was noted with. The quad's packet lies where its words share one presence
// word, where they straddle two, and where they wrap past the end of RAM into its start.
TEST(OrderingTableWalk, VerticesTakeThePlacesOfTheirWordsThatStillHoldTheirValues) {
    struct Case {
        const char* name;
        std::uint32_t node;
    };
    const Case cases[] = {
        {"within one presence word", 0x80100000},
        {"across two presence words", 0x801000F4},    // words at slots 0x4003E to 0x40042
        {"wrapping past the end of RAM", 0x801FFFF4}, // words at 0x1FFFF8, 0x1FFFFC, then 0x0 to 0x8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        Core& core = m.core();
        core.vertexPlaces.track(true);
        core.gpuDevice().gp0(0xE4000000 | 1023 | 511 << 10, {});
        const std::vector<std::uint32_t> words = {0x28FF0000, 0x00100010, 0x00100020, 0x00200010, 0x00200020};
        putNode(core, c.node, 0xFFFFFF, words);
        const auto wordAddress = [&](std::uint32_t k) {
            return 0x80000000u | ((c.node + 4 + 4 * k) & 0x1FFFFC);
        };
        const auto place = [](std::uint32_t tag) {
            return psx::cpu::NotedPlace{16.25f,     16.5f, 100.0f + static_cast<float>(tag), 1.0f, tag,
                                        0x80020000, {}};
        };
        // Vertex 0 and 3 hold their noted values; vertex 1's word changed since its note; vertex 2 has none.
        core.vertexPlaces.note(wordAddress(1), words[1], place(11));
        core.vertexPlaces.note(wordAddress(2), words[2] ^ 1, place(12));
        core.vertexPlaces.note(wordAddress(4), words[4], place(14));
        walk(m, c.node);
        const DrawPrimitive* p = nullptr;
        for (const auto& entry : inProgress(m).entries)
            if (const auto* d = std::get_if<DrawPrimitive>(&entry)) p = d;
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->vertexCount, 4);
        const std::uint32_t tags[4] = {11, 0, 0, 14};
        for (std::size_t v = 0; v < 4; ++v) {
            EXPECT_EQ(p->vertices[v].placeTag, tags[v]) << "vertex " << v;
            EXPECT_EQ(p->vertices[v].placeZ, tags[v] != 0 ? 100.0f + static_cast<float>(tags[v]) : 0.0f)
                << "vertex " << v;
        }
        EXPECT_EQ(p->vertices[0].subX, 0.25f);
        EXPECT_EQ(p->vertices[0].subY, 0.5f);
    }
}
