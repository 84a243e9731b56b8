// Outline text's facade and atlas over synthetic font sheets in VRAM (4-bit unless a test sets another
// depth), with a double in place of the field worker that records the jobs asked and hands back the results
// a test chooses.
#include "psx/present/outline_text.h"

#include "log_capture.h"
#include "psx/input/glyph_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace psx::present;

struct FakeWorker final : FieldSource {
    std::vector<FieldJob> jobs;
    std::vector<std::uint64_t> forgotten;
    std::vector<FieldResult> pending;
    void ask(FieldJob job) override { jobs.push_back(std::move(job)); }
    void forgetBefore(std::uint64_t generation) override { forgotten.push_back(generation); }
    std::vector<FieldResult> take() override { return std::exchange(pending, {}); }
    // A field of the job's size, every byte of every texel n (alpha too) for a recognisable n.
    void finish(const FieldJob& job, std::uint8_t n = 200) {
        FieldResult r{job.generation, job.font, job.glyph, job.key, {}};
        r.texels.assign(static_cast<std::size_t>(4 * job.w) * (4 * job.h) * 4, n);
        pending.push_back(std::move(r));
    }
};

struct Glyphs final : OutlineGlyphs {
    std::map<std::uint32_t, std::uint8_t> fonts;
    std::optional<std::uint8_t> fontOf(std::uint32_t packet) const override {
        auto it = fonts.find(packet);
        if (it == fonts.end()) return std::nullopt;
        return it->second;
    }
};

constexpr std::int32_t kSheetX = 512, kSheetY = 256;
constexpr std::uint32_t kPacket = 0x80010000;

// A 4-bit sheet of 8x8 cells in a row; glyph g's code is 'A' + g.
struct Sheet {
    std::vector<std::uint16_t> vram = std::vector<std::uint16_t>(1024 * 512, 0);
    std::vector<OutlineGlyphPlace> places;
    std::vector<std::int32_t> shadowValues = {5};
    OutlineFont font;
    Sheet(int glyphs, std::int32_t x = kSheetX, std::int32_t y = kSheetY) {
        for (int g = 0; g < glyphs; ++g) {
            OutlineGlyphPlace p;
            p.x = static_cast<std::uint16_t>(8 * g);
            p.w = 8;
            p.h = 8;
            p.code = static_cast<std::uint32_t>('A' + g);
            places.push_back(p);
        }
        font.vramX = x;
        font.vramY = y;
        font.depth = 0;
        font.face = "face.ttf";
        font.altFace = "alt.ttf";
        font.weight = 600;
        font.shadowValues = shadowValues;
        font.shadowOffset = {1, 1};
        refresh();
    }
    void refresh() { font.glyphs = places; }
    void texel(int x, int y, int v) {
        std::uint16_t& hw = vram[static_cast<std::size_t>((font.vramY + y) & 511) * 1024 + ((font.vramX + x / 4) & 1023)];
        int shift = 4 * (x % 4);
        hw = static_cast<std::uint16_t>((hw & ~(0xF << shift)) | (v << shift));
    }
    // Ink in glyph g: a block of value v from (x0, y0) to (x1, y1) within its cell.
    void ink(int g, int x0, int y0, int x1, int y1, int v = 3) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) texel(places[g].x + x, places[g].y + y, v);
    }
};

DrawPrimitive sprite(std::uint8_t u, std::uint8_t v, int w, int h) {
    DrawPrimitive p;
    p.kind = 2;
    p.textured = true;
    p.vertexCount = 1;
    p.vertices[0].u = u;
    p.vertices[0].v = v;
    p.width = w;
    p.height = h;
    p.drawState.pageX = kSheetX;
    p.drawState.pageY = kSheetY;
    p.packetAddress = kPacket;
    return p;
}

DrawPrimitive quad(std::uint8_t u0, std::uint8_t v0, std::uint8_t u1, std::uint8_t v1) {
    DrawPrimitive p = sprite(0, 0, 0, 0);
    p.kind = 0;
    p.vertexCount = 4;
    const std::uint8_t us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
    for (int i = 0; i < 4; ++i) {
        p.vertices[static_cast<std::size_t>(i)].u = us[i];
        p.vertices[static_cast<std::size_t>(i)].v = vs[i];
    }
    return p;
}

