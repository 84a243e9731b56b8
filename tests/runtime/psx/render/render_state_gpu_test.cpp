// The present clip, the pane build and the host picture on the software Vulkan driver: the clip keeps the
// last 60 presents and writes them as an animated PNG, even once the renderer is latched off; panes clear the
// present image, draw in list order and feed the clip only on the window route; a host picture, taken as
// 4:3, lands in a centred 4:3 viewport of the window's image, or covers a pane's image with its centred part.
#include "psx/game/game.h"
#include "psx/render/present_clip.h"
#include "psx/render/render_device.h"
#include "psx/render/render_state.h"

#include "apng_reader.h"
#include "gpu_draw.h"
#include "render_fixture.h"
#include "shared_render_device.h"

#include "emucore/psx/mdec/mdec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zentrix::test {
namespace {

using psx::present::PixelSize;
using psx::render::Pane;
using psx::render::PresentClip;
using psx::render::RenderDevice;
using psx::render::RenderState;

// Records clips, builds panes and builds host pictures on a shared device, then reads back the
// present image or the written PNG and compares pixels. Pictures of known colours go in,
// PresentClip or RenderState draws them, and the read helper downloads the result. Within a test
// the blocks share one RenderState: the route and the build count carry over from block to block,
// so their order matters. The games run on a minimal runtime that registers no overrides and has
// no debug menu.
class MinimalRuntime : public psx::game::GameRuntime {
public:
    void registerOverrides(Game&) override {}
    psx::game::TitleDebugMenu* debugMenu() const override { return nullptr; }
};

class ClipAndPanes : public SharedRenderDevice<RenderFixture> {
protected:
    // The RGBA bytes of a picture of one colour.
    static std::vector<std::uint8_t> plain(PixelSize size, Rgba8 colour) {
        // Four bytes for each pixel, row after row without padding. A width or height of zero
        // gives an empty vector.
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < size.width * size.height; ++i)
            bytes.insert(bytes.end(), colour.begin(), colour.end());
        return bytes;
    }

    static SDL_GPUTexture* solid(PixelSize size, Rgba8 colour) {
        return device_->makeFilledTexture(size, plain(size, colour));
    }

    static std::vector<Rgba8> read(SDL_GPUTexture* texture, PixelSize size) {
        const auto pixels = static_cast<std::uint32_t>(size.width * size.height);
        SDL_GPUTransferBuffer* transfer =
            device_->makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, pixels * 4);
        // Stays empty when the download fails, so a test that indexes the result has to check its
        // size first.
        std::vector<Rgba8> out;
        {
            // The mapping has a scope of its own so that it ends before the transfer buffer under
            // it is released.
            psx::render::MappedTransfer mapped =
                device_->download(texture, SDL_Rect{0, 0, size.width, size.height}, transfer, "test read-back");
            if (mapped) {
                out.resize(pixels);
                std::memcpy(out.data(), mapped.data(), pixels * 4);
            }
        }
        device_->release(transfer);
        return out;
    }

    std::unique_ptr<Game> makeGame() {
        // These calls take no game object, so what they set is not tied to one Game. They are
        // repeated before a new one is constructed.
        MDEC_BindState(nullptr);
        MDEC_Power();
        return std::make_unique<Game>(runtime_);
    }

    // As a member of the fixture it outlives the Game, which is a local of the test body.
    MinimalRuntime runtime_;
};

