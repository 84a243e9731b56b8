// The sprite rasterizers' worked cases: member names, the frame (clip, rows, field skip, charges), the
// untextured colour, blends, mask and vector fill, the textured walk with its flips, transparency,
// modulation, blends, mask and the texture cache. Where the model can draw a case, it is drawn on both; and
// every member against the model on seeded random sprites.
#include "sprite_test_support.h"

#include "emucore/psx/gpu/gpu_raster_pixel.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace gpu_test {
namespace {

const char* const kBlends[] = {"opaque", "avg", "add", "sub", "addq"};
const char* const kFlips[] = {"_FX0_FY0", "_FX1_FY0", "_FX0_FY1", "_FX1_FY1"};

// ---------------------------------------------------------------------------------------------------------
// Names

TEST(SpriteRasterNames, TheListSpellsEveryMemberOfTheThreeTablesOnce) {
    std::vector<std::string> names;
    // Untextured: ten kinds, blend then mask, each with its four flips.
    for (const char* bm : kBlends)
        for (int me = 0; me < 2; ++me)
            for (const char* flip : kFlips)
                names.push_back(std::string("DrawSprite_T0_BM") + bm + "_TM0_MO0_ME" + std::to_string(me) +
                                flip);
    // Opaque and average textured: 24 stems in table order (blend, mask, mode, modulation), four flips each.
    for (const char* bm : {"opaque", "avg"})
        for (int me = 0; me < 2; ++me)
            for (int mo = 0; mo < 3; ++mo)
                for (int tm = 0; tm < 2; ++tm)
                    for (const char* flip : kFlips)
                        names.push_back(std::string("DrawSprite_T1_BM") + bm + "_TM" + std::to_string(tm) +
                                        "_MO" + std::to_string(mo) + "_ME" + std::to_string(me) + flip);
    // Blended textured: the grid of add, sub and addq.
    for (const char* bm : {"add", "sub", "addq"})
        for (int me = 0; me < 2; ++me)
            for (int mo = 0; mo < 3; ++mo)
                for (int fy = 0; fy < 2; ++fy)
                    for (int fx = 0; fx < 2; ++fx)
                        for (int tm = 0; tm < 2; ++tm)
                            names.push_back(std::string("DrawSprite_T1_BM") + bm + "_TM" +
                                            std::to_string(tm) + "_MO" + std::to_string(mo) + "_ME" +
                                            std::to_string(me) + "_FX" + std::to_string(fx) + "_FY" +
                                            std::to_string(fy));
    ASSERT_EQ(names.size(), 280u);
    ASSERT_EQ(names[0], "DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0");
    ASSERT_EQ(names[279], "DrawSprite_T1_BMaddq_TM1_MO2_ME1_FX1_FY1");

    std::set<std::string> listed;
    std::set<const void*> addresses;
    for (uint32_t i = 0; i < kSpriteRasterMemberCount; ++i) {
        const SpriteRasterMember& m = kSpriteRasterMembers[i];
        listed.insert(m.name);
        EXPECT_EQ(spriteRasterIndex(m.textured, m.blend, m.modulated, m.mode, m.maskEval, m.flipX, m.flipY),
                  i)
            << m.name;
        const std::string expectedName = std::string("DrawSprite_T") + std::to_string(m.textured) + "_BM" +
                                         kBlends[m.blend] + "_TM" + std::to_string(m.modulated) + "_MO" +
                                         std::to_string(m.mode) + "_ME" + std::to_string(m.maskEval) + "_FX" +
                                         std::to_string(m.flipX) + "_FY" + std::to_string(m.flipY);
        EXPECT_EQ(expectedName, m.name);
        const void* shapes[3] = {reinterpret_cast<const void*>(m.untextured),
                                 reinterpret_cast<const void*>(m.raw),
                                 reinterpret_cast<const void*>(m.modulatedTexels)};
        const int shape = m.textured == 0 ? 0 : m.modulated == 0 ? 1 : 2;
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(shapes[s] != nullptr, s == shape) << m.name;
        addresses.insert(shapes[shape]);
        // The flips of an untextured kind are one function.
        if (m.textured == 0) {
            EXPECT_EQ(reinterpret_cast<const void*>(m.untextured),
                      reinterpret_cast<const void*>(kSpriteRasterMembers[i & ~3u].untextured))
                << m.name;
        }
    }
    EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(addresses.size(), 10u + 240u);
}

// ---------------------------------------------------------------------------------------------------------
// The frame, through the untextured members

struct SpriteFixture : RasterFixture {
    static void fill(uint16_t value) { std::fill(GPU.GPURAM, GPU.GPURAM + kGpuVramWords, value); }
    // Rows (VRAM) and columns that hold `value`.
    static std::set<uint32_t> rowsHolding(uint16_t value) {
        std::set<uint32_t> rows;
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            if (GPU.GPURAM[i] == value) rows.insert(i / 1024);
        return rows;
    }
    static std::set<uint32_t> columnsHolding(uint16_t value) {
        std::set<uint32_t> columns;
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            if (GPU.GPURAM[i] == value) columns.insert(i % 1024);
        return columns;
    }
    static void setClip(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        GPU.ClipX0 = x0;
        GPU.ClipY0 = y0;
        GPU.ClipX1 = x1;
        GPU.ClipY1 = y1;
    }
};

struct FrameCase {
    const char* name;
    SpriteCall call;
    std::array<int32_t, 4> clip; // x0, y0, x1, y1
    uint32_t displayMode;
    uint8_t dfe, readout;
    int32_t firstColumn, lastColumn; // -1: nothing drawn
    std::vector<uint32_t> rows;      // VRAM rows drawn, in order
};

std::vector<uint32_t> span(uint32_t first, uint32_t last, uint32_t step = 1) {
    std::vector<uint32_t> rows;
    for (uint32_t r = first; r <= last; r += step)
        rows.push_back(r);
    return rows;
}
std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::array<int32_t, 4> kWholeArea = {0, 0, 1023, 511};
const std::array<int32_t, 4> kBox = {100, 100, 200, 200};
constexpr int32_t kMostNegative = std::numeric_limits<int32_t>::min();

const FrameCase kFrameCases[] = {

    FrameCase{"height_0", {10, 10, 16, 0}, kWholeArea, 0, 1, 0, -1, -1, {}},
    FrameCase{"width_0", {10, 10, 0, 16}, kWholeArea, 0, 1, 0, -1, -1, {}},
    FrameCase{"negative_size", {10, 10, -4, -4}, kWholeArea, 0, 1, 0, -1, -1, {}},
    FrameCase{"left_of_area", {50, 120, 50, 8}, kBox, 0, 1, 0, -1, -1, {}},
    FrameCase{"right_of_area", {201, 120, 8, 8}, kBox, 0, 1, 0, -1, -1, {}},
    FrameCase{"above_area", {120, 50, 8, 50}, kBox, 0, 1, 0, -1, -1, {}},
    FrameCase{"below_area", {120, 201, 8, 8}, kBox, 0, 1, 0, -1, -1, {}},
    FrameCase{"inverted_area", {120, 120, 8, 8}, {200, 100, 100, 200}, 0, 1, 0, -1, -1, {}},
    FrameCase{"straddles_left_and_top", {90, 95, 20, 10}, kBox, 0, 1, 0, 100, 109, span(100, 104)},
    FrameCase{"straddles_right_and_bottom", {195, 195, 20, 20}, kBox, 0, 1, 0, 195, 200, span(195, 200)},
    FrameCase{"reaches_clip_x1", {185, 120, 16, 1}, kBox, 0, 1, 0, 185, 200, {120}},
    FrameCase{"one_past_clip_x1", {186, 120, 16, 1}, kBox, 0, 1, 0, 186, 200, {120}},
    FrameCase{"negative_x_draws_the_right_columns", {-5, 0, 10, 2}, kWholeArea, 0, 1, 0, 0, 4, {0, 1}},
    FrameCase{"negative_x_and_y", {-1024, -1000, 1030, 1003}, kWholeArea, 0, 1, 0, 0, 5, {0, 1, 2}},
    // The far edges are 32-bit sums: here they wrap to the largest int32, and the drawing area bounds them.
    FrameCase{
        "size_sums_wrap", {kMostNegative, kMostNegative, -1, -1}, kBox, 0, 1, 0, 100, 200, span(100, 200)},
    FrameCase{"rows_past_511_wrap",
              {10, 505, 4, 16},
              {0, 0, 1023, 1023},
              0,
              1,
              0,
              10,
              13,
              join(span(505, 511), span(0, 8))},
    FrameCase{"row_600_is_row_88", {10, 600, 1, 1}, {0, 0, 1023, 1023}, 0, 1, 0, 10, 10, {88}},
    FrameCase{
        "interlaced_skips_the_shown_field", {0, 0, 16, 16}, kWholeArea, 0x24, 0, 1, 0, 15, span(0, 14, 2)},
    FrameCase{"interlaced_other_readout", {0, 0, 16, 16}, kWholeArea, 0x24, 0, 0, 0, 15, span(1, 15, 2)},
    FrameCase{"interlaced_draw_to_field_on", {0, 0, 16, 16}, kWholeArea, 0x24, 1, 1, 0, 15, span(0, 15)},
    FrameCase{"not_interlaced_0x20", {0, 0, 16, 16}, kWholeArea, 0x20, 0, 1, 0, 15, span(0, 15)},
    FrameCase{"not_interlaced_0x04", {0, 0, 16, 16}, kWholeArea, 0x04, 0, 1, 0, 15, span(0, 15)},
    FrameCase{
        "wrapped_rows_keep_their_parity", {0, 510, 2, 4}, {0, 0, 1023, 1023}, 0x24, 0, 0, 0, 1, {511, 1}},
};

TEST_F(SpriteFixture, FramesClipRowsAndFieldsAsTheRulesSay) {
    for (const FrameCase& c : kFrameCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setClip(c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
        GPU.DisplayMode = c.displayMode;
        GPU.dfe = c.dfe;
        GPU.field_ram_readout = c.readout;
        SpriteCall call = c.call;
        call.colour = 0xFFFFFF;
        drawSprite(spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0"), call);
        EXPECT_EQ(rowsHolding(0x7FFF), std::set<uint32_t>(c.rows.begin(), c.rows.end()));
        const std::set<uint32_t> columns = columnsHolding(0x7FFF);
        if (c.firstColumn < 0) {
            EXPECT_TRUE(columns.empty());
        } else {
            ASSERT_FALSE(columns.empty());
            EXPECT_EQ(*columns.begin(), static_cast<uint32_t>(c.firstColumn));
            EXPECT_EQ(*columns.rbegin(), static_cast<uint32_t>(c.lastColumn));
            EXPECT_EQ(columns.size(), static_cast<size_t>(c.lastColumn - c.firstColumn + 1));
        }
        // Opaque without mask test charges the width of every drawn row.
        EXPECT_EQ(-GPU.DrawTimeAvail, c.firstColumn < 0 ? 0
                                                        : static_cast<int32_t>(c.rows.size()) *
                                                              (c.lastColumn - c.firstColumn + 1));
        // Every kind of member draws the case as the model does, over what the kinds before it left.
        std::mt19937 rng(7);
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            GPU.GPURAM[i] = static_cast<uint16_t>(rng());
        call.colour = 0x3388CC;
        for (const SpriteRasterMember& m : kSpriteRasterMembers) {
            if (m.textured == 0 && m.flipX == 0 && m.flipY == 0) {
                EXPECT_TRUE(drawOnBoth(m, call));
            }
        }
    }
}

TEST_F(SpriteFixture, TheFieldParityCountsTheDisplayStart) {
    GPU.DisplayMode = 0x24;
    GPU.dfe = 0;
    GPU.field_ram_readout = 0;
    GPU.DisplayFB_YStart = 1;
    drawSprite(spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0"), {0, 0, 4, 4, 0, 0, 0xFFFFFF});
    // Rows with y + readout + start even are the shown field: 1 and 3.
    EXPECT_EQ(rowsHolding(0x7FFF), (std::set<uint32_t>{0, 2}));
}

// Row charges by class: (member, first column, one past the last, charge per row).
TEST_F(SpriteFixture, RowChargesFollowTheTable) {
    const struct {
        const char* member;
        int32_t x0, x1, charge;
    } cases[] = {
        {"DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0", 0, 16, 16},
        {"DrawSprite_T0_BMopaque_TM0_MO0_ME1_FX1_FY0", 0, 16, 24},
        {"DrawSprite_T0_BMavg_TM0_MO0_ME0_FX0_FY0", 0, 16, 24},
        {"DrawSprite_T0_BMadd_TM0_MO0_ME0_FX0_FY1", 1, 17, 25},
        {"DrawSprite_T0_BMsub_TM0_MO0_ME1_FX0_FY0", 3, 8, 8},
        {"DrawSprite_T0_BMaddq_TM0_MO0_ME0_FX1_FY1", 5, 6, 2},
        {"DrawSprite_T0_BMaddq_TM0_MO0_ME0_FX0_FY0", 4, 5, 2},
        // Textured members charge as the untextured ones of their blend and mask (cache warm below).
        {"DrawSprite_T1_BMopaque_TM0_MO2_ME0_FX0_FY0", 3, 10, 7},
        {"DrawSprite_T1_BMopaque_TM1_MO2_ME0_FX1_FY0", 4, 10, 6},
        {"DrawSprite_T1_BMopaque_TM0_MO2_ME1_FX0_FY0", 3, 10, 11},
        {"DrawSprite_T1_BMavg_TM0_MO2_ME0_FX0_FY0", 4, 10, 9},
        {"DrawSprite_T1_BMadd_TM1_MO2_ME0_FX0_FY1", 3, 10, 11},
        {"DrawSprite_T1_BMsub_TM0_MO2_ME1_FX1_FY1", 4, 10, 9},
        {"DrawSprite_T1_BMaddq_TM0_MO2_ME0_FX0_FY0", 0, 1, 2},
    };
    fill(0x1234);
    for (const auto& c : cases) {
        const SpriteRasterMember& m = spriteMember(c.member);
        const SpriteCall call{c.x0, 300, c.x1 - c.x0, 3, 0, 0, 0x202020};
        drawSprite(m, call); // warms the texture cache (the texture lies at rows 0..2)
        GPU.DrawTimeAvail = 0;
        drawSprite(m, call);
        EXPECT_EQ(-GPU.DrawTimeAvail, 3 * c.charge) << c.member;
    }
}

TEST_F(SpriteFixture, WholeSpritesCostTheirRowsAndMisses) {
    fill(0x1234);
    // A 16 x 16 blended sprite: 24 or 25 per row (its width and the column pairs it touches) plus its misses.
    for (const auto& [x, perRow] : {std::pair{32, 24}, std::pair{33, 25}}) {
        InvalidateTexCache(&GPU);
        GPU.DrawTimeAvail = 0;
        drawSprite(spriteMember("DrawSprite_T1_BMadd_TM0_MO2_ME0_FX0_FY0"), {x, 300, 16, 16, 0, 0, 0});
        // 16 direct texels of a row are four cache lines; 16 rows.
        EXPECT_EQ(-GPU.DrawTimeAvail, 16 * perRow + 16 * 4 * 4) << x;
    }
    GPU.DrawTimeAvail = 0;
    drawSprite(spriteMember("DrawSprite_T0_BMadd_TM0_MO0_ME0_FX0_FY0"), {7, 7, 1, 1, 0, 0, 0});
    EXPECT_EQ(GPU.DrawTimeAvail, -2);
}

// ---------------------------------------------------------------------------------------------------------
// Untextured pixels

TEST_F(SpriteFixture, TheColourKeepsTheTopFiveBitsOfEachChannel) {
    const struct {
        uint32_t colour;
        uint16_t pixel;
    } cases[] = {{0xFFFFFF, 0x7FFF}, {0x070707, 0x0000}, {0x080808, 0x0421},  {0x0000F8, 0x001F},
                 {0xF80000, 0x7C00}, {0x00F800, 0x03E0}, {0xFF0000FF, 0x001F}};
    const SpriteRasterMember& m = spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0");
    for (const auto& c : cases) {
        fill(0xAAAA);
        drawSprite(m, {5, 5, 1, 1, 0, 0, c.colour});
        EXPECT_EQ(vram(5, 5), c.pixel) << std::hex << c.colour;
        EXPECT_EQ(vram(6, 5), 0xAAAA);
    }
}

TEST_F(SpriteFixture, UntexturedBlendsAlwaysBlendAndClearBit15) {
    // (member blend, background, colour, written); every channel of the colour is c << 3.
    const struct {
        const char* blend;
        uint16_t back;
        uint32_t colour;
        uint16_t pixel;
    } cases[] = {
        {"avg", 0x8421, 0x101010, 0x0421},  // b = 1, c = 2: 1, and bit 15 of B plays no part
        {"avg", 0x0000, 0xF8F8F8, 0x3DEF},  // white over black
        {"add", 0x0074, 0x0020A0, 0x00FF},  // red 20 + 20 saturates while green 3 + 4 gives 7
        {"add", 0x0003, 0x000020, 0x0007},  // red 3 + 4
        {"sub", 0x30A5, 0x484848, 0x0C00},  // red and green 5 - 9 floor at 0, blue 12 - 9
        {"addq", 0x001E, 0x0000F8, 0x001F}, // 30 + 31 / 4 saturates
        {"addq", 0x0000, 0x0000F8, 0x0007}, // 0 + 31 / 4
        {"addq", 0x0005, 0x000018, 0x0005}, // a quarter of 3 adds nothing
        {"opaque", 0x8000, 0x000008, 0x0001},
    };
    for (const auto& c : cases) {
        fill(c.back);
        drawSprite(spriteMember(std::string("DrawSprite_T0_BM") + c.blend + "_TM0_MO0_ME0_FX0_FY0"),
                   {3, 3, 1, 1, 0, 0, c.colour});
        EXPECT_EQ(vram(3, 3), c.pixel) << c.blend << " over 0x" << std::hex << c.back;
    }
}

TEST_F(SpriteFixture, MaskTestAndMaskSetting) {
    fill(0);
    vram(11, 4) = 0x8001;
    GPU.MaskSetOR = 0x8000;
    drawSprite(spriteMember("DrawSprite_T0_BMavg_TM0_MO0_ME1_FX0_FY0"), {10, 4, 3, 1, 0, 0, 0x101010});
    EXPECT_EQ(vram(10, 4), 0x8421);
    EXPECT_EQ(vram(11, 4), 0x8001);
    EXPECT_EQ(vram(12, 4), 0x8421);
    // A later ME1 sprite leaves the pixels the first one marked; an ME0 one overwrites them.
    GPU.MaskSetOR = 0;
    drawSprite(spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME1_FX0_FY1"), {9, 4, 5, 1, 0, 0, 0xFFFFFF});
    EXPECT_EQ(vram(9, 4), 0x7FFF);
    EXPECT_EQ(vram(10, 4), 0x8421);
    EXPECT_EQ(vram(13, 4), 0x7FFF);
    drawSprite(spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0"), {9, 4, 5, 1, 0, 0, 0xFFFFFF});
    EXPECT_EQ(vram(10, 4), 0x7FFF);
}

TEST_F(SpriteFixture, TheVectorRowFillWritesWhatThePixelStepWrites) {
    // Rows 2-4 over random words (bit 15 set in half of them), compared with the model's pixel-by-pixel
    // rows; the rows around them must stay as they were.
    std::mt19937 rng(26);
    RasterReference model;
    model.captureFrom(GPU);
    constexpr uint32_t kWords = 8 * 1024;
    for (const SpriteRasterMember& m : kSpriteRasterMembers) {
        if (m.textured != 0 || m.flipX != 0 || m.flipY != 0) continue;
        for (int32_t width : {3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64})
            for (int32_t start : {40, 41, 42, 43, 1023 - width}) {
                for (uint32_t i = 0; i < kWords; ++i)
                    model.vram[i] = GPU.GPURAM[i] = static_cast<uint16_t>(rng());
                GPU.MaskSetOR = (rng() & 1) != 0 ? 0x8000 : 0;
                model.maskSet = GPU.MaskSetOR != 0;
                const SpriteCall call{start, 2, width, 3, 0, 0, static_cast<uint32_t>(rng() & 0xFFFFFF)};
                drawSprite(m, call);
                model.drawSprite(spriteModelMember(m), false, false, call.x, call.y, call.w, call.h, 0, 0,
                                 call.colour);
                ASSERT_EQ(std::memcmp(GPU.GPURAM, model.vram.data(), kWords * 2), 0) << describe(m, call);
            }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Textured walk: a direct texture at page (0, 0) whose texel names its column and row (mod 128).

uint16_t namedTexel(uint32_t column, uint32_t row) {
    return static_cast<uint16_t>(0x8000 | (row & 0x7F) << 8 | column);
}

struct SpriteTextureFixture : SpriteFixture {
    void SetUp() override {
        SpriteFixture::SetUp();
        for (uint32_t row = 0; row < 256; ++row)
            for (uint32_t column = 0; column < 256; ++column)
                vram(column, row) = namedTexel(column, row);
        SetTPage(&GPU, 2 << 7); // direct texels, page (0, 0)
    }
};

struct SpriteWalkCase {
    const char* name;
    const char* flips;
    uint8_t u, v;
    int32_t x, y, w, h;
    int32_t clipX0, clipY0;
    uint32_t window;               // the GP0 E2 word's low 20 bits
    std::vector<uint32_t> columns; // texel columns of the first drawn row
    std::vector<uint32_t> rows;    // texel rows of the drawn rows (mod 128)
};

const SpriteWalkCase kSpriteWalkCases[] = {
    SpriteWalkCase{"fx0_clipped_5_wraps", "_FX0_FY0", 254, 0, 295, 300, 10, 1, 300, 0, 0, {3, 4, 5}, {0}},
    SpriteWalkCase{"fx0_wraps", "_FX0_FY0", 0xFE, 0, 300, 300, 4, 1, 0, 0, 0, {0xFE, 0xFF, 0, 1}, {0}},
    SpriteWalkCase{"fx0_clipped_5", "_FX0_FY0", 10, 0, 295, 300, 10, 1, 300, 0, 0, {15, 16}, {0}},
    SpriteWalkCase{"fx1_sets_bit_0", "_FX1_FY0", 0x10, 0, 300, 300, 3, 1, 0, 0, 0, {0x11, 0x10, 0x0F}, {0}},
    SpriteWalkCase{"fx1_wraps", "_FX1_FY0", 0, 0, 300, 300, 4, 1, 0, 0, 0, {1, 0, 255, 254}, {0}},
    SpriteWalkCase{"fx1_clipped_3", "_FX1_FY0", 0x20, 0, 297, 300, 8, 1, 300, 0, 0, {0x1E, 0x1D}, {0}},
    SpriteWalkCase{"fx1_clipped_5", "_FX1_FY0", 10, 0, 295, 300, 10, 1, 300, 0, 0, {6, 5, 4}, {0}},
    SpriteWalkCase{"fx1_odd_u", "_FX1_FY0", 0x21, 0, 300, 300, 4, 1, 0, 0, 0, {0x21, 0x20, 0x1F, 0x1E}, {0}},
    SpriteWalkCase{"fx1_window_after_wrap", "_FX1_FY0", 0, 0, 300, 300, 4, 1, 0, 0, 31, {1, 0, 7, 6}, {0}},
    SpriteWalkCase{"fy1_clipped_2", "_FX0_FY1", 0, 0x10, 300, 298, 1, 6, 0, 300, 0, {0}, {0x0E, 0x0D, 0x0C}},
    SpriteWalkCase{"fy1_clipped_3", "_FX0_FY1", 0, 0x10, 300, 297, 1, 6, 0, 300, 0, {0}, {0x0D, 0x0C}},
    SpriteWalkCase{"fy1_wraps", "_FX1_FY1", 0, 1, 300, 300, 1, 3, 0, 0, 0, {1}, {1, 0, 127}},
    SpriteWalkCase{"fy0_wraps", "_FX0_FY0", 0, 0xFF, 300, 300, 1, 3, 0, 0, 0, {0}, {127, 0, 1}},
    SpriteWalkCase{
        "negative_x_skips_the_left_texels", "_FX0_FY0", 0, 0, -3, 300, 8, 1, 0, 0, 0, {3, 4, 5, 6, 7}, {0}},
    // The clipped-away columns and rows count modulo 256: 300 - (-2^31) is 44 modulo 256.
    SpriteWalkCase{"size_sums_wrap",
                   "_FX0_FY0",
                   0,
                   0,
                   kMostNegative,
                   kMostNegative,
                   -1,
                   -1,
                   300,
                   300,
                   0,
                   {44, 45, 46},
                   {44, 45, 46}},
    SpriteWalkCase{
        "window_repeats", "_FX0_FY1", 5, 0, 300, 300, 12, 1, 0, 0, 1 | 1 << 5, {5, 6, 7, 0, 1, 2}, {0}},
};

TEST_F(SpriteTextureFixture, TheTextureIsWalkedFromTheClippedCorner) {
    for (const SpriteWalkCase& c : kSpriteWalkCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setClip(c.clipX0, c.clipY0, 1023, 511);
        Command_TexWindow(&GPU, std::array<uint32_t, 1>{0xE2000000 | c.window}.data());
        const SpriteRasterMember& m =
            spriteMember(std::string("DrawSprite_T1_BMopaque_TM0_MO2_ME0") + c.flips);
        const SpriteCall call{c.x, c.y, c.w, c.h, c.u, c.v, 0};
        ASSERT_TRUE(drawOnBoth(m, call));
        const int32_t x0 = std::max(c.x, c.clipX0);
        const int32_t y0 = std::max(c.y, c.clipY0);
        for (size_t i = 0; i < c.columns.size(); ++i)
            EXPECT_EQ(vram(x0 + static_cast<int32_t>(i), y0) & 0xFF, c.columns[i]) << "column " << i;
        for (size_t k = 0; k < c.rows.size(); ++k)
            EXPECT_EQ((vram(x0, y0 + static_cast<int32_t>(k)) >> 8) & 0x7F, c.rows[k]) << "row " << k;
    }
}

TEST_F(SpriteTextureFixture, SkippedFieldRowsStillStepTheTextureRow) {
    GPU.DisplayMode = 0x24;
    GPU.dfe = 0;
    GPU.field_ram_readout = 0;
    GPU.DrawTimeAvail = 0;
    const SpriteRasterMember& m = spriteMember("DrawSprite_T1_BMopaque_TM0_MO2_ME0_FX0_FY0");
    ASSERT_TRUE(drawOnBoth(m, {300, 300, 4, 8, 0, 20, 0}));
    // Even rows are the shown field: not drawn, not charged; the odd rows read v + their offset.
    for (int32_t k = 0; k < 8; ++k) {
        if (k % 2 == 0)
            EXPECT_EQ(vram(300, 300 + k), 0) << k;
        else
            EXPECT_EQ(vram(300, 300 + k), namedTexel(0, 20 + k)) << k;
    }
}

// A window wider than the fields' 5 bits, which neither GP0 0xE2 nor a load leaves, still reads within VRAM.
// With twh = twy = 0xFF the windowed row of v = 2 is 2040 + 2: the line is read from VRAM row 506 (modulo
// 512), never past VRAM.
TEST_F(SpriteTextureFixture, AWindowPastItsFieldWidthsReadsWithinVram) {
    vram(5, 506) = 0x1357;
    GPU.twh = GPU.twy = 0xFF;
    RecalcTexWindowStuff(&GPU);
    ASSERT_TRUE(
        drawOnBoth(spriteMember("DrawSprite_T1_BMopaque_TM0_MO2_ME0_FX0_FY0"), {300, 300, 1, 1, 5, 2, 0}));
    EXPECT_EQ(vram(300, 300), 0x1357);
}

// ---------------------------------------------------------------------------------------------------------
// Textured pixels: one direct texel at (0, 0) drawn over a background pixel.

struct TexelCase {
    const char* member; // stem without flips
    uint16_t texel, back;
    uint32_t colour, maskSet;
    int32_t written; // -1: left unchanged
};

const TexelCase kTexelCases[] = {
    // Transparency: texel 0 is never written, not even the mask bit.
    TexelCase{"DrawSprite_T1_BMopaque_TM0_MO2_ME0", 0x0000, 0x1234, 0, 0x8000, -1},
    TexelCase{"DrawSprite_T1_BMavg_TM1_MO2_ME1", 0x0000, 0x1234, 0x808080, 0x8000, -1},
    TexelCase{"DrawSprite_T1_BMsub_TM0_MO2_ME0", 0x0000, 0x1234, 0, 0, -1},
    // Texel 0x8000: written by opaque, averaged or blended (colour unchanged) by the others.
    TexelCase{"DrawSprite_T1_BMopaque_TM0_MO2_ME0", 0x8000, 0x1234, 0, 0, 0x8000},
    TexelCase{"DrawSprite_T1_BMavg_TM0_MO2_ME0", 0x8000, 0x7FFF, 0, 0, 0xBDEF},
    TexelCase{"DrawSprite_T1_BMadd_TM0_MO2_ME0", 0x8000, 0x1234, 0, 0, 0x9234},
    TexelCase{"DrawSprite_T1_BMsub_TM0_MO2_ME0", 0x8000, 0x1234, 0, 0, 0x9234},
    TexelCase{"DrawSprite_T1_BMaddq_TM0_MO2_ME0", 0x8000, 0x1234, 0, 0, 0x9234},
    // A texel with bit 15 clear is written unblended, with the mask bit when it is set.
    TexelCase{"DrawSprite_T1_BMavg_TM0_MO2_ME0", 0x1234, 0x7FFF, 0, 0, 0x1234},
    TexelCase{"DrawSprite_T1_BMadd_TM0_MO2_ME0", 0x1234, 0x7FFF, 0, 0x8000, 0x9234},
    // Blends of a semi-transparent texel: add 20 + 20, sub 5 - 9, addq 30 + 31 / 4, 0 + 31 / 4, 3 / 4.
    TexelCase{"DrawSprite_T1_BMadd_TM0_MO2_ME0", 0x8294, 0x0014, 0, 0, 0x829F},
    TexelCase{"DrawSprite_T1_BMsub_TM0_MO2_ME0", 0x8009, 0x00A5, 0, 0, 0x80A0},
    TexelCase{"DrawSprite_T1_BMaddq_TM0_MO2_ME0", 0x801F, 0x001E, 0, 0, 0x801F},
    TexelCase{"DrawSprite_T1_BMaddq_TM0_MO2_ME0", 0x801F, 0x0000, 0, 0, 0x8007},
    TexelCase{"DrawSprite_T1_BMaddq_TM0_MO2_ME0", 0x8003, 0x0005, 0, 0, 0x8005},
    TexelCase{"DrawSprite_T1_BMavg_TM0_MO2_ME0", 0x8002, 0x8001, 0, 0, 0x8001},
    // Mask test: a marked background stays, whatever the member would write.
    TexelCase{"DrawSprite_T1_BMopaque_TM0_MO2_ME1", 0x1234, 0x8001, 0, 0, -1},
    TexelCase{"DrawSprite_T1_BMavg_TM1_MO2_ME1", 0x9234, 0x8001, 0x404040, 0, -1},
    TexelCase{"DrawSprite_T1_BMaddq_TM0_MO2_ME1", 0x1234, 0x0001, 0, 0, 0x1234},
    // Modulation through the neutral cell: 0x808080 reproduces the texel; 0xFFFFFF turns 15 into 29 and
    // 16 or more into 31, 1 stays 1 and 2 becomes 3; black keeps bit 15 and is written.
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x4E6A, 0, 0x808080, 0, 0x4E6A},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x000F | 1 << 5 | 16 << 10, 0, 0xFFFFFF, 0, 0x7C3D},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x0002 | 17 << 5, 0, 0xFFFFFF, 0, 0x0003 | 31 << 5},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x7FFF, 0x1234, 0x000000, 0, 0x0000},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0xFFFF, 0x1234, 0x000000, 0, 0x8000},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x7FFF, 0, 0x0000FF, 0, 0x001F},
    TexelCase{"DrawSprite_T1_BMadd_TM1_MO2_ME0", 0x8FFF, 0x1234, 0x000000, 0, 0x9234},
    // Bits 24-31 of the colour are ignored: the same as 0x808080.
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x4E6A, 0, 0xFF808080, 0, 0x4E6A},
    TexelCase{"DrawSprite_T1_BMopaque_TM1_MO2_ME0", 0x7FFF, 0, 0xFF0000FF, 0, 0x001F},
};

TEST_F(SpriteFixture, TexelsArePlottedAsTheRulesSay) {
    for (const TexelCase& c : kTexelCases) {
        SCOPED_TRACE(std::string(c.member) + " texel " + std::to_string(c.texel) + " over " +
                     std::to_string(c.back));
        SetUp();
        SetTPage(&GPU, 2 << 7);
        for (const char* flips : kFlips) {
            vram(0, 0) = c.texel;
            vram(400, 300) = c.back;
            InvalidateTexCache(&GPU);
            GPU.MaskSetOR = c.maskSet;
            const SpriteRasterMember& m = spriteMember(std::string(c.member) + flips);
            // A flipped walk of a 1 x 1 sprite at u = 0 reads column 1: give it the same texel.
            vram(1, 0) = c.texel;
            ASSERT_TRUE(drawOnBoth(m, {400, 300, 1, 1, 0, 0, c.colour}));
            EXPECT_EQ(vram(400, 300), c.written < 0 ? c.back : c.written) << m.name;
        }
    }
}

// The pixel step evaluated at compile time over a destination pixel that holds no value unless the case gives
// it one (`back` -1: none). Reading such a pixel is not a constant expression, so a case whose member reads
// the destination it was not given does not compile: an opaque texel of a member without the mask test is
// written with the destination unread, whatever the blend; a semi-transparent texel, or the mask test, reads
// the one it is given.
struct PixelStepCase {
    gpu_detail::Blend blend;
    bool maskEval;
    uint16_t texel;
    int32_t back;
    uint32_t maskSet;
    uint16_t written;
};

template <gpu_detail::Blend BM, bool ME>
constexpr uint16_t plotAtCompileTime(const PixelStepCase& c) {
    GpuCoreState g{};
    uint16_t pixel;
    if (c.back >= 0) pixel = static_cast<uint16_t>(c.back);
    g.GPURAM = &pixel;
    g.MaskSetOR = c.maskSet;
    gpu_detail::plot<true, BM, ME>(g, 0, c.texel);
    return pixel;
}

template <gpu_detail::Blend BM>
constexpr uint16_t plotAtCompileTime(const PixelStepCase& c) {
    return c.maskEval ? plotAtCompileTime<BM, true>(c) : plotAtCompileTime<BM, false>(c);
}

constexpr uint16_t plotAtCompileTime(const PixelStepCase& c) {
    switch (c.blend) {
    case gpu_detail::Blend::add:
        return plotAtCompileTime<gpu_detail::Blend::add>(c);
    case gpu_detail::Blend::sub:
        return plotAtCompileTime<gpu_detail::Blend::sub>(c);
    default:
        return plotAtCompileTime<gpu_detail::Blend::addq>(c);
    }
}

constexpr PixelStepCase kPixelStepCases[] = {
    // Opaque texels, mask test off: the destination is never read.
    {gpu_detail::Blend::add, false, 0x1234, -1, 0, 0x1234},
    {gpu_detail::Blend::sub, false, 0x7FFF, -1, 0, 0x7FFF},
    {gpu_detail::Blend::addq, false, 0x0001, -1, 0x8000, 0x8001},
    // Semi-transparent texels blend with the destination; the mask test reads it for every texel.
    {gpu_detail::Blend::add, false, 0x8294, 0x0014, 0, 0x829F},
    {gpu_detail::Blend::sub, false, 0x8009, 0x00A5, 0, 0x80A0},
    {gpu_detail::Blend::addq, false, 0x801F, 0x0000, 0, 0x8007},
    {gpu_detail::Blend::add, true, 0x1234, 0x8001, 0, 0x8001},
    {gpu_detail::Blend::sub, true, 0x1234, 0x0001, 0x8000, 0x9234},
    {gpu_detail::Blend::addq, true, 0x8000, 0x8005, 0, 0x8005},
};

constexpr bool everyPixelStepCaseHolds() {
    for (const PixelStepCase& c : kPixelStepCases) {
        if (plotAtCompileTime(c) != c.written) return false;
    }
    return true;
}

TEST(SpritePixelStep, OpaqueTexelsWithoutTheMaskTestLeaveTheDestinationUnread) {
    static_assert(everyPixelStepCaseHolds());
}

// ---------------------------------------------------------------------------------------------------------
// The texture cache

TEST_F(SpriteFixture, CacheMissesChargeFourEach) {
    // (mode, u, width, misses on an empty cache, misses when drawn again).
    const struct {
        int mode;
        uint8_t u;
        int32_t w, first, again;
    } cases[] = {
        {0, 0, 16, 1, 0}, {0, 16, 16, 1, 0},   {0, 8, 16, 2, 0}, {0, 0, 64, 4, 0},   {0, 0, 255, 16, 16},
        {1, 0, 64, 8, 0}, {1, 0, 128, 16, 16}, {2, 0, 32, 8, 0}, {2, 0, 64, 16, 16}, {2, 2, 8, 3, 0},
    };
    fill(0x0101);
    for (const auto& c : cases) {
        SetTPage(&GPU, 0); // away from direct texels, so that the mode change below empties the cache
        SetTPage(&GPU, static_cast<uint32_t>(c.mode) << 7);
        if (c.mode == 0) Update_CLUT_Cache_TM0(&GPU, 0);
        if (c.mode == 1) Update_CLUT_Cache_TM1(&GPU, 0);
        InvalidateTexCache(&GPU);
        const SpriteRasterMember& m = kSpriteRasterMembers[spriteRasterIndex(1, 0, 0, c.mode, 0, 0, 0)];
        const SpriteCall call{300, 300, c.w, 1, c.u, 0, 0};
        GPU.DrawTimeAvail = 0;
        ASSERT_TRUE(drawOnBoth(m, call));
        EXPECT_EQ(-GPU.DrawTimeAvail, c.w + 4 * c.first) << m.name << " u " << int{c.u} << " w " << c.w;
        GPU.DrawTimeAvail = 0;
        ASSERT_TRUE(drawOnBoth(m, call));
        EXPECT_EQ(-GPU.DrawTimeAvail, c.w + 4 * c.again) << m.name << " u " << int{c.u} << " w " << c.w;
    }
}

TEST_F(SpriteFixture, TallSpritesEvictTheirOwnRowsAndCachedTexelsOutliveDrawing) {
    SetTPage(&GPU, 2 << 7);
    for (uint32_t row = 0; row < 40; ++row)
        for (uint32_t column = 0; column < 4; ++column)
            vram(column, row) = static_cast<uint16_t>(0x100 + row);
    const SpriteRasterMember& m = spriteMember("DrawSprite_T1_BMopaque_TM0_MO2_ME0_FX0_FY0");
    // Rows 32 apart share cache entries: a 40-row column of direct texels misses on every row, and drawn
    // again on the 16 rows that share one.
    GPU.DrawTimeAvail = 0;
    ASSERT_TRUE(drawOnBoth(m, {500, 0, 1, 40, 0, 0, 0}));
    GPU.DrawTimeAvail = 0;
    ASSERT_TRUE(drawOnBoth(m, {500, 0, 1, 40, 0, 0, 0}));
    EXPECT_EQ(-GPU.DrawTimeAvail, 40 + 4 * 16); // rows 0-7 and 32-39 evict each other
    // Drawing over the texture does not refresh the cache; GP0 0x01 does.
    drawSprite(spriteMember("DrawSprite_T0_BMopaque_TM0_MO0_ME0_FX0_FY0"), {0, 10, 4, 1, 0, 0, 0xFFFFFF});
    ASSERT_TRUE(drawOnBoth(m, {600, 10, 1, 1, 0, 10, 0}));
    EXPECT_EQ(vram(600, 10), 0x10A);
    Command_ClearCache(&GPU, std::array<uint32_t, 1>{0x01000000}.data());
    ASSERT_TRUE(drawOnBoth(m, {600, 10, 1, 1, 0, 10, 0}));
    EXPECT_EQ(vram(600, 10), 0x7FFF);
}

TEST_F(SpriteFixture, PaletteTexelsComeFromTheClutCache) {
    // A 4-bit line 0x4321 gives indices 1, 2, 3, 4; an 8-bit halfword 0xBBAA gives 0xAA then 0xBB; a palette
    // entry of 0 is transparent whatever its index.
    fill(0);
    vram(0, 0) = 0x4321;
    vram(64, 0) = 0xBBAA;
    for (uint32_t i = 0; i < 256; ++i)
        vram(i, 500) = static_cast<uint16_t>(0x2000 + i);
    vram(3, 500) = 0;
    SetTPage(&GPU, 0);
    Update_CLUT_Cache_TM0(&GPU, 500 << 6);
    ASSERT_TRUE(
        drawOnBoth(spriteMember("DrawSprite_T1_BMopaque_TM0_MO0_ME0_FX0_FY0"), {300, 300, 4, 1, 0, 0, 0}));
    EXPECT_EQ(vram(300, 300), 0x2001);
    EXPECT_EQ(vram(301, 300), 0x2002);
    EXPECT_EQ(vram(302, 300), 0x0000);
    EXPECT_EQ(vram(303, 300), 0x2004);
    SetTPage(&GPU, 1 | 1 << 7); // 8-bit texels on the page at column 64
    Update_CLUT_Cache_TM1(&GPU, 500 << 6);
    ASSERT_TRUE(drawOnBoth(spriteMember("DrawSprite_T1_BMavg_TM1_MO1_ME0_FX1_FY0"),
                           {300, 301, 2, 1, 0, 0, 0x808080}));
    EXPECT_EQ(vram(300, 301), 0x20BB); // flipped: column 1 first
    EXPECT_EQ(vram(301, 301), 0x20AA);
}

// A cache line is named by the VRAM halfwords it holds: a column past 1023 comes back to the start of its
// row, and a line that one texture mode loaded is a hit for another mode reading the same halfwords, until an
// event empties the cache (a change to or from 4-bit texels does). Between the two sprites the line's
// halfwords are changed in VRAM directly, so a hit shows the old ones.
TEST_F(SpriteFixture, CacheLinesAreVramLinesWhateverTheTextureMode) {
    const struct {
        const char* name;
        uint32_t firstPage; // texture-page word: page column / 64 and mode << 7
        uint8_t firstU;
        int32_t firstWidth;
        std::array<uint16_t, 2> firstPixels;
        uint32_t secondPage;
        uint8_t secondU;
        int32_t secondWidth;
        int32_t secondMisses;
        std::array<uint16_t, 2> secondPixels;
    } cases[] = {
        {"eight_bit_then_direct", 1 | 1 << 7, 0, 8, {0x4040, 0x4050}, 1 | 2 << 7, 0, 4, 0, {0x5040, 0x5141}},
        {"direct_then_eight_bit", 1 | 2 << 7, 0, 4, {0x5040, 0x5141}, 1 | 1 << 7, 0, 8, 0, {0x4040, 0x4050}},
        {"eight_bit_then_four_bit", 1 | 1 << 7, 0, 8, {0x4040, 0x4050}, 1, 0, 16, 1, {0x400F, 0x4004}},
        {"eight_bit_page_960_reads_column_0",
         15 | 1 << 7,
         128,
         2,
         {0x4000, 0x4010},
         15 | 1 << 7,
         128,
         2,
         0,
         {0x4000, 0x4010}},
        {"direct_page_832_reads_column_0",
         13 | 2 << 7,
         192,
         2,
         {0x1000, 0x1101},
         13 | 2 << 7,
         192,
         2,
         0,
         {0x1000, 0x1101}},
    };
    const uint32_t columns[] = {0, 1, 2, 3, 64, 65, 66, 67};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Texel row 0 is VRAM row 0 on these pages; the CLUT at row 500 maps index i to 0x4000 + i.
        for (uint32_t column : columns)
            vram(column, 0) = static_cast<uint16_t>(0x1000 + 0x0101 * column);
        for (uint32_t i = 0; i < 256; ++i)
            vram(i, 500) = static_cast<uint16_t>(0x4000 + i);
        auto draw = [&](uint32_t page, uint8_t u, int32_t width, int32_t row) {
            SetTPage(&GPU, page);
            const uint32_t mode = std::min<uint32_t>((page >> 7) & 3, 2);
            if (mode == 0) Update_CLUT_Cache_TM0(&GPU, 500 << 6);
            if (mode == 1) Update_CLUT_Cache_TM1(&GPU, 500 << 6);
            GPU.DrawTimeAvail = 0;
            return drawOnBoth(kSpriteRasterMembers[spriteRasterIndex(1, 0, 0, mode, 0, 0, 0)],
                              {300, row, width, 1, u, 0, 0});
        };
        ASSERT_TRUE(draw(c.firstPage, c.firstU, c.firstWidth, 300));
        EXPECT_EQ(vram(300, 300), c.firstPixels[0]);
        EXPECT_EQ(vram(301, 300), c.firstPixels[1]);
        for (uint32_t column : columns)
            vram(column, 0) ^= 0x0F0F;
        ASSERT_TRUE(draw(c.secondPage, c.secondU, c.secondWidth, 301));
        EXPECT_EQ(-GPU.DrawTimeAvail, c.secondWidth + 4 * c.secondMisses);
        EXPECT_EQ(vram(300, 301), c.secondPixels[0]);
        EXPECT_EQ(vram(301, 301), c.secondPixels[1]);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Differential: every sprite member against the model on seeded random sprites over random VRAM, registers,
// texture pages, windows, CLUTs and carried-over caches: the charge and the texture cache must agree after
// every sprite, VRAM after each member's sprites. GPU_SPRITE_SEEDS sets the number of seeds (4 in CI),
// GPU_SPRITE_SEED the first.
uint32_t spriteEnvOr(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

struct SpriteDifferential : RasterFixture {
    std::mt19937 rng;
    int32_t range(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }

    void randomiseVram() {
        for (uint32_t i = 0; i < kGpuVramWords; ++i) {
            const uint32_t r = rng();
            GPU.GPURAM[i] = (r & 7) == 0 ? 0 : static_cast<uint16_t>(r >> 8);
        }
    }

    void randomiseRegisters(const SpriteRasterMember& m) {
        GPU.ClipX0 = chance(50) ? 0 : range(0, 600);
        GPU.ClipX1 = chance(50) ? 1023 : chance(95) ? range(GPU.ClipX0, 1023) : range(0, 1023);
        GPU.ClipY0 = chance(50) ? 0 : range(0, 300);
        GPU.ClipY1 = chance(50) ? 511 : chance(95) ? range(GPU.ClipY0, 1023) : range(0, 1023);
        GPU.dfe = chance(70);
        GPU.MaskSetOR = chance(30) ? 0x8000 : 0;
        GPU.DisplayMode = chance(30) ? 0x24 : static_cast<uint32_t>(range(0, 255));
        GPU.DisplayFB_YStart = chance(50) ? 0 : range(0, 511);
        GPU.field_ram_readout = chance(50);
        if (m.textured != 0) {
            uint32_t texMode = m.mode == 2 && chance(50) ? 3 : m.mode;
            if (chance(10)) texMode = static_cast<uint32_t>(range(0, 3));
            SetTPage(&GPU, static_cast<uint32_t>(range(0, 31)) | texMode << 7);
            const uint32_t window = chance(60) ? 0 : static_cast<uint32_t>(range(0, (1 << 20) - 1));
            Command_TexWindow(&GPU, std::array<uint32_t, 1>{0xE2000000 | window}.data());
            if (m.mode == 0) Update_CLUT_Cache_TM0(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
            if (m.mode == 1) Update_CLUT_Cache_TM1(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
        }
        GPU.DrawTimeAvail = 0;
    }

    // Sizes as the commands pass them (1, 8, 16 or from the size word), now and then large or negative;
    // corners mostly near the drawing area, now and then anywhere in the 11-bit range.
    SpriteCall randomSprite() {
        SpriteCall c;
        const int kind = range(0, 99);
        if (kind < 20) {
            c.w = c.h = 1;
        } else if (kind < 40) {
            c.w = c.h = 8;
        } else if (kind < 60) {
            c.w = c.h = 16;
        } else {
            c.w = chance(5) ? range(0, 1023) : range(0, 70);
            c.h = chance(5) ? range(0, 511) : range(0, 40);
            if (chance(3)) c.w = -c.w;
            if (chance(3)) c.h = -c.h;
        }
        c.x = chance(85) ? range(GPU.ClipX0 - 40, std::max(GPU.ClipX0, GPU.ClipX1) + 10) : range(-1024, 1023);
        c.y = chance(85) ? range(GPU.ClipY0 - 30, std::max(GPU.ClipY0, GPU.ClipY1) + 10) : range(-1024, 1023);
        c.u = static_cast<uint8_t>(range(0, 255));
        c.v = static_cast<uint8_t>(range(0, 255));
        c.colour = chance(20) ? 0x808080 : static_cast<uint32_t>(range(0, 0xFFFFFF));
        if (chance(5)) c.colour |= static_cast<uint32_t>(range(1, 255)) << 24;
        return c;
    }
};

TEST_F(SpriteDifferential, EveryMemberAgreesWithTheModel) {
    const uint32_t first = spriteEnvOr("GPU_SPRITE_SEED", 1);
    const uint32_t seeds = spriteEnvOr("GPU_SPRITE_SEEDS", 4);
    RasterReference model;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        for (uint32_t index = 0; index < kSpriteRasterMemberCount; ++index) {
            const SpriteRasterMember& m = kSpriteRasterMembers[index];
            if (index % 40 == 0) randomiseVram();
            randomiseRegisters(m);
            model.captureFrom(GPU);
            model.drawTime = 0;
            for (int n = 0; n < 4; ++n) {
                const SpriteCall call = randomSprite();
                drawSprite(m, call);
                model.drawSprite(spriteModelMember(m), m.flipX != 0, m.flipY != 0, call.x, call.y, call.w,
                                 call.h, call.u, call.v, call.colour);
                const std::string what = "seed " + std::to_string(seed) + ", sprite " + std::to_string(n) +
                                         ": " + describe(m, call);
                ASSERT_EQ(int64_t{GPU.DrawTimeAvail}, -model.drawTime) << what;
                for (uint32_t i = 0; i < 256; ++i)
                    ASSERT_TRUE(GPU.TexCache[i].Tag == model.texTag[i] &&
                                std::memcmp(GPU.TexCache[i].Data, model.texData[i], 8) == 0)
                        << what << ": texture cache entry " << i;
                if (n == 3 || chance(10)) {
                    ASSERT_TRUE(sameAsModel(model, 0)) << what;
                }
            }
        }
    }
}

} // namespace
} // namespace gpu_test
