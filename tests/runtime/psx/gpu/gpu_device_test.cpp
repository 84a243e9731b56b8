// The GPU device: binding and parking the one core, timing in slices, host images, pictures, the display
// area and the core's state.
#include "log_capture.h"
#include "psx/gpu/gpu_device.h"

#include "emucore/psx/gpu/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

using namespace psx::gpu;
using zentrix::test::LogCapture;

void fill(GpuDevice& d, std::uint32_t colour, std::uint32_t xy, std::uint32_t wh) {
    d.gp0(0x02000000 | colour, {});
    d.gp0(xy, {});
    d.gp0(wh, {});
}

TEST(GpuDevice, ClockRunsTheCoreOnlyForward) {
    GpuDevice d;
    EXPECT_EQ(d.clockTicks(), std::nullopt);
    d.advanceTo(1000);
    EXPECT_EQ(d.clockTicks(), std::optional<std::uint64_t>(1000)) << "the first advance only sets the clock";
    const std::uint32_t line = GPU_GetScanlineNum();
    d.advanceTo(1000 + 2150 * 10); // ten lines
    EXPECT_NE(GPU_GetScanlineNum(), line);
    EXPECT_EQ(GPU.DrawTimeAvail, kGpuDrawTimeGrant);
    const std::uint32_t after = GPU_GetScanlineNum();
    d.advanceTo(50);
    EXPECT_EQ(d.clockTicks(), std::optional<std::uint64_t>(50)) << "an earlier tick moves the clock back";
    EXPECT_EQ(GPU_GetScanlineNum(), after) << "without running the core";
    // Past a whole field's end the scanout surface is still attached.
    d.advanceTo(50 + 600000);
    EXPECT_NE(GPU.frame, nullptr);
}

TEST(GpuDevice, TwoDevicesAlternateWithTheirOwnState) {
    GpuDevice a;
    fill(a, 0x0000FF, 0x00000000, 0x00010010);
    a.gp0(0xE5000010, {});
    GpuDevice b;
    b.gp0(0xE5000020, {});
    EXPECT_TRUE(b.isBound());
    EXPECT_EQ(b.vram()[0], 0) << "a device bound for the first time starts from power-on";
    fill(b, 0xFF0000, 0x00000000, 0x00010010);
    EXPECT_EQ(a.vram()[0], 0x001F);
    EXPECT_EQ(a.drawState().offsetX, 0x10);
    EXPECT_EQ(b.vram()[0], 0x7C00);
    EXPECT_EQ(b.drawState().offsetX, 0x20);
    EXPECT_EQ(a.vram()[0], 0x001F);
    EXPECT_TRUE(a.isBound());
    EXPECT_TRUE(a.recordTap().inStepNow());
    EXPECT_TRUE(b.recordTap().inStepNow());
}

// Each device draws with its own cached palette. Both devices draw a 4-bit sprite through the same CLUT
// position, where each VRAM holds a colour of its own; when the first device is bound again its sprite
// still takes its own colour, not the one the other device left in the core's CLUT cache.
TEST(GpuDevice, EachDeviceKeepsItsOwnCachedPalette) {
    const auto drawSprite = [](GpuDevice& d, std::uint32_t x) {
        d.gp0(0xE3000000, {});
        d.gp0(0xE4000000 | 511u << 10 | 1023u, {});
        d.gp0(0xE1000001, {}); // texture page x 64, 4-bit texels (all 0 here)
        d.gp0(0x65000000, {});
        d.gp0(100u << 16 | x, {});
        d.gp0((500u << 6) << 16, {}); // CLUT at (0, 500), texel (0, 0)
        d.gp0(0x00010001, {});
    };
    GpuDevice a;
    fill(a, 0x0000FF, 500u << 16, 0x00010010);
    drawSprite(a, 100);
    GpuDevice b;
    fill(b, 0xFF0000, 500u << 16, 0x00010010);
    drawSprite(b, 100);
    drawSprite(a, 101);
    EXPECT_EQ(a.vram()[100 * 1024 + 100], 0x001F);
    EXPECT_EQ(a.vram()[100 * 1024 + 101], 0x001F) << "the first device's palette";
    EXPECT_EQ(b.vram()[100 * 1024 + 100], 0x7C00);
}

