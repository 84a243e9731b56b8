// The outline worker's field builder over DejaVu glyphs with the worker's own parameters: the field's
// median agrees with FreeType's rendering of the same outline at the same scale away from the edges,
// holes stay holes, a missing code point gives nothing, and the bytes repeat exactly.
#include "psx/present/outline_worker.h"

#include "fieldgen/freetype.h"
#include "fieldgen/generator.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using psx::present::FieldGenerator;
using psx::present::FieldJob;

// The generator's resolver and the FreeType reference both build their path from this directory,
// so they open the same file. The name is appended directly, which is why the trailing slash is
// needed.
constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

psx::present::FontResolver dejaVu() {
    return [](const std::string& asset) { return std::string(kDejaVuDir) + asset; };
}

// The ink box from (1, 1) to (9, 11) is 8 by 10 texels and leaves one texel free on each side of
// the 10 by 12 cell. `x` and `y` place the cell on its sheet and appear in the log line that the
// last test expects.
FieldJob glyphJob(char32_t code, bool fit = false) {
    FieldJob job;
    job.key.code = static_cast<std::int32_t>(code);
    job.key.x0 = 1;
    job.key.y0 = 1;
    job.key.x1 = 9;
    job.key.y1 = 11;
    job.fontAsset = "DejaVuSans.ttf";
    job.fitToMetrics = fit;
    job.x = 16;
    job.y = 32;
    job.w = 10;
    job.h = 12;
    return job;
}

// FreeType's own coverage of the glyph, placed exactly where the worker places it: 0..255 per field
// texel, rows top to bottom.
std::vector<std::uint8_t> freetypeCoverage(const FieldJob& job) {
    // The field has four texels for each cell texel along both axes, so a 10 by 12 cell gives 40
    // by 48.
    const int W = 4 * job.w, H = 4 * job.h;
    FT_Library library;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face;
    EXPECT_EQ(FT_New_Face(library, (std::string(kDejaVuDir) + job.fontAsset).c_str(), 0, &face), 0);
    FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(job.key.code));
    // FT_LOAD_NO_SCALE keeps the points in font units, unhinted, so the placement below is the
    // only scaling they get.
    EXPECT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE), 0);
    // The exact bounds and placement come from the generator's side; only the drawing is FreeType's.
    fieldgen::FreetypeHandle* fg = fieldgen::initializeFreetype();
    fieldgen::FontHandle* font = fieldgen::loadFont(fg, (std::string(kDejaVuDir) + job.fontAsset).c_str());
    fieldgen::Shape shape;
    EXPECT_TRUE(fieldgen::loadGlyph(shape, font, index, fieldgen::FontCoordinateScaling::emNormalized));
    // The box starts inside out so that the first point given to `bound` replaces all four sides.
    double l = INFINITY, b = INFINITY, r = -INFINITY, t = -INFINITY;
    shape.bound(l, b, r, t);
    fieldgen::FontMetrics metrics;
    fieldgen::getFontMetrics(metrics, font, fieldgen::FontCoordinateScaling::emNormalized);
    fieldgen::destroyFont(font);
    fieldgen::deinitializeFreetype(fg);
    // The line height is passed only for a fitted job and is 0 otherwise. The descender is
    // negative below the baseline, so subtracting it adds its depth to the ascender.
    psx::present::FieldPlacement p =
        psx::present::placeField(job, {l, b, r, t}, job.fitToMetrics ? metrics.ascenderY - metrics.descenderY : 0);
    double em = face->units_per_EM;
    FT_Outline& outline = face->glyph->outline;
    // Dividing by the em brings the points to the units of `l` and `b`. The glyph's lower left
    // corner then moves to the origin, is scaled and lands at the placement's left and bottom.
    // FreeType outlines are in 1/64 pixel, hence the factor 64: x = 10.5 becomes 672.
    for (int i = 0; i < outline.n_points; ++i) {
        double x = (outline.points[i].x / em - l) * p.scaleX + p.left;
        double y = (outline.points[i].y / em - b) * p.scaleY + p.bottom;
        outline.points[i].x = std::lround(x * 64);
        outline.points[i].y = std::lround(y * 64);
    }
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(W) * H, 0);
    FT_Bitmap bitmap{};
    bitmap.rows = static_cast<unsigned>(H);
    bitmap.width = static_cast<unsigned>(W);
    // A positive pitch makes FreeType store the top row first, which matches the row order of the
    // generated field. The pixels go into `coverage`, so the bitmap owns no memory of its own.
    bitmap.pitch = W;
    bitmap.buffer = coverage.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    EXPECT_EQ(FT_Outline_Get_Bitmap(library, &outline, &bitmap), 0);
    // `outline` refers to the face's glyph slot, so the face can be released only after the
    // drawing, and before its library.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return coverage;
}

