// Frame records: capacity limits, attribution rows, splicing, and the stored form with its checks.
#include "log_capture.h"
#include "psx/present/frame_record.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace psx::present;
using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using zentrix::test::LogCapture;

// Records are compared through these bytes instead of field by field, because float comparison
// takes -0.0 and 0.0 as equal and a NaN as unequal to itself, while the stored bytes show every
// changed bit.
std::vector<std::uint8_t> saved(const FrameRecord& r) {
    BlobWriter w;
    r.save(w);
    return w.take();
}

// A triangle that is valid apart from what the caller picks: the mode decides how many CLUT
// halfwords are needed and clutIndex where they start in the pool. Validate's cases then spoil one
// field of it, so a refusal can be traced to that field.
DrawPrimitive primitive(std::int32_t mode, std::uint32_t clutIndex) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.drawState.mode = mode;
    p.clutIndex = clutIndex;
    return p;
}

// A record that holds every alternative and every list, with most fields set to distinct values, floats
// included.
void fillRecord(FrameRecord& r) {
    // The values have to stay inside what validate accepts, since the round-trip test asserts that
    // first. The order of the entries matters too: Splice counts on 0 primitive, 1 fill, 2 copy, 3
    // upload, 4 read-back.
    r.reset(77, true);
    r.drawEntryField = -5;
    r.frameWindows = {HorizontalMargins{1, -2}, HorizontalMargins{3, 4}};
    // The initialiser lists fourteen integers, then the two mask flags, then the parity. The
    // stored form puts the parity before the flags, so the two orders must not be mixed up when a
    // field is added.
    RecordDrawState s{1, 2, 300, 200, -7, 9, 640, 256, 1, 3, 31, 2, 5, 6, true, false, 1};
    DrawPrimitive p;
    p.kind = 2;
    p.vertexCount = 4;
    p.textured = p.semiTransparent = p.flipY = p.cropLayer = true;
    p.width = 17;
    p.height = 9;
    for (int i = 0; i < 4; ++i) {
        auto& v = p.vertices[static_cast<std::size_t>(i)];
        v = RecordVertex{-1000 + i,
                         500 - i,
                         std::uint8_t(i),
                         2,
                         3,
                         250,
                         251,
                         0.25f * static_cast<float>(i),
                         -1.5f,
                         -2.5f,
                         -0.0f,
                         0xDEADBEEFu + static_cast<std::uint32_t>(i)};
    }
    p.vertices[3].placeZ = std::bit_cast<float>(0x80000001u); // a negative subnormal survives
    p.clutIndex = 0;
    p.clut = 0x7ABC;
    p.drawState = s;
    p.wordAddress = 0x80012340;
    p.packetAddress = 0x80012300;
    p.site = 0x80050000;
    p.slot = OtSlot{3, 4096};
    p.writer = 12;
    p.command = 0x7C;
    p.outlineFont = 2;
    r.entries.push_back(p);
    r.entries.push_back(VramFill{16, 32, 48, 8, 0x7FFF, 0});
    // A copy of 1024 by 512 that starts at column 1, row 2 runs past the edges of VRAM, yet this
    // record passes validate. The origin and the size are each bounded, but not their sum.
    r.entries.push_back(
        VramCopy{1, 2, 3, 4, 1024, 512, true, true, 0.5f, -0.5f, 0.125f, 0, 0.75f, -0.25f, OtSlot{1, 2}});
    r.entries.push_back(VramUpload{5, 6, 2, 2, false, true, 0, 0x80001000});
    r.entries.push_back(ReadBackTexture{10, 11, 12, 13, 14, 15, 16, 17, 2, {1, 2, 3, 4}});
    r.clutPool.assign(256, 0x1234);
    // Four halfwords are exactly the pixels of the 2 by 2 upload above, whose pool offset is 0. A
    // shorter pool would make validate refuse the record.
    r.uploadPool = {1, 2, 3, 0xFFFF};
    // These rows name entries by index. With five entries, the table exit at 5 sits at the end,
    // which is allowed, and the chain run covers entries 1 to 3 because its end is exclusive.
    r.slotStarts.push_back({OtSlot{3, 4096}, 1, true, s});
    r.tableExits.push_back({3, 5, s});
    r.chainRuns.push_back({0x80100000, 1, 4, s});
}

