// The presentation and menu shaders on the software Vulkan driver: each case draws into a small
// offscreen target and reads it back. The device's hidden window lives on a virtual X server, since the
// driver here offers no headless surface to claim.
#include "gpu_draw.h"
#include "psx/render/render_device.h"
#include "render_fixture.h"
#include "shared_render_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zentrix::test {
namespace {

using psx::render::RenderDevice;

// Draws with the device's present, image and pane pipelines, and with one built here for the menu
// shaders, into targets of a few pixels, then compares the pixels read back with colours worked
// out by hand. A test uploads its texture, fills a GpuDraw with pipeline, sampler and uniform
// bytes, and passes it to drawAndRead. The uniform structs go over as raw bytes, so a field moved
// here no longer meets the shader's layout. The device is shared between tests, so each test
// releases the textures, buffers and pipelines it makes.
class RenderShaders : public SharedRenderDevice<RenderFixture> {
protected:
    // A difference of one step in a channel passes, because the exact result often falls between
    // two bytes: half of 255 is 127.5.
    static void expectPixels(const std::vector<Rgba8>& got, const std::vector<Rgba8>& want,
                             int tolerance = 1) {
        // The loop indexes both vectors by the size of got, so unequal sizes must stop here. The
        // ASSERT leaves this helper alone; the calling test carries on.
        ASSERT_EQ(got.size(), want.size());
        int wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            bool same = true;
            for (int c = 0; c < 4; ++c)
                same = same && std::abs(int(got[i][c]) - int(want[i][c])) <= tolerance;
            // The counter limits the printing to eight pixels. The test has failed by then, so
            // later mismatches pass without a message.
            if (!same && wrong++ < 8) {
                ADD_FAILURE() << "pixel " << i << " is " << int(got[i][0]) << "," << int(got[i][1]) << ","
                              << int(got[i][2]) << "," << int(got[i][3]) << ", expected " << int(want[i][0])
                              << "," << int(want[i][1]) << "," << int(want[i][2]) << "," << int(want[i][3]);
            }
        }
    }
};

constexpr Rgba8 kBlack{0, 0, 0, 255};
constexpr Rgba8 kWhite{255, 255, 255, 255};

// As the cases use it, disp holds the start and then the width and height, and fade a mode and
// three channel amounts. The first value of fmt selects 24-bit pixels, the next two bound the
// visible rows, and cols starts with the bounds of the visible columns. The end bounds are
// exclusive.
struct PresentUniform {
    std::array<std::int32_t, 4> disp;
    std::array<std::int32_t, 4> fade;
    std::array<std::int32_t, 4> fmt;
    std::array<std::int32_t, 4> cols;
};
// Four blocks of 16 bytes without padding; a gap would shift the fields behind it in the shader's
// view.
static_assert(sizeof(PresentUniform) == 64);

struct PresentCase {
    const char* name;
    std::array<std::uint16_t, 8> row0; // VRAM words of an 8x2 texture; row 1 repeats row 0
    PresentUniform uniform;
    std::vector<Rgba8> want; // disp.z x disp.w pixels
};

class PresentShader : public RenderShaders, public ::testing::WithParamInterface<PresentCase> {};

