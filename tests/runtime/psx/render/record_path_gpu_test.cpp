// The record path of the display build on the software Vulkan driver: GP0 scenes drawn by the device and
// replayed by the record rasterizer at scale 1 agree word for word (the record check); the record path
// follows the render path and 24-bit displays; a state's canvases reach a rasterizer made later; the
// record, device and present shots and their failed writes; the present-sequence capture; raw VRAM, a raw
// dump the disk cannot hold whole, and VRAM words.
#include "guest_fixture.h"
#include "psx/debug/command_args.h"
#include "psx/debug/debug_commands.h"
#include "psx/debug/gpu_perf.h"
#include "psx/game/game.h"
#include "psx/present/display_presenter.h"
#include "psx/present/guest_widescreen.h"
#include "psx/present/render_path.h"
#include "psx/render/gpu_work.h"
#include "psx/render/readback.h"
#include "psx/render/record_rasterizer.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"

#include "apng_reader.h"
#include "file_size_limit.h"
#include "render_fixture.h"
#include "shared_render_device.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::PixelSize;

class RecordPath : public SharedRenderDevice<RenderFixture> {
protected:
    void SetUp() override {
        SharedRenderDevice<RenderFixture>::SetUp();
        if (HasFatalFailure()) return;
        Game& game = machine.game();
        game.attachRenderDevice(*device_);
        // A 320x240 display at (0, 0), switched on.
        gpu().gp1(0x08000001u, 0);
        gpu().gp1(0x05000000u, 0);
        gpu().gp1(0x07000000u | (256u << 10) | 16u, 0);
        gpu().gp1(0x03000000u, 0);
        tallow::enable_channel("recordcheck", true);
    }
    void TearDown() override {
        if (home_) std::filesystem::current_path(*home_);
        tallow::enable_channel("recordcheck", false);
        SharedRenderDevice<RenderFixture>::TearDown();
    }

    // The console's verbs write beneath scratch/ of the working directory: the case's own root, until the
    // case ends, however it ends.
    void workInRoot() {
        if (!home_) home_ = std::filesystem::current_path();
        std::filesystem::current_path(root);
    }
    // One console line run by the Game's verbs; its reply lines.
    std::vector<std::string> console(const std::string& line) {
        std::vector<std::string> reply;
        const psx::debug::CommandArgs args(line);
        machine.game().debugCommands.run(machine.core(), args, [&](std::string_view text) { reply.emplace_back(text); });
        return reply;
    }

    psx::gpu::GpuDevice& gpu() { return machine.game().core.gpuDevice(); }
    void send(std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t w : words)
            gpu().gp0(w, {});
    }
    // Seals the record and presents it: the display build draws it through the record path.
    void commit() { machine.game().framePresenter.commit(&machine.core(), 1); }

    // The numbers of the last "recordcheck" comparison line.
    std::string lastCheck() const {
        std::string last;
        for (const auto& line : lines)
            if (line.find("[recordcheck] seq=") != std::string::npos) last = line;
        return last;
    }

    GuestMachine machine;

private:
    std::optional<std::filesystem::path> home_;
};

// Scenes of GP0 words, each committed as one record; the first commit re-seeds from VRAM, every later
// one is applied on top of the rasterizer's state.
struct Scene {
    const char* name;
    std::vector<std::uint32_t> words;
};

std::vector<std::uint32_t> upload(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t seed) {
    std::vector<std::uint32_t> out{0xA0000000u, (y << 16) | x, (h << 16) | w};
    std::uint32_t v = seed;
    for (std::uint32_t i = 0; i < (w * h + 1) / 2; ++i) {
        v = v * 1103515245u + 12345u;
        out.push_back(v);
    }
    return out;
}

// A vertex position word; negative coordinates keep their 11-bit two's complement.
std::uint32_t at(std::int32_t x, std::int32_t y) {
    return (std::uint32_t(y) & 0xFFFFu) << 16 | (std::uint32_t(x) & 0xFFFFu);
}

