// The drawn logo over synthetic frame records and the real GPU core: a 4-bit texture page with two CLUTs
// in VRAM, primitives that sample it, and the image the replay of the matching ones leaves.
#include "psx/present/drawn_logo.h"

#include "psx/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

namespace psx::present {
namespace {

// Horizontal VRAM positions count 16-bit words, and a 4-bit page packs four texels into one, so
// texel u lies in word 640 + u / 4.
constexpr int kPageX = 640;
constexpr std::uint16_t kRed = 0x001F;
constexpr std::uint16_t kOpaqueBlack = 0x8000; // colour 0 that the texture does not treat as transparent
// A CLUT word holds the column in units of 16 in its low six bits and the row above them: column
// 0, row 480 gives 0x7800, and kClutB, 16 columns on, gives 0x7801.
constexpr std::uint16_t kClutA = (0 / 16) | (480 << 6);
constexpr std::uint16_t kClutB = (16 / 16) | (480 << 6);

// Texels of index 1 (red) on the page, except the first texel column, index 2 (opaque black).
std::vector<std::uint16_t> testVram() {
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    // The lowest four bits of a word are its leftmost texel, so 0x1112 reads as indices 2, 1, 1, 1
    // and only texel column 0 turns black. Sixteen words make 64 texels, well past the 16 a test
    // primitive samples.
    for (int v = 0; v < 64; ++v)
        for (int x = 0; x < 16; ++x)
            vram[std::size_t(v) * 1024 + kPageX + x] = x == 0 ? 0x1112 : 0x1111;
    // Both CLUTs hold the same colours, so a case that uses the other one can only differ by
    // whether the primitive matches, not by what it would draw.
    for (int clut : {0, 16}) {
        vram[480 * 1024 + clut + 1] = kRed;
        vram[480 * 1024 + clut + 2] = kOpaqueBlack;
    }
    return vram;
}

// The far corner is inclusive: with areaX1 at 319, a 16-wide sprite at x = 310 keeps columns 310
// to 319, which is the ten-pixel image of the clipping case.
RecordDrawState drawState() {
    RecordDrawState s;
    s.areaX1 = 319;
    s.areaY1 = 239;
    s.pageX = kPageX;
    return s;
}

DrawPrimitive sprite(int x, int y, std::uint16_t clut = kClutA) {
    DrawPrimitive p;
    p.kind = 2;
    p.vertexCount = 1;
    p.textured = true;
    p.width = 16;
    p.height = 16;
    p.vertices[0].x = x;
    p.vertices[0].y = y;
    p.clut = clut;
    p.drawState = drawState();
    return p;
}

// Corners run top-left, top-right, bottom-left, bottom-right, the order in which the GPU splits
// four vertices into two triangles. One offset serves as position and as texture coordinate, so
// texels land one to one on pixels.
DrawPrimitive quad(int x, int y) {
    DrawPrimitive p;
    p.kind = 0;
    p.vertexCount = 4;
    p.textured = true;
    const int corners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
    for (int i = 0; i < 4; ++i) {
        p.vertices[std::size_t(i)].x = x + corners[i][0];
        p.vertices[std::size_t(i)].y = y + corners[i][1];
        p.vertices[std::size_t(i)].u = std::uint8_t(corners[i][0]);
        p.vertices[std::size_t(i)].v = std::uint8_t(corners[i][1]);
    }
    p.clut = kClutA;
    p.drawState = drawState();
    return p;
}

struct Pixel {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Four bytes per pixel, row by row: in a 206-wide image, (1, 1) starts at byte (206 + 1) * 4 =
// 828. The indices are not checked here, so the caller confirms the size of rgba first.
Pixel at(const psx::host::LogoImage& image, int x, int y) {
    const std::size_t i = (std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

constexpr Pixel kRedPixel{255, 0, 0, 255};
// Differs from kClear in alpha alone, which is how the cases tell a pixel drawn in black from one
// that no primitive touched.
constexpr Pixel kBlackPixel{0, 0, 0, 255};
constexpr Pixel kClear{0, 0, 0, 0};

struct LogoCase {
    const char* name;
    std::vector<RecordEntry> entries;
    std::vector<LogoTexture> logos;
    int width, height; // 0: no logo
    // Pixels of the image to check.
    std::vector<std::pair<std::pair<int, int>, Pixel>> pixels;
};

TEST(DrawnLogo, FindsTheLogoPrimitivesAndRedrawsOnlyThem) {
    const LogoTexture pageOnly{kPageX, 0, 0, 0, false};
    const LogoTexture withClutA{kPageX, 0, 0, 480, true};
    // An untextured triangle at the screen's origin. If it were counted in a mixed case, the image
    // would grow to reach (0, 0) and the expected sizes would no longer hold.
    DrawPrimitive flat;
    flat.kind = 0;
    flat.vertexCount = 3;
    flat.vertices[1].x = 10;
    flat.vertices[2].y = 10;
    flat.drawState = drawState();
    DrawPrimitive otherPage = sprite(10, 10);
    otherPage.drawState.pageX = 0;
    // A polygon holds four vertices; a count past them is bounded by what it holds, not read beyond.
    DrawPrimitive overcounted = quad(50, 60);
    overcounted.vertexCount = 40;

    // For the two distant sprites the bounds run from (10, 10) to (216, 116), hence 206 x 106. The
    // second sprite starts at image position (190, 90), so (191, 91) is its texel (1, 1) and red,
    // while (16, 0) is the first column right of the first sprite and stays clear.
    const std::vector<LogoCase> cases = {
        {"empty record", {}, {pageOnly}, 0, 0, {}},
        {"no textured primitive", {flat}, {pageOnly}, 0, 0, {}},
        {"no logo textures", {sprite(10, 10)}, {}, 0, 0, {}},
        {"another page", {otherPage}, {pageOnly}, 0, 0, {}},
        {"wholly outside its drawing area", {sprite(400, 10)}, {pageOnly}, 0, 0, {}},
        {"a CLUT that differs", {sprite(10, 10, kClutB)}, {withClutA}, 0, 0, {}},
        {"no CLUT matches every CLUT",
         {sprite(10, 10, kClutB)},
         {withClutA, pageOnly},
         16,
         16,
         {{{1, 0}, kRedPixel}, {{15, 15}, kRedPixel}}},
        {"colour 0 is opaque black",
         {sprite(10, 10)},
         {withClutA},
         16,
         16,
         {{{0, 0}, kBlackPixel}, {{0, 15}, kBlackPixel}}},
        {"a textured quad",
         {quad(50, 60), flat},
         {pageOnly},
         16,
         16,
         {{{0, 0}, kBlackPixel}, {{8, 8}, kRedPixel}}},
        {"a vertex count past the four a polygon holds",
         {overcounted},
         {pageOnly},
         16,
         16,
         {{{0, 0}, kBlackPixel}, {{2, 2}, kRedPixel}}},
        {"two sprites far apart make one image",
         {sprite(10, 10), flat, sprite(200, 100)},
         {pageOnly},
         206,
         106,
         {{{1, 1}, kRedPixel},
          {{100, 50}, kClear},
          {{16, 0}, kClear},
          {{191, 91}, kRedPixel},
          {{205, 105}, kRedPixel}}},
        {"clipped to the drawing area",
         {sprite(310, 230)},
         {pageOnly},
         10,
         10,
         {{{0, 0}, kBlackPixel}, {{9, 9}, kRedPixel}}},
    };
    const std::vector<std::uint16_t> vram = testVram();
    {
        SCOPED_TRACE("a VRAM span shorter than 1024 x 512 is never read past its end");
        FrameRecord record;
        record.entries = {sprite(10, 10)};
        // One row is missing at the end, yet the texture rows and the CLUT row 480 are all
        // present, so the refusal rests on the length of the span and not on what the sprite
        // needs.
        EXPECT_FALSE(drawnLogo(record, std::span(vram).first(1024 * 511), std::span(&pageOnly, 1)).has_value());
    }
    for (const LogoCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord record;
        record.entries = c.entries;
        const auto image = drawnLogo(record, vram, c.logos);
        // Stops the test on a mismatch, because the lines below read through the optional; a case
        // that rightly has no image then skips them.
        ASSERT_EQ(image.has_value(), c.width > 0);
        if (!image) continue;
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        ASSERT_EQ(image->rgba.size(), std::size_t(c.width) * std::size_t(c.height) * 4);
        for (const auto& [xy, pixel] : c.pixels)
            EXPECT_EQ(at(*image, xy.first, xy.second), pixel) << xy.first << "," << xy.second;
    }
}

TEST(DrawnLogo, LeavesTheMachinesVramAsItWas) {
    const std::vector<std::uint16_t> vram = testVram();
    const std::vector<std::uint16_t> before = vram;
    FrameRecord record;
    record.entries = {sprite(10, 10)};
    const LogoTexture logo{kPageX, 0, 0, 0, false};
    ASSERT_TRUE(drawnLogo(record, vram, std::span(&logo, 1)).has_value());
    EXPECT_EQ(vram, before);

    // Read straight from a machine's device, whose VRAM lives in the GPU core the scratch device borrows:
    // once the machine's device is bound again it holds what it held.
    psx::gpu::GpuDevice machine;
    machine.loadImage({0, 0, 1024, 512}, vram, 0);
    ASSERT_TRUE(drawnLogo(record, machine.vram(), std::span(&logo, 1)).has_value());
    const std::span<const std::uint16_t> after = machine.vram();
    // The form with both end iterators compares the lengths too, so a shorter view could not pass
    // as equal.
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin(), before.end()));
}

} // namespace
} // namespace psx::present
