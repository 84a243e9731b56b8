// Host packets: keys, selection order, replacements and moves, scopes, discard and compaction, the walk's
// purge, capacities and refusals, and the stored form with its load checks.
#include "guest_fixture.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/gpu/host_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using psx::gpu::GtePlace;
using psx::gpu::HostPackets;
using psx::gpu::PacketView;
using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using zentrix::test::GuestMachine;

// These are KSEG0 addresses. The class keys them by their RAM word offset, so the three become
// 0x100000, 0x100040 and 0x180000 inside it.
constexpr std::uint32_t kTable = 0x80100000;
constexpr std::uint32_t kNode = 0x80100040;
constexpr std::uint32_t kOther = 0x80180000;

using Words = std::vector<std::uint32_t>;

// Packets and replacements alike hold only an offset and a count into one shared word array. The
// result is a copy, so it stays good when a later discard or close moves the words.
Words wordsOf(const HostPackets& p, const HostPackets::Packet& entry) {
    return Words(p.words().begin() + entry.offset, p.words().begin() + entry.offset + entry.count);
}

// The words of the selected packets at (node, after), in drawing order.
std::vector<Words> selected(const HostPackets& p, std::uint32_t node, bool after) {
    // Needs a select() of the table first, since the index it reads covers the table selected
    // last.
    std::vector<Words> out;
    const std::uint32_t key = HostPackets::ramOffset(node);
    // first() gives a position in packetIndex(), not in packets(). The index entry found there is
    // the packet's number.
    for (std::size_t i = p.first(key, after); i < p.packetIndex().size(); ++i) {
        const HostPackets::Packet& entry = p.packets()[p.packetIndex()[i]];
        // Packets of one node and side lie next to each other in the index, so the first entry
        // with another node or side ends the run. Without this the packets of later nodes would be
        // returned too.
        if (entry.node != key || entry.after != after) break;
        out.push_back(wordsOf(p, entry));
    }
    return out;
}

// The key keeps the bits of 0x1FFFFC: the segment bits go, and so do the low two. For example
// 0x80100043 and 0xA0100040 both give 0x100040.
TEST(HostPackets, EverySegmentFormOfAWordIsOneKey) {
    for (std::uint32_t address : {0x80100040u, 0xA0100040u, 0x00100040u, 0x80100041u, 0x80100043u})
        EXPECT_EQ(HostPackets::ramOffset(address), 0x100040u) << std::hex << address;
    GuestMachine m;
    HostPackets& p = m.core().hostPackets();
    // Table and node are given in two different segment forms, the node with a stray bit 1 as
    // well, and the lookup below uses the KSEG0 form of both.
    p.insertBefore(m.core(), 0xA0100000, 0x00100042, Words{1});
    p.select(0x80100000);
    EXPECT_EQ(selected(p, kNode, false), (std::vector<Words>{{1}}));
}

TEST(HostPackets, SelectsPacketsInNodeOrderAndRegistrationOrder) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    // The highest node is registered first and an after packet before any before packet, so
    // registration order alone would not pass. Within one node and side it is the order that
    // counts: 1, then 2.
    p.insertBefore(core, kTable, kNode + 8, Words{5});
    p.insertAfter(core, kTable, kNode, PacketView{Words{3}, {}}, 0);
    p.insertBefore(core, kTable, kNode, Words{1});
    p.insertBefore(core, kOther, kNode, Words{9});
    p.insertBefore(core, kTable, kNode, Words{2});
    p.select(kTable);
    EXPECT_EQ(selected(p, kNode, false), (std::vector<Words>{{1}, {2}}));
    EXPECT_EQ(selected(p, kNode, true), (std::vector<Words>{{3}}));
    EXPECT_EQ(selected(p, kNode + 8, false), (std::vector<Words>{{5}}));
    // A node without packets sits just below one that has some. The lookup must come back empty
    // and not slide on to the packet of kNode + 8.
    EXPECT_TRUE(selected(p, kNode + 4, false).empty());
    // Selecting another table replaces the whole selection, so the same node now shows only the
    // packet registered under kOther.
    p.select(kOther);
    EXPECT_EQ(selected(p, kNode, false), (std::vector<Words>{{9}}));
}