// Lines and poly-lines, mono and shaded, drawn over the earlier scenes. Every scene stays inside one
// record, so crossing semi-transparent lines also split batches.
std::vector<Scene> lineScenes() {
    std::vector<Scene> s;
    // Every direction (right to left is exchanged, vertical never), the half-way points of both
    // directions, a one-point line, and the longest line the display shows.
    s.push_back({"mono and shaded lines",
                 {0x40FFFFFFu, at(10, 10), at(300, 20), 0x40F08040u, at(300, 40), at(10, 30), 0x4000FF00u,
                  at(20, 230), at(20, 5), 0x400000FFu, at(0, 2), at(2, 1), 0x40FF0000u, at(0, 0), at(2, 1),
                  0x40808080u, at(50, 50), at(50, 50), 0x4000FFFFu, at(0, 239), at(319, 0), 0x50FF0000u,
                  at(5, 100), 0x000000FFu, at(315, 140), 0x500000FFu, at(200, 220), 0x0000FF00u, at(30, 60),
                  0x50FFFFFFu, at(160, 0), 0x00000000u, at(170, 239), 0x5010F0A0u, at(240, 200), 0x00F01020u,
                  at(240, 120)}});
    // Clipped: lines leaving the drawing area on every side, from negative positions, past the right
    // and bottom edges, through a smaller area with a drawing offset, and one too long to draw.
    s.push_back({"clipped lines",
                 {0x40FF00FFu, at(-40, -30), at(400, 300), 0x5000FFFFu, at(-100, 120), 0x00FF0000u, at(500, 100),
                  0x40FFFF00u, at(310, -20), at(330, 260), 0xE3000000u | (40u << 10) | 40u,
                  0xE4000000u | (199u << 10) | 279u, 0xE5000000u | ((0x800u - 5u) << 11) | 10u, 0x4080FF80u,
                  at(0, 0), at(300, 230), 0x50FF8000u, at(250, 20), 0x000080FFu, at(20, 220), 0x40FFFFFFu,
                  at(30, 100), at(290, 100), 0x408080FFu, at(150, 10), at(150, 230), 0xE3000000u,
                  0xE4000000u | (239u << 10) | 319u, 0xE5000000u, 0x40FFFFFFu, at(-900, 10), at(200, 20)}});
    // Poly-lines: mono with the 0x55555555 terminator, shaded with 0x50005000, a semi-transparent one.
    s.push_back({"poly-lines",
                 {0x4820C0E0u, at(10, 200), at(80, 150), at(60, 60), at(200, 40), at(310, 230), 0x55555555u,
                  0x58FF0000u, at(20, 20), 0x0000FF00u, at(300, 60), 0x000000FFu, at(150, 220), 0x00FFFFFFu,
                  at(20, 20), 0x50005000u, 0xE1000400u | (1u << 5), 0x4AFF4000u, at(0, 120), at(160, 0),
                  at(319, 120), at(160, 239), at(0, 120), 0x55555555u}});
    // Semi-transparent lines in every mode, crossing each other, then a mask set by one line and checked
    // by lines crossing it.
    std::vector<std::uint32_t> blended;
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        const std::int32_t y = 30 + 50 * std::int32_t(mode);
        blended.insert(blended.end(), {0xE1000400u | (mode << 5), 0x42C08040u, at(5, y), at(315, y + 20),
                                       0x52FF0000u, at(315, y), 0x0000FF40u, at(5, y + 25), 0x4240C0FFu,
                                       at(100 + 40 * std::int32_t(mode), 0), at(110 + 40 * std::int32_t(mode), 239)});
    }
    blended.insert(blended.end(), {0xE1000400u, 0xE6000001u, 0x40FF00FFu, at(0, 180), at(319, 180), 0xE6000002u,
                                   0x4000FF00u, at(0, 170), at(319, 190), 0x5000FFFFu, at(160, 100), 0x00FF0000u,
                                   at(161, 239), 0xE6000000u});
    s.push_back({"semi-transparent and masked lines", blended});
    // Dithering on: the record path never dithers, so these colours are the ones whose dither offsets
    // (-4 to 3) all truncate to one 5-bit value (8n + 4 per channel); the scene checks that dithering
    // moves no point and changes nothing else.
    s.push_back({"lines with dithering on",
                 {0xE1000600u, 0x400C8444u, at(3, 3), at(316, 236), 0x50FC7C3Cu, at(316, 3), 0x00FC7C3Cu, at(3, 236),
                  0x48240414u, at(60, 10), at(260, 10), at(260, 230), 0x55555555u, 0xE1000400u}});
    return s;
}