struct Rig {
    FakeWorker* worker;
    OutlineText text;
    Glyphs glyphs;
    psx::input::GlyphSet glyphSet;
    Rig() : Rig(std::make_unique<FakeWorker>()) {}
    explicit Rig(std::unique_ptr<FakeWorker> w) : worker(w.get()), text(std::move(w)) { glyphs.fonts[kPacket] = 0; }
    void mark(std::span<const OutlineFont> fonts, std::vector<RecordEntry>& entries, const std::vector<std::uint16_t>& vram) {
        markGlyphs(fonts, &glyphs, entries, text, vram, glyphSet);
    }
    void mark(Sheet& sheet, std::vector<RecordEntry> entries) {
        std::vector<OutlineFont> fonts{sheet.font};
        mark(fonts, entries, sheet.vram);
    }
    std::set<std::uint64_t> askedGlyphs() const {
        std::set<std::uint64_t> out;
        for (const FieldJob& j : worker->jobs) out.insert(j.glyph);
        return out;
    }
    const std::uint8_t* entry(int row, int column) const {
        const OutlineAtlas* a = text.atlas();
        return &a->index[(static_cast<std::size_t>(row) * a->indexWidth + column) * 8];
    }
};

TEST(OutlineTextMarking, NoFontsOrNoGlyphFinderMarkNothing) {
    Sheet sheet(2);
    sheet.ink(0, 1, 1, 7, 7);
    for (bool noFonts : {true, false}) {
        Rig rig;
        std::vector<RecordEntry> entries{sprite(0, 0, 16, 8)};
        std::get<DrawPrimitive>(entries[0]).outlineFont = 3;
        std::vector<OutlineFont> fonts;
        if (!noFonts) fonts.push_back(sheet.font);
        markGlyphs(fonts, noFonts ? &rig.glyphs : nullptr, entries, rig.text, sheet.vram, rig.glyphSet);
        EXPECT_EQ(std::get<DrawPrimitive>(entries[0]).outlineFont, std::optional<std::uint8_t>(3));
        EXPECT_TRUE(rig.worker->jobs.empty());
        EXPECT_EQ(rig.text.atlas(), nullptr);
    }
}

TEST(OutlineTextMarking, UntexturedPrimitivesGetNoFontAndUnnamedPacketsKeepNone) {
    Sheet sheet(2);
    sheet.ink(0, 1, 1, 7, 7);
    Rig rig;
    DrawPrimitive flat = sprite(0, 0, 8, 8);
    flat.textured = false;
    flat.outlineFont = 1;
    DrawPrimitive other = sprite(0, 0, 8, 8);
    other.packetAddress = kPacket + 64;
    std::vector<RecordEntry> entries{flat, other, VramFill{}};
    std::vector<OutlineFont> fonts{sheet.font};
    rig.mark(fonts, entries, sheet.vram);
    EXPECT_FALSE(std::get<DrawPrimitive>(entries[0]).outlineFont.has_value());
    EXPECT_FALSE(std::get<DrawPrimitive>(entries[1]).outlineFont.has_value());
    EXPECT_TRUE(rig.worker->jobs.empty());
    EXPECT_EQ(rig.text.atlas(), nullptr);
}