TEST_P(PresentShader, TurnsVramWordsIntoColour) {
    const PresentCase& c = GetParam();
    std::vector<std::uint8_t> vram;
    // Both rows hold the same words, so any difference between the picture's rows comes from the
    // uniform's row bounds.
    for (int row = 0; row < 2; ++row) {
        for (std::uint16_t word : c.row0) {
            // The low byte goes first and lands in the texture's red channel, the high byte in
            // green: 0x7C00 is uploaded as 00 7C.
            vram.push_back(static_cast<std::uint8_t>(word & 0xFF));
            vram.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    SDL_GPUTexture* texture = uploadTexture(*device_, {8, 2}, SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, vram);
    GpuDraw draw;
    draw.pipeline = device_->presentPipeline();
    draw.texture = texture;
    draw.sampler = device_->nearestSampler();
    draw.fragmentUniform = bytesOf(c.uniform);
    draw.target = {c.uniform.disp[2], c.uniform.disp[3]};
    // A half-transparent grey that no case expects, so a pixel the draw leaves out shows up as
    // wrong.
    draw.clear = {0.5f, 0.5f, 0.5f, 0.5f};
    expectPixels(drawAndRead(*device_, draw), c.want);
    device_->release(texture);
}

// Four 15-bit pixels from the first word on, without a fade. The bounds of 512 rows and 1024
// columns lie far outside the picture, so no border appears.
constexpr PresentUniform kPlain{{0, 0, 4, 1}, {0, 0, 0, 0}, {0, 0, 512, 0}, {0, 1024, 0, 0}};
// The first value is the mode: in the cases 1 adds the amounts, 2 subtracts them and 0 ignores
// them. The other three are the amounts for red, green and blue.
PresentUniform withFade(std::array<std::int32_t, 4> fade) {
    PresentUniform u = kPlain;
    u.fade = fade;
    return u;
}

// 0x4210 holds 16 in each five-bit channel, and 16 * 255 / 31 is about 132. The 24-bit case starts
// at byte 1 of 11 22 33 44 55 66 77, so its pixels are 22 33 44 and 55 66 77. In the border case
// the bounds 1 to 2 and 1 to 3 leave row 1 with columns 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresentShader,
    ::testing::Values(PresentCase{"FifteenBitColoursIgnoreBit15",
                                  {0x7FFF, 0x001F, 0x8000, 0x03E0, 0x7C00, 0x4210, 0xFFFF, 0},
                                  {{0, 0, 7, 1}, {0, 0, 0, 0}, {0, 0, 512, 0}, {0, 1024, 0, 0}},
                                  {kWhite,
                                   {255, 0, 0, 255},
                                   kBlack,
                                   {0, 255, 0, 255},
                                   {0, 0, 255, 255},
                                   {132, 132, 132, 255},
                                   kWhite}},
                      PresentCase{"TwentyFourBitFromAnOddByte",
                                  {0x2211, 0x4433, 0x6655, 0x8877, 0xAA99, 0, 0, 0},
                                  {{1, 0, 2, 1}, {0, 0, 0, 0}, {1, 0, 512, 0}, {0, 1024, 0, 0}},
                                  {{0x22, 0x33, 0x44, 255}, {0x55, 0x66, 0x77, 255}}},
                      PresentCase{"BorderRowsAndColumnsAreBlack",
                                  {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0},
                                  {{0, 0, 4, 2}, {0, 0, 0, 0}, {0, 1, 2, 0}, {1, 3, 0, 0}},
                                  {kBlack, kBlack, kBlack, kBlack, kBlack, kWhite, kWhite, kBlack}},
                      PresentCase{"FadeUpToWhite",
                                  {0x4210, 0, 0x001F, 0x7FFF, 0, 0, 0, 0},
                                  withFade({1, 255, 255, 255}),
                                  {kWhite, kWhite, kWhite, kWhite}},
                      PresentCase{"FadeDownToBlack",
                                  {0x4210, 0, 0x001F, 0x7FFF, 0, 0, 0, 0},
                                  withFade({2, 255, 255, 255}),
                                  {kBlack, kBlack, kBlack, kBlack}},
                      PresentCase{
                          "FadeAddsPerChannel",
                          {0, 0x001F, 0, 0, 0, 0, 0, 0},
                          withFade({1, 0, 255, 128}),
                          {{0, 255, 128, 255}, {255, 255, 128, 255}, {0, 255, 128, 255}, {0, 255, 128, 255}}},
                      PresentCase{"NoFadeModeLeavesThePicture",
                                  {0x4210, 0, 0x001F, 0x7FFF, 0, 0, 0, 0},
                                  withFade({0, 255, 255, 255}),
                                  {{132, 132, 132, 255}, kBlack, {255, 0, 0, 255}, kWhite}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderShaders, ImageShaderShowsItsSourceRectangleScaledAndOpaque) {
    // 2x2: red with alpha 0, green, blue, white.
    const std::vector<std::uint8_t> texels = {255, 0, 0,   0,   0,   255, 0,   255,
                                              0,   0, 255, 255, 255, 255, 255, 255};
    SDL_GPUTexture* texture = uploadTexture(*device_, {2, 2}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, texels);
    // The first fade value scales the colour. The source is x, y, width and height as fractions of
    // the texture, so {0.5, 0, 0.5, 1} is the right column.
    struct Image {
        std::array<float, 4> fade;
        std::array<float, 4> source;
    };
    struct Case {
        const char* name;
        Image uniform;
        std::vector<Rgba8> want; // 2x2 target
    };
    // The red texel has alpha 0 and must still come out opaque. In the second case the right
    // column, green above white, is stretched over both target columns, and half of 255 is
    // expected as 128.
    const std::vector<Case> cases = {
        {"whole image",
         {{1, 0, 0, 0}, {0, 0, 1, 1}},
         {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, kWhite}},
        {"right column at half brightness",
         {{0.5f, 0, 0, 0}, {0.5f, 0, 0.5f, 1}},
         {{0, 128, 0, 255}, {0, 128, 0, 255}, {128, 128, 128, 255}, {128, 128, 128, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuDraw draw;
        draw.pipeline = device_->imagePipeline();
        draw.texture = texture;
        draw.sampler = device_->nearestSampler();
        draw.fragmentUniform = bytesOf(c.uniform);
        draw.target = {2, 2};
        expectPixels(drawAndRead(*device_, draw), c.want);
    }
    device_->release(texture);
}

TEST_F(RenderShaders, PaneShaderCutsSlantedSeamsTintsAndGreys) {
    constexpr int kW = 32;
    constexpr int kH = 8;
    const std::vector<std::uint8_t> texel = {200, 100, 50, 255};
    SDL_GPUTexture* texture = uploadTexture(*device_, {1, 1}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, texel);
    struct Ubo {
        float origin[2], axisU[2], axisV[2], viewport[2];
    };
    // The axes are as long as the target's sides and start at its corner, so the pane's quad
    // covers all 32x8 pixels and what is missing was cut by the seams.
    const Ubo ubo{{0, 0}, {kW, 0}, {0, kH}, {kW, kH}};
    // The first three tint values scale the colour and the fourth greys it. The seam gives x
    // positions: the left edge at the top and at the bottom, then the right edge at the top and at
    // the bottom.
    struct Pc {
        std::array<float, 4> tint;
        std::array<float, 4> seam;
    };
    const auto draw = [&](const Pc& pc) {
        GpuDraw d;
        d.pipeline = device_->panePipeline();
        d.texture = texture;
        d.sampler = device_->nearestSampler();
        d.vertexUniform = bytesOf(ubo);
        d.fragmentUniform = bytesOf(pc);
        // No vertex buffer is set, so the corners of the two triangles have to come from the
        // vertex uniform.
        d.vertices = 6;
        d.target = {kW, kH};
        return drawAndRead(*device_, d);
    };
    const Rgba8 clear{0, 0, 0, 0};
    const Rgba8 colour{200, 100, 50, 255};
    const auto at = [&](const std::vector<Rgba8>& px, int x, int y) { return px.at(y * kW + x); };

    {
        SCOPED_TRACE("seams at the target's edges cover the whole width");
        const auto px = draw({{1, 1, 1, 0}, {0, 0, kW, kW}});
        expectPixels(px, std::vector<Rgba8>(kW * kH, colour));
    }
    {
        SCOPED_TRACE("a leaning left seam cuts the top-left, a leaning right seam the bottom-right");
        const auto px = draw({{1, 1, 1, 0}, {10, 0, kW, kW - 10}});
        ASSERT_EQ(px.size(), std::size_t(kW * kH));
        // At the middle of the top row, y = 0.5, the left seam stands at 10 - 10 * 0.5 / 8, about
        // 9.4. Column 8 is therefore outside and column 11 inside.
        for (int x : {0, 4, 8})
            EXPECT_EQ(at(px, x, 0), clear) << "top row x=" << x;
        for (int x : {11, 20, 28})
            EXPECT_EQ(at(px, x, 0), colour) << "top row x=" << x;
        for (int x : {1, 10, 20})
            EXPECT_EQ(at(px, x, kH - 1), colour) << "bottom row x=" << x;
        // At y = 7.5 the right seam has moved from 32 to about 22.6, so column 20 is still drawn
        // and column 24 is not.
        for (int x : {24, 31})
            EXPECT_EQ(at(px, x, kH - 1), clear) << "bottom row x=" << x;
    }
    {
        SCOPED_TRACE("a full greying wins over a coloured tint, which applies first");
        // The tint leaves (200, 0, 0), whose grey is 59.8, rounded to 60. In the other order the
        // untinted colour would give a grey of about 124, and the tint would then leave red alone.
        const auto px = draw({{1, 0, 0, 1}, {0, 0, kW, kW}});
        // grey of (200, 0, 0) / 255
        const auto grey = static_cast<std::uint8_t>(0.299 * 200 + 0.5);
        expectPixels(px, std::vector<Rgba8>(kW * kH, Rgba8{grey, grey, grey, 255}));
    }
    device_->release(texture);
}

TEST_F(RenderShaders, MenuShadersDrawTranslatedVerticesWithTheirColour) {
    SDL_GPUColorTargetBlendState blend{};
    // Blending for premultiplied colour: the source is added in full and the target is scaled by
    // one minus the source's alpha.
    blend.enable_blend = true;
    blend.src_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    blend.dst_color_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    blend.color_blend_op = SDL_GPU_BLENDOP_ADD;
    blend.src_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE;
    blend.dst_alpha_blendfactor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alpha_blend_op = SDL_GPU_BLENDOP_ADD;
    // The stride of 20 and the offsets 0, 8 and 12 must agree with the packed Vertex struct below;
    // the static_assert there checks the size but not the offsets.
    const SDL_GPUVertexBufferDescription buffer{0, 20, SDL_GPU_VERTEXINPUTRATE_VERTEX, 0};
    const SDL_GPUVertexAttribute attributes[] = {
        {0, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 0},
        {1, 0, SDL_GPU_VERTEXELEMENTFORMAT_UBYTE4_NORM, 8},
        {2, 0, SDL_GPU_VERTEXELEMENTFORMAT_FLOAT2, 12},
    };
    SDL_GPUVertexInputState input{};
    input.vertex_buffer_descriptions = &buffer;
    input.num_vertex_buffers = 1;
    input.vertex_attributes = attributes;
    input.num_vertex_attributes = 3;
    SDL_GPUGraphicsPipeline* pipeline =
        device_->makePipeline(psx::render::kRmlVertex, psx::render::kRmlFragment,
                              SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, &blend, &input, nullptr);
    ASSERT_NE(pipeline, nullptr);

#pragma pack(push, 1)
    struct Vertex {
        float x, y;
        std::uint8_t rgba[4];
        float u, v;
    };
#pragma pack(pop)
    static_assert(sizeof(Vertex) == 20);
    // A rectangle from (2,1) to (6,3), half-transparent green (premultiplied).
    const auto vertex = [](float x, float y) { return Vertex{x, y, {0, 128, 0, 128}, 0, 0}; };
    const std::array<Vertex, 6> quad = {vertex(2, 1), vertex(6, 1), vertex(6, 3),
                                        vertex(2, 1), vertex(6, 3), vertex(2, 3)};
    SDL_GPUBuffer* vertices = uploadVertices(*device_, bytesOf(quad));
    const std::array<float, 4> ubo = {1, 1, 10, 6}; // translate, viewport

    GpuDraw draw;
    draw.pipeline = pipeline;
    // A white texture adds no colour of its own, so the vertex colour is what should reach the
    // target.
    draw.texture = device_->whiteTexture();
    draw.sampler = device_->linearSampler();
    draw.vertexUniform = bytesOf(ubo);
    draw.vertexBuffer = vertices;
    draw.vertices = 6;
    draw.target = {10, 6};
    draw.clear = {1, 0, 0, 1};
    const auto px = drawAndRead(*device_, draw);

    // The translation moves the rectangle to (3,2)-(7,4), which covers columns 3 to 6 of rows 2
    // and 3. There the red background keeps 255 - 128 = 127, green comes in as 128, and alpha adds
    // up to 255 again.
    std::vector<Rgba8> want(60, Rgba8{255, 0, 0, 255});
    for (int y = 2; y < 4; ++y)
        for (int x = 3; x < 7; ++x)
            want[y * 10 + x] = Rgba8{127, 128, 0, 255};
    expectPixels(px, want);

    SDL_ReleaseGPUBuffer(device_->handle(), vertices);
    device_->release(pipeline);
}

} // namespace
} // namespace zentrix::test