std::vector<Scene> scenes() {
    std::vector<Scene> s;
    const std::uint32_t area[] = {0xE1000400u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u,
                                  0xE6000000u};
    auto with = [&](std::vector<std::uint32_t> body) {
        std::vector<std::uint32_t> w(std::begin(area), std::end(area));
        w.insert(w.end(), body.begin(), body.end());
        return w;
    };
    s.push_back({"fill", with({0x02102030u, 0x00000000u, (240u << 16) | 320u})});
    s.push_back({"flat triangles and quads", with({0x2000FF00u, (10u << 16) | 10u, (20u << 16) | 200u,
                                                   (150u << 16) | 40u, 0x28FF0080u, (100u << 16) | 150u,
                                                   (100u << 16) | 300u, (230u << 16) | 160u, (220u << 16) | 310u})});
    std::vector<std::uint32_t> blends;
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        blends.push_back(0xE1000400u | (mode << 5));
        blends.push_back(0x2280C040u);
        blends.push_back(((20u + 50 * mode) << 16) | 5u);
        blends.push_back(((20u + 50 * mode) << 16) | 300u);
        blends.push_back(((60u + 50 * mode) << 16) | 150u);
    }
    s.push_back({"semi-transparent in every mode", with(blends)});
    s.push_back({"gouraud without dithering",
                 with({0x30FF0000u, (5u << 16) | 5u, 0x0000FF00u, (30u << 16) | 310u, 0x000000FFu, (235u << 16) | 90u})});
    // A 15-bit texture and a 4-bit one with its CLUT beside the display, then textured sprites and
    // triangles: raw, modulated and semi-transparent.
    std::vector<std::uint32_t> textured = upload(640, 0, 64, 64, 7);
    const auto clut = upload(640, 300, 16, 1, 9);
    const auto four = upload(704, 0, 16, 64, 11);
    textured.insert(textured.end(), clut.begin(), clut.end());
    textured.insert(textured.end(), four.begin(), four.end());
    const std::uint32_t page15 = 10u | (2u << 7), page4 = 11u;
    const std::uint32_t clutId = (640u / 16) | (300u << 6);
    const std::vector<std::uint32_t> draws = {
        0xE1000400u | page15, 0x65000000u, (16u << 16) | 16u, 0x00000000u, (48u << 16) | 48u,
        0x64808080u, (16u << 16) | 80u, 0x00000810u, (48u << 16) | 48u,
        0x66406080u, (16u << 16) | 140u, 0x00000000u, (48u << 16) | 48u,
        0xE1000400u | page4, 0x65000000u, (80u << 16) | 16u, (clutId << 16), (64u << 16) | 60u,
        0x24907050u, (120u << 16) | 20u, (clutId << 16) | 0x0000u, (130u << 16) | 200u,
        (page4 << 16) | 0x003Fu, (230u << 16) | 60u, 0x3F20u,
        0x2E808080u, (120u << 16) | 220u, (clutId << 16) | 0x0505u, (125u << 16) | 310u,
        ((page15 | (1u << 5)) << 16) | 0x0A30u, (200u << 16) | 230u, 0x3A08u, (210u << 16) | 300u, 0x3F3Fu};
    textured.insert(textured.end(), draws.begin(), draws.end());
    s.push_back({"textured sprites and polygons", with(textured)});
    s.push_back({"copies", with({0x80000000u, (0u << 16) | 0u, (120u << 16) | 160u, (100u << 16) | 120u})});
    s.push_back({"mask set then checked", with({0xE6000001u, 0x60FF00FFu, (10u << 16) | 10u, (50u << 16) | 50u,
                                                0xE6000002u, 0x6000FF00u, (30u << 16) | 30u, (50u << 16) | 50u})});
    for (Scene& line : lineScenes())
        s.push_back({line.name, with(line.words)});
    return s;
}

TEST_F(RecordPath, AtScaleOneTheRecordReproducesTheDeviceScene) {
    commit(); // the first field re-seeds
    ASSERT_NE(machine.game().renderState, nullptr);
    EXPECT_NE(lastCheck().find("mismatched=0 first=(-1,-1) record=0x0000 device=0x0000"), std::string::npos)
        << lastCheck();
    for (const Scene& scene : scenes()) {
        for (std::uint32_t w : scene.words)
            gpu().gp0(w, {});
        commit();
        const std::string line = lastCheck();
        EXPECT_NE(line.find(" scale=1 "), std::string::npos) << scene.name << ": " << line;
        EXPECT_NE(line.find("mismatched=0 "), std::string::npos) << scene.name << ": " << line;
        EXPECT_NE(line.find(" complete=true "), std::string::npos) << scene.name << ": " << line;
    }
    const psx::render::RecordRasterizer* raster = machine.game().renderState->rasterizer();
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->resynced(), 1u) << "every scene after the first field was applied, not re-seeded";
    EXPECT_EQ(raster->replayed(), scenes().size());
    EXPECT_TRUE(machine.game().renderState->recordPresented());
}

// The start-up build comes before any record was committed: the record path then re-seeds from the
// emulated VRAM, as for an incomplete record, and shows that.
TEST_F(RecordPath, ABuildBeforeTheFirstCommitShowsTheEmulatedVram) {
    const std::uint16_t red = 0x001F;
    gpu().loadImage({100, 100, 1, 1}, std::span(&red, 1), 0);
    ASSERT_EQ(machine.game().framePresenter.currentRecord(), nullptr);
    machine.game().presenter.build(psx::present::PresentCompletion::progress);
    psx::render::RenderState& state = *machine.game().renderState;
    EXPECT_TRUE(state.recordPresented());
    ASSERT_NE(state.rasterizer(), nullptr);
    EXPECT_EQ(state.rasterizer()->resynced(), 1u);
    const std::string line = lastCheck();
    EXPECT_NE(line.find("seq=0 composed=false complete=false entries=0 "), std::string::npos) << line;
    EXPECT_NE(line.find("mismatched=0 first=(-1,-1)"), std::string::npos) << line;
}

