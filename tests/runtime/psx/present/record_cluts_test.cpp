// CLUT rows of an in-between record: the newer record's row, the row VRAM holds for a CLUT only the redrawn
// packets use (wrapping within its VRAM row), and the cross-fade of a cycled 16-entry row between the
// older and the newer record, entry by entry; a full CLUT pool refuses; rows are never read past their
// storage.
#include "log_capture.h"

#include "psx/present/record_cluts.h"

#include "psx/present/motion_set.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentrix::test {
namespace record_cluts_cases {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordCluts;

struct EntryCase {
    const char* name;
    std::uint16_t older, newer;
    float t;
    std::uint16_t expected;
};

class CrossFadedEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(CrossFadedEntry, BlendsEachChannel) {
    const EntryCase& c = GetParam();
    EXPECT_EQ(psx::present::crossFadedEntry(c.older, c.newer, c.t), c.expected);
}

// An entry has five bits each of red, green and blue from bit 0 up, with the mask bit at 15.
// Halves round to even: 31 to 0 at 0.5 is 15.5 and gives 16, while 1 to 0 gives 0. A blend whose
// channels all reach 0 would turn the entry transparent, so the newer value is kept there.
INSTANTIATE_TEST_SUITE_P(
    Entries, CrossFadedEntry,
    testing::Values(EntryCase{"RedHalfway", 0x0004, 0x0010, 0.5f, 0x000A},
                    EntryCase{"EveryChannelRoundsToZeroSoNewerStays", 0x0001, 0x0400, 0.5f, 0x0400},
                    EntryCase{"OlderTransparent", 0x0000, 0x1234, 0.5f, 0x1234},
                    EntryCase{"NewerTransparent", 0x1234, 0x0000, 0.5f, 0x0000},
                    EntryCase{"MaskBitFromNewer", 0x0002, 0x8006, 0.5f, 0x8004},
                    EntryCase{"ThreeChannels", 0x7C00 | 0x03E0, 0x001F, 0.5f, 0x4000 | 0x0200 | 0x0010}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// Packs a position as a CLUT attribute, x in steps of 16 in the low six bits and y above them.
// (32, 100) gives 2 | 100 << 6 = 0x1902. An x that is not a multiple of 16 is rounded down.
constexpr std::uint16_t clutAt(int x, int y) {
    return static_cast<std::uint16_t>((x / 16) | y << 6);
}

// Mode 0 reads a 16-entry row, mode 1 a 256-entry row, and mode 2 uses no palette.
DrawPrimitive primitive(int mode, std::uint16_t clut, std::uint32_t clutIndex = FrameRecord::kNoClut) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.textured = true;
    p.drawState.mode = mode;
    p.clut = clut;
    p.clutIndex = clutIndex;
    return p;
}

// A record holding one primitive per row, each row in the pool in order.
void fill(FrameRecord& record, std::uint64_t sequence,
          const std::vector<std::pair<DrawPrimitive, std::vector<std::uint16_t>>>& rows) {
    record.reset(sequence, true);
    for (const auto& [p, row] : rows) {
        DrawPrimitive q = p;
        q.clutIndex = record.appendClut(row);
        record.append(q);
    }
}

std::vector<std::uint16_t> row(std::size_t n, std::uint16_t first) {
    std::vector<std::uint16_t> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint16_t>(first + i);
    return r;
}

// Copies the row out, so the result does not depend on the pool staying in place when a later
// resolve adds to it.
std::vector<std::uint16_t> poolRow(const FrameRecord& record, const DrawPrimitive& p) {
    const auto span = record.clut(p);
    return {span.begin(), span.end()};
}

class RecordClutsTest : public testing::Test {
protected:
    void SetUp() override {
        vram.assign(1024 * 512, 0);
        // Each halfword tells its own column, and bit 12 tells an odd row from an even one, so a
        // read that strays into the next row shows up in the values.
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<std::uint16_t>(x | (y & 1) << 12);
        // A cycle at (32, 100) whose two steps are the older and the newer row.
        cycled = row(16, 0x0004);
        cycledNext = row(16, 0x0010);
        // One transparent entry in the middle of the newer step, to show that the blend is decided
        // entry by entry.
        cycledNext[3] = 0;
        rows.rows.push_back({32, 100, 0, 2});
        // The steps lie back to back, 16 halfwords each, older first.
        rows.stepHalfwords = cycled;
        rows.stepHalfwords.insert(rows.stepHalfwords.end(), cycledNext.begin(), cycledNext.end());
        // The 16-entry primitive goes in first in both records; a later test finds it as entry 0
        // and the 256-entry one as entry 1.
        fill(older, 1, {{primitive(0, clutAt(32, 100)), cycled}, {primitive(1, clutAt(64, 200)), row(256, 1)}});
        fill(newer, 2, {{primitive(0, clutAt(32, 100)), cycledNext}, {primitive(1, clutAt(64, 200)), row(256, 9)}});
        // The in-between starts with the newer record's pool, so indices into the newer record's
        // rows hold in it unchanged.
        inBetween.splice(newer, {});
    }

    std::vector<std::uint16_t> vram;
    std::vector<std::uint16_t> cycled, cycledNext;
    psx::present::CycledRows rows;
    FrameRecord older, newer, inBetween;
};

TEST_F(RecordClutsTest, ACycledSixteenEntryRowIsCrossFadedOncePerInBetween) {
    LogCapture log(tallow::Level::debug);
    // The message counted at the end is only logged while this channel is on. It is switched off
    // again below so that the setting does not carry over into other tests.
    tallow::enable_channel("clut", true);
    RecordCluts cluts;
    cluts.index(newer, {&older, 0.5f, &rows});
    DrawPrimitive p = primitive(0, clutAt(32, 100));
    ASSERT_TRUE(cluts.resolve(inBetween, p, vram));
    std::vector<std::uint16_t> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = psx::present::crossFadedEntry(cycled[i], cycledNext[i], 0.5f);
    EXPECT_EQ(poolRow(inBetween, p), expected);
    EXPECT_EQ(expected[3], 0) << "a transparent newer entry stays transparent";
    EXPECT_EQ(expected[0], 0x000A);

    const std::size_t pool = inBetween.clutPool.size();
    // A second primitive with the same mode and CLUT must get the row already made. Blending again
    // would grow the pool for each primitive that shares the palette.
    DrawPrimitive again = primitive(0, clutAt(32, 100));
    ASSERT_TRUE(cluts.resolve(inBetween, again, vram));
    EXPECT_EQ(again.clutIndex, p.clutIndex);
    EXPECT_EQ(inBetween.clutPool.size(), pool) << "the key is resolved once";
    tallow::enable_channel("clut", false);
    EXPECT_EQ(log.count("[clut] in-between at t=0.50 cross-fades the cycled CLUT row (32, 100)"), 1u);
}

TEST_F(RecordClutsTest, AFullClutPoolRefusesTheRowsItCannotTake) {
    struct Case {
        const char* name;
        int mode;
        std::uint16_t clut;
        bool resolved;
    };
    // The newer record's own row needs no room; a cross-fade and a row read from VRAM do.
    const Case cases[] = {
        {"the newer record's row", 1, clutAt(64, 200), true},
        {"a cross-faded row", 0, clutAt(32, 100), false},
        {"a row from VRAM", 0, clutAt(512, 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord full;
        full.splice(newer, {});
        // Fills the pool to its limit, so not even a 16-entry row can be added. The rows spliced
        // from the newer record keep their places at the front.
        full.clutPool.resize(FrameRecord::kMaxPoolHalfwords);
        RecordCluts cluts;
        cluts.index(newer, {&older, 0.5f, &rows});
        DrawPrimitive p = primitive(c.mode, c.clut);
        EXPECT_EQ(cluts.resolve(full, p, vram), c.resolved);
    }
}

// A cross-fade needs a 16-entry row, an older record and the cycle rows together. Each case takes
// one of these away, and the primitive must then point at the newer record's row with nothing
// added to the pool.
TEST_F(RecordClutsTest, RowsThatAreNoCycleStepsKeepTheNewerRow) {
    struct Case {
        const char* name;
        int mode;
        std::uint16_t clut;
        RecordCluts::Between between;
    };
    const Case cases[] = {
        {"a changed 256-entry row", 1, clutAt(64, 200), {&older, 0.5f, &rows}},
        {"no cycle rows", 0, clutAt(32, 100), {&older, 0.5f, nullptr}},
        {"no older record", 0, clutAt(32, 100), {nullptr, 0.5f, &rows}},
    };
    for (const Case& c : cases) {
        FrameRecord copy;
        copy.splice(newer, {});
        RecordCluts cluts;
        cluts.index(newer, c.between);
        DrawPrimitive p = primitive(c.mode, c.clut);
        ASSERT_TRUE(cluts.resolve(copy, p, vram)) << c.name;
        const auto* newest = std::get_if<DrawPrimitive>(&newer.entries[c.mode == 0 ? 0 : 1]);
        EXPECT_EQ(p.clutIndex, newest->clutIndex) << c.name;
        EXPECT_EQ(copy.clutPool.size(), newer.clutPool.size()) << c.name;
    }
}

TEST_F(RecordClutsTest, ARowOnlyTheRedrawUsesComesFromVramAndWrapsWithinItsRow) {
    RecordCluts cluts;
    cluts.index(newer, {&older, 0.5f, &rows});
    // A 256-entry row at column 960 has 64 entries up to column 1023, and the other 192 come from
    // columns 0 to 191. Row 7 is odd, so bit 12 would be clear in any entry read from row 8.
    DrawPrimitive wide = primitive(1, clutAt(960, 7));
    ASSERT_TRUE(cluts.resolve(inBetween, wide, vram));
    const std::vector<std::uint16_t> got = poolRow(inBetween, wide);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[0], 960 | 1 << 12);
    EXPECT_EQ(got[63], 1023 | 1 << 12);
    EXPECT_EQ(got[64], 0 | 1 << 12) << "entries 64 on come from the start of the same row";
    EXPECT_EQ(got[255], 191 | 1 << 12);

    // A VRAM row is never cross-faded, even where a cycle names its position and the older record had it.
    FrameRecord olderWithRow;
    // The older record and the cycle both know (48, 100), but the newer record does not, and that
    // alone decides for VRAM. Row 100 is even, so the expected values are the plain columns 48 to
    // 63.
    fill(olderWithRow, 1, {{primitive(0, clutAt(48, 100)), cycled}});
    rows.rows.push_back({48, 100, 0, 2});
    RecordCluts second;
    second.index(newer, {&olderWithRow, 0.5f, &rows});
    DrawPrimitive narrow = primitive(0, clutAt(48, 100));
    ASSERT_TRUE(second.resolve(inBetween, narrow, vram));
    EXPECT_EQ(poolRow(inBetween, narrow), row(16, 48));

    DrawPrimitive direct = primitive(2, 0);
    // An arbitrary index that must come back untouched: resolve succeeds for a direct-colour
    // primitive without looking up a row.
    direct.clutIndex = 77;
    EXPECT_TRUE(second.resolve(inBetween, direct, vram));
    EXPECT_EQ(direct.clutIndex, 77u) << "not palette-textured";
}

TEST_F(RecordClutsTest, RowsOutsideTheirStorageAreNeverReadPast) {
    // A VRAM span shorter than VRAM gives a row of zeros rather than a read past its end.
    RecordCluts cluts;
    cluts.index(newer, {&older, 0.5f, &rows});
    DrawPrimitive fromVram = primitive(0, clutAt(512, 3));
    // The row would start at halfword 3 * 1024 + 512 = 3584, far past these 16. The nonzero filler
    // makes a read from the wrong place visible.
    const std::vector<std::uint16_t> shortVram(16, 0x1234);
    ASSERT_TRUE(cluts.resolve(inBetween, fromVram, shortVram));
    EXPECT_EQ(poolRow(inBetween, fromVram), std::vector<std::uint16_t>(16, 0));

    // An older record whose entry names a row past the end of its pool is not cross-faded from.
    FrameRecord brokenOlder;
    fill(brokenOlder, 1, {{primitive(0, clutAt(32, 100)), cycled}});
    // Cuts the pool in the middle of the 16-entry row while the entry still names it. The blend is
    // dropped and the newer row is used from where it already is, so the in-between's pool does
    // not grow.
    brokenOlder.clutPool.resize(8);
    RecordCluts second;
    second.index(newer, {&brokenOlder, 0.5f, &rows});
    DrawPrimitive p = primitive(0, clutAt(32, 100));
    const std::size_t pool = inBetween.clutPool.size();
    ASSERT_TRUE(second.resolve(inBetween, p, vram));
    EXPECT_EQ(poolRow(inBetween, p), cycledNext);
    EXPECT_EQ(inBetween.clutPool.size(), pool);
}

// The key is the mode above bit 16 over the CLUT attribute, so the 16-entry and 256-entry rows at
// (32, 1) stay apart as 0x00042 and 0x10042. The index is ordered by key, and of the two
// primitives with the first key the row added first, at offset 0, is kept.
TEST_F(RecordClutsTest, TheIndexKeepsTheLowestOffsetOfEachKeyAndFindsByKey) {
    FrameRecord record;
    fill(record, 3,
         {{primitive(0, clutAt(32, 1)), row(16, 1)}, {primitive(0, clutAt(32, 1)), row(16, 2)},
          {primitive(1, clutAt(32, 1)), row(256, 3)}});
    // Its key, 0x41, would sort ahead of the others, so collecting an untextured primitive by
    // mistake would change both the size and the first entry.
    DrawPrimitive untextured = primitive(0, clutAt(16, 1), 0);
    untextured.textured = false;
    record.append(untextured);
    std::vector<RecordCluts::Indexed> index;
    RecordCluts::collect(record, index);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].key, std::uint32_t{clutAt(32, 1)});
    EXPECT_EQ(index[0].offset, 0u);
    EXPECT_EQ(index[1].key, 1u << 16 | clutAt(32, 1));
    EXPECT_EQ(RecordCluts::find(index, 1u << 16 | clutAt(32, 1)), &index[1]);
    EXPECT_EQ(RecordCluts::find(index, clutAt(16, 1)), nullptr);
}

} // namespace record_cluts_cases
} // namespace zentrix::test
