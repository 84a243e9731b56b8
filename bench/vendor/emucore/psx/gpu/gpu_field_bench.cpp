// A whole mixed field through the GP0 port, as a game's ordering table hands it over: a 320x240 scene of
// textured gouraud and flat quads, untextured triangles, sprites of three sizes (16x16 tiles, 8x8 text,
// variable-size panels under a blended overlay) and lines, with the draw-time grant before every word as the
// GPU device gives it.
// Reported as pixels per second (the primitives' nominal areas: quads and sprites w x h, triangles half
// their box, lines their longer axis) and as the share of one 16.7 ms field the core takes to draw it. A second
// field is the field benchmark's scene of 3,000 small primitives, the core's part of that benchmark alone.
#include "emucore/psx/gpu/gpu.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr double kFieldSeconds = 1.0 / 59.94;

uint32_t xy(int32_t x, int32_t y) {
    return static_cast<uint32_t>(x & 0xFFFF) | static_cast<uint32_t>(y & 0xFFFF) << 16;
}

struct Field {
    std::vector<uint32_t> words;
    double pixels = 0;
};

Field mixedField() {
    Field f;
    auto put = [&f](std::initializer_list<uint32_t> w) { f.words.insert(f.words.end(), w); };
    const uint32_t clut4 = (480u << 6) << 16;
    const uint32_t page4 = (10u | 0u << 7) << 16;
    const uint32_t page8 = (10u | 1u << 7) << 16;
    put({0xE1000400 | 10, 0xE2000000, 0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000, 0xE6000000});
    // Scenery: 192 textured gouraud quads of 20x20 (4-bit), covering the field once.
    for (int32_t y = 0; y < 240; y += 20) {
        for (int32_t x = 0; x < 320; x += 20) {
            const uint32_t shade = 0x406080 + static_cast<uint32_t>(x + y);
            put({0x3C000000 | shade, xy(x, y), xy(0, 0) | clut4, shade ^ 0x202020, xy(x + 20, y),
                 xy(19, 0) | page4, shade ^ 0x101010, xy(x, y + 20), xy(0, 19), shade, xy(x + 20, y + 20),
                 xy(19, 19)});
            f.pixels += 400;
        }
    }
    // Characters and props: 120 flat textured quads of 16x16 (8-bit CLUT), half of them semi-transparent.
    for (int32_t i = 0; i < 120; ++i) {
        const int32_t x = (i * 37) % 300, y = (i * 53) % 220;
        const uint32_t c = (i & 1) != 0 ? 0x2E : 0x2C;
        put({c << 24 | 0x808080, xy(x, y), xy(32, 32) | clut4, xy(x + 16, y), xy(48, 32) | page8, xy(x, y + 16),
             xy(32, 48), xy(x + 16, y + 16), xy(48, 48)});
        f.pixels += 256;
    }
    // Shadows and effects: 60 untextured gouraud triangles of 24x24, blended.
    for (int32_t i = 0; i < 60; ++i) {
        const int32_t x = (i * 71) % 290, y = (i * 29) % 210;
        put({0x32402010, xy(x, y), 0x00102040, xy(x + 24, y), 0x00201020, xy(x, y + 24)});
        f.pixels += 288;
    }
    // Sprites: 80 16x16 tiles, 300 8x8 text characters, a few variable-size panels with a blended overlay.
    put({0xE1000400 | 10});
    for (int32_t i = 0; i < 80; ++i) {
        put({0x7C808080, xy((i * 16) % 320, 200 + (i / 20) % 2 * 16), xy((i * 16) & 0xF0, 64) | clut4});
        f.pixels += 256;
    }
    for (int32_t i = 0; i < 300; ++i) {
        put({0x74C0C0C0, xy((i % 40) * 8, (i / 40) * 8), xy((i * 8) & 0xF8, 128) | clut4});
        f.pixels += 64;
    }
    for (int32_t i = 0; i < 4; ++i) {
        put({0x64808080, xy(10 + i * 75, 150), xy(0, 0) | clut4, xy(64, 40)});
        put({0x62202020, xy(10 + i * 75, 150), xy(64, 40)});
        f.pixels += 2 * 64 * 40;
    }
    // Lines: 100 flat and gouraud segments of about 60 pixels, and 10 poly-lines of four segments.
    for (int32_t i = 0; i < 100; ++i) {
        const int32_t x = (i * 43) % 260, y = (i * 17) % 180;
        if ((i & 1) != 0) {
            put({0x40FFFF00, xy(x, y), xy(x + 60, y + 40)});
        } else {
            put({0x52FF0000, xy(x, y), 0x0000FF00, xy(x + 40, y + 60)});
        }
        f.pixels += 61;
    }
    for (int32_t i = 0; i < 10; ++i) {
        const int32_t x = 20 + i * 28;
        put({0x4800FFFF, xy(x, 20), xy(x + 20, 60), xy(x, 100), xy(x + 20, 140), xy(x, 180), 0x55555555});
        f.pixels += 4 * 41;
    }
    return f;
}

