// The motion set: the per-word blend table, the ring and transform rules, pairing records across two
// samples by address and identity words (and what stays unpaired), the scan's end marker, filter and
// end of guest memory, the counts that reach the run-end lines, and the palette-cycle rows.
#include "psx/present/motion_set.h"

#include "guest_fixture.h"
#include "log_capture.h"

#include "psx/present/gte_transform.h"
#include "psx/present/guest_redraw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zentrix::test {
namespace motion_set_cases {

using psx::present::BlendedWord;
using psx::present::IdentityWord;
using psx::present::Motion;
using psx::present::MotionSet;
using psx::present::MotionTrack;

// One row of the blend table: `a` is the word from the older sample, `b` from the newer, and `t`
// the fraction of the way from `a` to `b`. The result is compared as a whole 32-bit word, so a
// negative expectation is written in two's complement and bits a kind does not blend are checked
// too.
struct BlendCase {
    const char* name;
    Motion kind;
    std::uint32_t a, b;
    float t;
    std::uint32_t expected;
};

class BlendTable : public testing::TestWithParam<BlendCase> {};

TEST_P(BlendTable, BlendsOneWord) {
    const BlendCase& c = GetParam();
    EXPECT_EQ(psx::present::blendedWord(c.kind, c.a, c.b, c.t), c.expected)
        << std::hex << "a=0x" << c.a << " b=0x" << c.b << " t=" << c.t;
}

// Angles and colours take the short way round and the rest go straight. 0x0FFF to 0x0001 is +2 in
// a 0x1000 turn, so half of it gives 0x1000, which is not wrapped to 0. The colour byte 250 to 4
// is +10 in 256, giving 255. jumpsForward takes the newer value at once when it rises, but 9 to 5
// blends to 7. Ties go to even: 0.5 becomes 0 and 1.5 becomes 2. WideSignedWord spans 2^32 - 1, a
// difference that a signed 32-bit subtraction would overflow.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BlendTable,
    testing::Values(
        BlendCase{"AngleCrossesFullTurnUnreduced", Motion::angles, 0x0FFF, 0x0001, 0.5f, 0x1000},
        BlendCase{"AngleTheOtherWay", Motion::angles, 0x0001, 0x0FFF, 0.5f, 0x0000},
        BlendCase{"AngleHighHalfToo", Motion::angles, 0x01000000, 0x03000000, 0.5f, 0x02000000},
        BlendCase{"LowAngleKeepsNewerHigh", Motion::lowAngle, 0x11110FFF, 0x22220001, 0.5f, 0x22221000},
        BlendCase{"ColourShortWayUp", Motion::colour, 250, 4, 0.5f, 255},
        BlendCase{"ColourHalfTurnGoesUp", Motion::colour, 0, 128, 0.5f, 64},
        BlendCase{"ColourTopByteFromNewer", Motion::colour, 0x11102030, 0x22302010, 0.5f, 0x22202020},
        BlendCase{"ForwardJumpAtQuarter", Motion::jumpsForward, 5, 9, 0.25f, 9},
        BlendCase{"ForwardJumpAtThreeQuarters", Motion::jumpsForward, 5, 9, 0.75f, 9},
        BlendCase{"BackwardBlends", Motion::jumpsForward, 9, 5, 0.5f, 7},
        BlendCase{"SignedWord", Motion::word, 0xFFFFFFF6u, 10, 0.25f, 0xFFFFFFFBu},
        BlendCase{"TieToEvenDown", Motion::word, 0, 1, 0.5f, 0},
        BlendCase{"TieToEvenUp", Motion::word, 1, 2, 0.5f, 2},
        BlendCase{"WideSignedWord", Motion::word, 0x80000000u, 0x7FFFFFFFu, 0.5f, 0},
        BlendCase{"SignedHalves", Motion::halves, 0x0002FFFE, 0x00060002, 0.5f, 0x00040000},
        BlendCase{"LowHalfKeepsNewerHigh", Motion::lowHalf, 0x11110000, 0x22220010, 0.5f, 0x22220008},
        BlendCase{"UnknownKindKeepsNewer", static_cast<Motion>(9), 1, 100, 0.5f, 100}),
    [](const testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.name); });

