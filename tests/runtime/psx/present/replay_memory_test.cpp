// Host-held guest memory and the emit view over it: canonical addresses, merging ranges, empty spans, reads
// that run past a range, vertex places cleared by plain writes and kept through merges, the machine's noted
// places, the placing site, and buffers reused by a repeated render.
#include "guest_fixture.h"

#include "psx/core/core.h"
#include "psx/present/replay_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace replay_memory_cases {

using psx::present::EmitMemory;
using psx::present::GtePlace;
using psx::present::HostMemory;

// Each byte is one more than the last and wraps past 255, so a byte that lands in the wrong place
// shows up as a wrong value. bytes(4, 0x10) gives 0x10, 0x11, 0x12, 0x13.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

struct Range {
    std::uint32_t start;
    std::size_t length;
    friend bool operator==(const Range&, const Range&) = default;
};

// Reduces the held ranges to start and length in the host's own order, so a comparison with the
// result checks that order as well as the extents.
std::vector<Range> rangesOf(const HostMemory& host) {
    std::vector<Range> out;
    for (const HostMemory::Held& h : host.ranges()) out.push_back({h.start, h.bytes.size()});
    return out;
}

TEST(HostMemory, ProvidedRangesAreCanonicalAndMergeWhenTheyTouch) {
    struct Provide {
        std::uint32_t address;
        std::size_t length;
        bool zeroed = false; // through zero() rather than provide()
    };
    struct Case {
        const char* name;
        std::vector<Provide> provides;
        std::vector<Range> ranges;
    };
    // Addresses fold first and merge second. 0xA0201000 loses its segment bits and then its 2 MB
    // mirror, leaving the same RAM as 0x1000. In the bridging case 0x80000014 + 0x1C is
    // 0x80000030, so the new range touches both neighbours and the total is 4 + 0x1C + 4 = 0x24.
    // In the top case 0x1FFFFFF8 + 8 is 0x20000000, which does not meet 0x80000000, so the two
    // stay separate.
    const Case cases[] = {
        {"RAM mirrors fold", {{0x00001000, 8}, {0x80001000, 8}, {0xA0201000, 8}}, {{0x80001000, 8}}},
        {"the scratchpad stays its own", {{0x1F800000, 8}, {0x00000000, 8}}, {{0x1F800000, 8}, {0x80000000, 8}}},
        {"touching ranges merge", {{0x80000010, 16}, {0x80000020, 16}}, {{0x80000010, 32}}},
        {"a range bridging two", {{0x80000010, 4}, {0x80000030, 4}, {0x80000014, 0x1C}}, {{0x80000010, 0x24}}},
        {"apart", {{0x80000010, 4}, {0x80000018, 4}}, {{0x80000010, 4}, {0x80000018, 4}}},
        {"the top of the physical space", {{0x1FFFFFF8, 8}, {0x80000000, 4}}, {{0x1FFFFFF8, 8}, {0x80000000, 4}}},
        {"zeroed bytes are held too", {{0x80000010, 4}, {0x80000014, 4, true}}, {{0x80000010, 8}}},
        // No bytes make no range: an empty span touching a range, or apart from every range, holds nothing
        // that a range could be found for.
        {"empty spans hold nothing",
         {{0x80000010, 8}, {0x80000018, 0}, {0x80000010, 0, true}, {0x80000040, 0}, {0x80000050, 0, true}},
         {{0x80000010, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostMemory host;
        for (const Provide& p : c.provides) {
            if (p.zeroed)
                host.zero(p.address, static_cast<std::uint32_t>(p.length));
            else
                host.provide(p.address, bytes(p.length));
        }
        EXPECT_EQ(rangesOf(host), c.ranges);
    }
}

// The middle piece comes last, so the merge has to join bytes on both sides of it. Each byte
// equals the low byte of its own address, which makes the final loop a check of position. The read
// uses the physical address 0x10 and still finds the range held at 0x80000010.
TEST(HostMemory, MergedRangesKeepEveryBytePlaced) {
    HostMemory host;
    host.provide(0x80000010, bytes(4, 0x10));
    host.provide(0x80000018, bytes(4, 0x18));
    host.provide(0x80000014, bytes(4, 0x14));
    std::uint8_t out[12] = {};
    ASSERT_TRUE(host.read(0x00000010, out, 12));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0x10 + i);
}

TEST(HostMemory, AReadOutsideEveryRangeAnswersFalse) {
    HostMemory host;
    host.provide(0x80000010, bytes(8));
    std::uint32_t word = 0;
    EXPECT_FALSE(host.read(0x80000020, &word, 4));
    // This word ends exactly where the range begins, so touching the range is not enough to be
    // answered from it.
    EXPECT_FALSE(host.read(0x8000000C, &word, 4));
    EXPECT_TRUE(host.read(0x80000014, &word, 4));
}

// A read that starts outside every range answers false, but one that starts inside and runs past
// the end aborts: 0x80000016 + 4 is 0x8000001A, beyond the end at 0x80000018. Writes get no such
// false answer, so a write outside the ranges aborts too. EXPECT_DEATH runs each statement in a
// child process, which leaves this host intact for the next check.
TEST(HostMemoryDeathTest, BrokenContractsAbortWithTheirLine) {
    HostMemory host;
    host.provide(0x80000010, bytes(8));
    std::uint32_t word = 0;
    EXPECT_DEATH(host.read(0x80000016, &word, 4), "a 4-byte read at 0x80000016 runs past its host range");
    EXPECT_DEATH(host.write(0x80000040, &word, 4), "a render wrote 4 bytes to 0x80000040, outside its host ranges");
    EXPECT_DEATH(host.write(0x80000014, &word, 8), "a 8-byte write at 0x80000014 runs past its host range");
    EXPECT_DEATH(host.view(0x80000010, 9), "no host range holds 9 bytes at 0x80000010");
}

TEST(HostMemory, APlainWriteClearsAVertexPlace) {
    HostMemory host;
    host.zero(0x80000100, 16);
    psx::gte::ProjectedVertex vertex;
    vertex.word = 0x00200010;
    vertex.x = 16.25f;
    vertex.y = 32.5f;
    host.writeVertex(0x80000104, vertex);
    // One entry per word, so three entries cover 0x80000100 up to 0x8000010C and the vertex at
    // 0x80000104 falls in the second.
    std::optional<GtePlace> places[3];
    host.readPlaces(0x80000100, places);
    EXPECT_FALSE(places[0]);
    ASSERT_TRUE(places[1]);
    EXPECT_EQ(places[1]->x, 16.25f);
    // The same value the vertex left there: the plain write itself clears the place, not a change
    // in the word.
    const std::uint32_t plain = 0x00200010;
    host.write(0x80000104, &plain, 4);
    host.readPlaces(0x80000100, places);
    EXPECT_FALSE(places[1]);
}

TEST(HostMemory, APlaceMovesToItsWordWhenRangesMerge) {
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint32_t length;
    };
    // The placed range is [0x80000110, 0x80000118) with a vertex at 0x80000114.
    const Case cases[] = {
        {"a range after it", 0x80000118, 8},
        {"a range before it", 0x80000100, 0x10},
        {"an unaligned range before it", 0x80000102, 0x0E},
        {"over its first word", 0x8000010C, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostMemory host;
        host.zero(0x80000110, 8);
        psx::gte::ProjectedVertex vertex;
        vertex.word = 0x00300020;
        vertex.x = 32.75f;
        host.writeVertex(0x80000114, vertex);
        host.provide(c.address, bytes(c.length));
        // A single range proves the merge took place; without it the checks below would say
        // nothing about moving a place.
        ASSERT_EQ(host.ranges().size(), 1u);
        std::optional<GtePlace> places[3];
        host.readPlaces(0x80000110, places);
        EXPECT_FALSE(places[0]);
        ASSERT_TRUE(places[1]);
        EXPECT_EQ(places[1]->x, 32.75f);
        // The third word is at 0x80000118. In all but the first case it lies past the end of the
        // merged range, and asking for it must still answer that there is no place.
        EXPECT_FALSE(places[2]);
        std::uint32_t word = 0;
        ASSERT_TRUE(host.read(0x80000114, &word, 4));
        EXPECT_EQ(word, 0x00300020u);
    }
}

TEST(HostMemory, SpareBuffersAreTakenSmallestFittingElseLargest) {
    struct Case {
        const char* name;
        std::vector<std::size_t> requests;
        // The capacity each later one-byte request gets, showing which buffers are left.
        std::vector<std::size_t> left;
    };
    // The spare pool holds buffers of 8, 32 and 16 bytes, in that order.
    const Case cases[] = {
        {"the smallest that fits", {12}, {8, 32}},
        {"an exact fit", {32}, {8, 16}},
        {"none fits: the largest", {64}, {8, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostMemory host;
        host.provide(0x80000100, bytes(8));
        host.provide(0x80000200, bytes(32));
        host.provide(0x80000300, bytes(16));
        // Clearing hands the buffers of the three separate ranges to the spare pool. The ranges
        // must stay apart, since a merge would leave fewer buffers to choose from.
        host.clear();
        for (std::size_t size : c.requests) {
            const std::vector<std::uint8_t> buffer = host.takeBuffer(size);
            // These buffers held counting bytes before, so a reused one has to come back resized
            // and zeroed.
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(size, 0));
        }
        // Each buffer taken here is dropped at the end of its check and does not go back to the
        // pool, so the next request sees what remains. After a request for 12 takes the 16, the
        // answers are 8 and then 32.
        for (std::size_t capacity : c.left) EXPECT_EQ(host.takeBuffer(1).capacity(), capacity);
    }
}

TEST(HostMemory, ARepeatedRenderAllocatesNothing) {
    HostMemory host;
    auto render = [&] {
        host.provide(0x80000100, bytes(64));
        host.provide(0x80000200, bytes(32));
        // 0x80000100 + 64 is 0x80000140, so this range touches the first and the merge is part of
        // the work that must reuse buffers.
        host.provide(0x80000140, bytes(16)); // merges with the first
        psx::gte::ProjectedVertex vertex;
        host.writeVertex(0x80000104, vertex);
    };
    render();
    host.clear();
    // The count is taken after one full render and clear, when the pool already holds what a
    // render needs. Later rounds must leave it unchanged.
    const std::uint64_t made = host.buffersMade();
    for (int i = 0; i < 3; ++i) {
        render();
        host.clear();
    }
    EXPECT_EQ(host.buffersMade(), made);
}

TEST(EmitMemory, ReadsHostRangesFirstAndTheMachineForTheRest) {
    GuestMachine machine;
    Core& core = machine.core();
    const std::uint32_t guest[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(core.ram + 0x1000, guest, sizeof guest);
    HostMemory host;
    const std::uint32_t held = 0xAA;
    // Only the second of the four words is held, so one readWords call has to switch from the
    // machine to the host and back.
    host.provide(0x80001004, std::span(reinterpret_cast<const std::uint8_t*>(&held), 4));
    std::uint32_t words[4] = {};
    EmitMemory(core, &host).readWords(0x80001000, words);
    EXPECT_EQ(std::vector<std::uint32_t>(words, words + 4), (std::vector<std::uint32_t>{0x11, 0xAA, 0x33, 0x44}));
    // With no host ranges the same address shows the machine's own word again.
    EmitMemory(core, nullptr).readWords(0x80001000, words);
    EXPECT_EQ(words[1], 0x22u);
}

TEST(EmitMemory, TheMachinesPlaceHoldsWhileItsWordDoes) {
    GuestMachine machine;
    Core& core = machine.core();
    core.vertexPlaces.track(true);
    const std::uint32_t placed = 0x00400030;
    std::memcpy(core.ram + 0x3004, &placed, 4);
    psx::cpu::NotedPlace place;
    place.x = 48.5f;
    core.vertexPlaces.note(0x80003004, placed, place);
    std::optional<GtePlace> places[2];
    EmitMemory(core, nullptr).readPlaces(0x80003000, places);
    EXPECT_FALSE(places[0]);
    ASSERT_TRUE(places[1]);
    EXPECT_EQ(places[1]->x, 48.5f);

    // Copied straight into RAM, so nothing tells the tracker about the change. Only comparing the
    // current word with the noted value can drop the place.
    const std::uint32_t other = 0x00400031;
    std::memcpy(core.ram + 0x3004, &other, 4);
    EmitMemory(core, nullptr).readPlaces(0x80003000, places);
    EXPECT_FALSE(places[1]) << "the word no longer holds the value noted";
}

TEST(EmitMemory, ThePlacingSiteIsSharedOrNone) {
    GuestMachine machine;
    Core& core = machine.core();
    core.vertexPlaces.track(true);
    struct Case {
        const char* name;
        std::uint32_t firstSite, secondSite;
        std::uint32_t expected;
    };
    const Case cases[] = {{"one site", 0x80020000, 0x80020000, 0x80020000}, {"two sites", 0x80020000, 0x80030000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t words[2] = {0x00100010, 0x00200020};
        std::memcpy(core.ram + 0x2000, words, sizeof words);
        psx::cpu::NotedPlace place;
        place.owner = c.firstSite;
        // The second case notes the same two addresses again, so a newer note has to replace the
        // older one.
        core.vertexPlaces.note(0x80002000, words[0], place);
        place.owner = c.secondSite;
        core.vertexPlaces.note(0x80002004, words[1], place);
        // The site is the owner that the notes for all the words agree on; differing owners give
        // 0.
        EXPECT_EQ(EmitMemory(core, nullptr).placingSite(0x80002000, words), c.expected);
        // This host holds no ranges at all. Being given a host is enough for the answer to be 0.
        HostMemory host;
        EXPECT_EQ(EmitMemory(core, &host).placingSite(0x80002000, words), 0u) << "never with host ranges";
    }
}

} // namespace replay_memory_cases
} // namespace zentrix::test