TEST(FrameRecord, EntryLimitMarksTheRecordIncompleteAndEmptiesIt) {
    FrameRecord r;
    r.reset(9, true);
    // Filling to exactly the limit leaves the record complete; it is the append after the 262144th
    // entry that overflows it.
    for (std::size_t i = 0; i < FrameRecord::kMaxEntries; ++i)
        r.append(VramFill{});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.entries.size(), FrameRecord::kMaxEntries);
    LogCapture log;
    r.append(VramFill{});
    EXPECT_EQ(log.count("record 9 reached 262144 entries; it is marked incomplete"), 1u);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.entries.empty());
    // A plain clear() of the vector would empty it but keep its capacity, so this check needs the
    // memory itself to be given back.
    EXPECT_EQ(r.entries.capacity(), 0u) << "an overflowed record releases its storage";
    // Once the record is incomplete, appends and attribution calls are dropped without a message.
    // The single captured log line shows that the overflow is reported once and not for each
    // refused entry.
    r.append(VramFill{});
    r.beginSlot({1, 1}, false, {});
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.slotStarts.empty());
    EXPECT_EQ(log.lines.size(), 1u);
}

// A primitive built in place is a default primitive at the end; the entry past the limit is refused as an
// appended one is, and an incomplete record takes none.
TEST(FrameRecord, PrimitiveBuiltInPlace) {
    FrameRecord r;
    r.reset(4, true);
    r.append(VramFill{});
    DrawPrimitive* p = r.appendPrimitive();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(r.entries.size(), 2u);
    // The pointer leads into the entries vector itself, so it is good until an append makes the
    // vector grow. The loop below may move the storage, and p is not used after it.
    EXPECT_EQ(p, std::get_if<DrawPrimitive>(&r.entries.back()));
    EXPECT_EQ(p->clutIndex, FrameRecord::kNoClut);
    // A parity of -1 means that no rows are skipped, so a primitive whose drawer leaves the field
    // alone counts as reaching every row.
    EXPECT_EQ(p->drawState.skipParity, -1);
    EXPECT_FALSE(p->slot.has_value());

    while (r.entries.size() < FrameRecord::kMaxEntries)
        r.append(VramFill{});
    LogCapture log;
    // The null return is how the caller learns that there is nothing to fill in, both on the call
    // that overflows and on those after it. Callers must test the pointer before writing through
    // it.
    EXPECT_EQ(r.appendPrimitive(), nullptr);
    EXPECT_EQ(log.count("record 4 reached 262144 entries; it is marked incomplete"), 1u);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.appendPrimitive(), nullptr);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(FrameRecord, PoolLimits) {
    LogCapture log;
    FrameRecord r;
    r.reset(4, true);
    // Resizing the pool directly puts it 256 halfwords short of the limit without thousands of
    // appends, so the next full CLUT fits exactly.
    r.clutPool.resize(FrameRecord::kMaxPoolHalfwords - 256);
    std::vector<std::uint16_t> clut(256, 7);
    // appendClut returns the index where the new CLUT begins, which is the pool's size before the
    // call: 8388608 - 256 = 8388352. That is the value a primitive keeps as its clutIndex.
    EXPECT_EQ(r.appendClut(clut), FrameRecord::kMaxPoolHalfwords - 256);
    EXPECT_EQ(r.clutPool.size(), FrameRecord::kMaxPoolHalfwords);
    EXPECT_EQ(r.appendClut(std::vector<std::uint16_t>(1, 1)), FrameRecord::kNoClut);
    EXPECT_EQ(log.count("record 4 CLUT pool reached 8388608 halfwords; it is marked incomplete"), 1u);
    EXPECT_FALSE(r.complete);

    // reset makes an incomplete record usable again. Without that, the upload overflow below would
    // be dropped silently and its message would not appear.
    r.reset(5, true);
    // One halfword of room is left and the upload brings two, so it is refused whole instead of
    // being cut to fit.
    r.uploadPool.resize(FrameRecord::kMaxPoolHalfwords - 1);
    r.appendUpload(VramUpload{0, 0, 2, 1}, std::vector<std::uint16_t>{1, 2});
    EXPECT_EQ(log.count("record 5 upload pool reached 8388608 halfwords; it is marked incomplete"), 1u);
    EXPECT_FALSE(r.complete);
    r.appendUpload(VramUpload{0, 0, 1, 1}, std::vector<std::uint16_t>{1});
    EXPECT_EQ(log.lines.size(), 2u) << "an incomplete record neither logs nor appends";
    EXPECT_TRUE(r.entries.empty());

    r.reset(6, true);
    // The offset 99 passed in is replaced by the place where the pixels really went, 0 in the
    // empty pool. Callers need not work out poolOffset themselves.
    r.appendUpload(VramUpload{0, 0, 3, 1, false, false, 99, 0}, std::vector<std::uint16_t>{4, 5, 6});
    ASSERT_EQ(r.entries.size(), 1u);
    const auto& u = std::get<VramUpload>(r.entries[0]);
    EXPECT_EQ(u.poolOffset, 0u);
    EXPECT_EQ(std::vector<std::uint16_t>(r.pixels(u).begin(), r.pixels(u).end()),
              (std::vector<std::uint16_t>{4, 5, 6}));
    // The pool is filled so that there is something to return by mistake: -2 times -2 is 4, which
    // would look like four valid pixels at offset 0 if just the product were tested.
    r.uploadPool.assign(16, 7);
    EXPECT_TRUE(r.pixels(VramUpload{0, 0, -2, -2}).empty()) << "two negative sizes hold no pixels";
    EXPECT_TRUE(r.pixels(VramUpload{0, 0, 0, 4}).empty());
}