TEST_F(RecordPath, TheDevicePathAndTwentyFourBitDisplaysStepAside) {
    Core& core = machine.core();
    core.renderPath = psx::present::RenderPath::device;
    commit();
    EXPECT_FALSE(machine.game().renderState->recordPresented());
    EXPECT_EQ(machine.game().renderState->rasterizer(), nullptr);
    core.renderPath = psx::present::RenderPath::record;
    commit();
    EXPECT_TRUE(machine.game().renderState->recordPresented());
    gpu().gp1(0x08000011u, 0); // 24-bit colour
    commit();
    EXPECT_FALSE(machine.game().renderState->recordPresented());
}

// Each record present hands its work to the performance meter; only a meter that is on keeps it, and only
// then are covered pixels counted.
TEST_F(RecordPath, TheMeterTakesEachRecordPresentsWorkWhileItIsOn) {
    GpuPerf& perf = machine.game().gpuPerf;
    const auto histogramCounts = [&] {
        std::vector<std::uint64_t> counts;
        for (const auto& h : perf.gpuHistograms)
            counts.push_back(h.count());
        return counts;
    };
    const std::vector<std::uint64_t> empty(GpuPerf::kGpuCountNames.size(), 0);
    // A fill, a rectangle, flat triangles with a semi-transparent one between them, and a line in every
    // scene, so each present after the first draws.
    const std::vector<std::uint32_t> scene = {0xE1000400u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u,
                                              0xE5000000u, 0x02102030u, 0x00000000u, (240u << 16) | 320u,
                                              0x2000FF00u, (10u << 16) | 10u, (20u << 16) | 200u, (150u << 16) | 40u,
                                              0x60FF00FFu, (100u << 16) | 200u, (20u << 16) | 30u,
                                              0x228040FFu, (30u << 16) | 20u, (60u << 16) | 220u, (160u << 16) | 60u,
                                              0x2000FF00u, (110u << 16) | 10u, (120u << 16) | 200u, (190u << 16) | 40u,
                                              0x40FFFFFFu, (5u << 16) | 5u, (230u << 16) | 310u};
    commit(); // the first field re-seeds
    const psx::render::RecordRasterizer* raster = machine.game().renderState->rasterizer();
    ASSERT_NE(raster, nullptr);
    struct Case {
        const char* name;
        std::int32_t onState;
    };
    for (const Case c : {Case{"undecided", -1}, Case{"off", 0}}) {
        SCOPED_TRACE(c.name);
        perf.onState = c.onState;
        for (std::uint32_t w : scene)
            gpu().gp0(w, {});
        commit();
        EXPECT_GT(raster->work().drawCalls, 0u) << "the present drew";
        EXPECT_EQ(raster->work().coveredPixels, 0u) << "no pixels are counted for a meter that is not on";
        EXPECT_EQ(histogramCounts(), empty);
    }

    perf.onState = 1;
    perf.recheckCountdown = 1000; // nothing re-reads the channel in between
    // Widened to 16:9 for this present: the new canvas adds clears and copies, so that no two of the eight
    // counters agree and a swapped pair in the meter's mapping shows.
    static psx::present::GuestWidescreenProjection wide;
    machine.runtime().projection = &wide;
    machine.game().mods.aspect = 1;
    for (std::uint32_t w : scene)
        gpu().gp0(w, {});
    commit();
    // Each histogram, found by its name, holds the rasterizer's own counter of that name.
    const psx::render::RecordWork& work = raster->work();
    const std::vector<std::pair<std::string, std::uint64_t psx::render::RecordWork::*>> counters = {
        {"draws", &psx::render::RecordWork::drawCalls},
        {"pipeline binds", &psx::render::RecordWork::pipelineBinds},
        {"render passes", &psx::render::RecordWork::renderPasses},
        {"texture copies", &psx::render::RecordWork::copyPasses},
        {"triangles", &psx::render::RecordWork::triangles},
        {"pixels", &psx::render::RecordWork::coveredPixels},
        {"copy pixels", &psx::render::RecordWork::texelsCopied},
        {"upload", &psx::render::RecordWork::bytesUploaded},
    };
    EXPECT_GT(work.drawCalls, 0u);
    EXPECT_GT(work.coveredPixels, 0u) << "a drawn picture covers pixels";
    EXPECT_GT(work.renderPasses, 0u);
    EXPECT_GT(work.bytesUploaded, 0u);
    ASSERT_EQ(counters.size(), GpuPerf::kGpuCountNames.size());
    for (const auto& entry : counters) {
        const std::string& name = entry.first;
        const auto counter = entry.second;
        SCOPED_TRACE(name);
        const auto row = std::find_if(GpuPerf::kGpuCountNames.begin(), GpuPerf::kGpuCountNames.end(),
                                      [&](const GpuPerf::GpuCountRow& r) { return r.name == name; });
        ASSERT_NE(row, GpuPerf::kGpuCountNames.end());
        const auto& histogram = perf.gpuHistograms[std::size_t(row - GpuPerf::kGpuCountNames.begin())];
        EXPECT_EQ(histogram.count(), 1u) << "one present, one value";
        EXPECT_EQ(histogram.sum(), work.*counter);
    }
    std::set<std::uint64_t> distinct;
    for (const auto& entry : counters)
        distinct.insert(work.*entry.second);
    EXPECT_EQ(distinct.size(), counters.size()) << "two counters agree, so swapping them would go unseen";
    machine.runtime().projection = nullptr;
}

