// The record rasterizer on the software Vulkan driver: planned records drawn by the record shaders agree
// word for word with a CPU evaluation of the same rules; worked pixels of the console's rules; the work of
// one plan, depth-tested runs and the read-back capture (and captures of nothing passed over); the reserved
// texture mode; canvases following the view; applying and re-seeding field by field, also past a record the
// planner refuses; interlaced fields; a restored state redrawn, also one without records; outline text
// drawn from the fields of a built atlas.
#include "psx/input/glyph_set.h"
#include "psx/present/outline_text.h"
#include "psx/present/outline_worker.h"
#include "psx/render/record_rasterizer.h"
#include "psx/render/render_device.h"

#include "record_primitives.h"
#include "record_shader_model.h"
#include "render_fixture.h"
#include "shared_render_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zentrix::test {
namespace {

using psx::gpu::RecordRect;
using psx::gpu::RecordView;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordDrawState;
using psx::present::VramCopy;
using psx::present::VramFill;
using psx::present::VramUpload;
using psx::render::RecordPicture;
using psx::render::RecordRasterizer;

constexpr RecordView kPlainView{{0, 0, 320, 240}, 0, 0, 0};

FrameRecord recordOf(std::uint64_t sequence, std::vector<psx::present::RecordEntry> entries = {}) {
    FrameRecord r;
    r.sequence = sequence;
    r.entries = std::move(entries);
    return r;
}

// Random records of polygons, sprites, lines, fills, copies and uploads over random draw states in texture
// modes 0 to 2: the rules the CPU model evaluates. Read-backs and outline text, which it does not model,
// have cases of their own.
class RecordMaker {
public:
    explicit RecordMaker(std::uint32_t seed) : rng_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    std::vector<std::uint16_t> vram() {
        std::vector<std::uint16_t> words(1024 * 512);
        for (auto& w : words)
            w = static_cast<std::uint16_t>(pick(0, 0xFFFF));
        // Some transparent texels and some clear mask bits.
        for (int i = 0; i < 4096; ++i)
            words[static_cast<std::size_t>(pick(0, 1024 * 512 - 1))] = 0;
        return words;
    }

    RecordDrawState state() {
        RecordDrawState ds;
        // The drawing area covers the scene's corner of VRAM, sometimes cut.
        ds.areaX0 = chance(20) ? pick(0, 40) : 0;
        ds.areaY0 = chance(20) ? pick(0, 40) : 0;
        ds.areaX1 = chance(20) ? pick(100, 200) : 255;
        ds.areaY1 = chance(20) ? pick(100, 200) : 255;
        ds.pageX = 64 * pick(4, 15);
        ds.pageY = 256 * pick(0, 1);
        ds.mode = pick(0, 2);
        ds.blend = pick(0, 3);
        if (chance(25)) {
            ds.windowMaskX = pick(0, 31);
            ds.windowMaskY = pick(0, 31);
            ds.windowOffsetX = pick(0, 31);
            ds.windowOffsetY = pick(0, 31);
        }
        ds.maskSet = chance(20);
        ds.maskCheck = chance(20);
        ds.skipParity = chance(15) ? pick(0, 1) : -1;
        return ds;
    }

    void vertex(psx::present::RecordVertex& v) {
        v.x = pick(-8, 200);
        v.y = pick(-8, 200);
        v.r = static_cast<std::uint8_t>(pick(0, 255));
        v.g = static_cast<std::uint8_t>(pick(0, 255));
        v.b = static_cast<std::uint8_t>(pick(0, 255));
        v.u = static_cast<std::uint8_t>(pick(0, 255));
        v.v = static_cast<std::uint8_t>(pick(0, 255));
    }

    void texture(FrameRecord& record, DrawPrimitive& p) {
        p.textured = chance(60);
        p.modulated = p.textured && chance(50);
        if (p.textured && p.drawState.mode < 2) {
            std::vector<std::uint16_t> clut(p.drawState.mode == 0 ? 16 : 256);
            for (auto& c : clut)
                c = chance(10) ? 0 : static_cast<std::uint16_t>(pick(0, 0xFFFF));
            p.clutIndex = record.appendClut(clut);
        }
    }

