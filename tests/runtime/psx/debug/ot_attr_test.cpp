// Ordering-table attribution over a test machine: packet-pool spans (coalescing, order, lookups), watched
// words, per-function pages, the pool warning, GTE counts; and the "otattr" verb's reports over a synthetic
// ordering table with host packets, with the refusals that keep the word records in bounds.
#include "psx/debug/command_args.h"
#include "psx/debug/ot_attr.h"

#include "guest_fixture.h"
#include "log_capture.h"
#include "psx/gpu/host_packets.h"
#include "psx/present/gp0_primitive_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using psx::debug::CommandArgs;
using psx::debug::OtAttr;
using zentrix::test::GuestMachine;
using zentrix::test::LogCapture;

// The pool base is a guest address. The function and caller values are just labels pushed on the
// attribution stack; the cases run no guest code at them.
constexpr std::uint32_t kPool = 0x80100000;
constexpr std::uint32_t kFnA = 0x80020000;
constexpr std::uint32_t kFnB = 0x80030000;
constexpr std::uint32_t kCaller = 0x80040000;
constexpr auto kCpu = ExecutableWriteSource::cpu;

// Switches on the named channels ("otattr", or none) for the scope, and every channel off after it.
class ChannelOn {
public:
    explicit ChannelOn(const char* channels) { tallow::enable_channels(channels); }
    ~ChannelOn() { tallow::enable_channels(""); }
};

// One machine with the helpers the cases use.
class Rig {
public:
    Core& core() { return machine.core(); }
    OtAttr& attr() { return core().otAttr(); }

    // Declares one window of 64 KiB, [0x80100000,0x80110000). Setting poolStale makes the next
    // store read the runtime's extent again instead of judging by what was read before.
    void declarePool() {
        psx::gpu::PacketPoolExtent pool;
        pool.begin[0] = kPool;
        pool.end[0] = kPool + 0x10000;
        pool.count = 1;
        machine.runtime().pool = pool;
        attr().poolStale = true;
    }
    // Stores run as fn, called from kCaller.
    void as(std::uint32_t fn, const std::function<void()>& stores) {
        // The caller goes on first and the function on top of it, because attribution takes the
        // top entry as the writer and the one below as its caller. Both are popped again, so
        // successive calls do not nest.
        core().guestCallAttribution.push(kCaller);
        core().guestCallAttribution.push(fn);
        stores();
        core().guestCallAttribution.pop();
        core().guestCallAttribution.pop();
    }
    void w32(std::uint32_t fn, std::uint32_t address, std::uint32_t value = 0) {
        as(fn, [&] { core().mem_w32(address, value, kCpu); });
    }
    // Runs one console line and returns its reply. The sink receives views, so each line is copied
    // into a string before it is kept.
    std::vector<std::string> run(const std::string& line) {
        std::vector<std::string> lines;
        const CommandArgs args(line);
        attr().runCommand(core(), args, [&](std::string_view l) { lines.emplace_back(l); });
        return lines;
    }

    GuestMachine machine;
};

using Lines = std::vector<std::string>;

