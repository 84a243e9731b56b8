// The ownership verdict over synthetic records and a machine's owner ledger: grouping by writer and table,
// what makes a finding and what stays still (a change of drawing offset alone does), the fields of a
// finding, and the reuse of the current groups by the next judgement.
#include "guest_fixture.h"
#include "psx/present/frame_record.h"
#include "psx/present/ownership_verdict.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::GuestWriter;
using psx::present::HeldCause;
using psx::present::OtSlot;
using psx::present::OwnerFinding;
using psx::present::OwnerReason;
using psx::present::OwnershipVerdict;
using psx::present::VramFill;
using psx::present::WriterKind;
using zentrix::test::GuestMachine;

// One primitive of the test drawing: a gouraud triangle at (x, y) under the drawing offset, in a colour.
struct Prim {
    // 0 stands for a primitive with no writer record.
    std::uint32_t writer = 0;
    // Left empty, the primitive belongs to no ordering table: its group has table -1 and a finding
    // reports 0xFFFF.
    std::optional<OtSlot> slot;
    // Relative to the drawing offset. primitive() adds the offset, so the same Prim under two
    // offsets differs in absolute position only.
    std::int32_t x = 0, y = 0;
    // Changing this alters the content hash without touching position, count or slot.
    std::uint8_t red = 0x80;
    // A finding reports this as its sample, taken from the first primitive of the group.
    std::uint32_t wordAddress = 0;
};

// Vertices and drawing area both move with the offset, as they do when a game draws the same
// picture into its other buffer. The verdict hashes them relative to the offset, so equal Prims
// hash equally under any offset used here.
DrawPrimitive primitive(const Prim& p, std::int32_t offsetX, std::int32_t offsetY) {
    DrawPrimitive d;
    d.kind = 0;
    d.vertexCount = 3;
    d.command = 0x30;
    d.gouraud = true;
    for (int i = 0; i < 3; ++i) {
        d.vertices[i].x = p.x + 10 * i + offsetX;
        d.vertices[i].y = p.y + 5 * i + offsetY;
        d.vertices[i].r = p.red;
        // Green numbers the vertices, so they differ in colour as well as position.
        d.vertices[i].g = std::uint8_t(i);
    }
    d.drawState.offsetX = offsetX;
    d.drawState.offsetY = offsetY;
    // With offset (64, -32) the left edge is -36, and subtracting the offset gives -100 again.
    // Were the area left fixed, a change of offset alone would count as a change of content.
    d.drawState.areaX0 = offsetX - 100;
    d.drawState.areaY0 = offsetY - 50;
    d.drawState.areaX1 = offsetX + 200;
    d.drawState.areaY1 = offsetY + 150;
    d.slot = p.slot;
    d.writer = p.writer;
    d.wordAddress = p.wordAddress;
    return d;
}

// The sequence number matters beyond labelling: the reuse test refills a record under its old
// number and relies on the verdict still taking it for the record it judged.
void fill(FrameRecord& record, std::uint64_t sequence, const std::vector<Prim>& prims, std::int32_t offsetX = 0,
          std::int32_t offsetY = 0) {
    record.reset(sequence, true);
    record.append(VramFill{0, 0, 16, 16, 0, -1}); // not a primitive: passed over
    for (const Prim& p : prims)
        record.append(primitive(p, offsetX, offsetY));
}

// The members are initialised in declaration order, so the machine must come before the ledger
// reference, and the ledger before the ids interned in it.
struct VerdictTest : ::testing::Test {
    GuestMachine m;
    psx::present::OwnerLedger& ledger = m.core().ownerLedger;
    std::uint32_t guestA = ledger.intern({WriterKind::guest, 0x80011000, 0x80010000, 0, {}, 0});
    // This writer has function 0, so its group is keyed by the block 0x80012000. It also carries a
    // dispatched entry, 0x80013000.
    std::uint32_t guestB = ledger.intern({WriterKind::guest, 0x80012000, 0, 0x80013000, {}, 0});
    std::uint32_t dma = ledger.intern({WriterKind::blockDma, 0x80014000, 0x80014000, 0, {}, 0});
    FrameRecord previous, current;
};