    FrameRecord record(std::uint64_t sequence, int entries) {
        FrameRecord r;
        r.sequence = sequence;
        for (int i = 0; i < entries; ++i) {
            const int what = pick(0, 99);
            if (what < 70) {
                DrawPrimitive p;
                p.drawState = state();
                p.semiTransparent = chance(35);
                const int shape = pick(0, 2);
                if (shape == 0) { // polygon
                    p.kind = 0;
                    p.vertexCount = chance(50) ? 3 : 4;
                    p.gouraud = chance(50);
                    for (int v = 0; v < p.vertexCount; ++v)
                        vertex(p.vertices[static_cast<std::size_t>(v)]);
                    if (p.vertexCount == 4) { // keep quads small and convex enough
                        const auto& a = p.vertices[0];
                        const int w = pick(1, 60), h = pick(1, 60);
                        p.vertices[1].x = a.x + w;
                        p.vertices[1].y = a.y + pick(-4, 4);
                        p.vertices[2].x = a.x + pick(-4, 4);
                        p.vertices[2].y = a.y + h;
                        p.vertices[3].x = a.x + w + pick(-4, 4);
                        p.vertices[3].y = a.y + h + pick(-4, 4);
                    }
                    texture(r, p);
                } else if (shape == 1) { // sprite
                    p.kind = 2;
                    p.vertexCount = 1;
                    vertex(p.vertices[0]);
                    p.width = pick(1, 64);
                    p.height = pick(1, 64);
                    texture(r, p);
                    p.flipX = p.textured && chance(30);
                    p.flipY = p.textured && chance(30);
                } else { // line
                    p.kind = 1;
                    p.vertexCount = 2;
                    p.gouraud = chance(50);
                    vertex(p.vertices[0]);
                    vertex(p.vertices[1]);
                }
                r.append(p);
            } else if (what < 80) {
                VramFill f;
                f.x = pick(0, 200);
                f.y = pick(0, 200);
                f.width = pick(0, 80);
                f.height = pick(0, 80);
                f.colour = static_cast<std::uint16_t>(pick(0, 0xFFFF));
                f.skipParity = chance(20) ? pick(0, 1) : -1;
                r.append(f);
            } else if (what < 90) {
                VramCopy c;
                c.srcX = pick(0, 1023);
                c.srcY = pick(0, 511);
                c.dstX = pick(0, 200);
                c.dstY = pick(0, 200);
                c.width = pick(1, 64);
                c.height = pick(1, 64);
                c.maskSet = chance(20);
                c.maskCheck = chance(20);
                r.append(c);
            } else {
                VramUpload u;
                u.x = pick(0, 1010);
                u.y = pick(0, 500);
                u.width = pick(1, 40);
                u.height = pick(1, 40);
                u.maskSet = chance(20);
                u.maskCheck = chance(20);
                std::vector<std::uint16_t> pixels(static_cast<std::size_t>(u.width * u.height));
                for (auto& w : pixels)
                    w = static_cast<std::uint16_t>(pick(0, 0xFFFF));
                r.appendUpload(u, pixels);
            }
        }
        return r;
    }

private:
    std::mt19937 rng_;
};

class RecordRasterizerGpu : public SharedRenderDevice<RenderFixture> {
protected:
    void TearDown() override {
        raster_.reset();
        RenderFixture::TearDown();
    }

    RecordRasterizer& raster() {
        if (!raster_) raster_ = std::make_unique<RecordRasterizer>(*device_);
        return *raster_;
    }

    // Shows the record on a fresh command buffer and submits it.
    void show(const FrameRecord& record, std::span<const std::uint16_t> vram, int scale,
              const RecordView& view = kPlainView, bool unsealed = false) {
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        raster().show(cmd, record, nullptr, false, unsealed, vram, scale, view, nullptr);
        ASSERT_TRUE(device_->submit(cmd, "test record"));
    }

    // The words of a picture's frame rectangle at its scale, row by row.
    std::vector<std::uint16_t> read(const RecordPicture& picture) {
        std::vector<std::uint16_t> out;
        psx::render::MappedTransfer mapped = raster().download(picture);
        if (!mapped) return out;
        const RecordRect& r = picture.frame;
        out.resize(std::size_t(r.x1 - r.x0) * std::size_t(r.y1 - r.y0) * std::size_t(picture.scale * picture.scale));
        std::memcpy(out.data(), mapped.data(), out.size() * 2);
        return out;
    }

    std::vector<std::uint16_t> readImage() {
        const RecordRasterizer::Plane* image = raster().plane(0);
        return read({image->textures[0], {0, 0, 1024, 512}, {0, 0, 1024, 512}, image->scale});
    }

    std::unique_ptr<RecordRasterizer> raster_;
};

// Reports the first few differing words of two images of one plane's size.
void expectSameImage(const std::vector<std::uint16_t>& gpu, const ModelPlane& model, const std::string& context) {
    ASSERT_EQ(gpu.size(), model.target.size()) << context;
    int wrong = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) {
        if (gpu[i] == model.target[i]) continue;
        ++count;
        if (wrong++ < 6)
            ADD_FAILURE() << context << ": pixel (" << i % std::size_t(model.pixelsWide()) << ","
                          << i / std::size_t(model.pixelsWide()) << ") is " << std::hex << gpu[i] << ", the rules give "
                          << model.target[i] << std::dec;
    }
    EXPECT_EQ(count, 0u) << context << ": differing words";
}

class ShadersAgainstCpu : public RecordRasterizerGpu, public ::testing::WithParamInterface<int> {};