TEST(GpuDevice, LoadImage) {
    GpuDevice d;
    const std::uint64_t accepted = zentrix_gpu_census[kCensusAccepted];
    d.loadImage({5, 5, 0, 4}, {}, 3);
    EXPECT_EQ(zentrix_gpu_census[kCensusAccepted], accepted) << "width 0 sends nothing";
    const std::uint16_t pixels[] = {0x1111, 0x2222, 0x3333};
    d.loadImage({1021, 511, 3, 1}, pixels, 9);
    EXPECT_EQ(zentrix_gpu_census[kCensusAccepted], accepted + 3 + 2) << "three pixels travel in two words";
    const auto vram = d.vram();
    EXPECT_EQ(vram[511 * 1024 + 1021], 0x1111);
    EXPECT_EQ(vram[511 * 1024 + 1023], 0x3333);
    EXPECT_EQ(vram[511 * 1024 + 0], 0) << "the last word's high half is not a pixel";
    const auto& record = d.recordTap().recordInProgress();
    ASSERT_EQ(record.entries.size(), 1u);
    const auto& upload = std::get<psx::present::VramUpload>(record.entries[0]);
    EXPECT_EQ(record.pixels(upload).size(), 3u);
    EXPECT_EQ(upload.x, 1021);

    // An image wider than VRAM sends the part of each row that fits, as one transfer: none of its pixels
    // reaches the core as a command. Row r holds r + 1 in its first 1024 pixels and 0xFFFF past them.
    const std::uint64_t executed = zentrix_gpu_census[kCensusExecuted];
    std::vector<std::uint16_t> rows(std::size_t{5000} * 2, 0xFFFF);
    std::fill_n(rows.begin(), 1024, 0x0001);
    std::fill_n(rows.begin() + 5000, 1024, 0x0002);
    d.loadImage({0, 7, 5000, 2}, rows, 9);
    EXPECT_EQ(zentrix_gpu_census[kCensusExecuted], executed + 1) << "the upload's own command only";
    EXPECT_EQ(d.vram()[7 * 1024 + 0], 0x0001);
    EXPECT_EQ(d.vram()[7 * 1024 + 1023], 0x0001);
    EXPECT_EQ(d.vram()[8 * 1024 + 0], 0x0002);
    EXPECT_EQ(d.vram()[8 * 1024 + 1023], 0x0002);
    EXPECT_TRUE(d.recordTap().inStepNow());
}

// Fewer pixels than width x height end the process, the size past VRAM included.
TEST(GpuDeviceDeath, LoadImageGivenTooFewPixels) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        VramRect rect;
        std::size_t pixels;
        const char* line;
    };
    const Case cases[] = {
        {{0, 0, 2, 2}, 3, "loadImage 2x2 given 3 pixels"},
        {{0, 7, 5000, 1}, 1024, "loadImage 5000x1 given 1024 pixels"},
        {{0, 0, 1, 600}, 512, "loadImage 1x600 given 512 pixels"},
    };
    for (const Case& c : cases) {
        const auto tooFew = [&c] {
            GpuDevice d;
            const std::vector<std::uint16_t> pixels(c.pixels, 1);
            d.loadImage(c.rect, pixels, 0);
        };
        EXPECT_DEATH(tooFew(), c.line);
    }
}