TEST_F(ClipAndPanes, ClipKeepsTheLastSixtyPresentsAndWritesThemOldestFirst) {
    PresentClip clip(*device_, true);
    EXPECT_FALSE(clip.write((root / "empty.png").c_str())) << "nothing held yet";
    // 61 pictures of 4x3: each fills 480x360 at x offset 80; picture k has red 4k.
    for (int k = 0; k < 61; ++k) {
        // Red rises in steps of 4 up to 240 at k = 60, so it fits a byte and tells which recording
        // a frame came from.
        SDL_GPUTexture* picture = solid({4, 3}, Rgba8{std::uint8_t(k * 4), 200, 10, 255});
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        // The recording goes into the command buffer and runs when that is submitted, so the
        // picture is released after the submit.
        clip.record(cmd, picture, {4, 3});
        ASSERT_TRUE(device_->submit(cmd, "test record"));
        device_->release(picture);
    }
    EXPECT_EQ(clip.count(), 60);
    // The 61st recording wrapped round and replaced the first in slot 0. Slot 1 is next to be
    // written and so holds the oldest frame.
    EXPECT_EQ(clip.next(), 1);

    // Nothing here creates the "reports" directory, so write has to make it.
    const std::string path = (root / "reports" / "motion.png").string();
    ASSERT_TRUE(clip.write(path.c_str()));
    EXPECT_EQ(count("[image_write"), 0) << "a written clip is not logged";
    const ApngFile file = readApng(path);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.width, 640u);
    EXPECT_EQ(file.height, 360u);
    EXPECT_EQ(file.declaredFrames, 60u);
    ASSERT_EQ(file.frames.size(), 60u);
    ASSERT_EQ(file.delaysMs.size(), 60u);
    // The last frame has no later present to be timed against and is expected at 17 ms. The others
    // are held to a range from 1 to 1000 ms.
    EXPECT_EQ(file.delaysMs.back(), 17u);
    for (std::size_t i = 0; i + 1 < file.delaysMs.size(); ++i) {
        EXPECT_GE(file.delaysMs[i], 1u);
        EXPECT_LE(file.delaysMs[i], 1000u);
    }
    auto pixel = [&](int frame, int x, int y) {
        // Frames are 640 pixels wide at four bytes a pixel, so (320, 180) starts at byte (180 *
        // 640 + 320) * 4.
        const std::uint8_t* p = file.frames[std::size_t(frame)].data() + (y * 640 + x) * 4;
        return Rgba8{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 320, 180), (Rgba8{4, 200, 10, 255})) << "the oldest frame is the second recorded";
    // The newest frame is k = 60, hence red 60 * 4 = 240.
    EXPECT_EQ(pixel(59, 320, 180), (Rgba8{240, 200, 10, 255}));
    // The bars are cleared to transparent black; the clip's file keeps no alpha, so they read as black.
    EXPECT_EQ(pixel(0, 10, 180), (Rgba8{0, 0, 0, 255})) << "the bars are black";
    EXPECT_EQ(pixel(0, 630, 180), (Rgba8{0, 0, 0, 255}));

    // Writing leaves the ring as it was.
    EXPECT_EQ(clip.count(), 60);
    EXPECT_EQ(clip.next(), 1);
}

TEST_F(ClipAndPanes, AClipIsStillWrittenAfterTheRendererIsLatchedOff) {
    PresentClip clip(*device_, true);
    for (std::uint8_t red : {std::uint8_t(10), std::uint8_t(20)}) {
        // A 16:9 picture fills the clip's 640x360 frame without bars. Two frames leave the ring
        // mostly empty, so the order is also tested before it wraps.
        SDL_GPUTexture* picture = solid({16, 9}, Rgba8{red, 0, 0, 255});
        SDL_GPUCommandBuffer* cmd = device_->acquire();
        clip.record(cmd, picture, {16, 9});
        ASSERT_TRUE(device_->submit(cmd, "test record"));
        device_->release(picture);
    }
    // The latch is set by hand once both frames are submitted, so write has to fetch them from a
    // device whose up() is false.
    device_->latchFault(psx::render::FaultCause::Gpu, "control channel", "latched through the control channel");
    ASSERT_FALSE(device_->up());

    const std::string path = (root / "motion.png").string();
    ASSERT_TRUE(clip.write(path.c_str())) << "the frames it holds are still the player's last presents";
    const ApngFile file = readApng(path);
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.frames.size(), 2u);
    EXPECT_EQ(file.delaysMs.back(), 17u);
    // The offset of the red byte of the centre pixel.
    constexpr std::size_t kCentre = (180 * 640 + 320) * 4;
    EXPECT_EQ(file.frames[0][kCentre], 10u) << "oldest first";
    EXPECT_EQ(file.frames[1][kCentre], 20u);
}

TEST_F(ClipAndPanes, DisabledClipRecordsNothing) {
    PresentClip clip(*device_, false);
    SDL_GPUTexture* picture = solid({4, 4}, Rgba8{1, 2, 3, 255});
    SDL_GPUCommandBuffer* cmd = device_->acquire();
    clip.record(cmd, picture, {4, 4});
    // SDL wants an acquired command buffer submitted, even when the clip keeps nothing from it.
    device_->submit(cmd, "test record");
    device_->release(picture);
    EXPECT_EQ(clip.count(), 0);
    EXPECT_FALSE(clip.write((root / "off.png").c_str()));
    // A refused write must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(root / "off.png"));
}