// Each case makes stores in a declared pool, then checks the number of spans, whether the table
// still counts as sorted, and the span that one address resolves to.
TEST(OtAttr, PoolStoresMakeSpansThatCoalesceAndAreFoundNewestFirst) {
    const ChannelOn on("otattr");
    struct Case {
        const char* name;
        std::function<void(Rig&)> stores;
        std::int32_t spans;
        bool sorted;
        std::uint32_t lookup;
        std::uint32_t fn; // 0: no span holds it
        std::uint32_t begin, end;
    };
    const Case cases[] = {
        {"a store at the span's end extends it",
         [](Rig& r) {
             // Sizes 4, 4 and 2 give a single span of 10 bytes. The address looked up, kPool + 9,
             // is its last byte, so the halfword must have extended it by exactly two.
             r.as(kFnA, [&] {
                 r.core().mem_w32(kPool, 1, kCpu);
                 r.core().mem_w32(kPool + 4, 2, kCpu);
                 r.core().mem_w16(kPool + 8, 3, kCpu);
             });
         },
         1, true, kPool + 9, kFnA, kPool, kPool + 10},
        {"another function's store starts a new span",
         [](Rig& r) {
             // The second store touches the end of the first span, but the writer differs, so
             // joining them would credit kFnB's word to kFnA.
             r.w32(kFnA, kPool);
             r.w32(kFnB, kPool + 4);
         },
         2, true, kPool + 4, kFnB, kPool + 4, kPool + 8},
        {"a span below the last unsorts the table and the newest covering span wins",
         [](Rig& r) {
             // The second span begins at kPool, below the first one's kPool + 0x100, which clears
             // spansSorted. The lookup of kPool + 0x104 must still find the 0x200-byte block.
             r.w32(kFnA, kPool + 0x100);
             const std::vector<std::uint8_t> block(0x200, 7);
             r.as(kFnB, [&] { r.core().mem_write(kPool, block, kCpu); });
         },
         2, false, kPool + 0x104, kFnB, kPool, kPool + 0x200},
        {"a sorted table of more than eight spans is searched",
         [](Rig& r) {
             // Stores 16 bytes apart leave gaps, so none coalesce. Entry 7 is odd and belongs to
             // kFnB: it covers offsets 0x70 to 0x74, and the lookup at 0x72 falls inside it.
             for (std::uint32_t i = 0; i < 12; ++i)
                 r.w32(i % 2 == 0 ? kFnA : kFnB, kPool + 16 * i, i);
         },
         12, true, kPool + 16 * 7 + 2, kFnB, kPool + 16 * 7, kPool + 16 * 7 + 4},
        {"a gap between sorted spans holds nothing",
         [](Rig& r) {
             // The same twelve spans, looked up at offset 0x78. Entry 7 ends at 0x74 and entry 8
             // begins at 0x80, so a search that returns the nearest lower span without checking
             // its end would fail here.
             for (std::uint32_t i = 0; i < 12; ++i)
                 r.w32(i % 2 == 0 ? kFnA : kFnB, kPool + 16 * i, i);
         },
         12, true, kPool + 16 * 7 + 8, 0, 0, 0},
        {"a span reaching past the top of the address space ends at the top, not below its begin",
         [](Rig& r) { r.as(kFnA, [&] { r.attr().trackStoreSlow(&r.core(), {kPool, 0x7FF00010}); }); },
         1, true, kPool + 4, kFnA, kPool, 0xFFFFFFFF},
        {"stores through KSEG1 count, stores outside the pool do not",
         [](Rig& r) {
             // 0xA0100020 is the uncached view of 0x80100020, and the resulting span is expected
             // under the 0x80 address. The second store lies below the pool and must add nothing.
             r.w32(kFnA, 0xA0100020);
             r.w32(kFnA, 0x80090000);
         },
         1, true, kPool + 0x20, kFnA, kPool + 0x20, kPool + 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.declarePool();
        c.stores(r);
        EXPECT_EQ(r.attr().spanCount, c.spans);
        EXPECT_EQ(r.attr().spansSorted, c.sorted);
        OtAttr::Span span;
        // Asserted, so that a failed lookup ends the test before the fields of an unfilled span
        // are compared.
        ASSERT_EQ(r.attr().lookupStore(c.lookup, &span), c.fn != 0);
        if (c.fn == 0) continue;
        EXPECT_EQ(span.fn, c.fn);
        EXPECT_EQ(span.caller, kCaller);
        EXPECT_EQ(span.begin, c.begin);
        EXPECT_EQ(span.end, c.end);
    }
}

TEST(OtAttr, WatchedWordsKeepTheirLastWriterInTheFirstSlotThatHoldsThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> slots; // address, length
        std::function<void(Rig&)> stores;
        // Records are numbered through the slots in order of registration. Two slots of 8 bytes
        // own records 0 and 1, then 2 and 3, so in the overlapping case the word 0x80010004 is
        // both record 1 and record 2, and just the first is expected to change.
        std::vector<std::pair<std::size_t, std::uint32_t>> records; // record index, writer (0: never written)
    };
    const Case cases[] = {
        {"a store spanning two words updates both records",
         {{0x80010000, 12}},
         [](Rig& r) {
             // Four bytes from 0x80010002 end at 0x80010006 and touch the words at 0x80010000 and
             // 0x80010004. The third watched word stays unwritten.
             const std::uint8_t bytes[4] = {1, 2, 3, 4};
             r.as(kFnA, [&] { r.core().mem_write(0x80010002, bytes, kCpu); });
         },
         {{0, kFnA}, {1, kFnA}, {2, 0}}},
        {"overlapping slots: only the first slot's record is written",
         {{0x80010000, 8}, {0x80010004, 8}},
         [](Rig& r) { r.w32(kFnB, 0x80010004); },
         {{0, 0}, {1, kFnB}, {2, 0}, {3, 0}}},
        {"a mirror of RAM is another physical address",
         {{0x80010000, 4}},
         [](Rig& r) { r.w32(kFnA, 0x80210000); },
         {{0, 0}}},
        {"a zero-length store span tracks nothing",
         {{0x80010000, 4}},
         [](Rig& r) { r.as(kFnA, [&] { r.attr().trackStoreSlow(&r.core(), {0x80010000, 0}); }); },
         {{0, 0}}},
        {"a zero-length span at an unaligned address writes no word below it",
         {{0x80010000, 4}},
         [](Rig& r) { r.as(kFnA, [&] { r.attr().trackStoreSlow(&r.core(), {0x80010002, 0}); }); },
         {{0, 0}}},
        {"a zero-length span at physical 0 writes no word and does not walk the space",
         {{0x80000000, 4}},
         [](Rig& r) { r.as(kFnA, [&] { r.attr().trackStoreSlow(&r.core(), {0x80000000, 0}); }); },
         {{0, 0}}},
        {"a store across the top of the physical space reaches a slot that runs past it",
         {{0x1FFFFFF8, 16}},
         [](Rig& r) { r.as(kFnA, [&] { r.attr().trackStoreSlow(&r.core(), {0x9FFFFFFC, 8}); }); },
         {{0, 0}, {1, kFnA}, {2, kFnA}, {3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No channel is switched on in this test: watched words are recorded without one, unlike
        // the pool spans, whose tests switch on "otattr".
        Rig r;
        for (const auto& [address, length] : c.slots)
            ASSERT_GE(r.attr().watchRegister({address, length}), 0);
        c.stores(r);
        for (const auto& [index, writer] : c.records) {
            const OtAttr::WordRec& rec = r.attr().words[index];
            // kNoFrame marks a record that was never written. A written one carries frame 0 here,
            // as no case declares a logic frame.
            EXPECT_EQ(rec.frame, writer == 0 ? OtAttr::kNoFrame : 0u) << "record " << index;
            EXPECT_EQ(rec.fn, writer) << "record " << index;
            if (writer != 0) {
                EXPECT_EQ(rec.caller, kCaller);
            }
        }
    }
}

TEST(OtAttr, FunctionStatisticsCountEightPagesThenMarkMore) {
    const ChannelOn on("otattr");
    Rig r;
    // Nine pages with two stores each make 18 stores. The page list holds eight, so the ninth page
    // just sets morePages, while its stores still count.
    for (std::uint32_t page = 0; page < 9; ++page) {
        r.w32(kFnA, 0x80040000 + page * 0x1000);
        r.w32(kFnA, 0x80040010 + page * 0x1000); // the same page again
    }
    const OtAttr::FnStat* stat = r.attr().fnStatFind(kFnA);
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat->stores, 18u);
    EXPECT_EQ(stat->pageCount, 8);
    EXPECT_TRUE(stat->morePages);
    // Pages are kept as physical base addresses: 0x80040000 becomes 0x40000.
    EXPECT_EQ(stat->pages[0], 0x40000u);
    // A function that stored nothing has no entry at all, rather than one with zero counts.
    EXPECT_EQ(r.attr().fnStatFind(kFnB), nullptr);
}

TEST(OtAttr, WithoutAPacketPoolTheFirstStoreWarnsOnceAndNoSpanIsKept) {
    Rig r;
    LogCapture log;
    const ChannelOn on("otattr");
    // Two stores are made so that a warning given per store would be counted twice.
    r.w32(kFnA, kPool);
    r.w32(kFnA, kPool + 4);
    EXPECT_EQ(log.count("the title declares no packet pool, so packet attribution and GuestPacketFilter see nothing"),
              1u);
    EXPECT_EQ(r.attr().spanCount, 0);
}

TEST(OtAttr, ASpanOfNoBytesIsStillStampedAndCounted) {
    Rig r;
    const ChannelOn on("otattr");
    // The counter is compared with its value from just before the store, so stamps made while the
    // machine was set up do not matter.
    const std::uint64_t stamps = r.attr().preFrameStamps;
    // Called directly, since the ordinary word and halfword stores cannot produce a span of length
    // zero.
    r.as(kFnB, [&] { r.attr().trackStoreSlow(&r.core(), {0x80050000, 0}); });
    EXPECT_EQ(r.attr().preFrameStamps, stamps + 1);
    const OtAttr::FnStat* stat = r.attr().fnStatFind(kFnB);
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat->stores, 1u);
    // The page comes from the start address, so it is noted even though no byte was written.
    EXPECT_EQ(stat->pages[0], 0x50000u);
}

// A title whose pools are found through cursor words declares its pool before the guest has set them: the
// pool has no window yet, and a store to a cursor word is what makes it worth reading again.
TEST(OtAttr, APoolDeclaredBeforeItHasAWindowIsReadAgainWhenItsCursorMoves) {
    Rig r;
    LogCapture log;
    const ChannelOn on("otattr");
    psx::gpu::PacketPoolExtent pool;
    // Two cursor words are named but no window is filled in. This is the state of a title whose
    // pools cannot be located yet.
    pool.pointerWords[0] = 0x80008000;
    pool.pointerWords[1] = 0x80008004;
    r.machine.runtime().pool = pool;
    r.attr().poolStale = true;
    // This store makes the census read the extent, which clears the stale flag. The address lies
    // in the later window, but no window exists yet, so no span is made.
    r.w32(kFnA, kPool);
    EXPECT_FALSE(r.attr().poolStale);
    EXPECT_EQ(r.attr().spanCount, 0);
    // Writing the second cursor word sets the flag again. The flag is still set after the store,
    // so the reading is left to a later one.
    r.w32(kFnA, 0x80008004, kPool + 0x10000);
    EXPECT_TRUE(r.attr().poolStale);
    pool.begin[0] = kPool;
    pool.end[0] = kPool + 0x10000;
    pool.count = 1;
    r.machine.runtime().pool = pool;
    // The first store after the window appears picks it up. The earlier store to kPool is not
    // added afterwards, so this span is the only one.
    r.w32(kFnB, kPool + 0x20);
    ASSERT_EQ(r.attr().spanCount, 1);
    EXPECT_EQ(r.attr().spans[0].fn, kFnB);
    // Naming cursor words counts as declaring a pool, so the warning for titles without one must
    // not appear even while the window is missing.
    EXPECT_EQ(log.count("the title declares no packet pool, so packet attribution and GuestPacketFilter see nothing"),
              0u);
}

TEST(OtAttr, AStoreToAPoolCursorWordRereadsThePool) {
    const ChannelOn on("otattr");
    Rig r;
    r.declarePool();
    // Starts from the declared extent and adds a cursor in the second entry alone, so the check
    // has to look past an unset first entry.
    psx::gpu::PacketPoolExtent pool = *r.machine.runtime().pool;
    pool.pointerWords[1] = 0x80008000;
    r.machine.runtime().pool = pool;
    // Reads the extent with its cursor word and leaves one span, which is still in the table at
    // the end.
    r.w32(kFnA, kPool);
    EXPECT_FALSE(r.attr().poolStale);
    r.w32(kFnA, 0x80008000);
    EXPECT_TRUE(r.attr().poolStale);
    // The pool moved: the next store is judged against the new window.
    pool.begin[0] = 0x80180000;
    pool.end[0] = 0x80190000;
    // poolStale is not set by hand here: the flag left by the cursor store is what makes the next
    // store see the new window.
    r.machine.runtime().pool = pool;
    // Inside the old window but outside the new one, so it adds no span. The count of 2 is the
    // span from before the move plus the one at 0x80180000.
    r.w32(kFnB, kPool + 0x40);
    r.w32(kFnB, 0x80180000);
    EXPECT_EQ(r.attr().spanCount, 2);
    EXPECT_EQ(r.attr().spans[1].begin, 0x80180000u);
}

TEST(OtAttr, PerspectiveTransformsAreCountedPerFunctionWhileTheChannelIsOn) {
    Rig r;
    const auto transforms = [&](std::uint32_t fn, std::uint32_t command, int n) {
        r.as(fn, [&] {
            for (int i = 0; i < n; ++i)
                r.core().gte.execute(command);
        });
    };
    // Run before the channel is switched on. If these two were counted, kFnA would end with 4
    // instead of 2.
    transforms(kFnA, 0x00180001, 2); // RTPS, channel off
    EXPECT_EQ(r.attr().gteCount, 0);
    const ChannelOn on("otattr");
    transforms(kFnA, 0x00180001, 2); // RTPS
    transforms(kFnB, 0x00280030, 3); // RTPT
    transforms(kFnB, 0x00180000, 1); // runs as RTPS but is not counted
    transforms(kFnA, 0x00400006, 1); // NCLIP
    ASSERT_EQ(r.attr().gteCount, 2);
    // Entries appear in the order in which the functions first made a counted transform.
    EXPECT_EQ(r.attr().gteCounts[0].fn, kFnA);
    EXPECT_EQ(r.attr().gteCounts[0].count, 2u);
    EXPECT_EQ(r.attr().gteCounts[1].fn, kFnB);
    // The count is of commands, not vertices: three RTPT commands give 3, although each transforms
    // three vertices.
    EXPECT_EQ(r.attr().gteCounts[1].count, 3u);
}

// A synthetic ordering table at 0x80100800: an empty head node, a two-word packet the pool function wrote, a
// one-word packet nobody recorded, and the end. One host packet waits before the second node and another
// after it: only the first is one "before" it.
void buildTable(Rig& r) {
    constexpr std::uint32_t kTable = 0x80100800;
    r.declarePool();
    // A link word holds the packet's length in words in its top byte and the next address in the
    // lower 24 bits. Here the length is 0 and the next node is 0x100810.
    r.w32(kFnA, kTable, 0x00100810);
    // The three stores run under one attribution, so they coalesce into the span
    // [0x80100810,0x8010081C) that the address report prints. With the head node's span this makes
    // the "2 spans" of the summary.
    r.as(kFnB, [&] {
        // Length 2, next node 0x100820. The last word, 0xFFFB0003, packs the vertex: the low half
        // is x = 3 and the high half is y = -5 as a signed 16-bit number.
        r.core().mem_w32(kTable + 0x10, 0x02100820, kCpu);
        r.core().mem_w32(kTable + 0x14, 0x20FF0000, kCpu);
        r.core().mem_w32(kTable + 0x18, 0xFFFB0003, kCpu);
    });
    // Written behind the machine's back, as a transfer would: no span records it.
    const std::uint32_t unrecorded[2] = {0x01FFFFFF, 0xE1000005};
    // Its first word, 0x01FFFFFF, gives a length of 1 and the end-of-list marker. As no span
    // covers it, the reports show this packet as unattributed, with fn and caller 0.
    std::memcpy(r.core().ram + 0x100820, unrecorded, sizeof unrecorded);
    // Keyed by the table and by the node it precedes. The second word, 0x00200010, is the vertex x
    // = 16, y = 32 that the packet report prints.
    r.core().hostPackets().insertBefore(r.core(), kTable, kTable + 0x10, std::vector<std::uint32_t>{0x02000010, 0x00200010});
    const std::vector<std::uint32_t> after{0xE1000000};
    r.core().hostPackets().insertAfter(r.core(), kTable, kTable + 0x10, psx::gpu::PacketView{after, {}}, 0);
    // Stands in for a linked-list transfer. The start is kept as a word-aligned RAM offset,
    // 0x100800, and the reports print it again as 0x80100800.
    r.core().lastOrderingTable = kTable & 0x1FFFFC;
}

// Replies are compared as whole lists of lines, so a missing, extra or reordered line fails as
// well as a changed one.
TEST(OtAttr, ReportsNameWritersOfPacketsAndWatchedWords) {
    struct Case {
        const char* name;
        bool channel;
        std::function<void(Rig&)> setup;
        std::vector<std::string> commands; // the reply of the last one is checked
        Lines expected;
    };
    const Case cases[] = {
        {"the summary before any table", false, [](Rig&) {}, {"otattr"},
         {"frame 4294967295 OT@0x80000000: 0 drawing nodes, 0 attributed, 0 UNATTRIBUTED, 0 host packets (0 spans); "
          "watch slots 0/8 words 0/16384"}},
        {"packets before any linked-list transfer", false, [](Rig&) {}, {"otattr packets"},
         {"no ordering table walked yet this run"}},
        {"the summary over a table the pool function wrote", true, buildTable, {"otattr"},
         {"frame 4294967295 OT@0x80100800: 2 drawing nodes, 1 attributed, 1 UNATTRIBUTED, 1 host packets (2 spans); "
          "watch slots 0/8 words 0/16384",
          "  fn=0x80030000  1 packet(s)"}},
        {"the packets of that table", true, buildTable, {"otattr packets"},
         {"  [   1] host packet before 0x80100810 op=0x02 n=2 v0=(16,32)",
          "  [   1] packet=0x80100810 op=0x20 n=2 v0=(3,-5) moved=0 fn=0x80030000 caller=0x80040000",
          "  [   2] packet=0x80100820 op=0xE1 n=1 v0=(0,0) moved=0 fn=0x00000000 caller=0x00000000",
          "GTE RTPS/RTPT calls this frame by fn (0 fn(s)):"}},
        {"one address", true, buildTable, {"otattr 100814"},
         {"0x80100814 <- fn=0x80030000 caller=0x80040000 (span [0x80100810,0x8010081C))"}},
        {"an address no span holds", true, buildTable, {"otattr 0x80100824"},
         {"0x80100824: no span covers it (2 spans this frame)"}},
        {"a watch of length 6 reports one word and uses two records", false, [](Rig&) {},
         {"otattr watch 80010000 6"},
         {"watch[0] = [0x80010000,0x80010006) (1 words) — slots 1/8, 2/16384 words used"}},
        {"who without a length is one word", false,
         [](Rig& r) {
             // Four words are watched and the second is written. Without a length the command must
             // cover 4 bytes, so the unwritten neighbours stay out of the reply.
             r.attr().watchRegister({0x80010000, 16});
             r.w32(kFnA, 0x80010004);
         },
         {"otattr who 80010004"},
         {"who 0x80010004..0x80010008 (word-granular, coalesced runs):",
          "  [0x00010004,0x00010008) fn=0x80020000 caller=0x80040000 frame=0"}},
        {"a range running out of the watch stops at the first word it does not watch", false,
         [](Rig& r) {
             // The command's length is hexadecimal, so "10" asks for 16 bytes, or four words. Two
             // are watched; the third is reported as not watched and the fourth is not mentioned.
             r.attr().watchRegister({0x80010000, 8});
             r.w32(kFnA, 0x80010004);
         },
         {"otattr who 80010000 10"},
         {"who 0x80010000..0x80010010 (word-granular, coalesced runs):",
          "  [0x00010000,0x00010004) NEVER WRITTEN since watch registered",
          "  [0x00010004,0x00010008) fn=0x80020000 caller=0x80040000 frame=0",
          "  [0x80010008,0x8001000C) NOT WATCHED — run `otattr watch` first"}},
        {"a range named in another segment shows its runs as the physical words", false,
         [](Rig& r) {
             // 0xA0010000 and 0x80010000 are the same physical word 0x00010000, so the watch is
             // found. The heading repeats the address as typed.
             r.attr().watchRegister({0x80010000, 8});
             r.w32(kFnA, 0x80010000);
             r.w32(kFnA, 0x80010004);
         },
         {"otattr who A0010000 8"},
         {"who 0xA0010000..0xA0010008 (word-granular, coalesced runs):",
          "  [0x00010000,0x00010008) fn=0x80020000 caller=0x80040000 frame=0"}},
        {"neighbouring words of one writer are one run; another frame splits it", false,
         [](Rig& r) {
             r.attr().watchRegister({0x80010000, 16});
             r.w32(kFnA, 0x80010000);
             r.w32(kFnA, 0x80010004);
             // The third word gets the same writer and caller but frame 3, so it must not join the
             // run before it. The length C is 12 bytes, which leaves out the fourth watched word.
             r.attr().beginLogicFrame(3);
             r.w32(kFnA, 0x80010008);
         },
         {"otattr who 80010000 C"},
         {"who 0x80010000..0x8001000C (word-granular, coalesced runs):",
          "  [0x00010000,0x00010008) fn=0x80020000 caller=0x80040000 frame=0",
          "  [0x00010008,0x0001000C) fn=0x80020000 caller=0x80040000 frame=3"}},
        {"a trace in the frame of the write", true,
         [](Rig& r) {
             // The trace asks for 0x80010002, which is rounded down to the word at 0x00010000.
             // That word's record supplies the writer, whose store statistics give the second
             // line.
             r.attr().watchRegister({0x80010000, 4});
             r.w32(kFnA, 0x80010000);
         },
         {"otattr trace 80010002"},
         {"trace 0x80010002 (word 0x00010000): last writer fn=0x80020000 caller=0x80040000 frame=0",
          "  fn=0x80020000 made 1 store(s) over 1 distinct 4KB page(s) -> a direct, single-destination writer"}},
        {"a trace in another frame", true,
         [](Rig& r) {
             r.attr().watchRegister({0x80010000, 4});
             r.w32(kFnA, 0x80010000);
             // The word record outlives the frame change, but the store statistics are per frame.
             // The store by kFnB fills the new frame's statistics, so the trace must find them
             // without an entry for kFnA.
             r.attr().beginLogicFrame(1);
             r.w32(kFnB, 0x80050000);
         },
         {"otattr trace 80010000"},
         {"trace 0x80010000 (word 0x00010000): last writer fn=0x80020000 caller=0x80040000 frame=0",
          "  no per-fn store stat for this fn this frame; trace in the frame the write happened"}},
        {"a trace of a word nobody wrote", false, [](Rig& r) { r.attr().watchRegister({0x80010000, 4}); },
         {"otattr trace 80010000"}, {"trace 0x80010000: watched, but NEVER WRITTEN since registration"}},
        {"a trace of an unwatched word", false, [](Rig&) {}, {"otattr trace 80010000"},
         {"trace 0x80010000: NOT in any watched region — `otattr watch <addr> <len>` first"}},
        {"usage lines", false, [](Rig&) {}, {"otattr who"}, {"usage: otattr who <addr-hex> [len-hex]"}},
        {"a watch of length 0 is a usage error", false, [](Rig&) {}, {"otattr watch 80010000 0"},
         {"usage: otattr watch <addr-hex> <len-hex>"}},
        {"a trace without an address", false, [](Rig&) {}, {"otattr trace zz"}, {"usage: otattr trace <addr-hex>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the setup runs, so that its stores are tracked when the case asks for it. An
        // empty name leaves every channel off.
        const ChannelOn on(c.channel ? "otattr" : "");
        Rig r;
        c.setup(r);
        Lines reply;
        // Each command replaces the reply of the one before it, so earlier commands serve just as
        // preparation.
        for (const std::string& command : c.commands)
            reply = r.run(command);
        EXPECT_EQ(reply, c.expected);
    }
}

// Each refused watch must raise the overflow count and leave the slots and words as they were. The
// figures check this: 0xFFFC bytes take 16383 of the 16384 records, and a further 8 bytes would
// need two.
TEST(OtAttr, WatchesThatWouldPassTheWordRecordsAreRejectedAndLaterStoresStayInBounds) {
    struct Case {
        const char* name;
        std::vector<std::string> accepted; // registered first
        const char* refused;
        const char* line;
    };
    const Case cases[] = {
        {"a length near 2^32 does not wrap into a small count", {}, "otattr watch 80010000 FFFFFFFF",
         "watch REJECTED (slots=0/8 wordsUsed=0/16384 overflow=1) — free a slot or shrink the region"},
        {"one word more than is free", {"otattr watch 80010000 FFFC"}, "otattr watch 80020000 8",
         "watch REJECTED (slots=1/8 wordsUsed=16383/16384 overflow=1) — free a slot or shrink the region"},
        {"a ninth slot",
         {"otattr watch 80010000 4", "otattr watch 80010010 4", "otattr watch 80010020 4", "otattr watch 80010030 4",
          "otattr watch 80010040 4", "otattr watch 80010050 4", "otattr watch 80010060 4", "otattr watch 80010070 4"},
         "otattr watch 80010080 4",
         "watch REJECTED (slots=8/8 wordsUsed=8/16384 overflow=1) — free a slot or shrink the region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // Every preparatory watch must succeed; otherwise the refusal below could come from a
        // state other than the one intended.
        for (const std::string& line : c.accepted)
            ASSERT_EQ(r.run(line).at(0).rfind("watch[", 0), 0u) << line;
        EXPECT_EQ(r.run(c.refused), Lines{c.line});
        // Stores all over the refused region land nowhere (AddressSanitizer watches the records' bounds).
        const std::vector<std::uint8_t> block(0x20000, 1);
        // The block covers 0x80010000 up to 0x80030000, which takes in the accepted regions and
        // the start of each refused one.
        r.as(kFnA, [&] { r.core().mem_write(0x80010000, block, kCpu); });
        EXPECT_EQ(r.attr().wordsUsed <= OtAttr::kMaxWords, true);
    }
    // A zero length is no refusal: the slot holds no word and takes no record, even with every record used.
    Rig r;
    // 0x10000 bytes are 16384 words, exactly the capacity, so this watch fits and leaves no record
    // free. It returns slot 0.
    ASSERT_EQ(r.attr().watchRegister({0x80020000, 0x10000}), 0);
    // Still takes a slot, which is why the result is 1 and slotCount becomes 2, while wordsUsed
    // stays at its limit.
    EXPECT_EQ(r.attr().watchRegister({0x80010000, 0}), 1);
    EXPECT_EQ(r.attr().overflow, 0);
    EXPECT_EQ(r.attr().slotCount, 2);
    EXPECT_EQ(r.attr().wordsUsed, OtAttr::kMaxWords);
    r.w32(kFnA, 0x80010000);
    // The empty slot must not claim the word at its own start address, as it has no record to
    // answer with.
    EXPECT_FALSE(r.attr().watchLookup(0x80010000, nullptr, nullptr));
}

TEST(OtAttr, WhoCountsItsRangeIn64Bits) {
    Rig r;
    // The end is 0xFFFFFFFC + 8 = 0x100000004. In 32 bits it would wrap to 4, below the start, and
    // the range would look empty.
    EXPECT_EQ(r.run("otattr who FFFFFFFC 8"),
              (Lines{"who 0xFFFFFFFC..0x100000004 (word-granular, coalesced runs):",
                     "  [0xFFFFFFFC,0x100000000) NOT WATCHED — run `otattr watch` first"}));
    r.attr().watchRegister({0x80010000, 8});
    // The end is 0x80010004 + 0xFFFFFFFF = 0x180010003. The walk stops at the first unwatched
    // word, 0x80010008, so a range of almost 4 GiB still answers in three lines.
    EXPECT_EQ(r.run("otattr who 80010004 FFFFFFFF"),
              (Lines{"who 0x80010004..0x180010003 (word-granular, coalesced runs):",
                     "  [0x00010004,0x00010008) NEVER WRITTEN since watch registered",
                     "  [0x80010008,0x8001000C) NOT WATCHED — run `otattr watch` first"}));
}

TEST(OtAttr, TheFrameContractSaysWhetherFramesWereDeclared) {
    struct Case {
        int stamps;
        std::uint32_t frame; // kNoFrame: none declared
        const char* line;
    };
    const Case cases[] = {
        {0, OtAttr::kNoFrame,
         "run: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames; there is no per-frame data "
         "to certify"},
        {2, OtAttr::kNoFrame, "run: frame-loop contract FAILED — 2 table stamp(s) occurred but nothing called"},
        {1, 5, "run: frame-loop contract SATISFIED — beginLogicFrame reached frame 5 after 1 pre-frame stamp(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Rig r;
        // Until a logic frame is declared, a stamp yields frame 0 and is counted as a pre-frame
        // stamp.
        for (int i = 0; i < c.stamps; ++i)
            EXPECT_EQ(r.attr().stampFrame(), 0u);
        // Declared after the stamps, so the last case reports frame 5 together with the one stamp
        // that came before it.
        if (c.frame != OtAttr::kNoFrame) r.attr().beginLogicFrame(c.frame);
        // Capture begins here, so the checked text comes from the report and not from the stamps
        // above.
        LogCapture log;
        r.attr().reportFrameContract();
        EXPECT_TRUE(log.contains(c.line));
    }
}

} // namespace