TEST(GpuDevice, Pictures) {
    GpuDevice d;
    const std::uint16_t pixels[] = {0x7FFF, 0x001F, 0x03E0, 0x7C00, 0x1234, 0x8421};
    d.loadImage({1022, 0, 2, 3}, pixels, 0);
    const Rgb24Picture p = d.picture({1022, 511, 3, 2}, false);
    ASSERT_EQ(p.width, 3);
    ASSERT_EQ(p.height, 2);
    ASSERT_EQ(p.pixels.size(), 18u);
    // Row 0 is VRAM row 511 (all 0); row 1 is VRAM row 0: 0x7FFF, 0x001F, then column 0 (wrapped).
    EXPECT_EQ(p.pixels[0], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(p.pixels.begin() + 9, p.pixels.begin() + 15)),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    const Rgb24Picture q = d.picture({1022, 2, 1, 1}, false);
    // 0x1234: r 0x14, g 0x11, b 0x04.
    EXPECT_EQ(
        (std::vector<std::uint8_t>(q.pixels.begin(), q.pixels.end())),
        (std::vector<std::uint8_t>{0x14 << 3 | 0x14 >> 2, 0x11 << 3 | 0x11 >> 2, 0x04 << 3 | 0x04 >> 2}));
    const Rgb24Picture packed = d.picture({1022, 1, 1, 1}, true);
    // Three bytes from column 1022: 0x03E0 low, high, then 0x7C00 low.
    EXPECT_EQ((std::vector<std::uint8_t>(packed.pixels.begin(), packed.pixels.end())),
              (std::vector<std::uint8_t>{0xE0, 0x03, 0x00}));
    const Rgb24Picture huge = d.picture({0, 0, 0x7FFFFFFF, 0x7FFFFFFF}, false);
    EXPECT_EQ(huge.width, 1024);
    EXPECT_EQ(huge.height, 512);
    EXPECT_EQ(d.picture({0, 0, -4, 5}, false).pixels.size(), 0u);
}

