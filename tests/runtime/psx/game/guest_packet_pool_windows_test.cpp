// A title's packet-pool windows by their three rules, and the two span tests on an extent.
#include "guest_fixture.h"
#include "psx/game/guest_packet_pool_windows.h"

#include <gtest/gtest.h>

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::gpu::GuestPacketPoolWindows;
using psx::gpu::PacketPoolExtent;
using zentrix::test::GuestMachine;

// Checks how a pool description becomes a list of half-open address windows, and how an extent
// answers questions about address spans. The pool tests build a description, ask it for its extent
// on a guest machine and flatten the result through windowsOf, so one comparison covers the
// number, order and bounds of the windows. Addresses go in through different segments, but the
// results are expected in KSEG0. The last test fills an extent by hand and needs no machine.
struct Window {
    std::uint32_t begin, end;
    friend bool operator==(const Window&, const Window&) = default;
};

// Copies just the first count slots, so whatever the unused slots hold cannot affect a comparison.
std::vector<Window> windowsOf(const PacketPoolExtent& e) {
    std::vector<Window> out;
    for (std::uint32_t i = 0; i < e.count; ++i)
        out.push_back({e.begin[i], e.end[i]});
    return out;
}

TEST(GuestPacketPoolWindows, FixedRules) {
    struct Case {
        const char* name;
        GuestPacketPoolWindows pool;
        std::vector<Window> windows;
    };
    // The first number picks the rule. Rule 0 takes a base and the size of one half: 0x00100000
    // with 0x8000 ends at 0x80100000 + 2 * 0x8000 = 0x80110000. An end equal to 0x80200000 is
    // still accepted, but halves of 0x8004 from 0x801F0000 reach 0x80200008 and give no window.
    // Rule 2 takes its end from the fourth number instead.
    const Case cases[] = {
        {"two halves", {0, 0x00100000, 0x8000, 0, {}, {}}, {{0x80100000, 0x80110000}}},
        {"two halves to the top of RAM", {0, 0xA01F0000, 0x8000, 0, {}, {}}, {{0x801F0000, 0x80200000}}},
        {"two halves past the top", {0, 0x801F0000, 0x8004, 0, {}, {}}, {}},
        {"two empty halves", {0, 0x80100000, 0, 0, {}, {}}, {}},
        {"two halves wrapping", {0, 0x80100000, 0x80000000, 0, {}, {}}, {}},
        // Twice the size wraps 32 bits to 0x1000: the pool still ends far past the top of RAM.
        {"two halves whose doubled size wraps", {0, 0x80100000, 0x80000800, 0, {}, {}}, {}},
        {"explicit range", {2, 0x00100000, 0, 0x80104000, {}, {}}, {{0x80100000, 0x80104000}}},
        {"explicit range ending at its start", {2, 0x80100000, 0, 0x80100000, {}, {}}, {}},
        {"explicit range past the top", {2, 0x80100000, 0, 0x80200004, {}, {}}, {}},
        {"unknown kind", {3, 0x80100000, 0x100, 0x80100100, {}, {}}, {}},
    };
    GuestMachine m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketPoolExtent e = c.pool.extent(m.core());
        EXPECT_EQ(windowsOf(e), c.windows);
        // The fixed rules depend on no word in RAM, so each pointer word must stay 0, which marks
        // it as unused.
        for (std::uint32_t word : e.pointerWords)
            EXPECT_EQ(word, 0u);
    }
}