TEST(RingRule, AHalfGoesTheShortWayRoundItsPeriod) {
    const psx::present::RingRule fixed(0x00100008, true); // low period 8, high period 16
    // Low halves go 7 to 1 and high halves 15 to 1. Half of the forward distance 2 lands on 8 and
    // on 16, which are the periods themselves, so both halves must wrap to 0.
    const std::uint32_t before[] = {0x000F0007};
    const std::uint32_t after[] = {0x00010001};
    // A value no blend here yields, so the checks below can pass only if `blend` wrote the word.
    std::uint32_t out[] = {0xDEAD};
    fixed.blend({0, before, after}, 0.5f, out);
    EXPECT_EQ(out[0] & 0xFFFF, 0u) << "7 to 1 in period 8 goes forward by 2";
    EXPECT_EQ(out[0] >> 16, 0u) << "15 to 1 in period 16 goes forward by 2";
    // exactHalf gives the position before rounding: 7 + 0.25 * 2 = 7.5.
    EXPECT_EQ(fixed.exactHalf({0, before, after}, 0, psx::present::Halfword::low, 0.25f), 7.5);

    // Without a period there is no short way round, so blend copies the newer half and exactHalf
    // returns nothing instead of a number.
    const psx::present::RingRule notPeriodic(0, true);
    notPeriodic.blend({0, before, after}, 0.5f, out);
    EXPECT_EQ(out[0], 0x00010001u) << "period 0 keeps the newer half";
    EXPECT_FALSE(notPeriodic.exactHalf({0, before, after}, 0, psx::present::Halfword::high, 0.5f));

    // Each counter followed by its own periods word; a trailing word that is no whole counter stays.
    const psx::present::RingRule own(0, false);
    // Word 0 is the counter, word 1 its periods (4 for the low half, 0 for the high half), and
    // word 2 has no periods word after it. The 0x5555 put in `out2[2]` must survive, which shows
    // that the rule leaves the output of such a word unwritten.
    const std::uint32_t before2[] = {2, 0x4, 7};
    const std::uint32_t after2[] = {1, 0x4, 9};
    std::uint32_t out2[] = {0, 0, 0x5555};
    own.blend({0, before2, after2}, 0.5f, out2);
    EXPECT_EQ(out2[0], 2u) << "2 to 1 in period 4 goes back by 1 to 1.5, rounded to even";
    EXPECT_EQ(out2[1], 0x4u);
    EXPECT_EQ(out2[2], 0x5555u);
}