// The field benchmark's scene (bench/runtime/psx/field), drawn by the core alone: 3,000 small primitives of
// its guest's kinds (flat, shaded and textured triangles and quads, lines, sprites, rectangles, fills) around
// random centres, with the guest's commands, sizes, generator and seed; alike, not the very same, as the guest
// also draws a table slot for each from the stream and its table hands them over in slot order. They are
// projected by an unrotated camera 1024 away (the drawing offset then puts many of them partly or wholly
// outside the drawing area), with dithering on; the textured polygons name the mixed field's texture page, and
// every CLUT lies in its CLUT row. The same seeded generator every run.
Field smallPrimitiveField() {
    Field f;
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    auto put = [&f](std::initializer_list<uint32_t> w) { f.words.insert(f.words.end(), w); };
    // x, y about the scene's centre at depth z in front of a camera at 1024, on a 320x240 screen centred
    // at (160, 120) with a projection distance of 512.
    auto project = [](int32_t x, int32_t y, int32_t z) {
        const int32_t depth = 1024 + z;
        return xy(160 + x * 512 / depth, 120 + y * 512 / depth);
    };
    auto vertex = [&](int32_t cx, int32_t cy, int32_t spread) {
        const int32_t x = cx + static_cast<int32_t>(rnd() % static_cast<uint32_t>(2 * spread)) - spread;
        const int32_t y = cy + static_cast<int32_t>(rnd() % static_cast<uint32_t>(2 * spread)) - spread;
        return project(x, y, static_cast<int32_t>(rnd() & 255));
    };
    put({0xE1000608, 0xE2000000, 0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000 | 160 | 120 << 11,
         0xE6000000});
    const uint32_t clut = 480u << 6;
    for (int32_t i = 0; i < 3000; ++i) {
        const uint32_t pick = rnd() % 11;
        const int32_t cx = static_cast<int32_t>(rnd() % 320) - 160, cy = static_cast<int32_t>(rnd() % 240) - 120;
        const uint32_t colour = rnd() & 0xFFFFFF;
        const uint32_t uv = rnd() & 0xFFFF;
        switch (pick) {
        case 0:
            put({0x20000000 | colour, vertex(cx, cy, 20), vertex(cx, cy, 20), vertex(cx, cy, 20)});
            break;
        case 1: {
            const uint32_t a = vertex(cx, cy, 20), ca = rnd() & 0xFFFFFF, b = vertex(cx, cy, 20);
            const uint32_t cb = rnd() & 0xFFFFFF, c = vertex(cx, cy, 20);
            put({0x30000000 | colour, a, ca, b, cb, c});
            break;
        }
        case 2: {
            const uint32_t a = vertex(cx, cy, 20), b = vertex(cx, cy, 20), c = vertex(cx, cy, 20);
            put({0x24808080, a, clut << 16 | uv, b, 0x8Au << 16 | (uv ^ 0x1010), c, uv ^ 0x2020});
            break;
        }
        case 3: {
            const uint32_t a = vertex(cx, cy, 16), b = vertex(cx, cy, 16), c = vertex(cx, cy, 16);
            put({0x2A000000 | colour, a, b, c, vertex(cx, cy, 16)});
            break;
        }
        case 4: {
            const uint32_t a = vertex(cx, cy, 16), ca = rnd() & 0xFFFFFF, b = vertex(cx, cy, 16);
            const uint32_t cb = rnd() & 0xFFFFFF, c = vertex(cx, cy, 16), cc = rnd() & 0xFFFFFF;
            put({0x38000000 | colour, a, ca, b, cb, c, cc, vertex(cx, cy, 16)});
            break;
        }
        case 5: {
            const uint32_t a = vertex(cx, cy, 16), b = vertex(cx, cy, 16), c = vertex(cx, cy, 16);
            put({0x2C808080, a, (clut | 0x20) << 16 | uv, b, 0x0Au << 16 | (uv ^ 0x0808), c, uv ^ 0x1010,
                 vertex(cx, cy, 16), uv ^ 0x1818});
            break;
        }
        case 6:
            if ((rnd() & 1) != 0) {
                const uint32_t a = vertex(cx, cy, 30);
                put({0x40000000 | colour, a, vertex(cx, cy, 30)});
            } else {
                const uint32_t a = vertex(cx, cy, 30), ca = rnd() & 0xFFFFFF;
                put({0x50000000 | colour, a, ca, vertex(cx, cy, 30)});
            }
            break;
        case 7: {
            const uint32_t a = vertex(cx, cy, 4);
            const uint32_t h = 8 + (rnd() & 15);
            put({0x64808080, a, clut << 16 | uv, h << 16 | (8 + (rnd() & 15))});
            break;
        }
        case 8:
            put({0x78000000 | colour, vertex(cx, cy, 4)});
            break;
        case 9: {
            const uint32_t a = vertex(cx, cy, 4);
            const uint32_t h = 4 + (rnd() & 31);
            put({0x60000000 | colour, a, h << 16 | (4 + (rnd() & 31))});
            break;
        }
        default: {
            const uint32_t y = rnd() & 255;
            put({0x02000000 | colour, y << 16 | (512 + (rnd() & 0x1F0)), 16u << 16 | 16u});
            break;
        }
        }
    }
    return f;
}