TEST_F(RecordPath, AStateLoadedBeforeTheFirstRecordBuildReachesTheRasterizer) {
    psx::render::RenderState& state = *machine.game().renderState;
    const std::vector<psx::render::CanvasWindows> windows{{{0, 0, 320, 240}, {8, 8}, {4, 8}}};
    std::vector<psx::present::FrameRecord> records(1);
    records[0].sequence = 41;
    state.restoreRecords(windows, std::move(records));
    EXPECT_TRUE(state.restorePending());
    EXPECT_EQ(state.canvasWindows(), windows) << "the pending windows are what a save would keep";
    EXPECT_EQ(state.rasterizer(), nullptr);
    commit();
    ASSERT_NE(state.rasterizer(), nullptr);
    EXPECT_FALSE(state.restorePending()) << "handed to the rasterizer at its creation";
}

TEST_F(RecordPath, ShotsWriteTheRecordPictureAndThePresentedScreen) {
    psx::render::RenderState& state = *machine.game().renderState;
    const std::string early = (root / "early.png").string();
    EXPECT_FALSE(state.recordShot(early.c_str()));
    EXPECT_EQ(count("no record picture has been presented, nothing written to " + early), 1);
    EXPECT_FALSE(state.presentShot(early.c_str()));
    EXPECT_EQ(count("no present image yet, nothing captured for " + early), 1);
    EXPECT_FALSE(std::filesystem::exists(early));

    // Red on the left half, blue on the right, drawn by a record applied after the first field.
    commit();
    send({0xE1000400u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0x020000FFu, 0, (240u << 16) | 160u,
          0x02FF0000u, 160u, (240u << 16) | 160u});
    commit();
    const std::string record = (root / "record.png").string();
    ASSERT_TRUE(state.recordShot(record.c_str()));
    EXPECT_EQ(count("record picture -> " + record + " (320x240 at 1x, from 0,0)"), 1);
    const ApngFile file = readApng(record);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.width, 320u);
    ASSERT_EQ(file.frames.size(), 1u);
    const auto pixel = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* p = file.frames[0].data() + (y * 320 + x) * 4;
        return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel(10, 10), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(310, 230), (std::array<std::uint8_t, 3>{0, 0, 255}));

    // The device shot follows the record path; the present shot reads the screen back.
    const std::string device = (root / "device.ppm").string();
    ASSERT_TRUE(state.shot(device.c_str()));
    EXPECT_EQ(readFile(device).size(), std::string("P6\n320 240\n255\n").size() + 320u * 240u * 3u);
    const std::string present = (root / "present.png").string();
    ASSERT_TRUE(state.presentShot(present.c_str()));
    EXPECT_EQ(count("wrote " + present + " (16x16) non-black"), 1) << allLines();

    // A window resized between two present shots: the second is taken at the window's new size, and the
    // one after the window is back at the old size at that size again.
    SDL_Window* window = device_->window().window();
    ASSERT_NE(window, nullptr);
    const struct {
        int width, height;
    } sizes[] = {{24, 12}, {16, 16}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        ASSERT_TRUE(SDL_SetWindowSize(window, size.width, size.height)) << SDL_GetError();
        SDL_SyncWindow(window);
        ASSERT_EQ(device_->sinkSize(), (PixelSize{size.width, size.height}));
        const std::string resized = (root / ("present_" + std::to_string(size.width) + ".ppm")).string();
        ASSERT_TRUE(state.presentShot(resized.c_str()));
        const std::string header = "P6\n" + std::to_string(size.width) + " " + std::to_string(size.height) + "\n255\n";
        EXPECT_EQ(readFile(resized).size(), header.size() + std::size_t(size.width) * std::size_t(size.height) * 3u);
        EXPECT_EQ(count("wrote " + resized + " (" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                        ") non-black"),
                  1)
            << allLines();
    }

    // A window without area (as a minimised one can report): no shot target of no size is made, which would
    // end the process; the shot is the refused readback's one line, and no file.
    SdlInjection::get().emptyWindow = true;
    ASSERT_EQ(device_->sinkSize(), PixelSize{});
    const std::string empty = (root / "empty_window.png").string();
    lines.clear();
    EXPECT_FALSE(state.presentShot(empty.c_str()));
    ASSERT_EQ(lines.size(), 1u) << allLines();
    EXPECT_TRUE(lines[0].ends_with(
        "] [present_shot:error] the GPU refused the readback, nothing captured for " + empty))
        << lines[0];
    EXPECT_FALSE(std::filesystem::exists(empty));
    EXPECT_TRUE(device_->live());
    SdlInjection::get().emptyWindow = false;
}