struct MarkCase {
    std::string name;
    DrawPrimitive primitive;
    std::set<std::uint64_t> asked;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class OutlineTextMarks : public testing::TestWithParam<MarkCase> {};

TEST_P(OutlineTextMarks, MarksTheGlyphsThePrimitiveSamples) {
    Sheet sheet(4);
    for (int g = 0; g < 4; ++g) sheet.ink(g, 1, 1, 7, 7);
    Rig rig;
    std::vector<RecordEntry> entries{GetParam().primitive};
    std::vector<OutlineFont> fonts{sheet.font};
    rig.mark(fonts, entries, sheet.vram);
    EXPECT_EQ(std::get<DrawPrimitive>(entries[0]).outlineFont, std::optional<std::uint8_t>(0));
    EXPECT_EQ(rig.askedGlyphs(), GetParam().asked);
}

DrawPrimitive windowed() {
    DrawPrimitive p = sprite(0, 0, 4, 4);
    p.drawState.windowMaskX = 3;
    return p;
}

DrawPrimitive offPage() {
    // The page one 64-halfword page to the left: the sheet's texel 0 is u 256 there, out of reach, so
    // u 255 is the last texel before the sheet.
    DrawPrimitive p = sprite(252, 0, 4, 8);
    p.drawState.pageX = kSheetX - 64;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutlineTextMarks,
    testing::Values(
        MarkCase{"texture_window_marks_the_whole_font", windowed(), {0, 1, 2, 3}},
        // The polygon's largest U is 8, glyph 0's right edge: pulled in by one, it stops before glyph 1.
        MarkCase{"polygon_far_edge_pulled_in", quad(0, 0, 8, 7), {0}},
        MarkCase{"polygon_reaching_into_the_next_glyph", quad(0, 0, 9, 7), {0, 1}},
        // A sprite's box is its position and size: 8 wide from 0 ends at 8.
        MarkCase{"sprite_not_pulled_in", sprite(0, 0, 8, 8), {0}},
        MarkCase{"sprite_one_texel_wider", sprite(0, 0, 9, 8), {0, 1}},
        MarkCase{"sprite_inside_glyph_2", sprite(18, 2, 4, 4), {2}},
        MarkCase{"another_page_before_the_sheet", offPage(), {}}),
    [](const testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

TEST(OutlineTextAtlas, SteadyTextChangesNothingAndLogsNothing) {
    Sheet sheet(2);
    sheet.ink(0, 1, 1, 7, 7);
    sheet.ink(1, 2, 0, 6, 8);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 16, 8)};
    rig.mark(sheet, entries);
    ASSERT_NE(rig.text.atlas(), nullptr);
    const std::uint64_t version = rig.text.atlas()->version;
    EXPECT_EQ(rig.worker->jobs.size(), 2u);
    zentrix::test::LogCapture log;
    for (int field = 0; field < 3; ++field) rig.mark(sheet, entries);
    EXPECT_EQ(rig.text.atlas()->version, version);
    EXPECT_EQ(rig.worker->jobs.size(), 2u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(OutlineTextAtlas, AChangedGlyphRedrawsItsFontAlone) {
    Sheet first(2), second(2, kSheetX + 8);
    first.ink(0, 1, 1, 7, 7);
    first.ink(1, 1, 1, 7, 7);
    second.ink(0, 1, 1, 7, 7);
    second.ink(1, 1, 1, 7, 7);
    // Both sheets in one VRAM.
    for (std::size_t i = 0; i < first.vram.size(); ++i) first.vram[i] |= second.vram[i];
    Rig rig;
    rig.glyphs.fonts[kPacket + 64] = 1;
    DrawPrimitive a = sprite(0, 0, 16, 8), b = sprite(32, 0, 16, 8);
    b.packetAddress = kPacket + 64;
    std::vector<OutlineFont> fonts{first.font, second.font};
    std::vector<RecordEntry> entries{a, b};
    rig.mark(fonts, entries, first.vram);
    ASSERT_EQ(rig.worker->jobs.size(), 4u);
    for (const FieldJob& j : rig.worker->jobs) rig.worker->finish(j);
    rig.mark(fonts, entries, first.vram);
    const std::uint64_t version = rig.text.atlas()->version;
    std::vector<std::uint8_t> firstRows(rig.entry(0, 0), rig.entry(0, 0) + 16 * 8 * 8);

    // Glyph 1 of the second font grows a row of ink.
    for (int x = 1; x < 7; ++x) first.texel(32 + 8 + x, 7, 3);
    zentrix::test::LogCapture log;
    rig.mark(fonts, entries, first.vram);
    ASSERT_EQ(rig.worker->jobs.size(), 5u);
    const FieldJob& again = rig.worker->jobs.back();
    EXPECT_EQ(again.font, 1u);
    EXPECT_EQ(again.glyph, 1u);
    EXPECT_EQ(again.key.y1, 8);
    EXPECT_EQ(rig.text.atlas()->version, version + 1);
    EXPECT_TRUE(log.contains("atlas " + std::to_string(version + 1) + ": 2 fonts, 0 fields landed, 1 asked"));
    EXPECT_TRUE(std::equal(firstRows.begin(), firstRows.end(), rig.entry(0, 0)));
    // The second font's glyph 1 draws its bitmap until the new field lands; its glyph 0 keeps its field.
    EXPECT_EQ(rig.entry(8, 8 + 1)[3], 0);
    EXPECT_EQ(rig.entry(8, 1)[3], 0xFF);
}

TEST(OutlineTextAtlas, AButtonGlyphFlipsBetweenItsFieldAndItsBitmapWithThePlayStationFamily) {
    Sheet sheet(1);
    sheet.places[0].button = 0x4000; // cross
    sheet.places[0].nativePlayStation = 1;
    sheet.refresh();
    sheet.ink(0, 1, 1, 7, 7);
    Rig rig;
    rig.glyphSet.setFamily(psx::input::PadFamily::xbox, 0);
    ASSERT_TRUE(rig.glyphSet.glyph(0x4000).has_value());
    std::vector<RecordEntry> entries{sprite(0, 0, 8, 8)};
    rig.mark(sheet, entries);
    ASSERT_EQ(rig.worker->jobs.size(), 1u);
    const FieldJob job = rig.worker->jobs[0];
    EXPECT_EQ(job.key.face, 2);
    EXPECT_EQ(job.fontAsset, "promptfont.ttf");
    EXPECT_EQ(job.weight, 0);
    EXPECT_EQ(job.key.code, static_cast<std::int32_t>(*rig.glyphSet.glyph(0x4000)));
    rig.worker->finish(job);
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(1, 1)[2], 1); // button slot 1: the first button
    EXPECT_EQ(rig.entry(1, 1)[3], 0xFF);
    EXPECT_EQ(rig.text.atlas()->buttons[0], 0x4000);

    rig.glyphSet.setFamily(psx::input::PadFamily::playstation, 5);
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(1, 1)[3], 0) << "the sheet's own PlayStation art is drawn";
    rig.glyphSet.setFamily(psx::input::PadFamily::xbox, 0);
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(1, 1)[3], 0xFF) << "the landed field comes back without a new job";
    EXPECT_EQ(rig.worker->jobs.size(), 1u);
}