TEST(FrameRecord, ClutViews) {
    FrameRecord r;
    r.clutPool.assign(300, 1);
    EXPECT_TRUE(r.clut(primitive(0, FrameRecord::kNoClut)).empty());
    EXPECT_EQ(r.clut(primitive(0, 0)).size(), 16u) << "a 4-bit CLUT is 16 halfwords even when more follow";
    // The 256 halfwords of an 8-bit CLUT that starts at 44 end at 300, exactly the pool's size.
    // Starting at 45 they would end at 301, so the view is empty instead of shortened.
    EXPECT_EQ(r.clut(primitive(1, 44)).size(), 256u);
    EXPECT_TRUE(r.clut(primitive(1, 45)).empty());
    // In 32 bits, 0xFFFFFFF0 + 16 wraps to 0 and 0xFFFFFFF0 + 256 wraps to 240. Both look as if
    // they lay inside the 300 halfwords, so the bounds check must not let the sum wrap.
    EXPECT_TRUE(r.clut(primitive(2, 0xFFFFFFF0u)).empty());
}

// The answer comes from the last entry that draws, found by going back over the transfers after
// it. Here the odd-row primitive decides first, until a fill with parity -1 is added behind it.
TEST(FrameRecord, UndrawnRowParity) {
    FrameRecord r;
    EXPECT_EQ(r.undrawnRowParity(), std::nullopt);
    r.entries.push_back(VramCopy{});
    r.entries.push_back(VramUpload{});
    EXPECT_EQ(r.undrawnRowParity(), std::nullopt) << "copies and uploads are passed over";
    DrawPrimitive odd = primitive(0, FrameRecord::kNoClut);
    odd.drawState.skipParity = 1;
    r.entries.push_back(odd);
    r.entries.push_back(VramCopy{});
    EXPECT_EQ(r.undrawnRowParity(), std::optional<std::int32_t>(1));
    r.entries.push_back(VramFill{0, 0, 16, 1, 0, -1});
    EXPECT_EQ(r.undrawnRowParity(), std::nullopt) << "the last drawing reaches every row";
}

// Rows take the number of entries present when they are made. One fill comes before the chain, so
// it begins at 1; two more fills put its exclusive end at 3, and the slot start and table exit
// then both name 3, the entry to come.
TEST(FrameRecord, AttributionRows) {
    FrameRecord r;
    // Closing a chain when none is open adds no row, so callers may end a chain without tracking
    // whether one was begun.
    r.endChain();
    EXPECT_TRUE(r.chainRuns.empty());
    r.append(VramFill{});
    r.beginChain(0x80100000, {});
    r.append(VramFill{});
    r.append(VramFill{});
    r.endChain();
    r.beginSlot({2, 7}, true, {});
    r.exitTable(2, {});
    ASSERT_EQ(r.chainRuns.size(), 1u);
    EXPECT_EQ(r.chainRuns[0].first, 1u);
    EXPECT_EQ(r.chainRuns[0].end, 3u);
    EXPECT_EQ(r.slotStarts[0].entry, 3u);
    EXPECT_TRUE(r.slotStarts[0].descending);
    EXPECT_EQ(r.tableExits[0].entry, 3u);
}

