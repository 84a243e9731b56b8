// The field worker's thread and font cache: stopping with work queued, faces that fail once and are not
// tried again, the weight axis, the fit placement, and a build failure handed to the main thread. Results
// are awaited by polling `take`, never by a clock.
#include "psx/present/outline_worker.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using psx::present::FieldJob;
using psx::present::FieldResult;
using psx::present::FieldWorker;

FieldJob workerJob(std::string asset, char32_t code = U'H', double weight = 0) {
    FieldJob job;
    job.key.code = static_cast<std::int32_t>(code);
    job.key.x1 = 4;
    job.key.y1 = 6;
    job.fontAsset = std::move(asset);
    job.weight = weight;
    job.w = 4;
    job.h = 6;
    return job;
}

std::vector<FieldResult> awaitResults(FieldWorker& worker, std::size_t count) {
    std::vector<FieldResult> all;
    while (all.size() < count) {
        for (FieldResult& r : worker.take()) all.push_back(std::move(r));
        std::this_thread::yield();
    }
    return all;
}

// Resolves into the DejaVu directory (the missing asset to no path, the rejected one to itself) and counts
// every look-up.
struct CountingFonts {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::string missing;
    std::string rejected;
    psx::present::FontResolver resolver() const {
        return [calls = calls, missing = missing, rejected = rejected](const std::string& asset) -> std::string {
            calls->fetch_add(1);
            if (asset == missing) return {};
            if (asset == rejected) return rejected;
            return "/usr/share/fonts/truetype/dejavu/" + asset;
        };
    }
};

TEST(OutlineWorker, StopsAfterTheJobInHandLeavingQueuedJobsUnbuilt) {
    auto inHand = std::make_shared<std::atomic<bool>>(false);
    auto looked = std::make_shared<std::atomic<int>>(0);
    FieldWorker* self = nullptr;
    auto worker = std::make_unique<FieldWorker>([&self, inHand, looked](const std::string& asset) -> std::string {
        looked->fetch_add(1);
        inHand->store(true);
        // Hold the first job until the owner has begun to stop the thread.
        while (!self->stopping()) std::this_thread::yield();
        return "/usr/share/fonts/truetype/dejavu/" + asset;
    });
    self = worker.get();
    worker->ask(workerJob("DejaVuSans.ttf"));
    while (!inHand->load()) std::this_thread::yield();
    // Each of these would need a face of its own, so building one would look it up.
    worker->ask(workerJob("DejaVuSerif.ttf"));
    worker->ask(workerJob("DejaVuSansMono.ttf"));
    worker.reset();
    EXPECT_EQ(looked->load(), 1);
}

TEST(OutlineWorker, AMissingOrRejectedFaceIsTriedOnce) {
    zentrix::test::TempDir dir;
    std::string junk = (dir / "junk.ttf").string();
    std::ofstream(junk) << "not a font at all";
    CountingFonts fonts;
    fonts.missing = "gone.ttf";
    fonts.rejected = junk;
    zentrix::test::LogCapture log;
    {
        FieldWorker worker(fonts.resolver());
        for (int i = 0; i < 2; ++i) {
            worker.ask(workerJob("gone.ttf"));
            worker.ask(workerJob(junk));
        }
        for (const FieldResult& r : awaitResults(worker, 4)) EXPECT_TRUE(r.texels.empty());
    }
    EXPECT_EQ(fonts.calls->load(), 2);
    EXPECT_EQ(log.count("present but FreeType rejected it"), 1u);
    EXPECT_EQ(log.count("no outline for the glyph at (0, 0) (U+0048); it draws its bitmap"), 4u);
}

TEST(OutlineWorker, AWeightIsSetOnlyWhenNotZeroAndItsAbsentAxisLoggedOncePerKey) {
    CountingFonts fonts;
    zentrix::test::LogCapture log;
    double nan = std::numeric_limits<double>::quiet_NaN();
    {
        FieldWorker worker(fonts.resolver());
        for (double weight : {0.0, 0.0, 700.0, 700.0, nan, nan}) worker.ask(workerJob("DejaVuSans.ttf", U'H', weight));
        // The face is still used without its axis.
        for (const FieldResult& r : awaitResults(worker, 6)) EXPECT_FALSE(r.texels.empty());
    }
    EXPECT_EQ(fonts.calls->load(), 3); // one load per (asset, weight), NaN included
    EXPECT_EQ(log.count("has no weight axis to set to"), 2u);
    EXPECT_EQ(log.count("has no weight axis to set to 700"), 1u);
    EXPECT_EQ(log.count("has no weight axis to set to nan"), 1u);
}