TEST(OutlineTextAtlas, ASecondFontContinuesTheFirstFontsShelf) {
    Sheet first(2), second(1, kSheetX + 8);
    first.ink(0, 1, 1, 7, 7);
    second.ink(0, 1, 1, 7, 7);
    for (std::size_t i = 0; i < first.vram.size(); ++i) first.vram[i] |= second.vram[i];
    second.places[0].h = 6;
    second.refresh();
    Rig rig;
    rig.glyphs.fonts[kPacket + 64] = 1;
    DrawPrimitive b = sprite(32, 0, 8, 6);
    b.packetAddress = kPacket + 64;
    std::vector<OutlineFont> fonts{first.font, second.font};
    std::vector<RecordEntry> entries{sprite(0, 0, 8, 8), b};
    rig.mark(fonts, entries, first.vram);
    for (const FieldJob& j : rig.worker->jobs) rig.worker->finish(j);
    rig.mark(fonts, entries, first.vram);
    const OutlineAtlas* atlas = rig.text.atlas();
    ASSERT_NE(atlas, nullptr);
    EXPECT_EQ(atlas->fonts[1].indexRow, 8);
    EXPECT_EQ(atlas->indexHeight, 8 + 6);
    EXPECT_EQ(atlas->indexWidth, 16);
    EXPECT_EQ(atlas->fieldSize[1], 34); // one shelf, as tall as the tallest cell (4 x 8 + 2)
    // Field x of the second font's glyph 0 at texel 0: after two 34-texel cells of the first font.
    const std::uint8_t* e = rig.entry(8, 0);
    ASSERT_EQ(e[3], 0xFF);
    EXPECT_EQ(e[4] | (e[5] << 8), 2 * 34 + 1);
    EXPECT_EQ(e[6] | (e[7] << 8), 1);
}

struct ShelfCase {
    std::string name;
    std::vector<std::uint16_t> xs; // consecutive cells when empty
    std::vector<std::uint16_t> ys; // all on row 0 when empty
    std::vector<std::uint16_t> widths;
    std::vector<std::uint16_t> heights;
    std::int32_t atlasHeight;
};

void PrintTo(const ShelfCase& c, std::ostream* os) { *os << c.name; }

class OutlineTextShelves : public testing::TestWithParam<ShelfCase> {};