TEST_F(ClipAndPanes, PanesClearTheImageAndDrawInListOrder) {
    auto game = makeGame();
    RenderState state(*game, *device_);
    tallow::enable_channel("pane", true);
    // The destructor switches the channel off again even when an ASSERT leaves the test early.
    struct Quiet {
        ~Quiet() { tallow::enable_channel("pane", false); }
    } quiet;
    const PixelSize size{32, 8};
    state.presentToPane(size);

    {
        SCOPED_TRACE("no drawable pane: the image is cleared to opaque black all the same");
        // A default Pane has neither a texture nor a solid fill. It counts towards the total in
        // the log line but not among those drawn.
        const Pane empty[2] = {Pane{}, Pane{}};
        state.buildPanes(empty);
        EXPECT_EQ(count("[pane] 0 of 2 pane(s) drawn into 32x8"), 1);
        // Calling back() on an empty container is undefined, so this has to stop the test first.
        ASSERT_FALSE(log.levels.empty());
        EXPECT_EQ(log.levels.back(), tallow::Level::debug) << lines.back();
        ASSERT_EQ(state.presentSize(), size);
        EXPECT_EQ(read(state.presentImage(), size), std::vector<Rgba8>(32 * 8, Rgba8{0, 0, 0, 255}));
        EXPECT_EQ(state.builds(), 1u);
        EXPECT_FALSE(state.showPending()) << "no pane host to show it";
        EXPECT_EQ(state.clip().count(), 0) << "pane pictures are not clipped";
    }
    {
        SCOPED_TRACE("a later pane covers an earlier one");
        SDL_GPUTexture* red = solid({1, 1}, Rgba8{255, 0, 0, 255});
        // White covers all 32 columns and red, second in the list, the left 16. Column 4 must
        // therefore be red and column 28 white. Both seams run from 0 to 32, so they cut nothing
        // off either pane.
        Pane white;
        white.solid = true;
        white.width = 32;
        white.height = 8;
        white.seam = {0, 0, 32, 32};
        Pane left;
        left.texture = red;
        left.width = 16;
        left.height = 8;
        left.seam = {0, 0, 32, 32};
        bool builtWith = false;
        state.setPaneHost({[&](bool built) { builtWith = built; }, [] {}});
        const Pane panes[2] = {white, left};
        state.buildPanes(panes);
        EXPECT_EQ(count("[pane] 2 of 2 pane(s) drawn into 32x8"), 1);
        EXPECT_TRUE(state.showPending());
        EXPECT_TRUE(builtWith);
        const auto px = read(state.presentImage(), size);
        ASSERT_EQ(px.size(), std::size_t(32 * 8));
        EXPECT_EQ(px[3 * 32 + 4], (Rgba8{255, 0, 0, 255}));
        EXPECT_EQ(px[3 * 32 + 28], (Rgba8{255, 255, 255, 255}));
        device_->release(red);
    }
    {
        SCOPED_TRACE("on the window route the build feeds the clip");
        state.presentToWindow();
        const Pane none[1] = {Pane{}};
        state.buildPanes(none);
        EXPECT_EQ(state.presentSize(), device_->sinkSize());
        // The count goes from 0 to 1 although the list has no drawable pane. It also shows that
        // the two pane builds before added nothing.
        EXPECT_EQ(state.clip().count(), 1);
        EXPECT_TRUE(state.showPending());
    }
}

