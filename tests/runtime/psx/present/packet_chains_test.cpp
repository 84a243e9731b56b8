// The packet chain walker over chains the tests write into RAM: the captured packets with the host packets
// around each node, the GTE places and sites of the words, a host view of guest memory, the ends of a
// chain, the loops it refuses and the packets it aborts on.
#include "guest_fixture.h"
#include "psx/gpu/host_packets.h"
#include "psx/present/packet_chains.h"
#include "psx/render/render_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::gpu::CapturedPacket;
using psx::present::GtePlace;
using psx::present::PacketChainWalker;
using zentrix::test::GuestMachine;

// The nodes lie 0x40 bytes apart, so a header and up to 15 words fit in each without touching the
// next.
constexpr std::uint32_t kA = 0x80100000;
constexpr std::uint32_t kB = 0x80100040;
constexpr std::uint32_t kC = 0x80100080;
constexpr std::uint32_t kEnd = 0xFFFFFF;

// Writes one header word, the word count in the top byte over the low 24 bits of next, then the
// words from node + 4. Node kA with two words and next kB gets the header 0x02100040. The count
// must stay below 256, or its upper bits are shifted out of the header.
void putNode(Core& core, std::uint32_t node, std::uint32_t next, const std::vector<std::uint32_t>& words) {
    core.mem_w32(node, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF), ExecutableWriteSource::cpu);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(node + 4 + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
}

struct Capture {
    std::vector<CapturedPacket> packets;
    std::vector<std::uint32_t> words;
    std::vector<std::optional<GtePlace>> places;
    bool ended = false;
};

// Starts each walk with empty vectors, so the offsets in the captured packets count from 0 even
// when the walker has been used before.
Capture capture(PacketChainWalker& walker, std::uint32_t link) {
    Capture c;
    c.ended = walker.capture(link, c.packets, c.words, c.places);
    EXPECT_EQ(c.words.size(), c.places.size());
    return c;
}

// Host ranges of guest words, as a replay would provide them.
void provideWords(psx::present::HostMemory& host, std::uint32_t address, std::vector<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    host.provide(address, bytes);
}

TEST(PacketChainWalker, CapturesEachNodeWithTheHostPacketsAroundIt) {
    GuestMachine m;
    Core& core = m.core();
    putNode(core, kA, kB, {0x01, 0x02});
    putNode(core, kB, kC, {});
    putNode(core, kC, kEnd, {0x03});
    psx::gpu::HostPackets& host = core.hostPackets();
    const std::uint32_t before[] = {0x10, 0x11};
    const std::uint32_t after[] = {0x20};
    const std::optional<GtePlace> afterPlaces[] = {GtePlace{1.5f, 2.5f, 3.0f, 4.0f, 9}};
    const std::uint32_t empty[] = {0x30};
    host.insertBefore(core, kA, kA, before);
    host.insertAfter(core, kA, kA, {after, afterPlaces}, 0x80015000);
    host.insertBefore(core, kA, kB, empty); // an empty node still gets its host packets
    host.insertBefore(core, kC, kC, empty); // another table's packet is not captured here

    // One packet word carries a GTE place.
    core.vertexPlaces.track(true);
    // kA + 4 holds the first packet word, so kA + 8 is the second, 0x02. It lands at index 3 of
    // the capture, behind the two host words and 0x01.
    core.vertexPlaces.note(kA + 8, 0x02, {7.25f, 8.5f, 100.0f, 1.0f, 3, 0x80016000, {}});

    PacketChainWalker walker(core, nullptr, 16);
    const Capture c = capture(walker, kA);
    EXPECT_TRUE(c.ended);
    // Each row gives node, offset into words, word count and site. The site of kA's own packet
    // comes from the noted place, that of the packet after it from the insertAfter call. Empty kB
    // adds only its host packet, at offset 5.
    EXPECT_EQ(c.packets, (std::vector<CapturedPacket>{
                             {kA, 0, 2, 0},
                             {kA, 2, 2, 0x80016000},
                             {kA, 4, 1, 0x80015000},
                             {kB, 5, 1, 0},
                             {kC, 6, 1, 0},
                         }));
    EXPECT_EQ(c.words, (std::vector<std::uint32_t>{0x10, 0x11, 0x01, 0x02, 0x20, 0x30, 0x03}));
    ASSERT_TRUE(c.places[3].has_value());
    EXPECT_EQ(c.places[3]->x, 7.25f);
    EXPECT_EQ(c.places[3]->z, 100.0f);
    EXPECT_EQ(c.places[3]->tag, 3u);
    ASSERT_TRUE(c.places[4].has_value());
    EXPECT_EQ(c.places[4]->y, 2.5f);
    EXPECT_EQ(std::count_if(c.places.begin(), c.places.end(), [](const auto& p) { return p.has_value(); }), 2);
    EXPECT_EQ(walker.packetsCaptured, 3u);

    // A capture from another table's link takes that table's host packets, which the first one left out.
    Capture more = capture(walker, kC);
    EXPECT_EQ(more.packets, (std::vector<CapturedPacket>{{kC, 0, 1, 0}, {kC, 1, 1, 0}}));
    EXPECT_EQ(more.words, (std::vector<std::uint32_t>{0x30, 0x03}));
}