TEST_P(OutlineTextShelves, PacksCellsOnShelvesOf2048) {
    const ShelfCase& c = GetParam();
    Sheet sheet(0);
    std::uint16_t x = 0;
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
        OutlineGlyphPlace p;
        p.x = c.xs.empty() ? x : c.xs[i];
        p.y = c.ys.empty() ? 0 : c.ys[i];
        p.w = c.widths[i];
        p.h = c.heights[i];
        p.code = 'A';
        x = static_cast<std::uint16_t>(x + p.w);
        sheet.places.push_back(p);
    }
    sheet.refresh();
    sheet.texel(0, 0, 3);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 1, 1)};
    rig.mark(sheet, entries);
    ASSERT_NE(rig.text.atlas(), nullptr);
    EXPECT_EQ(rig.text.atlas()->fieldSize[1], c.atlasHeight);
    EXPECT_EQ(rig.text.atlas()->field.size(), static_cast<std::size_t>(2048) * c.atlasHeight * 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutlineTextShelves,
    testing::Values(
        // 1022 + 1026 = 2048 exactly: one shelf 6 tall.
        ShelfCase{"filling_the_shelf_stays", {}, {}, {255, 256}, {1, 1}, 6},
        // 1022 + 1030 = 2052: the second cell starts a new shelf.
        ShelfCase{"one_texel_more_starts_a_shelf", {}, {}, {255, 257}, {1, 1}, 12},
        // Cells 8190 and 2 tall on shelves of their own: exactly the limit.
        ShelfCase{"an_atlas_8192_tall", {}, {}, {511, 511}, {2047, 0}, 8192},
        // Glyphs 4095 texels apart: an index map 4096 entries (8192 texels) wide.
        ShelfCase{"an_index_map_8192_wide", {0, 4095}, {}, {1, 1}, {1, 1}, 6},
        // Glyphs 8191 rows apart: an index map 8192 rows tall.
        ShelfCase{"an_index_map_8192_tall", {}, {0, 8191}, {1, 1}, {1, 1}, 6}),
    [](const testing::TestParamInfo<ShelfCase>& info) { return info.param.name; });

using OutlineTextLimitsDeathTest = testing::Test;

TEST(OutlineTextLimitsDeathTest, BrokenLimitsAreFatal) {
    // One sprite of the sheet, marked by a fresh rig: the sheet's fault ends the process with `message`.
    const auto refusedAs = [](Sheet& sheet, const char* message) {
        EXPECT_DEATH(
            {
                Rig rig;
                rig.mark(sheet, {sprite(0, 0, 1, 1)});
            },
            message);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Cell heights are 4h + 2, so no atlas is 8193 tall: shelves of 8190 and 6 make 8196, past the limit.
    {
        Sheet sheet(0);
        for (std::uint16_t h : {2047, 1}) {
            OutlineGlyphPlace p;
            p.w = 511;
            p.h = h;
            p.code = 'A';
            sheet.places.push_back(p);
        }
        sheet.refresh();
        sheet.texel(0, 0, 3);
        refusedAs(sheet, "fonts need a 2048x8196 field atlas and a 1022x2047 index map, past 8192 a side");
    }
    // Glyphs 8192 rows apart: an index map one row taller than the limit, over a field atlas of one shelf.
    {
        Sheet sheet(0);
        for (std::uint16_t y : {0, 8192}) {
            OutlineGlyphPlace p;
            p.y = y;
            p.w = 1;
            p.h = 1;
            p.code = 'A';
            sheet.places.push_back(p);
        }
        sheet.refresh();
        sheet.texel(0, 0, 3);
        refusedAs(sheet, "fonts need a 2048x6 field atlas and a 2x8193 index map, past 8192 a side");
    }
    {
        Sheet sheet(5);
        for (int g = 0; g < 5; ++g) sheet.places[static_cast<std::size_t>(g)].button = static_cast<std::uint16_t>(1u << g);
        sheet.refresh();
        sheet.ink(0, 1, 1, 7, 7);
        refusedAs(sheet, "fonts name more than 4 buttons");
    }
    {
        Sheet sheet(1);
        sheet.ink(0, 1, 1, 7, 7);
        EXPECT_DEATH(
            {
                Rig rig;
                rig.glyphs.fonts[kPacket] = 1;
                rig.mark(sheet, {sprite(0, 0, 1, 1)});
            },
            "packet 80010000 names font 1 of 1");
        std::vector<OutlineFont> five(5, sheet.font);
        EXPECT_DEATH(
            {
                Rig rig;
                std::vector<RecordEntry> entries{sprite(0, 0, 1, 1)};
                rig.mark(five, entries, sheet.vram);
            },
            "a title names 5 fonts, more than 4");
    }
    // A cell whose field with its border is wider than the atlas could only spill into the next row.
    {
        Sheet sheet(0);
        OutlineGlyphPlace p;
        p.w = 512;
        p.h = 1;
        p.code = 'A';
        sheet.places.push_back(p);
        sheet.refresh();
        sheet.texel(0, 0, 3);
        refusedAs(sheet, "glyph 0 of font 0 needs a field 2050 texels wide, past the atlas's 2048");
    }
    // Texel depths are 0, 1 and 2: a sheet's texels cannot be read at any other.
    {
        Sheet sheet(1);
        sheet.ink(0, 1, 1, 7, 7);
        sheet.font.depth = 3;
        refusedAs(sheet, "font 0 has texel depth 3, past 2");
    }
}

TEST(OutlineTextAtlas, StaleResultsAreIgnoredAndTheNewerOneLands) {
    Sheet sheet(1);
    sheet.ink(0, 1, 1, 7, 7);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 8, 8)};
    rig.mark(sheet, entries);
    const FieldJob old = rig.worker->jobs.at(0);
    sheet.ink(0, 0, 0, 8, 8); // the glyph changes while its field is built
    rig.mark(sheet, entries);
    ASSERT_EQ(rig.worker->jobs.size(), 2u);
    const FieldJob newer = rig.worker->jobs.at(1);
    rig.worker->finish(old);
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(0, 0)[3], 0) << "a field for the old ink box was placed";
    rig.worker->finish(newer);
    {
        zentrix::test::LogCapture log;
        rig.mark(sheet, entries);
        EXPECT_TRUE(log.contains("atlas " + std::to_string(rig.text.atlas()->version) + ": 1 fonts, 1 fields landed, 0 asked"));
    }
    EXPECT_EQ(rig.entry(0, 0)[3], 0xFF);
    // A result of an older generation (before a relayout) is ignored as well.
    FieldJob ancient = newer;
    ancient.generation = 0;
    rig.worker->finish(ancient, 7);
    const std::uint64_t version = rig.text.atlas()->version;
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.text.atlas()->version, version);
}