TEST(HostPackets, TheLatestReplacementAndTheSumOfMovesApply) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    p.replace(core, kTable, kNode, Words{1, 2});
    p.replace(core, kTable, kNode, Words{3, 4});
    // Registered last of all but under another table, so the latest replacement is looked for
    // within the selected table and {3, 4} still wins there.
    p.replace(core, kOther, kNode, Words{5, 6});
    // Moves of one node add up where replacements supersede each other: 8 - 3 = 5. At kNode + 4
    // the sum 2 - 2 = 0 reads the same as at kNode + 8, which was never moved.
    p.moveX(core, kTable, kNode, 8);
    p.moveX(core, kTable, kNode, -3);
    p.moveX(core, kTable, kNode + 4, 2);
    p.moveX(core, kTable, kNode + 4, -2);
    p.select(kTable);
    // Asserted, because the next line dereferences the result.
    ASSERT_TRUE(p.replaced(kNode));
    EXPECT_EQ(Words(p.replaced(kNode)->begin(), p.replaced(kNode)->end()), (Words{3, 4}));
    EXPECT_FALSE(p.replaced(kNode + 4));
    EXPECT_EQ(p.movedX(kNode), 5);
    EXPECT_EQ(p.movedX(kNode + 4), 0);
    EXPECT_EQ(p.movedX(kNode + 8), 0);
}

TEST(HostPackets, AWalkDrawsPacketsOnceAndUsesReplacementsAndMovesOnce) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    // One node of one draw-mode word, which the replacement's word takes the place of.
    core.mem_w32(kTable, 0x01FFFFFF, psx::cpu::ExecutableWriteSource::cpu);
    core.mem_w32(kTable + 4, 0xE1000000, psx::cpu::ExecutableWriteSource::cpu);
    p.insertBefore(core, kTable, kTable, Words{});      // a packet of no words is drawn without sending anything
    p.insertBefore(core, kOther, kOther, Words{0xE1000005}); // another table's packet survives the walk
    p.replace(core, kTable, kTable, Words{0xE1000007});
    // A draw-mode word has no position to shift, yet the walk still marks this move as consumed.
    p.moveX(core, kTable, kTable, 3);
    // The count is taken as a difference around the walk. The empty packet adds nothing and the
    // replacement goes out instead of the guest's word, so exactly one command is executed.
    const std::uint64_t executed = core.gpuDevice().censusMark().executed;
    psx::gpu::dma2LinkedList(core, kTable);
    EXPECT_EQ(core.gpuDevice().censusMark().executed, executed + 1) << "the replaced word alone";
    // The walk only marks what it used. The entries stay in their lists, so they can still be read
    // here by index, until the purge below.
    EXPECT_TRUE(p.packets()[0].done);
    EXPECT_TRUE(p.replacements()[0].done);
    EXPECT_TRUE(p.moves()[0].consumed);
    // The next walk of the table purges them; the other table's packet waits.
    p.beginWalk(kTable);
    EXPECT_EQ(p.packets().size(), 1u);
    EXPECT_EQ(p.packets()[0].table, HostPackets::ramOffset(kOther));
    EXPECT_TRUE(p.replacements().empty());
    EXPECT_TRUE(p.moves().empty());
    EXPECT_EQ(p.words(), (Words{0xE1000005})) << "compacted";
    EXPECT_FALSE(p.replaced(kTable));
    EXPECT_EQ(p.movedX(kTable), 0);
    // Closes the walk opened by hand above. Until then any registration would abort.
    p.endWalk(core);
}

// Before the discard the shared array is 1 2 3 | 4 | 5 6 | 7, with kOther's entries at offsets 4
// and 6. Afterwards it is 5 6 | 7, so those offsets have to become 0 and 2 for the entries to name
// the same words.
TEST(HostPackets, DiscardCompactsTheWordsOfWhatRemains) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    const GtePlace place{1.5f, 2.5f, 3.0f, 4.0f, 9};
    // One place per word, in step with the packet's words: none for word 5, one for word 6.
    const std::vector<std::optional<GtePlace>> places = {std::nullopt, place};
    p.insertBefore(core, kTable, kNode, Words{1, 2, 3});
    p.replace(core, kTable, kNode, Words{4});
    p.insertAfter(core, kOther, kNode, PacketView{Words{5, 6}, places}, 77);
    p.moveX(core, kTable, kNode, 1);
    p.replace(core, kOther, kNode, Words{7});
    // The KSEG1 form of kTable, 0xA0100000, which discard reduces to the same key.
    p.discard(kTable | 0x20000000);
    ASSERT_EQ(p.packets().size(), 1u);
    EXPECT_EQ(wordsOf(p, p.packets()[0]), (Words{5, 6}));
    EXPECT_EQ(p.packets()[0].site, 77u);
    ASSERT_EQ(p.replacements().size(), 1u);
    EXPECT_EQ(wordsOf(p, p.replacements()[0]), (Words{7}));
    EXPECT_TRUE(p.moves().empty());
    EXPECT_EQ(p.words(), (Words{5, 6, 7}));
    // Places run parallel to the words and must be compacted with them. Word 7 was registered
    // without a place and holds an empty one, which keeps the two arrays the same length.
    ASSERT_EQ(p.places().size(), 3u);
    EXPECT_FALSE(p.places()[0]);
    ASSERT_TRUE(p.places()[1]);
    EXPECT_EQ(p.places()[1]->tag, 9u);
    EXPECT_FALSE(p.places()[2]);
}