std::uint8_t medianByte(const std::vector<std::uint8_t>& texels, std::size_t i) {
    std::uint8_t r = texels[i * 4], g = texels[i * 4 + 1], b = texels[i * 4 + 2];
    // The middle of three values without sorting. For 200, 50 and 120 the smaller of the first two
    // is 50, the larger capped by the third is 120, and the greater of those is 120.
    return std::max(std::min(r, g), std::min(std::max(r, g), b));
}

// Texels whose coverage and whose eight neighbours' are all fully in or all fully out.
bool awayFromEdges(const std::vector<std::uint8_t>& coverage, int W, int H, int x, int y) {
    std::uint8_t c = coverage[static_cast<std::size_t>(y) * W + x];
    // Partial coverage means that the outline crosses this texel, where the field and FreeType may
    // round differently.
    if (c != 0 && c != 255) return false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            int nx = x + dx, ny = y + dy;
            // Neighbours beyond the field are skipped and not counted as a mismatch, so texels on
            // the border can still be compared.
            if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
            if (coverage[static_cast<std::size_t>(ny) * W + nx] != c) return false;
        }
    return true;
}

struct GlyphCase {
    std::string name;
    char32_t code;
    bool fit;
};

// GoogleTest finds this by overload and prints the name on a failure in place of the struct's raw
// bytes.
void PrintTo(const GlyphCase& c, std::ostream* os) { *os << c.name; }

class OutlineField : public testing::TestWithParam<GlyphCase> {};

TEST_P(OutlineField, AgreesWithFreetypeAwayFromEdgesAndKeepsItsHoles) {
    const GlyphCase& c = GetParam();
    FieldGenerator generator(dejaVu());
    FieldJob job = glyphJob(c.code, c.fit);
    std::vector<std::uint8_t> texels = generator.draw(job);
    const int W = 4 * job.w, H = 4 * job.h;
    // This has to stop the test, because medianByte indexes `texels` unchecked and an empty field
    // would be read out of bounds.
    ASSERT_EQ(texels.size(), static_cast<std::size_t>(W) * H * 4);
    std::vector<std::uint8_t> coverage = freetypeCoverage(job);

    // Holes: empty texels that no path of empty texels joins to the border.
    std::vector<char> reached(coverage.size(), 0);
    std::vector<int> stack;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if ((x == 0 || y == 0 || x == W - 1 || y == H - 1) && coverage[y * W + x] == 0) {
                // A texel is marked when it is pushed, so it enters the stack at most once and the
                // fill ends.
                reached[y * W + x] = 1;
                stack.push_back(y * W + x);
            }
    while (!stack.empty()) {
        int i = stack.back();
        stack.pop_back();
        int x = i % W, y = i / W;
        // There are no diagonal steps, so the fill cannot slip between two inked texels that touch
        // only at a corner.
        const int steps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto& s : steps) {
            int nx = x + s[0], ny = y + s[1];
            if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
            int j = ny * W + nx;
            if (!reached[j] && coverage[j] == 0) {
                reached[j] = 1;
                stack.push_back(j);
            }
        }
    }

    int compared = 0, agreed = 0, holeTexels = 0, holesFilled = 0, inked = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (!awayFromEdges(coverage, W, H, x, y)) continue;
            std::size_t i = static_cast<std::size_t>(y) * W + x;
            bool inside = coverage[i] == 255;
            bool fieldInside = medianByte(texels, i) >= 128;
            ++compared;
            if (inside == fieldInside) ++agreed;
            if (inside) ++inked;
            // awayFromEdges admits only 0 and 255, so a texel that is not inside is empty. If the
            // fill from the border did not reach it either, ink encloses it.
            if (!inside && !reached[i]) {
                ++holeTexels;
                if (fieldInside) ++holesFilled;
            }
        }
    }
    ASSERT_GT(inked, 20) << "the glyph drew almost nothing: the comparison would say little";
    // 98 percent in whole numbers: with 1500 texels compared, at least 1470 have to agree. Holes
    // are held to a stricter rule, where not one texel may be filled.
    EXPECT_GE(agreed * 100, compared * 98) << agreed << " of " << compared << " texels agree";
    EXPECT_EQ(holesFilled, 0) << holesFilled << " of " << holeTexels << " hole texels read as inside";
    // With no hole texels found, the check above would pass without having looked at anything.
    if (c.name == "O" || c.name == "e") {
        EXPECT_GT(holeTexels, 4) << "the glyph's hole was not found";
    }
}

