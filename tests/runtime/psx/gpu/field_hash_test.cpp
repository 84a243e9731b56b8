// Seeded fields of every drawing family, written into RAM as an ordering table and walked by DMA through
// the machine's GPU device: the VRAM the core draws, the record the tap seals and the planner's plans of
// that record at scales 1, 2 and 4 must keep the digests pinned here. The fields mix textured polygons
// through 4- and 8-bit CLUTs and direct texels, gouraud and flat shading, dither, the four blend modes,
// texture windows, the mask bits, poly-lines, sprites of every size, fills, copies and uploads, over
// random textures; any change to the device, the walk, the tap, the core's drawing or the planner that
// changes a pixel, a recorded field or a planned quad shows here. A change meant to draw, record or plan
// differently pins the new digests, and its commit says why they moved.
#include "guest_fixture.h"
#include "plan_hash.h"
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/gpu_ports.h"
#include "psx/gpu/record_raster_setup.h"
#include "psx/platform/blob_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using psx::cpu::ExecutableWriteSource;
using zentrix::test::Digest;
using zentrix::test::GuestMachine;

struct FieldGen {
    std::mt19937 rng;
    std::uint32_t in(std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    }
    bool chance(std::uint32_t percent) { return in(0, 99) < percent; }
    std::int32_t cx = 0, cy = 0;

    std::uint32_t xy(std::int32_t spread) {
        const auto x = static_cast<std::int32_t>(cx + static_cast<std::int32_t>(in(0, 2 * spread)) - spread);
        const auto y = static_cast<std::int32_t>(cy + static_cast<std::int32_t>(in(0, 2 * spread)) - spread);
        return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF);
    }
    std::uint32_t colour() { return static_cast<std::uint32_t>(rng()) & 0xFFFFFF; }
    // A CLUT in the rows 480-511, a texture page in the columns 512-1023 in any depth.
    std::uint32_t clut() { return in(480, 511) << 6 | in(32, 63); }
    std::uint32_t page() { return in(8, 15) | in(0, 1) << 4 | in(0, 3) << 5 | in(0, 2) << 7; }
    std::uint32_t uv() { return in(0, 255) << 8 | in(0, 255); }

    // One packet: a primitive of one drawing family, a fill, a copy, an upload, or a state word.
    std::vector<std::uint32_t> packet() {
        std::vector<std::uint32_t> w;
        const std::uint32_t pick = in(0, 99);
        if (chance(15)) {
            cx = static_cast<std::int32_t>(in(0, 400));
            cy = static_cast<std::int32_t>(in(0, 260));
        }
        const std::int32_t spread = chance(10) ? 120 : 40;
        if (pick < 50) {
            // Polygons: gouraud 0x10, quad 0x08, textured 0x04, semi 0x02, raw 0x01.
            const std::uint32_t c = 0x20 | in(0, 31);
            const bool gouraud = (c & 0x10) != 0, textured = (c & 0x04) != 0;
            const int n = (c & 0x08) != 0 ? 4 : 3;
            w.push_back(c << 24 | colour());
            for (int v = 0; v < n; ++v) {
                if (gouraud && v > 0) w.push_back(colour());
                w.push_back(xy(spread));
                if (textured) w.push_back((v == 0 ? clut() << 16 : v == 1 ? page() << 16 : 0) | uv());
            }
        } else if (pick < 62) {
            // Lines and poly-lines (ended by the terminator word).
            const std::uint32_t c = 0x40 | (in(0, 1) << 4) | (in(0, 1) << 3) | (in(0, 1) << 1);
            const bool gouraud = (c & 0x10) != 0, poly = (c & 0x08) != 0;
            const int n = poly ? static_cast<int>(in(2, 6)) : 2;
            w.push_back(c << 24 | colour());
            for (int v = 0; v < n; ++v) {
                if (gouraud && v > 0) w.push_back(colour());
                w.push_back(xy(spread));
            }
            if (poly) w.push_back(0x55555555);
        } else if (pick < 80) {
            // Sprites: size 0x00 free, 0x08 1x1, 0x10 8x8, 0x18 16x16; textured 0x04, semi 0x02, raw 0x01.
            const std::uint32_t c = 0x60 | in(0, 31);
            w.push_back(c << 24 | colour());
            w.push_back(xy(spread));
            if ((c & 0x04) != 0) w.push_back(clut() << 16 | uv());
            if ((c & 0x18) == 0) w.push_back(in(0, 80) << 16 | in(0, 80));
        } else if (pick < 83) {
            w = {0x02000000 | colour(), in(0, 400) << 16 | in(0, 40) * 16, in(0, 60) << 16 | in(0, 8) * 16};
        } else if (pick < 86) {
            w = {0x80000000, in(0, 500) << 16 | in(0, 1000), in(0, 500) << 16 | in(0, 1000), in(1, 40) << 16 | in(1, 40)};
        } else if (pick < 88) {
            const std::uint32_t width = in(1, 12), height = in(1, 12);
            w = {0xA0000000, in(0, 511) << 16 | in(0, 1023), height << 16 | width};
            for (std::uint32_t i = 0; i < (width * height + 1) / 2; ++i) w.push_back(static_cast<std::uint32_t>(rng()));
        } else if (pick < 94) {
            // Draw mode: page, blend, depth, dither, drawing to the display area.
            w = {0xE1000000 | page() | in(0, 1) << 9 | in(0, 1) << 10};
        } else if (pick < 96) {
            w = {0xE2000000 | (chance(50) ? 0 : static_cast<std::uint32_t>(rng()) & 0xFFFFF)};
        } else if (pick < 98) {
            w = {0xE6000000 | in(0, 3)};
        } else {
            w = {0xE5000000 | (in(0, 40) << 11) | in(0, 40)};
        }
        return w;
    }
};