TEST(FrameRecord, Splice) {
    FrameRecord from;
    fillRecord(from);
    FrameRecord copy;
    // With nothing to replace, splice still copies the entries, both pools and drawEntryField, but
    // leaves the attribution rows behind. Their indices refer to the source's entries and would be
    // wrong once a replacement of another length moved them.
    copy.splice(from, {});
    EXPECT_EQ(copy.entries.size(), from.entries.size());
    EXPECT_EQ(copy.clutPool, from.clutPool);
    EXPECT_EQ(copy.uploadPool, from.uploadPool);
    EXPECT_TRUE(copy.slotStarts.empty() && copy.tableExits.empty() && copy.chainRuns.empty());
    EXPECT_EQ(copy.drawEntryField, from.drawEntryField);

    const std::vector<RecordEntry> replacement{VramFill{0, 0, 16, 16, 1, -1}, VramFill{0, 0, 16, 16, 2, -1},
                                               VramFill{0, 0, 16, 16, 3, -1}};
    // The first run replaces entries 1 and 2 with three fills, and the second removes entry 4.
    // splice writes into position the index in the new record where each replacement begins, even
    // for an empty one.
    ChainSplice splices[] = {{ChainRun{0, 1, 3, {}}, replacement, 0}, {ChainRun{0, 4, 5, {}}, {}, 0}};
    FrameRecord spliced;
    spliced.splice(from, splices);
    // 0, three replacements, 3, (4 replaced by nothing).
    ASSERT_EQ(spliced.entries.size(), 5u);
    EXPECT_EQ(splices[0].position, 1u);
    EXPECT_EQ(splices[1].position, 5u);
    // Tracing the result: 0 is the primitive, 1 to 3 are the fills with colours 1, 2 and 3, and 4
    // is the source's entry 3, the upload. The removed run would begin at 5, the end.
    EXPECT_EQ(std::get<VramFill>(spliced.entries[3]).colour, 3);
    EXPECT_TRUE(std::holds_alternative<VramUpload>(spliced.entries[4]));

    // A run nested in the one before it does not bring back entries that one replaced, and a run past the
    // source's end is not read past it.
    ChainSplice nested[] = {{ChainRun{0, 1, 4, {}}, replacement, 0},
                            {ChainRun{0, 2, 3, {}}, {}, 0},
                            {ChainRun{0, 9, 12, {}}, replacement, 0}};
    FrameRecord unusual;
    unusual.splice(from, nested);
    // 0, three replacements, (nothing), 4, three replacements.
    ASSERT_EQ(unusual.entries.size(), 8u);
    // The first run has already taken the source up to entry 4, so the nested run over entry 2
    // adds nothing at position 4 and copying goes on from 4, not from its own end at 3. The
    // read-back lands at 4, and the run at 9 is placed after it at 5.
    EXPECT_EQ(nested[1].position, 4u);
    EXPECT_EQ(nested[2].position, 5u);
    EXPECT_TRUE(std::holds_alternative<ReadBackTexture>(unusual.entries[4]));
    EXPECT_EQ(std::get<VramFill>(unusual.entries[7]).colour, 3);

    FrameRecord pools;
    pools.drawEntryField = 3;
    // Unlike splice, assignPools leaves the target's drawEntryField alone, so 3 stays and the
    // source's -5 is not taken. The sequence does come across, and the entries are left for
    // replaceEntries to supply.
    pools.assignPools(from);
    EXPECT_TRUE(pools.entries.empty());
    EXPECT_EQ(pools.drawEntryField, std::optional<std::int32_t>(3));
    EXPECT_EQ(pools.sequence, 77u);
    pools.replaceEntries(replacement);
    EXPECT_EQ(pools.entries.size(), 3u);
}

TEST(FrameRecord, StoredFormRoundTripsToTheBit) {
    FrameRecord r;
    fillRecord(r);
    std::string error;
    ASSERT_TRUE(r.validate(error)) << error;
    const auto bytes = saved(r);
    FrameRecord back;
    BlobReader reader(bytes);
    ASSERT_TRUE(back.load(reader, error)) << error;
    EXPECT_EQ(saved(back), bytes);
    const auto& p = std::get<DrawPrimitive>(back.entries[0]);
    // The bits are compared because a value this small may equal zero in float arithmetic that
    // flushes subnormals. For the same kind of reason the next check reads the sign of -0.0, which
    // compares equal to 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(p.vertices[3].placeZ), 0x80000001u);
    EXPECT_TRUE(std::signbit(p.vertices[0].placeW));
    EXPECT_EQ(p.outlineFont, std::optional<std::uint8_t>(2));
    EXPECT_EQ(back.drawEntryField, std::optional<std::int32_t>(-5));
    EXPECT_EQ(back.slotStarts[0].drawState, r.slotStarts[0].drawState);

    // The draw state is stored with the parity before the two mask flags.
    FrameRecord one;
    one.tableExits.push_back(
        {1, 0, RecordDrawState{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, true, false, -1}});
    // The exit is the last thing stored before the chain count, so its state can be found from the
    // end: 62 bytes of state and 4 of count put its start 66 bytes back.
    const auto stored = saved(one);
    const std::size_t state =
        stored.size() - 4 - (15 * 4 + 2); // the exit's draw state, before the chain count
    // Byte 56 is the first byte of -1 and so 0xFF. If the flags were stored first, maskSet would
    // put a 1 here.
    EXPECT_EQ(stored[state + 14 * 4], 0xFF) << "skipParity is the fifteenth value";
    EXPECT_EQ(stored[state + 15 * 4], 1) << "maskSet follows it";

    FrameRecord incomplete;
    incomplete.reset(3, true);
    incomplete.markIncomplete();
    const auto incompleteBytes = saved(incomplete);
    BlobReader r2(incompleteBytes);
    // back still holds the full record from above, so this also shows that a load replaces the old
    // contents, including the entries an incomplete record does not have.
    ASSERT_TRUE(back.load(r2, error));
    EXPECT_FALSE(back.complete);
    EXPECT_TRUE(back.entries.empty());
    EXPECT_EQ(back.sequence, 3u);
}

