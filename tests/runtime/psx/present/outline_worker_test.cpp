// The field worker's thread and font cache: stopping with work queued, faces that fail once and are not
// tried again, the weight axis, the fit placement, and a build failure handed to the main thread. Results
// are awaited by polling `take`, never by a clock.
#include "psx/present/outline_worker.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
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

// Resolves into the DejaVu directory and counts each asset's look-ups.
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