// The host picture is a 4:3 one: in the window's present image it fills the largest centred 4:3 viewport
// over black bars, scaled by its opacity; in a pane's image its centred part covers the whole image.
TEST_F(ClipAndPanes, AHostPictureFillsACentredFourByThreeViewportOrCoversAPane) {
    auto game = makeGame();
    game->attachRenderDevice(*device_);
    // The state is taken from the game after the device is attached, so the presenter and the
    // checks work on the same one.
    RenderState& state = *game->renderState;
    const Rgba8 black{0, 0, 0, 255};

    {
        SCOPED_TRACE("window route: the square sink takes a full-width 4:3 band between bars");
        const PixelSize sink = device_->sinkSize();
        // The placement below holds for this size alone: at width 16 a 4:3 picture is 12 high,
        // which leaves bars of 2 rows above and below.
        ASSERT_EQ(sink, (PixelSize{16, 16})) << "the suite's hidden window";
        struct Case {
            float alpha;
            Rgba8 shown;
        };
        // Opacity is held to the range 0 to 1: 7 must look like 1, and -1 gives black. At 0.5 the
        // colour (200, 100, 50) becomes (100, 50, 25), while the image itself stays opaque.
        for (const Case c : {Case{1.0f, {200, 100, 50, 255}}, Case{0.5f, {100, 50, 25, 255}},
                             Case{7.0f, {200, 100, 50, 255}}, Case{-1.0f, {0, 0, 0, 255}}}) {
            SCOPED_TRACE(c.alpha);
            const std::uint64_t builds = state.builds();
            const auto bytes = plain({4, 3}, {200, 100, 50, 255});
            game->presenter.buildHostPicture(bytes.data(), {4, 3}, c.alpha);
            EXPECT_EQ(state.builds(), builds + 1);
            EXPECT_TRUE(state.showPending()) << "shown like a built display";
            EXPECT_EQ(state.hostSize(), (PixelSize{4, 3}));
            EXPECT_EQ(state.placement(), (std::array<std::int32_t, 4>{0, 2, 16, 12}));
            const auto px = read(state.presentImage(), sink);
            ASSERT_EQ(px.size(), std::size_t(16 * 16));
            for (int y = 0; y < 16; ++y) {
                const bool bar = y < 2 || y >= 14;
                for (int x = 0; x < 16; ++x) {
                    const Rgba8 p = px[std::size_t(y * 16 + x)];
                    const Rgba8 want = bar ? black : c.shown;
                    for (int k = 0; k < 4; ++k)
                        ASSERT_NEAR(p[std::size_t(k)], want[std::size_t(k)], 1) << "at " << x << "," << y;
                }
            }
            // Showing uses up the pending picture, so the next check of showPending speaks for its
            // own build.
            state.show();
        }
    }
    {
        SCOPED_TRACE("no picture: an empty size or no bytes build nothing");
        const std::uint64_t builds = state.builds();
        const auto bytes = plain({4, 3}, {1, 2, 3, 255});
        // Each call has one bad argument and is otherwise valid, so a zero width, a negative
        // height and null bytes must each be enough to refuse the picture.
        game->presenter.buildHostPicture(bytes.data(), {0, 3}, 1.0f);
        game->presenter.buildHostPicture(bytes.data(), {4, -1}, 1.0f);
        game->presenter.buildHostPicture(nullptr, {4, 3}, 1.0f);
        EXPECT_EQ(state.builds(), builds);
        EXPECT_FALSE(state.showPending());
        // The size is still that of the last accepted picture, so a refused one does not disturb
        // what is held.
        EXPECT_EQ(state.hostSize(), (PixelSize{4, 3}));
    }
    {
        SCOPED_TRACE("pane route: a wide pane takes the middle rows, a tall one the middle columns");
        // Green where the crop reaches (with the linear sampler's neighbour), red beyond it: a picture
        // drawn whole would show red at the pane's edges.
        struct Case {
            PixelSize pane;
            PixelSize picture;
            bool rows;          // the crop takes rows (a wide pane), else columns
            int first, last;    // the green rows or columns
        };
        // 32x8: source height 8*6*4/(32*3) = 2 rows from row 2; 8x16: source width 8*8*3/(16*4) = 3 columns
        // from column 2.
        for (const Case c : {Case{{32, 8}, {8, 6}, true, 1, 4}, Case{{8, 16}, {8, 8}, false, 1, 5}}) {
            SCOPED_TRACE(c.pane.width);
            std::vector<std::uint8_t> bytes;
            for (int y = 0; y < c.picture.height; ++y)
                for (int x = 0; x < c.picture.width; ++x) {
                    const int at = c.rows ? y : x;
                    // In the 32x8 case the crop is rows 2 and 3, but the pane's first row samples
                    // at 2.125 and so blends in row 1. That is why the green reaches one row
                    // beyond the crop on both sides.
                    const bool green = at >= c.first && at <= c.last;
                    const Rgba8 colour = green ? Rgba8{0, 255, 0, 255} : Rgba8{255, 0, 0, 255};
                    bytes.insert(bytes.end(), colour.begin(), colour.end());
                }
            state.presentToPane(c.pane);
            bool builtWith = false;
            state.setPaneHost({[&](bool built) { builtWith = built; }, [] {}});
            game->presenter.buildHostPicture(bytes.data(), c.picture, 1.0f);
            EXPECT_TRUE(builtWith);
            EXPECT_EQ(state.hostSize(), c.picture) << "re-created at the new size";
            // The viewport covers the whole pane here; the cropping happens in the source
            // rectangle.
            EXPECT_EQ(state.placement(), (std::array<std::int32_t, 4>{0, 0, c.pane.width, c.pane.height}));
            const auto px = read(state.presentImage(), c.pane);
            ASSERT_EQ(px.size(), std::size_t(c.pane.width * c.pane.height));
            // Compared without a tolerance: a blend of equal greens stays pure green, so any trace
            // of red means the crop reached too far.
            for (std::size_t i = 0; i < px.size(); ++i)
                ASSERT_EQ(px[i], (Rgba8{0, 255, 0, 255})) << "pixel " << i;
            // The callback refers to builtWith, which ends with this round of the loop, so the
            // host is removed first.
            state.setPaneHost({});
        }
        state.presentToWindow();
    }
}

} // namespace
} // namespace zentrix::test