TEST_P(ShadersAgainstCpu, PlannedRecordsMatchTheRulesWordForWord) {
    const int scale = GetParam();
    int seeds = 3;
    if (const char* more = std::getenv("ZENTRIX_RECORD_SHADER_SEEDS")) seeds = std::max(seeds, std::atoi(more));
    for (int n = 0; n < seeds; ++n) {
        const auto seed = static_cast<std::uint32_t>(0x5EC0 + 977 * n + scale);
        const std::string context = "seed " + std::to_string(seed) + " at scale " + std::to_string(scale);
        RecordMaker maker(seed);
        const std::vector<std::uint16_t> vram = maker.vram();
        const FrameRecord first = recordOf(10 + 2 * std::uint64_t(n));
        const FrameRecord second = maker.record(first.sequence + 1, 40);

        raster_.reset();
        show(first, vram, scale);  // re-seeds from VRAM
        show(second, vram, scale); // applies the record on top
        ASSERT_EQ(raster().replayed(), 1u) << context;

        psx::gpu::RecordPlanner planner;
        const auto& plan = planner.plan(second, scale, {}, std::nullopt, true, nullptr);
        ASSERT_TRUE(plan.complete) << context;
        ModelPlane image = modelImage(vram, scale);
        executeModelPlan(plan, std::span<ModelPlane>(&image, 1));
        expectSameImage(readImage(), image, context);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ShadersAgainstCpu, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

// Worked pixels of the console's rules at scale 1: the word drawn at one place over a known background.
struct PixelCase {
    const char* name;
    std::uint16_t background;
    std::uint16_t texel; // the direct-colour texel the sprite samples (at 512,0)
    bool semiTransparent;
    int blend;
    bool maskSet, maskCheck;
    std::uint8_t r, g, b; // modulation (128 leaves the texel)
    bool textured;
    std::uint16_t want;
};

class RulesAtOnePixel : public RecordRasterizerGpu, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(RulesAtOnePixel, DrawsTheWordTheConsoleWould) {
    const PixelCase& c = GetParam();
    std::vector<std::uint16_t> vram(1024 * 512, c.background);
    vram[512] = c.texel;
    DrawPrimitive p = spriteRecord(10, 10, 1, 1);
    p.textured = c.textured;
    p.modulated = c.textured && (c.r != 128 || c.g != 128 || c.b != 128);
    p.semiTransparent = c.semiTransparent;
    p.vertices[0].r = c.r;
    p.vertices[0].g = c.g;
    p.vertices[0].b = c.b;
    p.drawState.pageX = 512;
    p.drawState.blend = c.blend;
    p.drawState.maskSet = c.maskSet;
    p.drawState.maskCheck = c.maskCheck;
    show(recordOf(1), vram, 1);
    show(recordOf(2, {p}), vram, 1);
    const std::vector<std::uint16_t> image = readImage();
    ASSERT_EQ(image.size(), 1024u * 512u);
    EXPECT_EQ(image[10 * 1024 + 10], c.want) << std::hex << image[10 * 1024 + 10];
    EXPECT_EQ(image[10 * 1024 + 11], c.background) << "the sprite is one pixel wide";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RulesAtOnePixel,
    ::testing::Values(
        PixelCase{"TransparentTexelIsNotDrawnEvenWithMaskSet", 0x1234, 0x0000, false, 0, true, false, 128, 128, 128,
                  true, 0x1234},
        PixelCase{"BlackWithBitFifteenIsDrawnAndBlended", 0x0842, 0x8000, true, 0, false, false, 128, 128, 128, true,
                  0x8421},
        PixelCase{"SubtractingBrighterGivesZeroPerChannel", 0x0421, 0xFFFF, true, 2, false, false, 128, 128, 128,
                  true, 0x8000},
        PixelCase{"AddingSaturatesAtThirtyOne", 0x7BDE, 0x8C63, true, 1, false, false, 128, 128, 128, true, 0xFFFF},
        PixelCase{"AddingAQuarter", 0x0000, 0xFFFF, true, 3, false, false, 128, 128, 128, true, 0x9CE7},
        PixelCase{"UntexturedSemiTransparentAlwaysBlendsAndKeepsBit15OnlyFromMaskSet", 0x7FFF, 0, true, 0, false,
                  false, 0, 0, 0, false, 0x3DEF},
        PixelCase{"UntexturedWithMaskSet", 0x0000, 0, false, 0, true, false, 255, 0, 0, false, 0x801F},
        PixelCase{"MaskCheckKeepsAMaskedDestination", 0x8001, 0x7FFF, false, 0, false, true, 128, 128, 128, true,
                  0x8001},
        PixelCase{"ModulationHalvesAndDoubles", 0, 0x4210, false, 0, false, false, 64, 255, 128, true, 0x43E8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordRasterizerGpu, APlanTouchingOnlyTheImageMakesOnePassAndOneSnapshotCopy) {
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    show(recordOf(1), vram, 1);
    DrawPrimitive p = spriteRecord(4, 4, 8, 8);
    const FrameRecord second = recordOf(2, {p});
    psx::gpu::RecordPlanner planner;
    const auto& plan = planner.plan(second, 1, {}, std::nullopt, true, nullptr);
    ASSERT_EQ(plan.batches.size(), 1u);

    SDL_GPUCommandBuffer* cmd = device_->acquire();
    const psx::render::RecordWork before = raster().work();
    raster().execute(cmd, plan, false);
    ASSERT_TRUE(device_->submit(cmd, "test execute"));
    const psx::render::RecordWork& after = raster().work();
    EXPECT_EQ(after.renderPasses - before.renderPasses, 1u);
    EXPECT_EQ(after.drawCalls - before.drawCalls, 1u);
    EXPECT_EQ(after.triangles - before.triangles, 2u);
    // The upload's copy pass and one snapshot copy of the 8x8 written area.
    EXPECT_EQ(after.copyPasses - before.copyPasses, 2u);
    EXPECT_EQ(after.texelsCopied - before.texelsCopied, 64u);
    // An empty pixel pool still binds a buffer: quads, ops, CLUTs and pixels of 32 + 160 + 16 + 16 bytes.
    EXPECT_EQ(after.bytesUploaded - before.bytesUploaded, 224u);
}

// Depth-tested ops are drawn in runs of quads whose ops share their depth kind: a plain run tests depth and
// then pushes it back (two draws), a run that always writes depth is one draw, a stencil-grouped run four;
// a new depth group flips the parity bit, so two overlapping groups are two runs.
TEST_F(RecordRasterizerGpu, DepthTestedOpsDrawInRunsOfOneDepthKind) {
    const auto triangle = [](std::int32_t x) {
        DrawPrimitive t;
        t.kind = 0;
        t.drawState = wholeVramArea();
        t.vertexCount = 3;
        const std::int32_t points[3][2] = {{x, 0}, {x + 40, 0}, {x, 40}};
        for (std::size_t i = 0; i < 3; ++i) {
            t.vertices[i].x = points[i][0];
            t.vertices[i].y = points[i][1];
            t.vertices[i].r = 255;
            t.vertices[i].placeTag = 5;
            t.vertices[i].placeZ = 100.0f;
        }
        return t;
    };
    const psx::present::DepthTest plain{{psx::present::DepthMark{5, 0, 0.0f}}};
    const psx::present::DepthTest always{{psx::present::DepthMark{5, 1, 0.0f}}};
    const psx::present::DepthTest grouped{{psx::present::DepthMark{5, 2, 0.0f}}};
    struct Case {
        const char* name;
        std::vector<psx::present::RecordEntry> entries;
        const psx::present::DepthTest* depth;
        std::uint64_t draws;
    } cases[] = {
        {"one group of two apart", {triangle(0), triangle(100)}, &plain, 2},
        {"two groups of one each", {triangle(0), triangle(0)}, &plain, 4},
        {"depth always written", {triangle(0), triangle(0)}, &always, 1},
        {"stencil groups", {triangle(0)}, &grouped, 4},
    };
    const std::vector<std::uint16_t> vram(1024 * 512, 0);
    show(recordOf(1), vram, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        psx::gpu::RecordPlanner planner;
        const auto& plan = planner.plan(recordOf(2, c.entries), 1, {}, std::nullopt, true, c.depth);
        ASSERT_EQ(plan.batches.size(), 1u);
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        const psx::render::RecordWork before = raster().work();
        raster().execute(cmd, plan, false);
        ASSERT_TRUE(device_->submit(cmd, "test depth runs"));
        const psx::render::RecordWork& after = raster().work();
        EXPECT_EQ(after.renderPasses - before.renderPasses, 1u);
        EXPECT_EQ(after.drawCalls - before.drawCalls, c.draws);
        EXPECT_EQ(after.pipelineBinds - before.pipelineBinds, 1 + c.draws) << "the pass's own, then one per draw";
        EXPECT_NE(raster().plane(0)->textures[4], nullptr) << "the image's depth-stencil texture";
        EXPECT_EQ(readImage()[10 * 1024 + 10], 0x001F) << "the triangle is drawn";
    }
}

// A capture asked for at the batch count is taken after every batch drew: a later read-back op sees what
// the plan wrote there, not what the image held before it.
TEST_F(RecordRasterizerGpu, ACaptureAtTheBatchCountHoldsThePlansDrawing) {
    namespace op_flag = psx::gpu::op_flag;
    const std::vector<std::uint16_t> vram(1024 * 512, 0);
    show(recordOf(1), vram, 2);

    // A fill of 0x1234 over (0, 0)-(4, 4), then the capture of that square.
    psx::gpu::RecordRasterPlan fill;
    fill.scale = 2;
    psx::gpu::RecordOp fillOp{};
    fillOp[0] = static_cast<std::uint32_t>(psx::gpu::RecordOpKind::Fill);
    fillOp[1] = 0x1234;
    fill.ops.push_back(fillOp);
    fill.quads[0].push_back({0, 0, 8, 8, 0, 0, 0, 0});
    psx::gpu::RecordBatch batch;
    batch.planes[0] = {0, 1, {0, 0, 4, 4}};
    fill.batches.push_back(batch);
    fill.capture = psx::gpu::RecordCapture{1, 0, {0, 0, 4, 4}};

    // A sprite at (100, 100) whose texels come from the capture 100 words up and left: each is turned into
    // a CLUT index by its red bits (weight 1, no shift), and the CLUT entry says which index it was.
    std::vector<std::uint16_t> clut(32);
    for (std::size_t i = 0; i < clut.size(); ++i)
        clut[i] = static_cast<std::uint16_t>(0x8000 | i);
    psx::gpu::RecordRasterPlan read;
    read.scale = 2;
    read.clutPool = clut;
    psx::gpu::RecordOp readOp{};
    readOp[0] = static_cast<std::uint32_t>(psx::gpu::RecordOpKind::Rectangle) | op_flag::kTextured | op_flag::kReadBack |
                (2u << 18);
    readOp[10] = static_cast<std::uint32_t>(-100);
    readOp[11] = static_cast<std::uint32_t>(-100);
    readOp[15] = 1;
    read.ops.push_back(readOp);
    read.quads[0].push_back({200, 200, 208, 208, 0, 0, 0, 0});
    batch.planes[0] = {0, 1, {100, 100, 104, 104}};
    read.batches.push_back(batch);

    SDL_GPUCommandBuffer* cmd = device_->acquire();
    raster().execute(cmd, fill, false);
    raster().execute(cmd, read, false);
    ASSERT_TRUE(device_->submit(cmd, "test capture"));
    const std::vector<std::uint16_t> image = readImage();
    ASSERT_EQ(image.size(), 2048u * 1024u);
    EXPECT_EQ(image[0], 0x1234);
    for (const std::size_t at : {std::size_t(200) * 2048 + 200, std::size_t(207) * 2048 + 207})
        EXPECT_EQ(image[at], 0x8000 | (0x1234 & 31)) << std::hex << image[at];
}

// A capture that names no region, or a canvas the rasterizer does not hold, is passed over: the plan
// draws, and no texture with a side of 0 is asked of the device, which a validating device answers by
// stopping the program.
TEST_F(RecordRasterizerGpu, ACaptureOfNothingIsPassedOverAndThePlanDraws) {
    const std::vector<std::uint16_t> vram(1024 * 512, 0);
    show(recordOf(1), vram, 1);
    SdlInjection::get().zeroSidedTextures = 0;
    const struct {
        const char* name;
        psx::gpu::RecordCapture capture;
    } cases[] = {
        {"an empty rectangle before the first batch", {0, 0, {4, 4, 4, 8}}},
        {"an empty rectangle after the last batch", {1, 0, {4, 4, 8, 4}}},
        {"a canvas that does not exist", {0, 1, {0, 0, 4, 4}}},
    };
    std::uint16_t colour = 0x1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        psx::gpu::RecordRasterPlan fill;
        fill.scale = 1;
        psx::gpu::RecordOp fillOp{};
        fillOp[0] = static_cast<std::uint32_t>(psx::gpu::RecordOpKind::Fill);
        fillOp[1] = ++colour;
        fill.ops.push_back(fillOp);
        fill.quads[0].push_back({0, 0, 4, 4, 0, 0, 0, 0});
        psx::gpu::RecordBatch batch;
        batch.planes[0] = {0, 1, {0, 0, 4, 4}};
        fill.batches.push_back(batch);
        fill.capture = c.capture;
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        raster().execute(cmd, fill, false);
        ASSERT_TRUE(device_->submit(cmd, "test capture of nothing"));
        EXPECT_EQ(readImage()[3 * 1024 + 3], colour);
        EXPECT_EQ(SdlInjection::get().zeroSidedTextures, 0);
    }
}

// Texture mode 3 is reserved: the console samples it as direct colour, like mode 2, and so does the shader
// (taken literally, 2 - mode would shift the texel column by 2^32 - 1).
TEST_F(RecordRasterizerGpu, TheReservedTextureModeSamplesDirectColour) {
    namespace op_flag = psx::gpu::op_flag;
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    vram[512] = 0x1234; // the texel at (512, 0)
    vram[513] = 0x5678;
    for (const std::uint32_t mode : {2u, 3u}) {
        SCOPED_TRACE("texture mode " + std::to_string(mode));
        raster_.reset();
        show(recordOf(1), vram, 1);
        // A textured 2x1 rectangle at (10, 10) whose first texel is (u, v) = (0, 0) on the page at x 512.
        psx::gpu::RecordRasterPlan plan;
        plan.scale = 1;
        psx::gpu::RecordOp op{};
        op[0] = static_cast<std::uint32_t>(psx::gpu::RecordOpKind::Rectangle) | op_flag::kTextured | (mode << 18);
        op[2] = op[4] = 0xFFFFFFFFu;
        op[3] = 512;
        op[22] = op[23] = 10;
        plan.ops.push_back(op);
        plan.quads[0].push_back({10, 10, 12, 11, 0, 0, 0, 0});
        psx::gpu::RecordBatch batch;
        batch.planes[0] = {0, 1, {10, 10, 12, 11}};
        plan.batches.push_back(batch);
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        raster().execute(cmd, plan, false);
        ASSERT_TRUE(device_->submit(cmd, "test reserved texture mode"));
        const std::vector<std::uint16_t> image = readImage();
        ASSERT_EQ(image.size(), 1024u * 512u);
        EXPECT_EQ(image[10 * 1024 + 10], 0x1234) << std::hex << image[10 * 1024 + 10];
        EXPECT_EQ(image[10 * 1024 + 11], 0x5678) << std::hex << image[10 * 1024 + 11];
    }
}

TEST_F(RecordRasterizerGpu, FieldsApplyInSequenceAndReseedOtherwise) {
    std::vector<std::uint16_t> vram(1024 * 512, 0x0001);
    DrawPrimitive red = spriteRecord(0, 0, 4, 4);
    red.vertices[0].r = 255;
    struct Step {
        FrameRecord record;
        bool unsealed;
        std::uint64_t replayed, resynced;
        std::uint16_t atOrigin;
    };
    FrameRecord incomplete = recordOf(4, {red});
    incomplete.complete = false;
    std::vector<Step> steps;
    steps.push_back({recordOf(1, {red}), false, 0, 1, 0x0001}); // the first field re-seeds from VRAM
    steps.push_back({recordOf(2, {red}), false, 1, 1, 0x001F}); // the second applies its record
    steps.push_back({recordOf(2, {red}), false, 1, 1, 0x001F}); // the same record changes nothing
    steps.push_back({recordOf(3), false, 2, 1, 0x001F});        // no entries: advances without drawing
    steps.push_back({std::move(incomplete), false, 2, 2, 0x0001}); // never applied: re-seeds
    steps.push_back({recordOf(5, {red}), false, 3, 2, 0x001F});
    steps.push_back({recordOf(7, {red}), false, 3, 3, 0x0001});    // a skipped sequence re-seeds
    steps.push_back({recordOf(8, {red}), true, 4, 3, 0x001F});     // applied, though the device runs ahead
    steps.push_back({recordOf(10), true, 4, 4, 0x0001});           // re-seeded ahead of the records...
    steps.push_back({recordOf(11, {red}), false, 4, 5, 0x0001});   // ...so the next one re-seeds too
    for (std::size_t i = 0; i < steps.size(); ++i) {
        show(steps[i].record, vram, 1, kPlainView, steps[i].unsealed);
        EXPECT_EQ(raster().replayed(), steps[i].replayed) << "step " << i;
        EXPECT_EQ(raster().resynced(), steps[i].resynced) << "step " << i;
        EXPECT_EQ(readImage()[0], steps[i].atOrigin) << "step " << i;
    }
}

// Records the planner refuses: one past the size caps (whole-VRAM copies of 4096 ops each) and one whose
// sprite reads past its CLUT pool.
std::vector<std::pair<const char*, FrameRecord>> refusedRecords(std::uint64_t sequence) {
    std::vector<std::pair<const char*, FrameRecord>> out;
    out.emplace_back("past the caps",
                     recordOf(sequence, std::vector<psx::present::RecordEntry>(
                                            psx::gpu::RecordPlanner::kMaxOps / 4096 + 1, VramCopy{0, 0, 1, 0, 1024, 512})));
    DrawPrimitive clut = spriteRecord(0, 0, 8, 8);
    clut.textured = true;
    clut.drawState.mode = 0;
    clut.clutIndex = 0;
    out.emplace_back("reading past its CLUT pool", recordOf(sequence, {clut}));
    return out;
}

TEST_F(RecordRasterizerGpu, ARefusedRecordShowsItsFieldFromVram) {
    // The device's VRAM before the refused record, and after it.
    const std::vector<std::uint16_t> before(1024 * 512, 0x0001), after(1024 * 512, 0x0002);
    DrawPrimitive red = spriteRecord(0, 0, 4, 4);
    red.vertices[0].r = 255;
    for (auto& [name, refused] : refusedRecords(2)) {
        SCOPED_TRACE(name);
        raster_.reset();
        lines.clear();
        show(recordOf(1), before, 1);
        show(refused, after, 1);
        EXPECT_EQ(count("record 2 is not planned: "), 1);
        EXPECT_EQ(raster().replayed(), 1u) << "taken in sequence";
        EXPECT_EQ(raster().resynced(), 2u) << "and re-seeded";
        EXPECT_EQ(readImage(), after) << "the planes show VRAM, not the field before the record";
        // The re-seeded planes hold the state after the refused record: the next record is applied on them.
        show(recordOf(3, {red}), after, 1);
        EXPECT_EQ(raster().replayed(), 2u);
        EXPECT_EQ(raster().resynced(), 2u);
        const std::vector<std::uint16_t> image = readImage();
        EXPECT_EQ(image[0], 0x001F);
        EXPECT_EQ(image[10], 0x0002);
    }
}

TEST_F(RecordRasterizerGpu, ARefusedRestoredRecordShowsTheRestoredVram) {
    const std::vector<std::uint16_t> vram(1024 * 512, 0x0002);
    DrawPrimitive red = spriteRecord(0, 0, 4, 4);
    red.vertices[0].r = 255;
    for (auto& [name, refused] : refusedRecords(7)) {
        SCOPED_TRACE(name);
        raster_.reset();
        std::vector<FrameRecord> records;
        records.push_back(recordOf(6, {red}));
        records.push_back(std::move(refused));
        raster().restore({}, std::move(records));
        show(recordOf(7), vram, 1);
        EXPECT_EQ(readImage(), vram) << "the redraw stopped at the refused record and the field came from VRAM";
        EXPECT_TRUE(raster().appliedValid());
        EXPECT_EQ(raster().resynced(), 2u);
    }
}

TEST_F(RecordRasterizerGpu, CanvasesFollowTheViewAndTheLeastRecentlyShownGoesFirst) {
    std::vector<std::uint16_t> vram(1024 * 512, 0);
    const RecordView a{{0, 0, 256, 240}, 16, 0, 0}, b{{0, 240, 256, 480}, 16, 0, 0}, c{{256, 0, 512, 240}, 16, 0, 0};
    std::uint64_t seq = 1;
    for (const RecordView* v : {&a, &b, &a})
        show(recordOf(seq++), vram, 1, *v);
    ASSERT_EQ(raster().canvasCount(), 2u);
    show(recordOf(seq++), vram, 1, c);
    ASSERT_EQ(raster().canvasCount(), 2u);
    std::vector<std::int32_t> tops;
    for (std::size_t i = 0; i < raster().canvasCount(); ++i)
        tops.push_back(raster().canvas(i).shape.x0 * 1000 + raster().canvas(i).shape.y0);
    std::sort(tops.begin(), tops.end());
    EXPECT_EQ(tops, (std::vector<std::int32_t>{0, 256000})) << "b was shown least recently";

    // A view of another width keeps neither; a view without margins needs none.
    show(recordOf(seq++), vram, 1, RecordView{{0, 0, 320, 240}, 16, 0, 0});
    EXPECT_EQ(raster().canvasCount(), 1u);
    show(recordOf(seq++), vram, 1, kPlainView);
    EXPECT_EQ(raster().canvasCount(), 0u);

    // A new scale drops every canvas with the image.
    show(recordOf(seq++), vram, 2, a);
    EXPECT_EQ(raster().canvasCount(), 1u);
    show(recordOf(seq++), vram, 3, a);
    EXPECT_EQ(raster().canvasCount(), 1u);
    EXPECT_EQ(raster().scale(), 3);
    EXPECT_EQ(raster().canvas(0).plane.scale, 3);
}

TEST_F(RecordRasterizerGpu, WideningShowsTheMarginsAFullWidthBackgroundReaches) {
    std::vector<std::uint16_t> vram(1024 * 512, 0x0001);
    const RecordView wide{{0, 0, 256, 240}, 16, 0, 0};
    DrawPrimitive background = spriteRecord(0, 0, 256, 240);
    background.vertices[0].b = 255;
    background.drawState.areaX1 = 255;
    FrameRecord first = recordOf(1);
    first.frameWindows = {{{16, 16}, {16, 16}}};
    FrameRecord second = recordOf(2, {background});
    second.frameWindows = {{{16, 16}, {12, 16}}};
    show(first, vram, 2, wide);
    show(second, vram, 2, wide);
    const RecordPicture& shown = raster().shownPicture();
    EXPECT_EQ(shown.frame, (RecordRect{0, 0, 288, 240}));
    EXPECT_EQ(shown.field, (RecordRect{4, 0, 288, 240}));
    EXPECT_EQ(shown.scale, 2);
    const std::vector<std::uint16_t> words = read(shown);
    ASSERT_EQ(words.size(), 576u * 480u);
    const auto at = [&](int x, int y) { return words[std::size_t(y) * 576 + std::size_t(x)]; };
    EXPECT_EQ(at(0, 0), 0x0000) << "a column past the margin in use stays clear";
    EXPECT_EQ(at(8, 10), 0x7C00) << "the left margin in use shows the background";
    EXPECT_EQ(at(300, 100), 0x7C00);
    EXPECT_EQ(at(575, 479), 0x7C00) << "the right margin in use";
}

TEST_F(RecordRasterizerGpu, InterlacedFieldsFillTheUndrawnRowsFromTheirNeighbours) {
    std::vector<std::uint16_t> vram(1024 * 512);
    for (std::size_t y = 0; y < 512; ++y)
        for (std::size_t x = 0; x < 1024; ++x)
            vram[y * 1024 + x] = static_cast<std::uint16_t>(y);
    DrawPrimitive last = spriteRecord(0, 0, 1, 1);
    last.drawState.skipParity = 1;
    const RecordView view{{0, 0, 640, 480}, 0, 0, 0};
    show(recordOf(1, {last}), vram, 2, view);
    const RecordPicture& shown = raster().shownPicture();
    EXPECT_EQ(shown.frame, (RecordRect{0, 0, 640, 480}));
    const std::vector<std::uint16_t> words = read(shown);
    ASSERT_EQ(words.size(), 1280u * 960u);
    for (int row = 0; row < 480; ++row) {
        const std::uint16_t want = static_cast<std::uint16_t>(row & ~1);
        for (int sub = 0; sub < 2; ++sub)
            ASSERT_EQ(words[std::size_t(2 * row + sub) * 1280 + 77], want) << "row " << row;
    }
}

TEST_F(RecordRasterizerGpu, ARestoredStateRedrawsThePictureItSaved) {
    RecordMaker maker(0x7E57);
    const std::vector<std::uint16_t> vram = maker.vram();
    const RecordView wide{{0, 0, 256, 240}, 16, 0, 0};
    std::vector<FrameRecord> records;
    records.push_back(maker.record(6, 30));
    records.push_back(maker.record(7, 30));
    for (auto& r : records)
        r.frameWindows = {{{16, 16}, {16, 16}}};

    show(recordOf(5), vram, 2, wide);
    show(records[0], vram, 2, wide);
    show(records[1], vram, 2, wide);
    const std::vector<std::uint16_t> saved = read(raster().shownPicture());
    const std::vector<psx::render::CanvasWindows> windows = raster().canvasWindows();
    ASSERT_EQ(windows.size(), 1u);

    // A fresh rasterizer gets the windows and the held records, and the VRAM the state held before them.
    raster_.reset();
    std::vector<FrameRecord> copies;
    for (const auto& r : records) {
        FrameRecord copy;
        copy.sequence = r.sequence;
        copy.assignPools(r);
        copy.replaceEntries(r.entries);
        copy.frameWindows = r.frameWindows;
        copies.push_back(std::move(copy));
    }
    raster().restore(windows, std::move(copies));
    show(records[1], vram, 2, wide);
    EXPECT_EQ(read(raster().shownPicture()), saved);
    EXPECT_TRUE(raster().appliedValid());
}

// A state saved before any record was held restores no records: the redraw re-seeds the image and leaves
// nothing applied, so the next field re-seeds from VRAM and the one after it is applied.
TEST_F(RecordRasterizerGpu, ARestoreWithoutRecordsReseedsAndAppliesTheFieldAfter) {
    const std::vector<std::uint16_t> vram(1024 * 512, 0x0003);
    DrawPrimitive red = spriteRecord(0, 0, 4, 4);
    red.vertices[0].r = 255;
    raster().restore({}, {});
    show(recordOf(9, {red}), vram, 1);
    EXPECT_EQ(readImage(), vram) << "the field comes from VRAM";
    EXPECT_EQ(raster().resynced(), 2u) << "the redraw's re-seed and the field's";
    EXPECT_EQ(raster().replayed(), 0u);
    EXPECT_TRUE(raster().appliedValid());
    show(recordOf(10, {red}), vram, 1);
    EXPECT_EQ(raster().replayed(), 1u);
    EXPECT_EQ(readImage()[0], 0x001F);
}

// Builds every field as soon as it is asked for, on the asking thread, from the DejaVu faces: the atlas is
// then complete after two passes over one record, however busy the machine is.
class FieldsBuiltAtOnce final : public psx::present::FieldSource {
public:
    void ask(psx::present::FieldJob job) override {
        std::vector<std::uint8_t> texels = generator_.draw(job);
        built_.push_back({job.generation, job.font, job.glyph, job.key, std::move(texels)});
    }
    void forgetBefore(std::uint64_t) override {}
    std::vector<psx::present::FieldResult> take() override { return std::exchange(built_, {}); }

private:
    psx::present::FieldGenerator generator_{
        [](const std::string& asset) { return "/usr/share/fonts/truetype/dejavu/" + asset; }};
    std::vector<psx::present::FieldResult> built_;
};

class EveryPacketInFontZero final : public psx::present::OutlineGlyphs {
public:
    std::optional<std::uint8_t> fontOf(std::uint32_t) const override { return 0; }
};

TEST_F(RecordRasterizerGpu, OutlineTextDrawsTheAtlasFieldsInPlaceOfTheSheetsTexels) {
    constexpr int kScale = 4, kSide = 16, kAtX = 64, kAtY = 64;
    constexpr std::int32_t kSheetX = 512, kSheetY = 256; // halfwords, lines
    constexpr std::uint16_t kBackground = 0x0421, kInk = 0x7FFF;
    // A 4-bit sheet holding one 16x16 cell: a blocky "O", a ring of value 3 around a hole.
    const auto ring = [](int x, int y) {
        const bool outer = x >= 3 && x < 13 && y >= 2 && y < 14;
        const bool hole = x >= 6 && x < 10 && y >= 5 && y < 11;
        return outer && !hole;
    };
    std::vector<std::uint16_t> vram(1024 * 512, kBackground);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            std::uint16_t& word = vram[std::size_t(kSheetY + y) * 1024 + std::size_t(kSheetX + x / 4)];
            word = static_cast<std::uint16_t>(x % 4 == 0 ? 0 : word);
            if (ring(x, y)) word = static_cast<std::uint16_t>(word | (3 << (4 * (x % 4))));
        }
    psx::present::OutlineGlyphPlace place;
    place.w = kSide;
    place.h = kSide;
    place.code = 'O';
    psx::present::OutlineFont font;
    font.vramX = kSheetX;
    font.vramY = kSheetY;
    font.glyphs = std::span(&place, 1);
    font.face = "DejaVuSans.ttf";
    const std::vector<psx::present::OutlineFont> fonts{font};

    const auto glyphRecord = [&] {
        FrameRecord r = recordOf(2);
        DrawPrimitive p = spriteRecord(kAtX, kAtY, kSide, kSide);
        p.textured = true;
        p.drawState.mode = 0;
        p.drawState.pageX = kSheetX;
        p.drawState.pageY = kSheetY;
        p.packetAddress = 0x80010000;
        std::vector<std::uint16_t> clut(16, 0);
        clut[3] = kInk;
        p.clutIndex = r.appendClut(clut);
        r.append(p);
        return r;
    };
    const auto drawn = [&](const FrameRecord& record, const psx::present::OutlineAtlas* atlas,
                           const std::array<std::uint32_t, 4>& faces) {
        raster_.reset();
        show(recordOf(1), vram, kScale);
        raster().useOutline(atlas, faces);
        show(record, vram, kScale);
        const RecordRasterizer::Plane* image = raster().plane(0);
        const RecordRect area{kAtX, kAtY, kAtX + kSide, kAtY + kSide};
        return read({image->textures[0], area, area, kScale});
    };
    constexpr int kPixels = kSide * kScale;

    // Unmarked, the sprite shows the sheet's texels, each a uniform 4x4 block.
    const std::vector<std::uint16_t> bitmap = drawn(glyphRecord(), nullptr, {});
    ASSERT_EQ(bitmap.size(), std::size_t(kPixels * kPixels));
    for (int y = 0; y < kPixels; ++y)
        for (int x = 0; x < kPixels; ++x)
            ASSERT_EQ(bitmap[std::size_t(y * kPixels + x)], ring(x / kScale, y / kScale) ? kInk : kBackground)
                << "bitmap pixel (" << x << "," << y << ")";

    // Marked, the glyph's field is built from the real face and packed into the atlas.
    psx::present::OutlineText text(std::make_unique<FieldsBuiltAtOnce>());
    const EveryPacketInFontZero finder;
    const psx::input::GlyphSet glyphSet;
    FrameRecord record = glyphRecord();
    for (int pass = 0; pass < 2; ++pass) // the first asks for the field, the second lands it
        psx::present::markGlyphs(fonts, &finder, record.entries, text, vram, glyphSet);
    ASSERT_EQ(std::get<DrawPrimitive>(record.entries[0]).outlineFont, std::optional<std::uint8_t>(0));
    const psx::present::OutlineAtlas* atlas = text.atlas();
    ASSERT_NE(atlas, nullptr);
    const std::vector<std::uint16_t> outlined =
        drawn(record, atlas, psx::present::buttonFaceColours(*atlas, glyphSet));
    ASSERT_EQ(outlined.size(), bitmap.size());

    // What the atlas says each pixel shows: at 4x each pixel samples one field texel at its centre, the
    // 4x4 cell of its sheet texel; inside the median's edge the ink's colour, else the shadow's where the
    // field's fourth channel says so, else nothing (the background stays).
    const psx::present::OutlineFontBox& box = atlas->fonts[0];
    const auto indexEntry = [&](int column, int row) {
        const std::size_t at = std::size_t(row) * std::size_t(atlas->indexWidth) + std::size_t(column);
        return &atlas->index[at * 8];
    };
    const auto fieldTexel = [&](int x, int y) {
        return &atlas->field[(std::size_t(y) * std::size_t(atlas->fieldSize[0]) + std::size_t(x)) * 4];
    };
    const auto pixel = [&](int x, int y) { return outlined[std::size_t(y * kPixels + x)]; };
    int compared = 0, ink = 0, mixedBlocks = 0;
    for (int y = 0; y < kPixels; ++y)
        for (int x = 0; x < kPixels; ++x) {
            const int tx = x / kScale, ty = y / kScale;
            const int ax = 4 * kSheetX + tx - box.originX, ay = kSheetY + ty - box.originY;
            std::uint16_t want = ring(tx, ty) ? kInk : kBackground;
            bool nearEdge = false;
            if (ax >= 0 && ay >= 0 && ax < box.width && ay < box.height) {
                const std::uint8_t* entry = indexEntry(ax, ay + box.indexRow);
                if (entry[3] >= 128) {
                    const std::uint8_t* f = fieldTexel((entry[4] | entry[5] << 8) + x % kScale,
                                                       (entry[6] | entry[7] << 8) + y % kScale);
                    const int median = std::max(std::min(f[0], f[1]), std::min(std::max(f[0], f[1]), f[2]));
                    const std::uint8_t value = median >= 128 ? entry[0] : f[3] >= 128 ? entry[1] : 0;
                    want = value == 3 ? kInk : kBackground;
                    // A texel a hair from the edge may round either way in the driver's filtering.
                    nearEdge = std::abs(median - 128) <= 1 || std::abs(f[3] - 128) <= 1;
                }
            }
            if (pixel(x, y) == kInk) ++ink;
            if (nearEdge) continue;
            ++compared;
            EXPECT_EQ(pixel(x, y), want) << "outline pixel (" << x << "," << y << ")";
        }
    for (int by = 0; by < kSide; ++by)
        for (int bx = 0; bx < kSide; ++bx) {
            bool mixed = false;
            for (int i = 0; i < kScale * kScale; ++i)
                mixed = mixed || pixel(bx * kScale + i % kScale, by * kScale + i / kScale) !=
                                     pixel(bx * kScale, by * kScale);
            mixedBlocks += mixed ? 1 : 0;
        }
    EXPECT_GT(compared, kPixels * kPixels * 9 / 10);
    EXPECT_GT(ink, kPixels * kPixels / 8) << "the ring is drawn";
    EXPECT_GT(mixedBlocks, 8) << "the glyph's edges fall inside sheet texels, not on their borders";
    EXPECT_EQ(pixel(kPixels / 2, kPixels / 2), kBackground) << "the hole stays empty";
    EXPECT_NE(outlined, bitmap);
}

} // namespace
} // namespace zentrix::test