TEST(HostPackets, AScopeHidesWhatCameBeforeAndCloseDropsWhatCameAfter) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    p.insertBefore(core, kTable, kNode, Words{1});
    p.moveX(core, kTable, kNode, 4);
    // The returned scope must be handed back to close(). Until then select and discard see only
    // what is registered from here on.
    const HostPackets::Scope scope = p.open();
    p.insertBefore(core, kTable, kNode, Words{2, 3});
    p.replace(core, kTable, kNode, Words{4});
    p.select(kTable);
    EXPECT_EQ(selected(p, kNode, false), (std::vector<Words>{{2, 3}}));
    EXPECT_EQ(p.movedX(kNode), 0);
    p.discard(kTable); // only what the scope registered
    // The packet left is the outer one, which names the same table but was registered before the
    // scope opened.
    EXPECT_EQ(p.packets().size(), 1u);
    // Gives close() something to drop, since the discard above already emptied the scope.
    p.insertBefore(core, kTable, kNode, Words{5});
    p.close(scope);
    // A new selection is needed after close(), as the earlier one was made inside the scope. The
    // outer packet and the move of 4 apply again.
    p.select(kTable);
    EXPECT_EQ(selected(p, kNode, false), (std::vector<Words>{{1}}));
    EXPECT_EQ(p.movedX(kNode), 4);
    EXPECT_EQ(p.words(), (Words{1}));
    EXPECT_TRUE(p.replacements().empty());
}

TEST(HostPackets, CapacitiesAreExactAndRegistrationsPastThemAbort) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    // Packets of no words use up the packet slots while the word array stays empty, so the packet
    // limit is the one that is reached.
    for (std::uint32_t i = 0; i < HostPackets::kPacketCapacity; ++i)
        p.insertBefore(core, kTable, kNode, Words{});
    EXPECT_EQ(p.packets().size(), HostPackets::kPacketCapacity);
    // A death test runs its statement in a child process, so the abort leaves the state here as it
    // was and the test goes on with p.
    EXPECT_DEATH(p.insertBefore(core, kTable, kNode, Words{}),
                 "insert of 0 word\\(s\\) before node 0x80100040 of table 0x80100000 refused at field [0-9]+: "
                 "32768 of 32768 packets, 0 of 32768 replacements, 0 of 294912 words and 0 of 8192 moves held");
    p.discard(kTable);
    const Words big(294900, 0);
    p.replace(core, kTable, kNode, big);
    // 294900 + 12 = 294912 fills the word array exactly and is accepted.
    p.replace(core, kTable, kNode, Words(12, 0));
    EXPECT_EQ(p.words().size(), HostPackets::kWordCapacity);
    p.discard(kTable);
    p.replace(core, kTable, kNode, big);
    // 294900 + 13 = 294913, one word too many. The limit is shared: the words of a replacement
    // leave less room for an inserted packet.
    EXPECT_DEATH(p.insertAfter(core, kTable, kNode, PacketView{Words(13, 0), {}}, 0),
                 "insert of 13 word\\(s\\) after node 0x80100040 of table 0x80100000 refused .* 294900 of 294912 "
                 "words");
    // Moves take no words and have a limit of their own, so all 8192 fit beside the large
    // replacement still held.
    for (std::uint32_t i = 0; i < HostPackets::kMoveCapacity; ++i)
        p.moveX(core, kTable, kNode, 1);
    EXPECT_DEATH(p.moveX(core, kTable, kNode, -2), "move by -2 of node 0x80100040 of table 0x80100000 refused");
}

// Between beginWalk and endWalk nothing may be registered, even with every list empty. The refusal
// reports the same counts as a full list does, followed by the words "inside a walk".
TEST(HostPackets, RegistrationInsideAWalkAborts) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    p.beginWalk(kTable);
    EXPECT_DEATH(p.replace(core, kTable, kNode, Words{1}),
                 "replacement by 1 word\\(s\\) of node 0x80100040 of table 0x80100000 refused at field [0-9]+: 0 "
                 "of 32768 packets, 0 of 32768 replacements, 0 of 294912 words and 0 of 8192 moves held, inside a "
                 "walk");
    p.discard(kTable); // allowed at any time
    p.endWalk(core);
    EXPECT_FALSE(p.inWalk());
}