// The console's "shot" writes the picture the player sees, as "vkshot" does: on the record path the record
// image at the internal resolution, on the device path the display rectangle that the last build latched.
TEST_F(RecordPath, ShotWritesThePictureThePlayerSeesOnEitherPath) {
    workInRoot();
    // Red on the left half of the display, blue on the right.
    const std::initializer_list<std::uint32_t> picture = {0x020000FFu, 0, (240u << 16) | 160u, 0x02FF0000u, 160u,
                                                         (240u << 16) | 160u};
    const auto pixel = [](const std::string& ppm, std::size_t header, std::size_t width, std::size_t x,
                          std::size_t y) {
        const std::size_t at = header + (y * width + x) * 3;
        return at + 2 < ppm.size() ? std::array<std::uint8_t, 3>{std::uint8_t(ppm[at]), std::uint8_t(ppm[at + 1]),
                                                                 std::uint8_t(ppm[at + 2])}
                                   : std::array<std::uint8_t, 3>{};
    };
    constexpr std::array<std::uint8_t, 3> red{255, 0, 0}, blue{0, 0, 255};
    const psx::render::RenderState& state = *machine.game().renderState;

    machine.game().mods.ires = 2;
    commit();
    send(picture);
    commit();
    ASSERT_TRUE(state.recordPresented());
    console("shot scratch/record.ppm");
    console("vkshot scratch/record_vk.ppm");
    const std::string record = readFile("scratch/record.ppm");
    const std::string wide = "P6\n640 480\n255\n";
    ASSERT_EQ(record.substr(0, wide.size()), wide) << "the record image at twice the console's resolution";
    EXPECT_EQ(record, readFile("scratch/record_vk.ppm"));
    EXPECT_EQ(pixel(record, wide.size(), 640, 10, 10), red);
    EXPECT_EQ(pixel(record, wide.size(), 640, 630, 470), blue);

    machine.core().renderPath = psx::present::RenderPath::device;
    commit();
    ASSERT_FALSE(state.recordPresented());
    // The display moves to an empty part of VRAM after the build: the shot keeps the picture that was built.
    gpu().gp1(0x05000000u | 512u, 0);
    console("shot scratch/device.ppm");
    console("vkshot scratch/device_vk.ppm");
    const std::string device = readFile("scratch/device.ppm");
    const std::string native = "P6\n320 240\n255\n";
    ASSERT_EQ(device.substr(0, native.size()), native);
    EXPECT_EQ(device, readFile("scratch/device_vk.ppm"));
    EXPECT_EQ(pixel(device, native.size(), 320, 10, 10), red);
    EXPECT_EQ(pixel(device, native.size(), 320, 310, 230), blue);
    EXPECT_EQ(count("[gpu_shot] wrote scratch/device.ppm (320x240 @ 0,0)"), 1) << allLines();
}

// The console's shot verbs write at their default paths under scratch/; "preseq" writes the shot of each of
// the display builds it was armed for: on the record path the record image at the internal resolution,
// byte for byte what "shot" writes of the same picture.
TEST_F(RecordPath, TheConsolesShotVerbsWriteTheirFilesAndPreseqShootsTheNextBuilds) {
    workInRoot();
    using Lines = std::vector<std::string>;
    EXPECT_EQ(console("preseq 0"), Lines{"preseq <N> [dir]"});
    EXPECT_EQ(console("preseq"), Lines{"preseq <N> [dir]"});
    EXPECT_EQ(console("preseq 2 /tmp/seq"),
              Lines{"preseq REFUSED: '/tmp/seq' is refused: a console path must start with scratch/, name a file and have no .."});
    EXPECT_EQ(machine.game().renderState->preseqLeft(), 0u);
    // A path through a file is the console's path rule's to refuse.
    std::filesystem::create_directories("scratch");
    std::ofstream("scratch/plain") << "x";
    EXPECT_EQ(console("preseq 2 scratch/plain/seq"),
              Lines{"preseq REFUSED: 'scratch/plain/seq' goes through 'scratch/plain', which is not a folder"});
    // A folder that cannot be made, since a file holds its name, arms nothing: the capture says so on its own
    // channel, and the reply confirms the request as every capture's reply does.
    EXPECT_EQ(console("preseq 2 scratch/plain"), Lines{"preseq armed: next 2 presents -> scratch/plain/p%04d.ppm"});
    EXPECT_EQ(count("[preseq:error] cannot create the parent directory of scratch/plain/p0000.ppm, capture not armed"),
              1)
        << allLines();
    EXPECT_EQ(machine.game().renderState->preseqLeft(), 0u);

    machine.game().mods.ires = 2;
    commit();
    EXPECT_EQ(console("preseq 2 scratch/seq"), Lines{"preseq armed: next 2 presents -> scratch/seq/p%04d.ppm"});
    // Red on the left half of the display, blue on the right.
    send({0x020000FFu, 0, (240u << 16) | 160u, 0x02FF0000u, 160u, (240u << 16) | 160u});
    commit();
    console("shot scratch/first.ppm");
    commit();
    commit();
    EXPECT_EQ(machine.game().renderState->preseqLeft(), 0u);
    const std::string first = readFile("scratch/seq/p0000.ppm");
    const std::string wide = "P6\n640 480\n255\n";
    ASSERT_EQ(first.substr(0, wide.size()), wide) << "the record image at twice the console's resolution";
    EXPECT_EQ(first, readFile("scratch/first.ppm")) << "what the shot of that build writes";
    EXPECT_TRUE(std::filesystem::exists("scratch/seq/p0001.ppm"));
    EXPECT_FALSE(std::filesystem::exists("scratch/seq/p0002.ppm"));
    std::string last;
    for (const auto& line : lines)
        if (line.find("[preseq") != std::string::npos) last = line;
    EXPECT_TRUE(last.ends_with("] [preseq] done: 2 frames -> scratch/seq")) << last;
    EXPECT_EQ(count("[preseq"), 2) << "the blocked folder's line, then the done line: arming is the verb's reply alone";

    EXPECT_EQ(console("shot"), Lines{"shot -> scratch/screenshots/dbg.png [render path = record] guest_scan=240"});
    EXPECT_EQ(console("vkshot"), Lines{"vkshot -> scratch/screenshots/dbg_vk.png"});
    EXPECT_EQ(console("pshot"), Lines{"pshot -> scratch/screenshots/dbg_present.png"});
    for (const char* path : {"scratch/screenshots/dbg.png", "scratch/screenshots/dbg_vk.png",
                             "scratch/screenshots/dbg_present.png"})
        EXPECT_TRUE(std::filesystem::exists(path)) << path << allLines();
}