// The case names become part of the test names, which allow only letters, digits and underscores,
// so the sign is spelled "ampersand". The two fitted cases take the path that uses the font's line
// height.
INSTANTIATE_TEST_SUITE_P(DejaVuSans, OutlineField,
                         testing::Values(GlyphCase{"A", U'A', false}, GlyphCase{"O", U'O', false},
                                         GlyphCase{"e", U'e', false}, GlyphCase{"g", U'g', false},
                                         GlyphCase{"ampersand", U'&', false}, GlyphCase{"eight", U'8', false},
                                         GlyphCase{"B_fitted", U'B', true}, GlyphCase{"i_fitted", U'i', true},
                                         GlyphCase{"a_with_ring", U'\u00E5', false}),
                         [](const testing::TestParamInfo<GlyphCase>& info) { return info.param.name; });

TEST(OutlineFieldBytes, RepeatedRunsGiveIdenticalBytes) {
    FieldJob job = glyphJob(U'S');
    job.key.shadowed = true;
    job.shadowDx = 1;
    job.shadowDy = 1;
    std::vector<std::uint8_t> first = FieldGenerator(dejaVu()).draw(job);
    FieldGenerator again(dejaVu());
    // `first` came from a generator used once, and this one draws twice. Equal bytes show that
    // neither a new generator nor one with an earlier draw behind it changes the result.
    for (int run = 0; run < 2; ++run) EXPECT_EQ(again.draw(job), first) << "run " << run;
    ASSERT_FALSE(first.empty());
    // The shadow channel holds the median displaced by the shadow offset.
    bool anyShadow = false;
    // Every fourth byte, starting at 3, is the alpha of a texel. 128 is the same inside threshold
    // that the median is tested against.
    for (std::size_t i = 3; i < first.size(); i += 4) anyShadow = anyShadow || first[i] >= 128;
    EXPECT_TRUE(anyShadow);
}

TEST(OutlineFieldBytes, ACodePointMissingFromTheFaceGivesNothing) {
    // The capture has to exist before `draw` runs, since the message is logged during that call.
    zentrix::test::LogCapture log;
    FieldGenerator generator(dejaVu());
    // U+10FFFD is a private use code point that the face has no glyph for. The result is an empty
    // vector and not a blank field, so a caller can tell that there is nothing to place.
    FieldJob job = glyphJob(U'\U0010FFFD');
    EXPECT_TRUE(generator.draw(job).empty());
    EXPECT_TRUE(log.contains("no outline for the glyph at (16, 32) (U+10FFFD); it draws its bitmap"));
}

} // namespace