// A field source is another thread's (or a test's): a result that names no glyph of the fonts, or whose
// texels are not its glyph's size, places nothing rather than reading or writing past either.
TEST(OutlineTextAtlas, ResultsThatDoNotFitAGlyphPlaceNothing) {
    Sheet sheet(1);
    sheet.ink(0, 1, 1, 7, 7);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 8, 8)};
    rig.mark(sheet, entries);
    ASSERT_EQ(rig.worker->jobs.size(), 1u);
    const FieldJob job = rig.worker->jobs[0];
    const std::vector<std::uint8_t> whole(static_cast<std::size_t>(4 * job.w) * (4 * job.h) * 4, 200);
    rig.worker->pending.push_back({job.generation, 1, 0, job.key, whole});  // a font past the list
    rig.worker->pending.push_back({job.generation, 0, 5, job.key, whole});  // a glyph past the font
    rig.worker->pending.push_back({job.generation, 0, 0, job.key, {1, 2, 3, 4}}); // a field of one texel
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(0, 0)[3], 0);
    rig.worker->finish(job);
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.entry(1, 1)[3], 0xFF) << "the glyph's own field lands afterwards";
}

TEST(OutlineTextAtlas, AnEmptyFieldIsNotAskedAgain) {
    Sheet sheet(2);
    sheet.ink(0, 1, 1, 7, 7);
    sheet.ink(1, 1, 1, 7, 7);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 16, 8)};
    rig.mark(sheet, entries);
    ASSERT_EQ(rig.worker->jobs.size(), 2u);
    FieldResult empty{rig.worker->jobs[0].generation, 0, 0, rig.worker->jobs[0].key, {}};
    rig.worker->pending.push_back(empty);
    {
        // An empty field is taken (the atlas changes) but is not counted as landed.
        const std::uint64_t version = rig.text.atlas()->version;
        zentrix::test::LogCapture log;
        rig.mark(sheet, entries);
        EXPECT_TRUE(log.contains("atlas " + std::to_string(version + 1) + ": 1 fonts, 0 fields landed, 0 asked"));
    }
    EXPECT_EQ(rig.entry(1, 1)[3], 0);
    // The other glyph changes, so the font is redrawn: the empty one stays without a job.
    sheet.ink(1, 0, 0, 8, 8);
    rig.mark(sheet, entries);
    ASSERT_EQ(rig.worker->jobs.size(), 3u);
    EXPECT_EQ(rig.worker->jobs[2].glyph, 1u);
    EXPECT_EQ(rig.entry(1, 1)[3], 0);
}