// A capture whose write fails: the image writer says why on "image_write", then the capture says what went
// missing on its own channel, in that order.
TEST_F(RecordPath, AFailedCaptureIsTheWritersLineThenTheCapturesOwn) {
    psx::render::RenderState& state = *machine.game().renderState;
    const std::string taken = root.string(); // a directory: no image can take its name
    struct Case {
        const char* name;
        psx::present::RenderPath path;
        std::function<bool()> capture;
        std::string line;
    };
    const std::uint8_t black[4] = {0, 0, 0, 255};
    const Case cases[] = {
        {"record shot", psx::present::RenderPath::record, [&] { return state.recordShot(taken.c_str()); },
         "[shot:error] record picture not written to " + taken},
        {"device shot", psx::present::RenderPath::device, [&] { return state.shot(taken.c_str()); },
         "[gpu_shot:error] nothing captured for " + taken},
        {"present shot", psx::present::RenderPath::record, [&] { return state.presentShot(taken.c_str()); },
         "[present_shot:error] nothing captured for " + taken + "; the picture was 0.00% non-black"},
        {"present bytes", psx::present::RenderPath::record,
         [&] { return psx::render::writePresentShot("present_shot", taken.c_str(), black, {1, 1}, false); },
         "[present_shot:error] nothing captured for " + taken + "; the picture was 0.00% non-black"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.core().renderPath = c.path;
        commit();
        lines.clear();
        EXPECT_FALSE(c.capture());
        ASSERT_EQ(lines.size(), 2u) << allLines();
        EXPECT_NE(lines[0].find("[image_write:error] "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(taken), std::string::npos) << "the writer names the path: " << lines[0];
        EXPECT_TRUE(lines[1].ends_with("] " + c.line)) << lines[1];
    }
    machine.core().renderPath = psx::present::RenderPath::record;
}

TEST(PresentShotBytes, BgraComesBackAsRgbAndBlackIsCounted) {
    LogCapture log;
    TempDir temp{"zentrix-shot"};
    // Two pixels: pure red as the swapchain stores it (blue, green, red, alpha), then black.
    const std::uint8_t bgra[8] = {0, 0, 255, 255, 0, 0, 0, 255};
    const std::string path = (temp.path() / "red.png").string();
    ASSERT_TRUE(psx::render::writePresentShot("present_shot", path.c_str(), bgra, {2, 1}, true));
    const ApngFile file = readApng(path);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.frames.size(), 1u);
    EXPECT_EQ(file.frames[0][0], 255) << "red";
    EXPECT_EQ(file.frames[0][2], 0);
    EXPECT_EQ(log.count("wrote " + path + " (2x1) non-black 1/2 (50.00%)"), 1u);

    const std::uint8_t black[4] = {0, 0, 0, 255};
    const std::string dark = (temp.path() / "dark.ppm").string();
    ASSERT_TRUE(psx::render::writePresentShot("present_shot", dark.c_str(), black, {1, 1}, false));
    EXPECT_EQ(log.count("non-black 0/1 (0.00%)"), 1u);
    // A directory in the way: nothing is written and the share is still told.
    const std::string taken = temp.path().string();
    EXPECT_FALSE(psx::render::writePresentShot("present_shot", taken.c_str(), black, {1, 1}, false));
    EXPECT_EQ(log.count("nothing captured for " + taken + "; the picture was 0.00% non-black"), 1u);
}

TEST(VramReadback, RawDumpsAreOneMebibyteAndWordsWrapWithinTheRow) {
    LogCapture log;
    GuestMachine machine;
    TempDir temp{"zentrix-vram"};
    std::vector<std::uint16_t> row(1024);
    for (std::size_t x = 0; x < row.size(); ++x)
        row[x] = static_cast<std::uint16_t>(0x1000 + x);
    machine.core().gpuDevice().loadImage({0, 7, 1024, 1}, row, 0);

    const std::string raw = (temp.path() / "vram.bin").string();
    ASSERT_TRUE(psx::render::vramRaw(machine.core(), raw.c_str()));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 1048576u);
    EXPECT_EQ(std::uint8_t(bytes[(7 * 1024 + 2) * 2]), 0x02) << "little-endian: the low byte first";
    EXPECT_EQ(std::uint8_t(bytes[(7 * 1024 + 2) * 2 + 1]), 0x10);
    EXPECT_EQ(log.count("[gpu_vram] wrote raw " + raw + " (1024x512 u16)"), 1u);
    // A file that cannot be opened is one error line in the capture's own words, and nothing on disk.
    const std::string unopenable = (temp.path() / "no" / "such" / "dir.bin").string();
    EXPECT_FALSE(psx::render::vramRaw(machine.core(), unopenable.c_str()));
    const std::vector<std::string> lines = log.snapshot();
    const auto failed = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.find(":error]") != std::string::npos; });
    ASSERT_NE(failed, lines.end());
    EXPECT_TRUE(failed->ends_with("[gpu_vram:error] could not open " + unopenable + ", nothing written")) << *failed;
    EXPECT_EQ(log.count(":error]"), 1u);
    EXPECT_FALSE(std::filesystem::exists(unopenable));

    // A region is written as an image of its own size, and said with its origin; a path no image can take
    // is the writer's line, then the capture's.
    const std::string region = (temp.path() / "region.ppm").string();
    ASSERT_TRUE(psx::render::vramRegion(machine.core(), region.c_str(), {1000, 7, 48, 2}));
    std::ifstream regionFile(region, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(regionFile)), {});
    const std::string header = "P6\n48 2\n255\n";
    ASSERT_EQ(image.size(), header.size() + 48u * 2u * 3u);
    EXPECT_EQ(image.substr(0, header.size()), header);
    // Column 1000 of row 7 holds 0x13E8: red 8, green 31, blue 4, each widened to eight bits.
    EXPECT_EQ(image.substr(header.size(), 3), "\x42\xFF\x21");
    EXPECT_EQ(log.count("[gpu_vram] wrote " + region + " (48x2 @ 1000,7)"), 1u);
    const std::string taken = temp.path().string();
    EXPECT_FALSE(psx::render::vramRegion(machine.core(), taken.c_str(), {0, 0, 4, 4}));
    const std::vector<std::string> after = log.snapshot();
    ASSERT_GE(after.size(), 2u);
    EXPECT_NE(after[after.size() - 2].find("[image_write:error]"), std::string::npos) << after[after.size() - 2];
    EXPECT_TRUE(after.back().ends_with("[gpu_vram:error] nothing captured for " + taken)) << after.back();

    std::vector<std::uint16_t> words(8);
    psx::render::vramWords(machine.core(), {1020, 7 + 512}, words);
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x13FC, 0x13FD, 0x13FE, 0x13FF, 0x1000, 0x1001, 0x1002, 0x1003}));
}

// A raw dump the disk cannot hold whole is one error line in the capture's own words, and no file: a part of
// the words under the name would read as a whole VRAM cut short.
TEST(VramReadback, ARawDumpThatCannotBeWrittenWholeLeavesNoFile) {
    LogCapture log;
    GuestMachine machine;
    TempDir temp{"zentrix-vram"};
    const std::string raw = (temp.path() / "cut.bin").string();
    bool wrote = true;
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        wrote = psx::render::vramRaw(machine.core(), raw.c_str());
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(log.count("[gpu_vram:error] could not write " + raw + ", nothing written"), 1u);
    EXPECT_EQ(log.count(":error]"), 1u);
    EXPECT_EQ(log.count("wrote raw"), 0u);
    EXPECT_FALSE(std::filesystem::exists(raw));

    // The next dump, with room, is whole.
    ASSERT_TRUE(psx::render::vramRaw(machine.core(), raw.c_str()));
    EXPECT_EQ(std::filesystem::file_size(raw), 1048576u);
}

} // namespace
} // namespace zentrix::test