TEST(OutlineWorker, TakeRethrowsTheExceptionThatEndedTheThread) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    FieldWorker worker([calls](const std::string&) -> std::string {
        calls->fetch_add(1);
        throw std::runtime_error("the asset set broke");
    });
    worker.ask(workerJob("a.ttf"));
    worker.ask(workerJob("b.ttf"));
    bool thrown = false;
    while (!thrown) {
        try {
            EXPECT_TRUE(worker.take().empty());
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the asset set broke");
            thrown = true;
        }
        std::this_thread::yield();
    }
    EXPECT_THROW(worker.take(), std::runtime_error);
    EXPECT_EQ(calls->load(), 1); // no later job is built
}

TEST(OutlineWorker, ForgetBeforeDropsOlderQueuedJobs) {
    auto inHand = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    FieldWorker worker([inHand, release](const std::string& asset) -> std::string {
        inHand->store(true);
        while (!release->load()) std::this_thread::yield();
        return "/usr/share/fonts/truetype/dejavu/" + asset;
    });
    FieldJob first = workerJob("DejaVuSans.ttf");
    first.generation = 1;
    worker.ask(first);
    while (!inHand->load()) std::this_thread::yield();
    for (std::uint64_t generation : {1u, 2u, 1u, 3u}) {
        FieldJob job = workerJob("DejaVuSans.ttf", U'x');
        job.generation = generation;
        worker.ask(job);
    }
    worker.forgetBefore(2);
    release->store(true);
    // The job in hand is finished; of the queued ones only generations 2 and 3 remain.
    std::vector<std::uint64_t> generations;
    for (const FieldResult& r : awaitResults(worker, 3)) generations.push_back(r.generation);
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(worker.take().empty());
}

// A TrueType font of two glyphs beside an empty glyph 0, each one contour of two points: U+0041 a vertical
// line and U+0042 a horizontal one. Real faces hold no such outline, but a font file can.
std::vector<std::uint8_t> lineFont() {
    struct Bytes {
        std::vector<std::uint8_t> b;
        void u16(std::uint32_t v) {
            b.push_back(static_cast<std::uint8_t>(v >> 8));
            b.push_back(static_cast<std::uint8_t>(v));
        }
        void u32(std::uint32_t v) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        }
        void zeros(std::size_t n) { b.insert(b.end(), n, 0); }
    };
    Bytes head, hhea, maxp, hmtx, cmap, loca, glyf;
    head.u32(0x00010000);
    head.u32(0x00010000);
    head.u32(0);          // checksum adjustment
    head.u32(0x5F0F3CF5); // magic
    head.u16(0);          // flags
    head.u16(1000);       // units per em
    head.zeros(16);       // created, modified
    for (std::uint32_t v : {0u, 0u, 600u, 700u}) head.u16(v);
    head.u16(0);  // mac style
    head.u16(8);  // lowest readable size
    head.u16(2);  // direction hint
    head.u16(0);  // short offsets
    head.u16(0);  // glyph data format
    hhea.u32(0x00010000);
    hhea.u16(800);
    hhea.u16(0x10000 - 200);
    hhea.u16(0);
    hhea.u16(700); // widest advance
    hhea.zeros(4); // least left and right side bearings
    hhea.u16(600); // widest extent
    hhea.u16(1);   // caret rise
    hhea.zeros(2 + 2 + 8 + 2);
    hhea.u16(3); // advances
    maxp.u32(0x00010000);
    maxp.u16(3); // glyphs
    maxp.u16(2); // points
    maxp.u16(1); // contours
    maxp.zeros(4);
    maxp.u16(2); // zones
    maxp.zeros(18);
    for (int g = 0; g < 3; ++g) {
        hmtx.u16(700);
        hmtx.u16(0);
    }
    // One glyph of one contour from (0, 0) to (x, y), both points on the outline, 16-bit coordinates.
    const auto line = [&](std::uint32_t x, std::uint32_t y) {
        for (std::uint32_t v : {1u, 0u, 0u, x, y}) glyf.u16(v); // contours, then the box
        glyf.u16(1);                                              // last point of the contour
        glyf.u16(0);                                              // no instructions
        glyf.b.push_back(0x01);
        glyf.b.push_back(0x01);
        for (std::uint32_t v : {0u, x, 0u, y}) glyf.u16(v); // x deltas, then y deltas
    };
    loca.u16(0);
    loca.u16(0); // glyph 0 holds nothing
    line(0, 700);
    loca.u16(static_cast<std::uint32_t>(glyf.b.size() / 2));
    line(600, 0);
    loca.u16(static_cast<std::uint32_t>(glyf.b.size() / 2));
    // Format 4: 'A'..'B' to glyphs 1..2, then the closing segment.
    cmap.u16(0);
    cmap.u16(1);
    cmap.u16(3);
    cmap.u16(1);
    cmap.u32(12);
    cmap.u16(4);
    cmap.u16(32); // length
    cmap.u16(0);
    cmap.u16(4); // two segments
    cmap.u16(4);
    cmap.u16(1);
    cmap.u16(0);
    for (std::uint32_t v : {0x42u, 0xFFFFu, 0u, 0x41u, 0xFFFFu, 0x10000u - 0x40u, 1u, 0u, 0u}) cmap.u16(v);

    const std::pair<const char*, Bytes*> tables[] = {{"cmap", &cmap}, {"glyf", &glyf}, {"head", &head},
                                                     {"hhea", &hhea}, {"hmtx", &hmtx}, {"loca", &loca},
                                                     {"maxp", &maxp}};
    Bytes font;
    font.u32(0x00010000);
    font.u16(7);
    font.u16(64);
    font.u16(2);
    font.u16(7 * 16 - 64);
    std::uint32_t offset = 12 + 7 * 16;
    for (const auto& [tag, table] : tables) {
        for (int i = 0; i < 4; ++i) font.b.push_back(static_cast<std::uint8_t>(tag[i]));
        font.u32(0); // checksum, which FreeType does not check
        font.u32(offset);
        font.u32(static_cast<std::uint32_t>(table->b.size()));
        offset += static_cast<std::uint32_t>((table->b.size() + 3) & ~std::size_t{3});
    }
    for (const auto& [tag, table] : tables) {
        font.b.insert(font.b.end(), table->b.begin(), table->b.end());
        font.zeros((4 - table->b.size() % 4) % 4);
    }
    return font.b;
}