TEST(GpuDevice, DisplayArea) {
    GpuDevice d;
    d.gp1(0x08000000 | 0x40 | 0x08 | 0x04 | 0x20 | 0x10, 0);
    d.gp1(0x07000000 | 0x100 << 10 | 0x20, 0);
    d.gp1(0x05000000 | 100 << 10 | 33, 0);
    d.gp1(0x03000000, 0);
    const DisplayArea a = d.displayArea();
    EXPECT_EQ(a.xStart, 32u);
    EXPECT_EQ(a.yStart, 100u);
    EXPECT_EQ(a.width, 368);
    EXPECT_EQ(a.height, (0x100 - 0x20) << 1);
    EXPECT_EQ(a.fieldHeight, 576);
    EXPECT_EQ(a.top, (0x20 - 20) << 1);
    EXPECT_TRUE(a.colour24);
    EXPECT_TRUE(a.pal);
    EXPECT_TRUE(a.enabled);
    d.gp1(0x08000001, 0);
    d.gp1(0x07000000 | 0x10 << 10 | 0x20, 0);
    const DisplayArea b = d.displayArea();
    EXPECT_EQ(b.width, 320);
    EXPECT_EQ(b.height, 0);
    EXPECT_EQ(b.top, 0x20 - 16);
    EXPECT_EQ(d.drawAreaOrigin(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
    d.gp0(0xE3000000 | 5 | 7 << 10, {});
    EXPECT_EQ(d.drawAreaOrigin(), (std::pair<std::int32_t, std::int32_t>{5, 7}));
}

TEST(GpuDevice, SaveAndLoad) {
    GpuDevice d;
    d.advanceTo(10);
    fill(d, 0x00FF00, 0x00100000, 0x00010010);
    d.gp0(0xE5000123, {});
    const auto blob = d.saveState();
    ASSERT_FALSE(blob.empty());
    fill(d, 0x0000FF, 0x00100000, 0x00010010);
    d.gp0(0xE5000000, {});
    ASSERT_TRUE(d.loadState(blob, std::nullopt));
    EXPECT_EQ(d.vram()[16 * 1024], 0x03E0);
    EXPECT_EQ(d.drawState().offsetX, 0x123);
    EXPECT_EQ(d.clockTicks(), std::nullopt) << "no clock given: unset";
    EXPECT_FALSE(d.recordTap().recordInProgress().complete) << "a replaced state cuts the record";
    EXPECT_TRUE(d.recordTap().inStepNow()) << "the loaded core is idle";
    d.advanceTo(500);
    EXPECT_EQ(d.clockTicks(), std::optional<std::uint64_t>(500)) << "the next advance only sets it";
    ASSERT_TRUE(d.loadState(blob, 77));
    EXPECT_EQ(d.clockTicks(), std::optional<std::uint64_t>(77));

    // A refused load leaves the core, the clock and the tap as they were.
    fill(d, 0x0000FF, 0x00100000, 0x00010010);
    psx::present::FrameRecord sealed;
    d.sealRecord(sealed);
    d.gp0(0xE5000042, {});
    std::vector<std::uint8_t> broken = blob;
    broken.resize(broken.size() / 2);
    EXPECT_FALSE(d.loadState(broken, 5));
    EXPECT_FALSE(d.loadState(std::vector<std::uint8_t>{1, 2, 3}, 5));
    EXPECT_EQ(d.vram()[16 * 1024], 0x001F);
    EXPECT_EQ(d.drawState().offsetX, 0x42);
    EXPECT_EQ(d.clockTicks(), std::optional<std::uint64_t>(77));
    EXPECT_TRUE(d.recordTap().recordInProgress().complete);
}

// A refused load, and parking the device while another one is bound, leave the core's state byte for byte
// as it was: a power-on core (an empty transfer rectangle) and one in the middle of an upload.
TEST(GpuDevice, ARefusedLoadAndParkingKeepTheCoreByteForByte) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "in an upload" : "at power-on");
        GpuDevice d;
        d.advanceTo(10);
        if (busy) {
            fill(d, 0x00FF00, 0x00100000, 0x00010010);
            d.gp0(0xA0000000, {});
            d.gp0(0x00020004, {});
            d.gp0(0x00040004, {});
            d.gp0(0x11112222, {});
        }
        const std::vector<std::uint8_t> before = d.saveState();
        std::vector<std::uint8_t> broken = before;
        broken.resize(broken.size() / 2);
        EXPECT_FALSE(d.loadState(broken, 5));
        EXPECT_TRUE(d.saveState() == before) << "after a refused load";
        {
            GpuDevice other;
            other.gp0(0xE5000042, {});
            EXPECT_TRUE(d.saveState() == before) << "after parking and binding again";
            other.gp0(0xE5000043, {});
        }
        EXPECT_TRUE(d.saveState() == before) << "after the other device went";
    }
}

TEST(GpuDevice, SoftResetAndDrawEntry) {
    GpuDevice d;
    d.noteDrawEntry(4);
    d.noteDrawEntry(5);
    EXPECT_EQ(d.recordTap().recordInProgress().drawEntryField, std::optional<std::int32_t>(4));
    d.gp0(0xE1000205, {});
    d.gp0(0xA0000000, {});
    d.gp0(0, {});
    d.gp0(0x00010004, {});
    d.gp0(0x11112222, {});
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::upload);
    d.gp1(0x00000000, 0);
    EXPECT_EQ(d.recordTap().phaseNow(), Gp0RecordTap::command);
    EXPECT_FALSE(d.recordTap().recordInProgress().complete) << "the cut upload had pixels";
    EXPECT_EQ(d.drawState().pageX, 0);
    EXPECT_EQ(d.recordTap().mirror().drawState(), d.drawState());
    EXPECT_TRUE(d.hasUnsealedWork());
    psx::present::FrameRecord out;
    d.sealRecord(out);
    EXPECT_EQ(out.sequence, 1u);
    EXPECT_EQ(out.drawEntryField, std::optional<std::int32_t>(4));
    EXPECT_FALSE(d.hasUnsealedWork());
    d.gp1(0x09000001, 0);
    d.gp0(0xE1000800, {});
    EXPECT_EQ(d.recordTap().mirror().registers().texDisable, 1);
}