// --- Stored form ---

std::vector<std::uint8_t> payload(std::uint32_t packets, std::initializer_list<std::array<std::uint32_t, 3>> rows,
                                  std::uint32_t replacements, std::uint32_t words, std::uint32_t moves) {
    // Each row is node, offset and count. The counts are written as given and not derived from
    // what follows, so a payload can claim packets, replacements or moves whose records are
    // absent.
    BlobWriter w;
    w.u32(packets);
    for (const auto& row : rows) {
        w.u32(HostPackets::ramOffset(kTable)); // as registration keeps it
        w.u32(row[0]);
        w.u32(row[1]);
        w.u32(row[2]);
        // The remaining fields of a packet record are left zero: one more word and two bytes,
        // which makes 22 bytes per record.
        w.u32(0);
        w.u8(0);
        w.u8(0);
    }
    w.u32(replacements);
    w.u32(words);
    for (std::uint32_t i = 0; i < words; ++i) {
        w.u32(i);
        // A zero byte after a word says that no place follows it, so such a word takes 5 bytes.
        w.u8(0);
    }
    w.u32(moves);
    return w.take();
}

TEST(HostPackets, TheStoredFormRoundTrips) {
    GuestMachine m;
    Core& core = m.core();
    HostPackets& p = core.hostPackets();
    // Negative zero compares equal to zero, so a lost sign would only show in the byte comparison
    // at the end.
    const GtePlace place{-0.0f, 2.5f, 3.0f, -4.0f, 0xDEADBEEF};
    const std::vector<std::optional<GtePlace>> places = {place, std::nullopt};
    p.insertAfter(core, kTable, kNode, PacketView{Words{1, 2}, places}, 5);
    p.replace(core, kOther, kNode, Words{3});
    p.moveX(core, kTable, kNode, -7);
    BlobWriter w;
    p.save(w);
    const std::vector<std::uint8_t> bytes = w.take();
    // 108 bytes: a count and a 22-byte record each for the packet and the replacement, the word
    // count, 25 bytes for the word with a place, 5 for each of the two without, then the move
    // count and one 13-byte move.
    EXPECT_EQ(bytes.size(), 4 + 22 + 4 + 22 + 4 + (4 + 1 + 20) + (4 + 1) * 2 + 4 + 13);

    GuestMachine other;
    HostPackets& q = other.core().hostPackets();
    BlobReader r(bytes);
    std::string error;
    ASSERT_TRUE(q.load(r, error)) << error;
    EXPECT_EQ(q.packets(), p.packets());
    EXPECT_EQ(q.replacements(), p.replacements());
    EXPECT_EQ(q.moves(), p.moves());
    EXPECT_EQ(q.words(), p.words());
    // Saving the loaded copy again covers what the comparisons above leave out, the places, bit
    // for bit.
    BlobWriter again;
    q.save(again);
    EXPECT_EQ(again.take(), bytes) << "places keep their bits";
}