// An outline without width or height cannot be stretched onto the ink box (its scale would divide by 0):
// the glyph has no outline and keeps drawing its bitmap, rather than landing a field that draws nothing.
TEST(OutlineWorker, AnOutlineWithoutAreaIsNoOutline) {
    zentrix::test::TempDir dir;
    const std::string path = (dir / "lines.ttf").string();
    const std::vector<std::uint8_t> bytes = lineFont();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    zentrix::test::LogCapture log;
    psx::present::FieldGenerator generator([path](const std::string&) { return path; });
    for (const char32_t code : {U'A', U'B'}) {
        for (const bool fit : {false, true}) {
            FieldJob job = workerJob("lines.ttf", code);
            job.fitToMetrics = fit;
            EXPECT_TRUE(generator.draw(job).empty()) << static_cast<std::uint32_t>(code) << " fit " << fit;
        }
    }
    EXPECT_EQ(log.count("no outline for the glyph at (0, 0) (U+0041); it draws its bitmap"), 2u);
    EXPECT_EQ(log.count("no outline for the glyph at (0, 0) (U+0042); it draws its bitmap"), 2u);
    EXPECT_EQ(log.count("present but FreeType rejected it"), 0u);
}

struct PlacementCase {
    std::string name;
    int x0, x1, w;
    double glyphWidth; // r - l in em
    double expectLeft;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class OutlinePlacement : public testing::TestWithParam<PlacementCase> {};

// Fit mode with a 1-em tall face: the horizontal scale is 4h per em, capped by the room on the right.
TEST_P(OutlinePlacement, FitModeCentresOnTheInkBoxAndNeverStartsLeftOfZero) {
    const PlacementCase& c = GetParam();
    FieldJob job = workerJob("x");
    job.fitToMetrics = true;
    job.key.x0 = c.x0;
    job.key.x1 = c.x1;
    job.key.y0 = 0;
    job.key.y1 = 8;
    job.w = c.w;
    job.h = 8;
    psx::present::FieldPlacement p = psx::present::placeField(job, {0, 0, c.glyphWidth, 1}, 1.0);
    EXPECT_DOUBLE_EQ(p.left, c.expectLeft);
    EXPECT_GE(p.left, 0);
    EXPECT_LE(p.left + c.glyphWidth * p.scaleX, 4.0 * c.w + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutlinePlacement,
    testing::Values(
        // A glyph a quarter em wide over an ink box of 4..12 field texels: 8 texels wide at 32 per em,
        // centred on the box's centre 8 => left 4.
        PlacementCase{"narrow_glyph_centred", 1, 3, 8, 0.25, 4.0},
        // Half an em (16 texels) over a 4-texel box at the cell's left edge: centred would be -6.
        PlacementCase{"wide_glyph_starts_at_0", 0, 1, 8, 0.5, 0.0}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

} // namespace