// A read-back deeper than any texture is read with the record and kept as stored, between the entries
// around it: readers are the ones that pass over it.
TEST(FrameRecord, LoadKeepsAReadBackOfDepthThree) {
    FrameRecord r;
    r.reset(12, true);
    r.entries.push_back(VramFill{0, 0, 16, 16, 1, -1});
    r.entries.push_back(ReadBackTexture{32, 48, 64, 16, 640, 0, 16, 16, 3, {9, 8, 7, 6}});
    r.entries.push_back(VramFill{16, 0, 16, 16, 2, -1});
    const auto bytes = saved(r);
    FrameRecord back;
    BlobReader reader(bytes);
    std::string error;
    ASSERT_TRUE(back.load(reader, error)) << error;
    EXPECT_TRUE(back.complete);
    EXPECT_EQ(back.sequence, 12u);
    ASSERT_EQ(back.entries.size(), 3u);
    const auto* deep = std::get_if<ReadBackTexture>(&back.entries[1]);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->mode, 3);
    EXPECT_EQ(deep->x, 32);
    EXPECT_EQ(deep->texX, 640);
    EXPECT_EQ(deep->extra, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(saved(back), bytes);
}

// Slot starts and table exits carry their draw states unchecked: any 32-bit value loads and saves again as
// it was stored.
TEST(FrameRecord, SlotStartsAndTableExitsLoadAnyDrawStateAsStored) {
    FrameRecord r;
    r.reset(7, true);
    StoredDrawState wide;
    // These values would not survive a narrower field: 70000 kept in 16 bits becomes 4464, and the
    // mode of 128 kept in a signed byte becomes -128. The comparisons after the load would show
    // either.
    wide.areaX0 = 70000;
    wide.offsetY = INT32_MIN;
    wide.mode = 128;
    wide.windowMaskX = 0x20;
    wide.skipParity = INT32_MAX;
    r.slotStarts.push_back({OtSlot{1, 2}, 0, false, wide});
    r.tableExits.push_back({1, 0, wide});
    const auto bytes = saved(r);
    FrameRecord back;
    BlobReader reader(bytes);
    std::string error;
    ASSERT_TRUE(back.load(reader, error)) << error;
    ASSERT_EQ(back.slotStarts.size(), 1u);
    ASSERT_EQ(back.tableExits.size(), 1u);
    EXPECT_EQ(back.slotStarts[0].drawState, wide);
    EXPECT_EQ(back.tableExits[0].drawState, wide);
    EXPECT_EQ(saved(back), bytes);
}

// A stored record with nothing in it but the header, then the given tail written by `tail`.
std::vector<std::uint8_t> storedWith(const std::function<void(BlobWriter&)>& tail) {
    // The calls below must match the header that load reads, in order and width, because each tail
    // is meant to begin at the entry count. A field added to the stored header has to be added
    // here too, or the refusals come from the wrong place.
    BlobWriter w;
    w.u64(1);
    w.boolean(true);
    w.boolean(false);
    w.i32(0);
    for (int i = 0; i < 4; ++i)
        w.i32(0);
    tail(w);
    return w.take();
}

// It writes zero words, which serve as empty counts in some cases and as plain padding in others,
// where they keep the stream from ending before the fault being tested.
void emptyLists(BlobWriter& w, int lists) {
    for (int i = 0; i < lists; ++i)
        w.u32(0);
}