TEST(HostPackets, LoadRefusesBadPayloadsAndChangesNothing) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error; // empty: loads
    };
    std::vector<std::uint8_t> cut = payload(1, {{0x100040, 0, 2}}, 0, 4, 0);
    // The last four bytes are the move count, so the stream now ends inside it, after the packet
    // and all its words.
    cut.resize(cut.size() - 3);
    // One past the capacity and with no move records behind it. The capacity error is expected and
    // not the early end, so the count has to be checked before the bytes left.
    std::vector<std::uint8_t> manyMoves = payload(0, {}, 0, 0, 8193);
    // Counts under their capacities that the bytes left cannot hold are refused before anything is
    // allocated for them.
    std::vector<std::uint8_t> wordsBeyond = payload(0, {}, 0, 0, 0);
    // An empty payload is four 32-bit counts, little-endian: packets at byte 0, replacements at 4,
    // words at 8 and moves at 12. Setting the lowest byte of one is enough to raise that count.
    wordsBeyond[8] = 0xA0; // 160 words, no bytes for them
    std::vector<std::uint8_t> movesBeyond = payload(0, {}, 0, 0, 0);
    movesBeyond[12] = 100;
    // Registration keeps a table and a node as the RAM words they name; a key with other bits is never
    // selected by a walk.
    std::vector<std::uint8_t> addressKey = payload(1, {{0x100040, 0, 2}}, 0, 4, 0);
    // The first record starts at byte 4 with its table, so byte 7 is the top byte of that key.
    addressKey[7] = 0x80; // the table as its address, 0x80100000
    std::vector<std::uint8_t> unalignedNode = payload(1, {{0x100042, 0, 2}}, 0, 4, 0);
    // Bounds are taken against the word count: 10 + 5 = 15 reaches past 14 words, 10 + 4 = 14 just
    // fits. For 0xFFFFFFFF + 2 a 32-bit sum would wrap to 1 and seem to fit. Each entry must also
    // start no lower than the end of the one before it, which two empty packets at offset 3
    // satisfy.
    const Case cases[] = {
        {"too many packets", payload(32769, {}, 0, 0, 0),
         "host packets: more than the 32768 packets or replacements held"},
        {"too many words", payload(0, {}, 0, 294913, 0), "host packets: more than the 294912 words held"},
        {"all the words", payload(0, {}, 0, 294912, 0), ""},
        {"too many moves", manyMoves, "host packets: more than the 8192 moves held"},
        {"cut short", cut, "host packets: the stream ends early"},
        {"packets beyond the bytes", payload(32768, {}, 0, 0, 0), "host packets: the stream ends early"},
        {"words beyond the bytes", wordsBeyond, "host packets: the stream ends early"},
        {"moves beyond the bytes", movesBeyond, "host packets: the stream ends early"},
        {"reaches past", payload(1, {{0x100040, 10, 5}}, 0, 14, 0),
         "host packets: a packet at node 0x80100040 reaches past the 14 words"},
        {"ends at the last word", payload(1, {{0x100040, 10, 4}}, 0, 14, 0), ""},
        {"a 32-bit sum that wraps", payload(1, {{0x100040, 0xFFFFFFFF, 2}}, 0, 14, 0),
         "host packets: a packet at node 0x80100040 reaches past the 14 words"},
        {"overlapping", payload(2, {{0x100040, 0, 4}, {0x100044, 2, 4}}, 0, 14, 0),
         "host packets: the entry at node 0x80100044 overlaps the words of the entry before it or lies below "
         "them"},
        {"descending", payload(2, {{0x100040, 6, 4}, {0x100044, 0, 4}}, 0, 14, 0),
         "host packets: the entry at node 0x80100044 overlaps the words of the entry before it or lies below "
         "them"},
        {"two empty packets at one offset", payload(2, {{0x100040, 3, 0}, {0x100044, 3, 0}}, 0, 14, 0), ""},
        {"a table keyed by its address", addressKey,
         "host packets: a packet keyed by table 0x80100000 and node 0x00100040, which are not both RAM word "
         "offsets (0x1FFFFC)"},
        {"a node not on a word", unalignedNode,
         "host packets: a packet keyed by table 0x00100000 and node 0x00100042, which are not both RAM word "
         "offsets (0x1FFFFC)"},
    };
    GuestMachine m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, so a payload that loads leaves nothing behind for the next one.
        auto fresh = std::make_unique<HostPackets>();
        HostPackets& p = *fresh;
        // Something already held, by which a refused load that had cleared or partly filled the
        // lists would show.
        p.insertBefore(m.core(), kTable, kNode, Words{42});
        BlobReader r(c.bytes);
        std::string error;
        const bool loaded = p.load(r, error);
        EXPECT_EQ(loaded, c.error.empty());
        // A load that succeeds must leave the error text empty.
        EXPECT_EQ(error, c.error);
        if (!loaded) {
            EXPECT_EQ(p.words(), (Words{42})) << "unchanged";
        }
    }
    // A replacement that shares the words of a packet is refused too.
    BlobWriter w;
    // Written out by hand because payload() writes no replacement records. The packet covers words
    // 0 to 3 and the replacement word 2 alone, so each fits the four words and only the overlap
    // between the two lists is wrong.
    w.u32(1);
    for (std::uint32_t v : {HostPackets::ramOffset(kTable), 0x100040u, 0u, 4u, 0u}) w.u32(v);
    w.u8(0);
    w.u8(0);
    w.u32(1);
    for (std::uint32_t v : {HostPackets::ramOffset(kTable), 0x100044u, 2u, 1u, 0u}) w.u32(v);
    w.u8(0);
    w.u8(0);
    w.u32(4);
    for (int i = 0; i < 4; ++i) {
        w.u32(0);
        w.u8(0);
    }
    w.u32(0);
    const std::vector<std::uint8_t> shared = w.take();
    BlobReader r(shared);
    std::string error;
    EXPECT_FALSE(m.core().hostPackets().load(r, error));
    // The entry named is the replacement, at 0x100044, not the packet whose words it shares.
    EXPECT_EQ(error, "host packets: the words of the entry at node 0x80100044 overlap those of a packet");
}

} // namespace