TEST(OutlineTextAtlas, AnInklessRowTakesTheNearestInkedRowTheOneAboveOnATie) {
    Sheet sheet(1);
    // Rows: 0 ink 3, 1 none, 2 ink 7, 3 none, 4 none, 5 ink 9 (two 9s beat one 2), 6 and 7 none.
    sheet.ink(0, 1, 0, 7, 1, 3);
    sheet.ink(0, 1, 2, 7, 3, 7);
    sheet.ink(0, 1, 5, 3, 6, 9);
    sheet.ink(0, 3, 5, 4, 6, 2);
    Rig rig;
    std::vector<RecordEntry> entries{sprite(0, 0, 8, 8)};
    rig.mark(sheet, entries);
    rig.worker->finish(rig.worker->jobs.at(0));
    rig.mark(sheet, entries);
    const std::uint8_t expected[8] = {3, 3, 7, 7, 9, 9, 9, 9};
    for (int row = 0; row < 8; ++row) EXPECT_EQ(rig.entry(row, 4)[0], expected[row]) << "row " << row;
    // A drop shadow's rows are counted apart: this glyph has none.
    EXPECT_EQ(rig.entry(0, 4)[1], 0);
}

TEST(OutlineTextReading, ShadowedGlyphsAndWrappingOrigins) {
    // The sheet's origin sits left of VRAM's column 0 and above its row 0: texels wrap to the far side.
    Sheet sheet(1, -2, -3);
    sheet.ink(0, 2, 2, 6, 6, 3);
    sheet.ink(0, 6, 6, 7, 7, 5);
    BitmapGlyph b = readGlyph(sheet.font, sheet.places[0], sheet.vram);
    EXPECT_TRUE(b.shadowed);
    EXPECT_EQ(std::vector<std::int32_t>({b.x0, b.y0, b.x1, b.y1}), std::vector<std::int32_t>({2, 2, 6, 6}));
    EXPECT_EQ(b.texels[static_cast<std::size_t>(6 * 8 + 6)], 5);
    // Only shadow values: with no ink beside them they are no shadow, and they are the ink.
    Sheet lone(1);
    lone.ink(0, 2, 2, 4, 4, 5);
    BitmapGlyph c = readGlyph(lone.font, lone.places[0], lone.vram);
    EXPECT_FALSE(c.shadowed);
    EXPECT_EQ(std::vector<std::int32_t>({c.x0, c.y0, c.x1, c.y1}), std::vector<std::int32_t>({2, 2, 4, 4}));
}

TEST(OutlineTextReading, FifteenBitGlyphsWithValuesPastAByteKeepTheirBitmap) {
    Sheet sheet(2);
    sheet.font.depth = 2;
    // 15-bit texels: glyph 0 holds a colour past 255, glyph 1 only small values.
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 7; ++x) {
            sheet.vram[static_cast<std::size_t>(kSheetY + y) * 1024 + kSheetX + x] = 0x7C00;
            sheet.vram[static_cast<std::size_t>(kSheetY + y) * 1024 + kSheetX + 8 + x] = 0x0011;
        }
    Rig rig;
    DrawPrimitive p = sprite(0, 0, 16, 8);
    std::vector<RecordEntry> entries{p};
    rig.mark(sheet, entries);
    EXPECT_EQ(rig.askedGlyphs(), (std::set<std::uint64_t>{1}));
}

TEST(OutlineTextButtons, FaceColoursBecomeFifteenBitColours) {
    OutlineAtlas atlas;
    atlas.buttons = {0x4000, 0x0000, 0x1000, 0x0008};
    psx::input::GlyphSet glyphs;
    glyphs.setFamily(psx::input::PadFamily::xbox, 0);
    std::array<std::uint32_t, 4> colours = buttonFaceColours(atlas, glyphs);
    for (std::size_t i = 0; i < 4; ++i) {
        std::optional<psx::input::Rgb> c = glyphs.faceColour(atlas.buttons[i]);
        std::uint32_t expected = c ? (c->red >> 3) | ((c->green >> 3) << 5) | ((c->blue >> 3) << 10) : 0;
        EXPECT_EQ(colours[i], expected) << "button " << i;
    }
    EXPECT_NE(colours[0], 0u);
    glyphs.setFamily(psx::input::PadFamily::playstation, 5);
    EXPECT_EQ(buttonFaceColours(atlas, glyphs), (std::array<std::uint32_t, 4>{}));
}

} // namespace