void prepareVram() {
    static bool initialised = GPU_Init(false, 0, 239, 0);
    (void)initialised;
    GPU_Power();
    // A texture page at column 640 with varied texels, and its CLUT at row 480.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 640; x < 1024; ++x)
            GPU.GPURAM[y * 1024 + x] = static_cast<uint16_t>(0x8000 | ((x * 7 + y * 13) & 0x7FFF)) | 1;
    for (uint32_t x = 0; x < 256; ++x)
        GPU.GPURAM[480 * 1024 + x] = static_cast<uint16_t>(0x4210 + x * 3) | 1;
}

void drawFields(benchmark::State& state, const Field& field) {
    for (auto _ : state) {
        for (const uint32_t w : field.words) {
            zentrix_gpu_grant_drawtime();
            GPU_Write(0, 0, w);
        }
        benchmark::DoNotOptimize(GPU.GPURAM[0]);
    }
}

void BM_MixedField(benchmark::State& state) {
    prepareVram();
    const Field field = mixedField();
    drawFields(state, field);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["pixels/s"] = benchmark::Counter(field.pixels * iterations, benchmark::Counter::kIsRate);
    state.counters["pixels/field"] = field.pixels;
    // Seconds per drawn field over the seconds of one displayed field (shown with an SI prefix: 74m is 7.4%).
    state.counters["field_share"] = benchmark::Counter(iterations * kFieldSeconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_MixedField)->Unit(benchmark::kMicrosecond);

// The field benchmark's 3,000 primitives: the core's share of that benchmark's GPU part, without the DMA walk
// and the record tap.
void BM_SmallPrimitiveField(benchmark::State& state) {
    prepareVram();
    const Field field = smallPrimitiveField();
    drawFields(state, field);
    state.counters["field_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFieldSeconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SmallPrimitiveField)->Unit(benchmark::kMicrosecond);

} // namespace