TEST_F(VerdictTest, FindsWhatAppearsVanishesOrChanges) {
    const OtSlot s3{1, 3}, s7{1, 7};
    // These make three groups: guestA in table 1 with buckets 3 and 7, guestB without a table, and
    // dma in table 1 with bucket 3. Each case edits a copy and compares it with this list.
    const std::vector<Prim> base = {
        {guestA, s3, 0, 0, 0x80, 0x80100004},
        {guestA, s7, 40, 0, 0x80, 0x80100024},
        {guestB, std::nullopt, 0, 60, 0x40, 0x80100104},
        {dma, s3, 80, 80, 0x20, 0x80100204},
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<Prim>&)> change;
        std::int32_t offsetX, offsetY; // of the current record
        std::vector<OwnerFinding> findings;
    };
    // The cause is none and the entry 0 in each expected finding, since judge fills in neither
    // here. The last field is the command 0x30 that primitive() sets.
    const auto finding = [](OwnerReason reason, std::uint32_t writer, std::uint16_t table, std::uint32_t min,
                            std::uint32_t max, std::uint32_t count, std::uint32_t sample) {
        return OwnerFinding{reason, HeldCause::none, writer, 0, table, min, max, count, sample, 0x30};
    };
    // A finding describes the whole group, not the primitive that changed: recolouring the second
    // guestA primitive reports buckets 3 to 7, count 2 and the first one's address as sample. A
    // vanished group has count 0 and takes its buckets and sample from the previous record. Moving
    // one guestA primitive to table 2 gives two findings, one for the new group and one for table
    // 1, which lost a primitive; they come in the order the groups appear in the current record. A
    // DMA writer gives Port, a guest or unknown writer Moving.
    const Case cases[] = {
        {"identical", [](auto&) {}, 0, 0, {}},
        {"moved by the drawing offset alone", [](auto&) {}, 64, -32, {}},
        {"colour changed, same count",
         [](auto& p) { p[1].red = 0x81; },
         0,
         0,
         {finding(OwnerReason::Moving, guestA, 1, 3, 7, 2, 0x80100004)}},
        {"moved within the offset", [](auto& p) { p[2].x += 1; }, 0, 0,
         {finding(OwnerReason::Moving, guestB, 0xFFFF, 0, 0, 1, 0x80100104)}},
        {"one primitive more",
         [this](auto& p) { p.push_back({guestA, OtSlot{1, 9}, 0, 0, 0x80, 0x80100404}); },
         0,
         0,
         {finding(OwnerReason::Moving, guestA, 1, 3, 9, 3, 0x80100004)}},
        {"a port writer's group vanishes",
         [](auto& p) { p.pop_back(); },
         0,
         0,
         {finding(OwnerReason::Port, dma, 1, 3, 3, 0, 0x80100204)}},
        {"a group appears, with no writer record",
         [](auto& p) { p.push_back({0, std::nullopt, 5, 5, 0x10, 0x80100504}); },
         0,
         0,
         {finding(OwnerReason::Moving, 0, 0xFFFF, 0, 0, 1, 0x80100504)}},
        {"the same writer in another table is another group",
         [](auto& p) { p[0].slot = OtSlot{2, 3}; },
         0,
         0,
         {finding(OwnerReason::Moving, guestA, 2, 3, 3, 1, 0x80100004),
          finding(OwnerReason::Moving, guestA, 1, 7, 7, 1, 0x80100024)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Prim> now = base;
        c.change(now);
        fill(previous, 10, base);
        fill(current, 11, now, c.offsetX, c.offsetY);
        // A new verdict holds no groups from an earlier case, so both records are collected. One
        // shared between cases could reuse groups, because the sequence numbers repeat.
        OwnershipVerdict verdict;
        // judge answers true when nothing was found, so its result and the list of findings must
        // agree.
        EXPECT_EQ(verdict.judge(previous, current, ledger), c.findings.empty());
        ASSERT_EQ(verdict.findings().size(), c.findings.size());
        for (std::size_t i = 0; i < c.findings.size(); ++i) {
            SCOPED_TRACE(i);
            const OwnerFinding& got = verdict.findings()[i];
            const OwnerFinding& want = c.findings[i];
            EXPECT_EQ(got.reason, want.reason);
            EXPECT_EQ(got.cause, HeldCause::none);
            EXPECT_EQ(got.writer, want.writer);
            // The entry stays 0 even for guestB, whose writer record does name a dispatched entry.
            EXPECT_EQ(got.entry, 0u);
            EXPECT_EQ(got.table, want.table);
            EXPECT_EQ(got.bucketMin, want.bucketMin);
            EXPECT_EQ(got.bucketMax, want.bucketMax);
            EXPECT_EQ(got.count, want.count);
            EXPECT_EQ(got.sample, want.sample);
            EXPECT_EQ(got.command, want.command);
        }
    }
}

TEST_F(VerdictTest, GroupsByWriterAndTableInOrderOfFirstAppearance) {
    // Writers alternate, and a writer whose function is 0 is keyed by its block.
    const std::uint32_t blockOnly = ledger.intern({WriterKind::guest, 0x80015000, 0, 0, {}, 0});
    // Another block of guestA's function: a different writer id, but the same group key.
    const std::uint32_t sameFunction = ledger.intern({WriterKind::guest, 0x80011100, 0x80010000, 0, {}, 0});
    // The guestA primitives and the sameFunction one share function 0x80010000 and table 1, so
    // buckets 5, 2 and 9 fold into one group of three with range 2 to 9, although other writers
    // stand between them.
    fill(current, 1,
         {{guestA, OtSlot{1, 5}}, {guestB, std::nullopt}, {guestA, OtSlot{1, 2}}, {blockOnly, std::nullopt},
          {sameFunction, OtSlot{1, 9}}});
    std::vector<OwnershipVerdict::Group> groups;
    OwnershipVerdict::collect(current, ledger, groups);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].function, 0x80010000u);
    EXPECT_EQ(groups[0].count, 3u); // both blocks of one function
    EXPECT_EQ(groups[0].bucketMin, 2u);
    EXPECT_EQ(groups[0].bucketMax, 9u);
    EXPECT_EQ(groups[0].table, 1);
    EXPECT_EQ(groups[0].writer, guestA); // the first primitive's
    EXPECT_EQ(groups[1].function, 0x80012000u);
    EXPECT_EQ(groups[1].dispatched, 0x80013000u);
    // A group uses -1 for no table, where a finding uses 0xFFFF.
    EXPECT_EQ(groups[1].table, -1);
    // With no slot to narrow it, the range keeps its starting values, minimum above maximum. A
    // finding for such a group reports 0 and 0 instead, so these values must not be copied into it
    // unchanged.
    EXPECT_EQ(groups[1].bucketMin, 0xFFFFFFFFu);
    EXPECT_EQ(groups[1].bucketMax, 0u);
    EXPECT_EQ(groups[2].function, 0x80015000u);
    // The hash does not depend on where the group's primitives stand between others.
    FrameRecord alone;
    fill(alone, 2, {{blockOnly, std::nullopt}});
    std::vector<OwnershipVerdict::Group> single;
    OwnershipVerdict::collect(alone, ledger, single);
    // Each group's hash is built from its own primitives only. Otherwise one writer's change would
    // make the groups drawn after it look changed too.
    EXPECT_EQ(single[0].hash, groups[2].hash);
}