void writeNode(Core& core, std::uint32_t node, std::uint32_t next, const std::vector<std::uint32_t>& words) {
    core.mem_w32(node, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF), ExecutableWriteSource::cpu);
    for (std::size_t i = 0; i < words.size(); ++i)
        core.mem_w32(node + 4 + 4 * static_cast<std::uint32_t>(i), words[i], ExecutableWriteSource::cpu);
}

struct FieldDigests {
    std::uint64_t vram = 0, record = 0, plans = 0;
    friend bool operator==(const FieldDigests&, const FieldDigests&) = default;
};

std::string digestText(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(v));
    return text;
}

// Draws the seed's field (random textures and CLUTs first, then a table of a few hundred nodes) and
// returns the digests of VRAM, the sealed record and the plans.
FieldDigests drawField(std::uint32_t seed) {
    FieldGen g{std::mt19937(seed)};
    GuestMachine m;
    Core& core = m.core();
    psx::gpu::GpuDevice& gpu = core.gpuDevice();
    // The drawing area, its offset, and textures: the right half of VRAM holds random texels and CLUTs.
    gpu.gp0(0xE3000000, {});
    gpu.gp0(0xE4000000 | 1023 | 511 << 10, {});
    gpu.gp0(0xE5000000, {});
    std::vector<std::uint32_t> texels{0xA0000000, 512, 512u << 16 | 512};
    for (std::uint32_t i = 0; i < 512 * 512 / 2; ++i) texels.push_back(static_cast<std::uint32_t>(g.rng()));
    for (std::uint32_t word : texels) gpu.gp0(word, {});
    psx::present::FrameRecord discarded;
    gpu.sealRecord(discarded);

    constexpr std::uint32_t kTable = 0x80100000;
    const std::uint32_t nodes = g.in(150, 300);
    std::uint32_t at = kTable;
    for (std::uint32_t n = 0; n < nodes; ++n) {
        std::vector<std::uint32_t> words;
        const std::uint32_t packets = g.in(0, 3);
        for (std::uint32_t k = 0; k < packets; ++k) {
            const std::vector<std::uint32_t> p = g.packet();
            if (words.size() + p.size() > 255) break;
            words.insert(words.end(), p.begin(), p.end());
        }
        const std::uint32_t next = n + 1 == nodes ? 0xFFFFFF : at + 4 + 4 * static_cast<std::uint32_t>(words.size());
        writeNode(core, at, next, words);
        at = next | 0x80000000;
    }
    psx::gpu::dma2LinkedList(core, kTable);

    FieldDigests out;
    Digest vram;
    vram.span<std::uint16_t>(gpu.vram());
    out.vram = vram.value;

    psx::present::FrameRecord record;
    gpu.sealRecord(record);
    psx::platform::BlobWriter writer;
    record.save(writer);
    const std::vector<std::uint8_t> bytes = writer.take();
    Digest stored;
    stored.span<std::uint8_t>(bytes);
    out.record = stored.value;

    psx::gpu::RecordCanvas margin;
    margin.x1 = 320;
    margin.y1 = 240;
    margin.marginCapacity = 64;
    margin.marginLeft = margin.marginRight = 54;
    const psx::gpu::RecordCanvas canvases[1] = {margin};
    psx::gpu::RecordPlanner planner;
    Digest plans;
    for (int scale : {1, 2, 4}) plans.plan(planner.plan(record, scale, canvases, std::nullopt, false, nullptr));
    out.plans = plans.value;
    return out;
}

TEST(FieldDigest, DrawnRecordedAndPlannedFieldsKeepTheirDigests) {
    struct Case {
        std::uint32_t seed;
        FieldDigests expected;
    };
    const Case cases[] = {
        {1, {0x82C4D0542F1FD160, 0x5569EA32B8998345, 0x1DF86E04ABBDF4D7}},
        {2, {0x79E0E4B2074978C1, 0x250427BAA4E0DD6D, 0xBF8765237E6D440C}},
        {3, {0x493854F794A22BC7, 0x8883F6B835B2D6D7, 0x18B49F46130A369B}},
        {4, {0xBE03747CEE0ABA5B, 0x52587805F4D23D77, 0xF4914B3E70FF17B0}},
        {5, {0x0A05923027DC145F, 0x5C0844E1ACA6A4AE, 0x2BB83DD4333E5B3C}},
        {6, {0x6B4609CA78E0F150, 0x70B4DDBADC214958, 0xBFEB4A1E6BA85DFE}},
    };
    for (const Case& c : cases) {
        const FieldDigests got = drawField(c.seed);
        EXPECT_EQ(got, c.expected) << "seed " << c.seed << ": {" << digestText(got.vram) << ", "
                                   << digestText(got.record) << ", " << digestText(got.plans) << "}";
    }
}

} // namespace