// The view wins where it has a word and RAM supplies the rest, even within one node. A takes its
// header from RAM and its words from the view, while B takes its header from the view and 0x03
// from RAM.
TEST(PacketChainWalker, ReadsThroughTheHostViewAndFallsBackToTheMachine) {
    GuestMachine m;
    Core& core = m.core();
    putNode(core, kA, kB, {0x01, 0x02});
    putNode(core, kB, kEnd, {0x03});
    psx::present::HostMemory view;
    provideWords(view, kA + 4, {0xA1, 0xA2});   // the packet words of A, as the replay sees them
    provideWords(view, kB, {0x01000000 | kEnd}); // B's header: one word, the end
    PacketChainWalker walker(core, &view, 16);
    const Capture c = capture(walker, kA);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.words, (std::vector<std::uint32_t>{0xA1, 0xA2, 0x03}));
}

// Only the low 24 bits of a link decide, all zeros or all ones, so a nonzero top byte changes
// nothing. No node is written, as the walk must stop before it captures one.
TEST(PacketChainWalker, EndsAtEitherEndMark) {
    GuestMachine m;
    PacketChainWalker walker(m.core(), nullptr, 16);
    for (const std::uint32_t link : {0x00000000u, 0x00FFFFFFu, 0xFF000000u, 0x12FFFFFFu}) {
        SCOPED_TRACE(link);
        const Capture c = capture(walker, link);
        EXPECT_TRUE(c.ended);
        EXPECT_TRUE(c.packets.empty());
    }
}

// A loop is refused when the walk returns to a node it has kept for comparison, which need not be
// the first one repeated. In A->B->C->B, B is captured a second time and the walk stops on its
// return to C, after four packets.
TEST(PacketChainWalker, RefusesALoopAndLatchesTheRenderer) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> links; // node i links to nodes[links[i]]
        std::vector<std::uint32_t> captured;
        std::uint32_t refused;
        std::uint32_t packets;
    };
    const std::uint32_t nodes[] = {kA, kB, kC};
    const Case cases[] = {
        {"A->A", {0, 0, 0}, {kA}, kA, 1},
        {"A->B->A", {1, 0, 0}, {kA, kB}, kA, 2},
        {"A->B->C->B", {1, 2, 1}, {kA, kB, kC, kB}, kC, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::render::RenderDevice render; // outlives the machine, which borrows it
        GuestMachine m;
        m.game().attachRenderDevice(render);
        zentrix::test::LogCapture log;
        // Each node's single word is its own address, so the captured words spell out the order of
        // the walk.
        for (std::size_t i = 0; i < 3; ++i)
            putNode(m.core(), nodes[i], nodes[c.links[i]], {nodes[i]});
        // The limit of 64 is far above the longest walk here, 4 packets, since running past the
        // limit aborts instead of latching the fault.
        PacketChainWalker walker(m.core(), nullptr, 64);
        walker.slot = {2, 5};
        const Capture got = capture(walker, kA);
        EXPECT_FALSE(got.ended);
        EXPECT_EQ(got.words, c.captured);
        ASSERT_TRUE(render.latched());
        EXPECT_EQ(render.cause(), psx::render::FaultCause::DrawListCycle);
        EXPECT_EQ(render.faultText(),
                  fmt::format("draw-list cycle at 0x{:08X}, refused by present/packet_chains:PacketChainWalker::"
                              "follow: the chain from link 0x80100000 into slot 2:5 returns to it after {} packets",
                              c.refused, c.packets));
    }
}

TEST(PacketChainWalkerDeathTest, AbortsOnAPacketPastTheLimitOrOutsideTheWindow) {
    struct Case {
        const char* name;
        // A base and size of 0 set no window: the first case aborts at kB for the packet limit,
        // not already at kA.
        std::uint32_t maxPackets, base, size;
        const char* message;
    };
    // kB's packet takes 8 bytes, header and one word, so it ends at 0x80100048 and a window of
    // 0x47 bytes is one byte short.
    const Case cases[] = {
        {"past the packet limit", 1, 0, 0,
         "a 1-word packet at 0x80100040 past 1 packets or outside \\[0x00000000,\\+0x0\\)"},
        {"a node before the window", 16, 0x80100040, 0x100,
         "a 2-word packet at 0x80100000 past 16 packets or outside \\[0x80100040,\\+0x100\\)"},
        {"a packet across the window's end", 16, 0x80100000, 0x47,
         "a 1-word packet at 0x80100040 past 16 packets or outside \\[0x80100000,\\+0x47\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the machine and its chain are built inside it
        // and nothing it writes reaches this process.
        EXPECT_DEATH(
            {
                GuestMachine m;
                putNode(m.core(), kA, kB, {0x01, 0x02});
                putNode(m.core(), kB, kEnd, {0x03});
                PacketChainWalker walker(m.core(), nullptr, c.maxPackets, c.base, c.size);
                capture(walker, kA);
            },
            c.message);
    }
    // A packet that ends exactly at the window's end is inside.
    GuestMachine m;
    putNode(m.core(), kA, kB, {0x01, 0x02});
    putNode(m.core(), kB, kEnd, {0x03});
    // The limit of 2 equals the number of packets as well, so both bounds are met exactly and
    // neither aborts.
    PacketChainWalker walker(m.core(), nullptr, 2, 0x80100000, 0x48);
    EXPECT_TRUE(capture(walker, kA).ended);
}

} // namespace