TEST_F(VerdictTest, TheNextJudgementReusesTheCurrentGroups) {
    fill(previous, 1, {{guestA, OtSlot{1, 1}}});
    fill(current, 2, {{guestA, OtSlot{1, 1}}});
    // The same verdict serves all three judgements, because the groups to be reused live in it.
    OwnershipVerdict verdict;
    EXPECT_TRUE(verdict.judge(previous, current, ledger));
    // Saved before the record is refilled, to compare with what the second judgement uses as its
    // previous side.
    const std::uint64_t hash = verdict.currentGroups()[0].hash;
    // The record changes after it was judged; naming it as the previous record reuses its groups as they
    // were, so the change is not seen.
    fill(current, 2, {{guestA, OtSlot{1, 1}, 0, 0, 0x11}});
    FrameRecord next;
    fill(next, 3, {{guestA, OtSlot{1, 1}}});
    // The refilled record has red 0x11 and next has 0x80, so collecting it again would give a
    // finding. True shows that the stored groups were used, which also means a record must not
    // change between being judged as current and being named as previous.
    EXPECT_TRUE(verdict.judge(current, next, ledger));
    EXPECT_EQ(verdict.previousGroups()[0].hash, hash);
    // Another previous record is collected afresh.
    FrameRecord other;
    fill(other, 7, {{guestA, OtSlot{1, 1}, 0, 0, 0x11}});
    // The last judged current record was next, so other does not match it and is collected. Its
    // red 0x11 against 0x80 then gives one finding.
    EXPECT_FALSE(verdict.judge(other, next, ledger));
    EXPECT_EQ(verdict.findings().size(), 1u);
}