TEST(FrameRecord, LoadRefusals) {
    struct Case {
        const char* name;
        std::function<void(BlobWriter&)> tail;
        const char* error;
    };
    // The tails follow the stored order: entry count and entries, then for each of the two pools
    // an element count, a byte count and the halfwords, then the counts of slot starts, table
    // exits and chain runs. Each case keeps the stream valid up to the point its message names.
    const Case cases[] = {
        {"entry count past the limit", [](BlobWriter& w) { w.u32(262145); },
         "frame record: its entry count does not decode"},
        {"entry count past the bytes", [](BlobWriter& w) { w.u32(10); },
         "frame record: its entry count does not decode"},
        {"alternative index 5",
         [](BlobWriter& w) {
             w.u32(1);
             // The five entry types take the indices 0 to 4, so 5 is the first that names none.
             // The zeros after it make the index the cause of the refusal, not a short stream.
             w.u8(5);
             emptyLists(w, 10);
         },
         "frame record: entry 0 of 1 does not decode"},
        {"entry cut short",
         [](BlobWriter& w) {
             w.u32(2);
             // Entry 0 is a whole fill, and the stream ends inside entry 1. The message has to
             // name entry 1, which shows that the first one was read to its proper end.
             w.u8(1);
             emptyLists(w, 6);
             w.u16(0);
             w.u8(2);
         },
         "frame record: entry 1 of 2 does not decode"},
        {"odd pool byte count",
         [](BlobWriter& w) {
             w.u32(0);
             // Two halfwords take four bytes, so a byte count of 3 contradicts the element count
             // as well as being odd.
             w.u32(2);
             w.u32(3);
             emptyLists(w, 8);
         },
         "frame record: a pool's halfwords do not decode"},
        // A byte count cut short matches an empty pool; the read after it reports the short stream.
        {"CLUT pool's byte count cut short",
         [](BlobWriter& w) {
             w.u32(0);
             w.u32(0);
             w.u16(0);
         },
         "frame record: a pool's size does not decode"},
        {"upload pool's byte count cut short",
         [](BlobWriter& w) {
             w.u32(0);
             w.u32(0), w.u32(0);
             w.u32(0);
             w.u16(0);
         },
         "frame record: its slot starts do not decode"},
        {"non-empty pool's byte count cut short",
         [](BlobWriter& w) {
             w.u32(0);
             // One halfword needs two bytes and two are left, so the element count passes. The
             // byte count then has too few bytes to be read and cannot match the one halfword
             // promised.
             w.u32(1);
             w.u16(2);
         },
         "frame record: a pool's halfwords do not decode"},
        {"pool larger than the bytes",
         [](BlobWriter& w) {
             w.u32(0);
             // A count of 100 with no bytes behind it is refused at the size, before a pool of
             // that length would be filled.
             w.u32(100);
         },
         "frame record: a pool's size does not decode"},
        {"slot starts past the limit",
         [](BlobWriter& w) {
             emptyLists(w, 1);
             w.u32(0), w.u32(0), w.u32(0), w.u32(0);
             w.u32(262145);
         },
         "frame record: its slot starts do not decode"},
        {"truncated chain run",
         [](BlobWriter& w) {
             emptyLists(w, 1);
             w.u32(0), w.u32(0), w.u32(0), w.u32(0);
             emptyLists(w, 2);
             w.u32(1);
             // After the address come 40 bytes, while the draw state alone takes 62, so the chain
             // run cannot be read to its end.
             w.u32(0x80000000);
             emptyLists(w, 10);
         },
         "frame record: it is truncated"},
    };
    for (const Case& c : cases) {
        const auto bytes = storedWith(c.tail);
        BlobReader reader(bytes);
        FrameRecord r;
        // The sequence of 50 is there to be lost: a refused load must leave an empty, complete
        // record with sequence 0, not the old contents or a half-read record.
        r.reset(50, false);
        std::string error;
        EXPECT_FALSE(r.load(reader, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(r.sequence, 0u) << c.name;
        EXPECT_TRUE(r.complete) << c.name;
        EXPECT_TRUE(r.entries.empty()) << c.name;
    }
}

TEST(FrameRecord, Validate) {
    struct Case {
        const char* name;
        std::function<void(FrameRecord&)> make;
        const char* error; // null: passes
    };
    const char* kPool = "frame record: an upload's pixels lie past the pool";
    const char* kPrim = "frame record: a primitive's kind, vertex count or CLUT does not decode";
    const char* kLists = "frame record: a slot start, table exit or chain run lies past its entries";
    const char* kVram = "frame record: a copy or read-back lies outside VRAM";
    const char* kFit =
        "frame record: a primitive's vertices, size, draw state or GTE places lie outside what the GPU produces";
    const Case cases[] = {
        {"mode 1 CLUT past a 200-halfword pool",
         [](FrameRecord& r) {
             // An 8-bit CLUT at 10 would end at 266, past the 200 halfwords. The next case keeps
             // the same pool and index, but its 4-bit CLUT ends at 26 and fits.
             r.clutPool.resize(200);
             r.entries.push_back(primitive(1, 10));
         },
         kPrim},
        {"mode 0 CLUT inside it",
         [](FrameRecord& r) {
             r.clutPool.resize(200);
             r.entries.push_back(primitive(0, 10));
         },
         nullptr},
        {"kind 3",
         [](FrameRecord& r) {
             r.entries.push_back(DrawPrimitive{3, 3});
         },
         kPrim},
        {"vertex count 5",
         [](FrameRecord& r) {
             r.entries.push_back(DrawPrimitive{0, 5});
         },
         kPrim},
        {"upload of width 0 anywhere",
         [](FrameRecord& r) {
             // An upload without pixels reads nothing from the pool, so its offset is not held
             // against it, even at 0xFFFFFFFF.
             r.entries.push_back(VramUpload{0, 0, 0, 5, false, false, 0xFFFFFFFF, 0});
         },
         nullptr},
        {"negative upload height",
         [](FrameRecord& r) {
             r.entries.push_back(VramUpload{0, 0, 1, -1});
         },
         kPool},
        {"upload whose 32-bit end would wrap",
         [](FrameRecord& r) {
             r.uploadPool.resize(4);
             // Four pixels from 0xFFFFFFFE would end at 2 in 32-bit arithmetic, which seems to lie
             // inside the pool of 4. The end has to be computed in a wider type or tested by
             // subtraction.
             r.entries.push_back(VramUpload{0, 0, 2, 2, false, false, 0xFFFFFFFE, 0});
         },
         kPool},
        {"upload past the pool",
         [](FrameRecord& r) {
             r.uploadPool.resize(4);
             r.entries.push_back(VramUpload{0, 0, 2, 2, false, false, 1, 0});
         },
         kPool},
        // Fills and uploads are not checked past their pixels: readers wrap them into VRAM.
        {"huge upload rectangle",
         [](FrameRecord& r) {
             r.uploadPool.resize(2048 * 2);
             r.entries.push_back(VramUpload{0, 0, 2048, 2, false, false, 0, 0});
         },
         nullptr},
        {"upload outside VRAM",
         [](FrameRecord& r) {
             r.uploadPool.resize(4);
             r.entries.push_back(VramUpload{-0x7FFFFFFF, 5000, 2, 2, false, false, 0, 0});
         },
         nullptr},
        {"fill outside VRAM",
         [](FrameRecord& r) {
             r.entries.push_back(VramFill{0, 600, 16, 16});
         },
         nullptr},
        {"huge fill",
         [](FrameRecord& r) {
             r.entries.push_back(VramFill{0, 0, 0x7FFFFFFF, 0x7FFFFFFF});
         },
         nullptr},
        {"copy from outside VRAM",
         [](FrameRecord& r) {
             r.entries.push_back(VramCopy{-1, 0, 0, 0, 1, 1});
         },
         kVram},
        {"full-size copy",
         [](FrameRecord& r) {
             r.entries.push_back(VramCopy{0, 0, 0, 0, 1024, 512});
         },
         nullptr},
        {"read-back outside VRAM",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 4096, 1});
         },
         kVram},
        {"chain run backwards",
         [](FrameRecord& r) {
             // Six entries keep both 5 and 4 inside the record, so the refusal can only come from
             // the end lying before the start.
             r.entries.resize(6, VramFill{});
             r.chainRuns.push_back({0, 5, 4, {}});
         },
         kLists},
        {"slot start past the entries",
         [](FrameRecord& r) {
             r.slotStarts.push_back({{}, 1, false, {}});
         },
         kLists},
        {"table exit at the end",
         [](FrameRecord& r) {
             r.entries.resize(1, VramFill{});
             // An exit may name the index just past the last entry, since a table can end after
             // everything has been drawn.
             r.tableExits.push_back({0, 1, {}});
         },
         nullptr},
        // Fields the planner computes with, at the edge of what the GPU produces and past it.
        {"read-back texture at x 0x7FFFFFF0",
         [](FrameRecord& r) {
             // 0x7FFFFFF0 + 16 overflows a signed 32-bit integer, so a check that adds x and width
             // in that type could accept it.
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0x7FFFFFF0, 0, 16, 16, 2, {}});
         },
         kVram},
        {"read-back texture of negative width",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 100, 0, -1, 16, 2, {}});
         },
         kVram},
        {"read-back texture past the bottom",
         [](FrameRecord& r) {
             // Rows 500 + 13 = 513 go one past the 512 rows of VRAM. The corner case further down
             // ends at exactly 1024 and 512 and passes.
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0, 500, 16, 13, 2, {}});
         },
         kVram},
        // Readers pass over a read-back deeper than 2; the record holding one is whole.
        {"read-back of colour depth 3",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0, 0, 16, 16, 3, {}});
         },
         nullptr},
        {"read-back of colour depth 46081",
         [](FrameRecord& r) {
             // 46081 is 180 * 256 + 1, so a field narrowed to a byte would keep 1. The byte
             // comparison after the load catches such a change.
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0, 0, 16, 16, 46081, {}});
         },
         nullptr},
        {"read-back of a negative colour depth",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0, 0, 16, 16, -1, {}});
         },
         nullptr},
        {"read-back of colour depth 0",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 0, 0, 16, 16, 0, {}});
         },
         nullptr},
        {"read-back texture to the corner",
         [](FrameRecord& r) {
             r.entries.push_back(ReadBackTexture{0, 0, 16, 16, 1008, 496, 16, 16, 2, {}});
         },
         nullptr},
        {"vertex at the GPU's limits",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // A vertex is an 11-bit signed coordinate plus an 11-bit signed draw offset, so it
             // ranges from -1024 - 1024 = -2048 to 1023 + 1023 = 2046. That is why 2047 is refused
             // in the next case.
             p.vertices[0].x = -2048;
             p.vertices[1].y = 2046;
             p.vertices[2].subX = 1.99f;
             p.vertices[2].subY = -1.99f;
             p.vertices[2].placeZ = 65535.0f;
             r.entries.push_back(p);
         },
         nullptr},
        {"vertex past them",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             p.vertices[1].x = 2047;
             r.entries.push_back(p);
         },
         kFit},
        {"vertex at int32 max",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             p.vertices[0].y = 0x7FFFFFFF;
             r.entries.push_back(p);
         },
         kFit},
        {"sub-pixel offset of 2",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // The limit itself is excluded: 1.99 passes above, and 2.0 does not.
             p.vertices[0].subX = 2.0f;
             r.entries.push_back(p);
         },
         kFit},
        {"NaN sub-pixel offset",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // Comparisons with NaN are false, so a check that looks for values outside the range
             // would miss it. The check has to ask whether the value is inside.
             p.vertices[2].subY = std::numeric_limits<float>::quiet_NaN();
             r.entries.push_back(p);
         },
         kFit},
        {"infinite depth",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             p.vertices[0].placeZ = std::numeric_limits<float>::infinity();
             r.entries.push_back(p);
         },
         kFit},
        {"a depth whose inverse leaves the float range",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // The smallest positive float is 2 to the power -149, and its inverse is beyond the
             // largest float. The value of the same size but negative in fillRecord passes, so the
             // sign matters to this check.
             p.vertices[0].placeZ = std::numeric_limits<float>::denorm_min();
             r.entries.push_back(p);
         },
         kFit},
        {"NaN extent",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // The primitive has three vertices, and this is the fourth slot. The places are
             // checked in all four, so an unused vertex must hold finite values too.
             p.vertices[3].placeW = std::numeric_limits<float>::quiet_NaN();
             r.entries.push_back(p);
         },
         kFit},
        {"sprite wider than 1024",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             p.kind = 2;
             p.vertexCount = 1;
             p.width = 1025;
             r.entries.push_back(p);
         },
         kFit},
        {"draw area past 1023",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             p.drawState.areaX1 = 1024;
             r.entries.push_back(p);
         },
         kFit},
        {"draw offset past 11 bits",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // The draw offset is an 11-bit signed value, from -1024 to 1023, so -1025 is the
             // first one below it.
             p.drawState.offsetY = -1025;
             r.entries.push_back(p);
         },
         kFit},
        {"texture page past 960",
         [](FrameRecord& r) {
             DrawPrimitive p = primitive(2, FrameRecord::kNoClut);
             // Texture pages start every 64 columns and are picked by four bits, so the last
             // begins at 15 * 64 = 960.
             p.drawState.pageX = 1024;
             r.entries.push_back(p);
         },
         kFit},
        {"copy with an infinite sub-pixel size",
         [](FrameRecord& r) {
             VramCopy c{0, 0, 16, 16, 8, 8};
             c.sizeSubY = -std::numeric_limits<float>::infinity();
             r.entries.push_back(c);
         },
         "frame record: a copy's sub-pixel offsets are not finite numbers within (-2, 2)"},
        {"fill skipping parity 2",
         [](FrameRecord& r) {
             r.entries.push_back(VramFill{0, 0, 16, 16, 0, 2});
         },
         nullptr},
        {"chain run with a window mask of 32",
         [](FrameRecord& r) {
             r.entries.resize(1, VramFill{});
             RecordDrawState s;
             // The window mask has five bits, so 31 is its highest value. Chain runs are held to
             // this limit, while the slot start in the next case carries the same 32 and passes.
             s.windowMaskX = 32;
             r.chainRuns.push_back({0, 0, 1, s});
         },
         "frame record: a chain run holds a draw state outside what the GPU produces"},
        // Slot starts' and table exits' draw states are carried, not drawn with.
        {"slot start with a window mask of 32 and a draw area to 2000",
         [](FrameRecord& r) {
             r.entries.resize(1, VramFill{});
             RecordDrawState s;
             s.windowMaskX = 32;
             s.areaX1 = 2000;
             r.slotStarts.push_back({OtSlot{1, 2}, 0, false, s});
         },
         nullptr},
        {"table exit with an offset of -32768 and mode -128",
         [](FrameRecord& r) {
             r.entries.resize(1, VramFill{});
             RecordDrawState s;
             s.offsetX = -32768;
             s.mode = -128;
             r.tableExits.push_back({1, 1, s});
         },
         nullptr},
    };
    for (const Case& c : cases) {
        FrameRecord r;
        // A sequence other than 0 lets the checks below tell a record that validate has emptied
        // from one it left alone.
        r.reset(8, true);
        c.make(r);
        // Through the stored form, which ends in the same checks.
        const auto bytes = saved(r);
        std::string error;
        EXPECT_EQ(r.validate(error), c.error == nullptr) << c.name;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_EQ(r.sequence, 0u) << c.name;
            EXPECT_TRUE(r.entries.empty()) << c.name;
        }
        FrameRecord back;
        BlobReader reader(bytes);
        EXPECT_EQ(back.load(reader, error), c.error == nullptr) << c.name;
        if (c.error == nullptr) {
            EXPECT_EQ(saved(back), bytes) << c.name << ": loaded unchanged";
        }
    }
}

} // namespace