// The tap's check after a command that changed either side's registers asks the device whether it holds
// the mirror's registers instead of reading them out. Over draw modes, windows, areas, offsets, masks,
// texture disables, flips and interlaced displays of both field parities, the device holds what it reads
// out, and a register set that differs from it in any one value is refused.
TEST(GpuDevice, RegistersAreWhatItReadsOutAndNothingElse) {
    using Mutation = void (*)(Gp0DrawRegisters&);
    const Mutation mutations[] = {
        [](Gp0DrawRegisters& r) { ++r.state.areaX0; },         [](Gp0DrawRegisters& r) { ++r.state.areaY0; },
        [](Gp0DrawRegisters& r) { ++r.state.areaX1; },         [](Gp0DrawRegisters& r) { ++r.state.areaY1; },
        [](Gp0DrawRegisters& r) { ++r.state.offsetX; },        [](Gp0DrawRegisters& r) { ++r.state.offsetY; },
        [](Gp0DrawRegisters& r) { r.state.pageX += 64; },      [](Gp0DrawRegisters& r) { r.state.pageY ^= 256; },
        [](Gp0DrawRegisters& r) { r.state.mode = (r.state.mode + 1) % 3; },
        [](Gp0DrawRegisters& r) { r.state.blend = (r.state.blend + 1) % 4; },
        [](Gp0DrawRegisters& r) { ++r.state.windowMaskX; },    [](Gp0DrawRegisters& r) { ++r.state.windowMaskY; },
        [](Gp0DrawRegisters& r) { ++r.state.windowOffsetX; },  [](Gp0DrawRegisters& r) { ++r.state.windowOffsetY; },
        [](Gp0DrawRegisters& r) { r.state.maskSet = !r.state.maskSet; },
        [](Gp0DrawRegisters& r) { r.state.maskCheck = !r.state.maskCheck; },
        [](Gp0DrawRegisters& r) { r.state.skipParity = r.state.skipParity < 0 ? 0 : -1; },
        [](Gp0DrawRegisters& r) { r.texDisable ^= 1; },        [](Gp0DrawRegisters& r) { r.texDisableAllowChange ^= 1; },
        [](Gp0DrawRegisters& r) { r.flipX = !r.flipX; },       [](Gp0DrawRegisters& r) { r.flipY = !r.flipY; },
        [](Gp0DrawRegisters& r) { r.dfe ^= 1; },
        [](Gp0DrawRegisters& r) { r.displaySkip = r.displaySkip < 0 ? 1 : -1; },
    };
    struct Setting {
        std::vector<std::uint32_t> gp1;
        std::vector<std::uint32_t> gp0;
    };
    const Setting settings[] = {
        {{}, {}},
        {{0x09000001}, {0xE1003A7F, 0xE2012345, 0xE3012C05, 0xE4077F3F, 0xE53FF801, 0xE6000003}},
        {{0x08000024, 0x05000000}, {0xE1000400, 0xE3000000, 0xE4000000 | 511u << 10 | 639u}},
        {{0x08000024, 0x05000400}, {0xE1000000, 0xE5000000 | 0x7FFu << 11 | 0x400u}},
        {{0x09000001}, {0x2480FF00, 0, 0x00000000, 0x10, 0x01FF0000, 0x100000, 0}},
    };
    for (std::size_t k = 0; k < std::size(settings); ++k) {
        SCOPED_TRACE(testing::Message() << "setting " << k);
        GpuDevice d;
        for (std::uint32_t w : settings[k].gp1)
            d.gp1(w, 0);
        for (std::uint32_t w : settings[k].gp0)
            d.gp0(w, {});
        Gp0DrawRegisters held;
        d.readRegisters(held);
        EXPECT_TRUE(d.registersAre(held));
        for (std::size_t m = 0; m < std::size(mutations); ++m) {
            Gp0DrawRegisters other = held;
            mutations[m](other);
            EXPECT_FALSE(d.registersAre(other)) << "mutation " << m;
        }
    }
}

} // namespace