// The content hash built step by step as the verdict defines it, over the first `vertices` vertices.
std::uint64_t stepHash(const FrameRecord& record, const DrawPrimitive& p, std::size_t vertices) {
    // Each step mixes the running hash into itself, so the result depends on the order of the
    // calls as well as their values. Swapping two steps, here or in the verdict, makes the two
    // hashes differ.
    const auto combine = [](std::uint64_t h, std::uint64_t v) {
        return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    };
    // Widening through a signed 64-bit value extends the sign, so negative fields fill the upper
    // bits. The verdict has to widen the same way to agree on negative sizes and coordinates.
    const auto bits = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    const psx::present::RecordDrawState& s = p.drawState;
    std::uint64_t h = 0;
    h = combine(h, p.command);
    // The kind takes the low bits and the count starts at bit 8: a sprite of kind 2 with one
    // vertex gives 0x102. The count goes in as it stands, even when fewer vertices are hashed.
    h = combine(h, p.kind + (bits(p.vertexCount) << 8));
    h = combine(h, bits(p.width) | bits(p.height) << 16 | std::uint64_t{p.flipX} << 32 | std::uint64_t{p.flipY} << 33);
    for (std::size_t i = 0; i < vertices; ++i) {
        const psx::present::RecordVertex& v = p.vertices[i];
        // Position relative to the drawing offset, x in the upper half and y in the lower. With
        // the values used below, vertex (30, -12) under offset (17, -9) becomes (13, -3), giving
        // 0x0000000DFFFFFFFD. The cast to 32 bits keeps a negative y out of the x half.
        h = combine(h, (bits(v.x - s.offsetX) << 32) + std::uint32_t(v.y - s.offsetY));
        std::uint32_t rgbu = 0;
        // Red ends up in the lowest byte and u in the highest. The first test vertex, with r 0, g
        // 0xA0, b 0 and u 0xF0, gives 0xF000A000, and v 0x33 is then placed from bit 32 up.
        const std::uint8_t bytes[4] = {v.r, v.g, v.b, v.u};
        std::memcpy(&rgbu, bytes, 4); // little-endian host
        h = combine(h, rgbu | std::uint64_t{v.v} << 32);
        // The sub-pixel parts are hashed by bit pattern, with no rounding or tolerance, so the
        // smallest difference changes the hash.
        h = combine(h, std::uint64_t{std::bit_cast<std::uint32_t>(v.subX)} << 32 | std::bit_cast<std::uint32_t>(v.subY));
    }
    // The drawing area relative to the offset, in four 16-bit fields. Area (2, -4) to (319, 239)
    // under offset (17, -9) becomes (-15, 5) to (302, 248), which packs to 0x00F8012E0005FFF1.
    h = combine(h, (bits(s.areaX0 - s.offsetX) & 0xFFFF) | bits(s.areaY0 - s.offsetY) << 16 |
                       (bits(s.areaX1 - s.offsetX) & 0xFFFF) << 32 | bits(s.areaY1 - s.offsetY) << 48);
    // Only the low four bits of mode and blend count. The mask also keeps a negative mode from
    // spilling into the blend field above it.
    h = combine(h, (bits(s.pageX) & 0xFFFF) | bits(s.pageY) << 16 | (bits(s.mode) & 0xF) << 32 |
                       (bits(s.blend) & 0xF) << 36);
    h = combine(h, p.clut);
    // The CLUT's colours are hashed as well as its position, so a palette rewritten in place
    // counts as a change. An empty CLUT adds no step.
    for (const std::uint16_t halfword : record.clut(p))
        h = combine(h, halfword);
    return h;
}