TEST(TransformRule, BlendsTheRotationAsARotationAndTheTranslationPerWord) {
    const psx::present::TransformRule rule(false, false);
    std::vector<std::uint32_t> before(8), after(8), out(8);
    // The older rotation is the identity and the newer one a quarter turn about Z, so the blend at
    // one half should be a turn of 45 degrees.
    const psx::present::RotationWords a = psx::present::encodeRotation({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
    const psx::present::RotationWords b = psx::present::encodeRotation({{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}});
    std::copy(a.begin(), a.end(), before.begin());
    std::copy(b.begin(), b.end(), after.begin());
    // Words 0 to 4 hold the packed rotation, so word 5 is the first translation word. It blends on
    // its own, from -100 to 100 through 0.
    before[5] = static_cast<std::uint32_t>(-100);
    after[5] = 100;
    rule.blend({0, before, after}, 0.5f, out);
    // With 4096 standing for 1.0, cos 45 degrees is 4096 * 0.7071 = 2896. Blending the matrix
    // entries separately would give 2048, the midpoint of 4096 and 0, and would shrink the object
    // halfway through its turn.
    EXPECT_EQ(static_cast<std::int16_t>(out[0] & 0xFFFF), 2896);
    EXPECT_EQ(out[5], 0u);
}

// Records of 16 bytes: an identity word at 0 (low half compared), a position at 4, a marker byte at 8.
constexpr std::uint32_t kRecords = 0x80120000;
constexpr std::uint32_t kStride = 16;
constexpr IdentityWord kIdentity[] = {{0, 0xFFFF}};
constexpr BlendedWord kPosition[] = {{4, Motion::word}};

// GoogleTest builds a new fixture for each test, so each one starts with its own guest machine and
// nothing written by one reaches another.
class MotionSetTest : public testing::Test {
protected:
    Core& core() { return machine.core(); }
    void put(std::uint32_t address, std::uint32_t value) {
        std::memcpy(core().ram + mainRamOffset(address), &value, 4);
    }
    // The marker is stored as a full word, so the byte at offset 8 holds it and the three bytes
    // after it become zero.
    void record(int i, std::uint32_t id, std::int32_t position, std::uint8_t marker = 0) {
        put(kRecords + kStride * i, id);
        put(kRecords + kStride * i + 4, static_cast<std::uint32_t>(position));
        put(kRecords + kStride * i + 8, marker);
    }
    // A plain track with no rule, filter, end marker or indirection set. Tests that need one set
    // it on their own copy.
    static MotionTrack track(std::uint32_t capacity) {
        MotionTrack t;
        t.name = "movers";
        t.base = kRecords;
        t.blended = kPosition;
        t.identity = kIdentity;
        t.stride = kStride;
        t.capacity = capacity;
        return t;
    }
    GuestMachine machine;
};

TEST_F(MotionSetTest, PairsRecordsByAddressAndIdentityAndCountsTheRestUnpaired) {
    const MotionTrack tracks[] = {track(4)};
    MotionSet set(tracks, {});
    record(0, 1, 0);
    record(1, 2, 10);
    record(2, 0x10003, 20);
    record(3, 0, 0, 0xFF);
    set.sample(core());
    record(0, 1, 10);
    record(1, 9, 20);          // another object took the slot
    record(2, 0x20003, 30);    // only the masked low half is compared
    record(3, 4, 40);          // another object again
    // Blending needs two samples: the first call took the older records and this one takes the
    // newer. Both read guest memory as it stands, so the records have to be rewritten between the
    // calls.
    set.sample(core());
    ASSERT_EQ(set.samplesHeld(), 2);
    {
        // The block bounds the redraw's lifetime. The blended words are in guest memory only while
        // it lives, so they have to be checked before the closing brace and the restored value
        // after it.
        psx::present::GuestRedraw redraw(core());
        LogCapture log;
        set.write(redraw, 0.5f);
        EXPECT_EQ(machine.ramWord(kRecords + 4), 5u);
        EXPECT_EQ(machine.ramWord(kRecords + kStride + 4), 20u) << "not written";
        // Identities 0x10003 and 0x20003 both mask to 3, so the record pairs and 20 to 30 at one
        // half gives 25.
        EXPECT_EQ(machine.ramWord(kRecords + 2 * kStride + 4), 25u);
        EXPECT_EQ(machine.ramWord(kRecords + 3 * kStride + 4), 40u) << "identity 0 became 4";
    }
    EXPECT_EQ(machine.ramWord(kRecords + 4), 10u) << "the redraw takes its writes back";
    // The counts of a write reach the totals only through settle(true). All four records count as
    // draws, and records 1 and 3, whose identities changed, as unpaired.
    set.settle(true);
    ASSERT_EQ(set.totals().size(), 1u);
    EXPECT_EQ(set.totals()[0].draws, 4u);
    EXPECT_EQ(set.totals()[0].unpaired, 2u);

    const auto paired = set.pairedRecord(tracks[0], kRecords + 2 * kStride);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->before[0], 20u);
    EXPECT_EQ(paired->after[0], 30u);
    EXPECT_FALSE(set.pairedRecord(tracks[0], kRecords + kStride));
    // `other` has the same contents as `tracks[0]` and is still refused, so a track is recognised
    // by being the set's own object and not by its values.
    const MotionTrack other = track(4);
    EXPECT_FALSE(set.pairedRecord(other, kRecords)) << "not one of the set's tracks";

    // An interval that was not replayed whole adds nothing.
    {
        psx::present::GuestRedraw redraw(core());
        set.write(redraw, 0.25f);
    }
    // settle(false) drops the counts of the write above. Had they been added, draws would now be
    // 8.
    set.settle(false);
    EXPECT_EQ(set.totals()[0].draws, 4u);

    LogCapture log;
    set.report();
    EXPECT_TRUE(log.contains("run-end: movers: 2 of 4 record draw(s) unpaired"));

    set.forget();
    set.sample(core());
    {
        psx::present::GuestRedraw redraw(core());
        set.write(redraw, 0.5f);
        EXPECT_EQ(machine.ramWord(kRecords + 4), 10u) << "one sample since forget blends nothing";
    }
}

TEST_F(MotionSetTest, TheScanStopsAtTheEndMarkerAndTheEndOfMemoryAndSkipsFilteredRecords) {
    record(0, 1, 0, 0x80);
    record(1, 2, 0, 0x01);
    record(2, 3, 0, 0x02);
    struct Case {
        const char* name;
        MotionTrack track;
        std::vector<std::uint32_t> keys;
    };
    std::vector<Case> cases;
    MotionTrack marked = track(3);
    // Record 0 carries 0x80, so the scan ends before it has taken anything, although records 1 and
    // 2 follow.
    marked.endMarker = {8, 0x80, 0xFF, true};
    cases.push_back({"end marker at record 0", marked, {}});
    MotionTrack filtered = track(3);
    // Markers 1 and 2 lie within 0x01 to 0x7F and record 0's 0x80 does not. A filtered record is
    // stepped over and does not end the scan, so the two after it are still found.
    filtered.filter = {8, 0x01, 0x7F, true};
    cases.push_back({"filter", filtered, {kRecords + kStride, kRecords + 2 * kStride}});
    // Record 2 would begin at the end of RAM's last mirror in KSEG0.
    MotionTrack edge = track(3);
    // The capacity is 3, so it is memory that ends this scan: 0x807FFFE0 + 2 * 16 = 0x80800000,
    // which leaves room for two records.
    edge.base = 0x807FFFE0;
    cases.push_back({"end of RAM", edge, {0x807FFFE0, 0x807FFFF0}});
    MotionTrack indirect = track(2);
    indirect.base = kRecords + 0x100;
    indirect.indirect = true;
    // For an indirect track the word at the base holds the address of the first record. It points
    // at record 1 here, and the keys are the addresses of the records reached, not of the pointer.
    put(kRecords + 0x100, kRecords + kStride);
    cases.push_back({"indirect", indirect, {kRecords + kStride, kRecords + 2 * kStride}});
    for (const Case& c : cases) {
        const MotionTrack tracks[] = {c.track};
        MotionSet set(tracks, {});
        set.sample(core());
        EXPECT_EQ(set.current().keys, c.keys) << c.name;
        // trackEnds has one entry per track, the position in `keys` where its records end. A track
        // that found nothing still gets its entry, 0.
        EXPECT_EQ(set.current().trackEnds, std::vector<std::uint64_t>{c.keys.size()}) << c.name;
    }
}

TEST_F(MotionSetTest, SourcesSampleAndWriteTheirOwnMotion) {
    struct Source : psx::present::MotionSource {
        const char* name() const override { return "sparks"; }
        void sample(Core&) override { ++samples; }
        // The pair is the number of items drawn and the number left unpaired, in that order. The
        // set adds it to the totals on settle(true) and prints it as "2 of 5".
        std::pair<std::uint64_t, std::uint64_t> write(psx::present::GuestRedraw&, float) override { return {5, 2}; }
        int samples = 0;
    } source;
    psx::present::MotionSource* const sources[] = {&source};
    MotionSet set({}, sources);
    set.sample(core());
    set.sample(core());
    EXPECT_EQ(source.samples, 2);
    {
        psx::present::GuestRedraw redraw(core());
        set.write(redraw, 0.5f);
    }
    set.settle(true);
    LogCapture log;
    set.report();
    EXPECT_TRUE(log.contains("run-end: sparks: 2 of 5 item draw(s) unpaired"));
}

// A camera track that gives its transform rule five of the eight words it reads and writes.
void shortTransformTrack() {
    static const psx::present::TransformRule rule(false, true);
    static constexpr BlendedWord five[] = {{0, Motion::word}, {4, Motion::word}, {8, Motion::word}, {12, Motion::word},
                                           {16, Motion::word}};
    MotionTrack t;
    t.name = "camera";
    t.blended = five;
    t.rule = &rule;
    const MotionTrack tracks[] = {t};
    // Constructing the set is what aborts. The word count is checked before any sample is taken,
    // so no blend ever runs on a span that is too short.
    MotionSet set(tracks, {});
}

TEST(MotionSetDeathTest, ATransformTrackOfFewerThanEightWordsAborts) {
    // The expected text is a regular expression matched against the dying process's error output,
    // hence the escaped parentheses.
    EXPECT_DEATH(shortTransformTrack(), "track camera blends 5 word\\(s\\), but its rule reads and writes 8");
}

TEST_F(MotionSetTest, PaletteCyclesAreSampledAsSixteenEntrySteps) {
    constexpr std::uint32_t kTable = 0x80130000;
    // Entries 0x100 to 0x11F: the first sixteen form one step of the cycle and the next sixteen
    // the other.
    for (std::uint32_t i = 0; i < 32; ++i) {
        const std::uint16_t h = static_cast<std::uint16_t>(0x100 + i);
        std::memcpy(core().ram + mainRamOffset(kTable + 2 * i), &h, 2);
    }
    struct Cycles : psx::present::PaletteCycles {
        void list(Core&, psx::present::CycledRows& rows) const override {
            // The first field packs the row's VRAM position, x in the low half and y in the high
            // half. The table address and the number of steps follow, so 2 steps of 16 entries
            // give the 32 halfwords expected below.
            rows.cycles.push_back({32u | 100u << 16, kTable, 2});
        }
    } cycles;
    psx::present::CycledRows rows;
    rows.sample(core(), &cycles);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].x, 32);
    EXPECT_EQ(rows.rows[0].y, 100);
    ASSERT_EQ(rows.stepHalfwords.size(), 32u);
    std::vector<std::uint16_t> first(16), second(16), other(16, 7);
    for (int i = 0; i < 16; ++i) {
        first[i] = static_cast<std::uint16_t>(0x100 + i);
        second[i] = static_cast<std::uint16_t>(0x110 + i);
    }
    EXPECT_TRUE(rows.holds(rows.rows[0], second));
    EXPECT_FALSE(rows.holds(rows.rows[0], other));
    EXPECT_TRUE(rows.steps(32, 100, first, second));
    // A change counts as a step in either direction, as long as both rows are held by the cycle at
    // that position.
    EXPECT_TRUE(rows.steps(32, 100, second, first));
    EXPECT_FALSE(rows.steps(48, 100, first, second)) << "another position";
    EXPECT_FALSE(rows.steps(32, 100, first, other));
    const std::vector<std::uint16_t> wide(256, 1);
    EXPECT_FALSE(rows.steps(32, 100, wide, wide)) << "256-entry rows are never steps";

    // Sampling with no cycle source has to empty both lists, or the rows of the previous sample
    // would go on matching.
    rows.sample(core(), nullptr);
    EXPECT_TRUE(rows.rows.empty());
    EXPECT_TRUE(rows.stepHalfwords.empty());
}

} // namespace motion_set_cases
} // namespace zentrix::test