TEST(GuestPacketPoolWindows, CursorPairsReadTheirWords) {
    struct Case {
        const char* name;
        std::uint32_t pool0[2]; // start, cursor values in RAM
        std::uint32_t pool1[2];
        bool declarePool1;
        std::vector<Window> windows;
    };
    // A start value of 0, or a cursor equal to its start, gives no window. Pool 1's window then
    // takes index 0, so an index does not tell which pool a window came from.
    const Case cases[] = {
        {"both pools", {0x80100000, 0x80100400}, {0x00120000, 0xA0120010}, true,
         {{0x80100000, 0x80100400}, {0x80120000, 0x80120010}}},
        {"pool 1 undeclared", {0x80100000, 0x80100400}, {0x80120000, 0x80120010}, false, {{0x80100000, 0x80100400}}},
        {"pool 0 reads 0", {0, 0x80100400}, {0x80120000, 0x80120010}, true, {{0x80120000, 0x80120010}}},
        {"pool 0 empty", {0x80100400, 0x80100400}, {0x80120000, 0x80120010}, true, {{0x80120000, 0x80120010}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        Core& core = m.core();
        core.mem_w32(0x80008000, c.pool0[0], ExecutableWriteSource::cpu);
        core.mem_w32(0x80008004, c.pool0[1], ExecutableWriteSource::cpu);
        core.mem_w32(0x80008008, c.pool1[0], ExecutableWriteSource::cpu);
        core.mem_w32(0x8000800C, c.pool1[1], ExecutableWriteSource::cpu);
        // Rule 1 holds addresses of words, not pool addresses: first the two start words, then the
        // two cursor words. An address of 0 leaves pool 1 undeclared, even though RAM holds usable
        // values for it.
        GuestPacketPoolWindows pool{1, 0, 0, 0, {0x00008000, c.declarePool1 ? 0xA0008008u : 0u},
                                    {0x80008004, c.declarePool1 ? 0x8000800Cu : 0u}};
        const PacketPoolExtent e = pool.extent(core);
        EXPECT_EQ(windowsOf(e), c.windows);
        // The words come back interleaved, start then cursor for each pool, and moved to KSEG0.
        // They are reported even when pool 0 has no window, since a later write to them can open
        // one.
        EXPECT_EQ(e.pointerWords[0], 0x80008000u);
        EXPECT_EQ(e.pointerWords[1], 0x80008004u);
        EXPECT_EQ(e.pointerWords[2], c.declarePool1 ? 0x80008008u : 0u);
        EXPECT_EQ(e.pointerWords[3], c.declarePool1 ? 0x8000800Cu : 0u);
    }
}

TEST(PacketPoolExtent, SpansThatOverlapAndSpansThatMoveTheWindows) {
    PacketPoolExtent e;
    e.count = 1;
    e.begin[0] = 0x80100000;
    e.end[0] = 0x80100400;
    e.pointerWords[1] = 0x80008004;
    // Spans are a start and a length. {0x800FFFFC, 8} ends at 0x80100004 and reaches into the
    // window; with length 4 it ends at 0x80100000 and does not.
    EXPECT_TRUE(e.overlaps({0x80100000, 1}));
    EXPECT_TRUE(e.overlaps({0x801003FF, 4}));
    EXPECT_TRUE(e.overlaps({0x800FFFFC, 8}));
    EXPECT_FALSE(e.overlaps({0x800FFFFC, 4})) << "ending exactly at the window's begin";
    EXPECT_FALSE(e.overlaps({0x80100400, 4})) << "starting exactly at its end";
    EXPECT_FALSE(e.overlaps({0x80100000, 0}));
    // A span whose end passes 2^32 still covers what lies between its start and the top of the space.
    EXPECT_TRUE(e.overlaps({0x80000000, 0x90000000}));
    EXPECT_TRUE(e.readFrom({0x80008007, 1})) << "the last byte of the cursor word";
    EXPECT_TRUE(e.readFrom({0x00008004, 4})) << "in any segment";
    EXPECT_TRUE(e.readFrom({0x80008000, 8}));
    EXPECT_FALSE(e.readFrom({0x80008000, 4})) << "ending right before the word";
    EXPECT_FALSE(e.readFrom({0x80008008, 4}));
    // Start 0 counts as 0x80000000 here, so the end is 0x110000000 and would wrap to 0x10000000 in
    // 32 bits.
    EXPECT_TRUE(e.readFrom({0x00000000, 0x90000000})) << "a span whose end passes 2^32";
}

} // namespace