// The expected value comes from stepHash, a second writing of the same definition, so a deliberate
// change to primitiveHash has to be made there too.
TEST(OwnershipVerdictHash, CombinesEachFieldInItsOrder) {
    struct Case {
        const char* name;
        std::function<void(DrawPrimitive&, FrameRecord&)> make;
    };
    // Most fields differ from vertex to vertex, so a vertex that is skipped, repeated or read out
    // of order changes the result.
    const auto vertices = [](DrawPrimitive& p, int n) {
        p.vertexCount = n;
        for (int i = 0; i < n; ++i) {
            psx::present::RecordVertex& v = p.vertices[std::size_t(i)];
            v = {.x = 30 - 7 * i, .y = -12 + 9 * i, .r = std::uint8_t(0x11 * i), .g = 0xA0, .b = std::uint8_t(i),
                 .u = std::uint8_t(0xF0 - i), .v = std::uint8_t(0x33 + i), .subX = 0.25f * float(i), .subY = -0.5f};
        }
    };
    // The blend value 0x13 has a bit above the low four, so a hash that forgets the mask gives a
    // different result. The nonzero offset does the same for a missing subtraction.
    const auto state = [](DrawPrimitive& p, std::int8_t mode) {
        p.drawState = {.areaX0 = 2, .areaY0 = -4, .areaX1 = 319, .areaY1 = 239, .offsetX = 17, .offsetY = -9,
                       .pageX = 640, .pageY = 256, .mode = mode, .blend = 0x13};
    };
    // The halfwords live in the record and the primitive keeps only the index appendClut returns,
    // so the record passed here must be the one hashed later.
    const auto clut = [](FrameRecord& r, DrawPrimitive& p, std::size_t n) {
        std::vector<std::uint16_t> halfwords(n);
        for (std::size_t i = 0; i < n; ++i)
            halfwords[i] = std::uint16_t(0x8000 | i * 37);
        p.clut = 0x7FC4;
        p.clutIndex = r.appendClut(halfwords);
    };
    const Case cases[] = {
        {"a textured triangle with a 4-bit CLUT",
         [&](DrawPrimitive& p, FrameRecord& r) {
             p.command = 0x34;
             vertices(p, 3);
             state(p, 0);
             clut(r, p, 16);
         }},
        {"a flipped sprite of negative size",
         [&](DrawPrimitive& p, FrameRecord&) {
             p.kind = 2;
             p.command = 0x64;
             p.width = -3;
             p.height = 5;
             p.flipX = p.flipY = true;
             vertices(p, 1);
             state(p, 2);
         }},
        {"an 8-bit CLUT quad after another primitive's CLUT",
         [&](DrawPrimitive& p, FrameRecord& r) {
             // This primitive is never appended. It serves to put 16 halfwords into the record
             // first, so that p's CLUT does not start at the beginning of the storage and the hash
             // has to follow p's own index.
             DrawPrimitive before;
             clut(r, before, 16);
             p.command = 0x2C;
             vertices(p, 4);
             state(p, 1);
             clut(r, p, 256);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord record;
        // The reset comes before make, because the cases append their CLUTs to this record.
        record.reset(1, true);
        DrawPrimitive p;
        c.make(p, record);
        EXPECT_EQ(OwnershipVerdict::primitiveHash(record, p),
                  stepHash(record, p, static_cast<std::size_t>(p.vertexCount)));
    }
}

TEST(OwnershipVerdictHash, APrimitiveNamingMoreVerticesThanItHoldsHashesItsFour) {
    // Such a primitive never comes out of a validated record; hashing it must still stay inside it.
    for (const std::int32_t count : {-1, 5, 1 << 20}) {
        SCOPED_TRACE(count);
        FrameRecord record;
        record.reset(1, true);
        DrawPrimitive p;
        p.vertexCount = count;
        // Distinct nonzero positions make it matter which vertices were hashed, not just how many.
        for (std::size_t i = 0; i < p.vertices.size(); ++i)
            p.vertices[i].x = std::int32_t(i) + 1;
        EXPECT_EQ(OwnershipVerdict::primitiveHash(record, p), stepHash(record, p, count < 0 ? 0 : 4));
    }
}

TEST(OwnerReasonNames, NameEveryValue) {
    EXPECT_STREQ(psx::present::ownerReasonName(OwnerReason::Moving), "Moving");
    EXPECT_STREQ(psx::present::ownerReasonName(OwnerReason::Port), "Port");
    EXPECT_STREQ(psx::present::ownerReasonName(OwnerReason::ReplayRefused), "ReplayRefused");
    EXPECT_STREQ(psx::present::ownerReasonName(OwnerReason::IntervalHeld), "IntervalHeld");
    // 4 is the first value after the four named reasons.
    EXPECT_STREQ(psx::present::ownerReasonName(OwnerReason{4}), "?");
    // The index is the enumerator's numeric value, so this list fixes the numbering as well as the
    // names, and reordering HeldCause breaks it. Value 0 has an empty name, and 6 lies past the
    // last named cause.
    const char* causes[] = {"", "cut", "stale-shown", "no-previous", "chain-break", "not-replayed", "?"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(psx::present::heldCauseName(HeldCause(i)), causes[i]);
}

} // namespace
