// Every flat and every gouraud triangle member against the model on seeded random triangles over random VRAM, registers,
// texture windows and caches: VRAM, the draw-time charge, the texture cache, the CLUT tag and the reordered
// vertices must agree.
// GPU_RASTER_SEEDS sets the number of seeds (4 in CI), GPU_RASTER_SEED the first.
#include "emucore/psx/gpu/gpu_gouraud.h"
#include "raster_test_support.h"

#include <array>
#include <cstdlib>
#include <random>
#include <sstream>

namespace gpu_test {
namespace {

uint32_t envOr(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

std::string describe(uint32_t seed, const char* name, const PolyVertex* v, bool perspective) {
    std::ostringstream out;
    out << "seed " << seed << ", " << name << (perspective ? " (perspective)" : "") << ", vertices";
    for (int i = 0; i < 3; ++i)
        out << " (" << v[i].x << "," << v[i].y << " uv " << v[i].u << "," << v[i].v << " rgb " << v[i].r
            << "," << v[i].g << "," << v[i].b << " w " << v[i].precise[2] << ")";
    out << "; clip " << GPU.ClipX0 << "," << GPU.ClipY0 << "-" << GPU.ClipX1 << "," << GPU.ClipY1;
    return out.str();
}

struct RasterDifferential : RasterFixture {
    std::mt19937 rng;
    int32_t range(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }

    // `freshVram` false keeps what VRAM holds (random contents drawn over), which is far cheaper.
    void randomiseCore(uint32_t mode, bool freshVram = true) {
        for (uint32_t i = 0; freshVram && i < kGpuVramWords; ++i) {
            const uint32_t r = rng();
            GPU.GPURAM[i] = (r & 7) == 0 ? 0 : static_cast<uint16_t>(r >> 8);
        }
        GPU.ClipX0 = chance(50) ? 0 : range(0, 600);
        GPU.ClipX1 = chance(50) ? 1023 : range(GPU.ClipX0, 1023);
        GPU.ClipY0 = chance(50) ? 0 : range(0, 300);
        GPU.ClipY1 = chance(50) ? 511 : range(GPU.ClipY0, 1023);
        GPU.dtd = chance(50);
        GPU.dfe = chance(70);
        GPU.MaskSetOR = chance(30) ? 0x8000 : 0;
        GPU.DisplayMode = chance(30) ? 0x24 : 0;
        GPU.DisplayFB_YStart = chance(50) ? 0 : range(0, 511);
        GPU.field_ram_readout = chance(50);
        const uint32_t texMode = chance(90) ? mode : static_cast<uint32_t>(range(0, 3));
        SetTPage(&GPU, static_cast<uint32_t>(range(0, 31)) | texMode << 7);
        const uint32_t window = chance(60) ? 0 : static_cast<uint32_t>(range(0, (1 << 20) - 1));
        Command_TexWindow(&GPU, std::array<uint32_t, 1>{0xE2000000 | window}.data());
        if (mode == 0) Update_CLUT_Cache_TM0(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
        if (mode == 1) Update_CLUT_Cache_TM1(&GPU, static_cast<uint32_t>(range(0, 0xFFFF)));
        GPU.DrawTimeAvail = 0;
    }

    // A triangle the commands would pass on: pairwise less than 1024 columns and 512 rows apart, sometimes
    // with shared columns or rows, sometimes far outside the drawing area.
    void randomTriangle(PolyVertex* v) {
        const int spread = chance(20) ? 400 : chance(50) ? 60 : 12;
        const int32_t cx = range(-200, 1200);
        const int32_t cy = chance(10) ? range(900, 1200) : range(-200, 700);
        const int32_t colour = chance(40) ? 128 : range(0, 255);
        for (int i = 0; i < 3; ++i) {
            int32_t x = cx + range(-spread, spread);
            int32_t y = cy + range(-spread / 2, spread / 2);
            if (chance(15)) x = cx;
            if (chance(15)) y = cy;
            v[i] = vertex(x, y, range(0, 255), range(0, 255), colour, colour,
                          chance(80) ? colour : range(0, 255));
            v[i].precise[0] = static_cast<float>(x) + static_cast<float>(range(-50, 50)) / 100.0f;
            v[i].precise[1] = static_cast<float>(y) + static_cast<float>(range(-50, 50)) / 100.0f;
            v[i].precise[2] = static_cast<float>(range(50, 400)) / 100.0f;
        }
    }

    // The core after one triangle against the model after the same triangle.
    void expectSame(const RasterReference& model, const PolyVertex* product, const PolyVertex* reference,
                    const std::string& what) {
        ASSERT_EQ(int64_t{GPU.DrawTimeAvail}, -model.drawTime) << what;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(product[i].x == reference[i].x && product[i].y == reference[i].y &&
                        product[i].u == reference[i].u && product[i].r == reference[i].r)
                << what << ": vertex order differs at slot " << i;
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_TRUE(GPU.TexCache[i].Tag == model.texTag[i] &&
                        std::memcmp(GPU.TexCache[i].Data, model.texData[i], 8) == 0)
                << what << ": texture cache entry " << i;
        ASSERT_EQ(GPU.CLUT_Cache_Tag, model.clutTag) << what;
        if (std::memcmp(GPU.GPURAM, model.vram.data(), kGpuVramWords * 2) != 0) {
            for (uint32_t i = 0; i < kGpuVramWords; ++i)
                ASSERT_EQ(GPU.GPURAM[i], model.vram[i])
                    << what << ": VRAM differs at column " << i % 1024 << ", row " << i / 1024;
        }
    }
};

// The flat members; EveryGouraudMemberAgreesWithTheModel takes the gouraud ones.
TEST_F(RasterDifferential, EveryMemberAgreesWithTheModel) {
    const uint32_t first = envOr("GPU_RASTER_SEED", 1);
    const uint32_t seeds = envOr("GPU_RASTER_SEEDS", 4);
    RasterReference model;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        for (const FlatRasterMember& m : kFlatRasterMembers) {
            randomiseCore(m.mode);
            model.captureFrom(GPU);
            model.drawTime = 0;
            for (int n = 0; n < 4; ++n) {
                PolyVertex product[3];
                randomTriangle(product);
                const bool perspective = m.textured != 0 && chance(25);
                PolyVertex reference[3] = {product[0], product[1], product[2]};
                const std::string what = describe(seed, m.triangleName, product, perspective);
                drawFlat(m, product, perspective);
                model.drawFlatTriangle(modelMember(m), reference, perspective);
                expectSame(model, product, reference, what);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Triangles that lie beside the drawing area's columns or above or below its rows, touching its edge or one
// column or row from it, or crossing it, also near the ends of the columns and rows read unwrapped: within
// those ends the core passes over a triangle wholly outside the area without computing its steps, and must
// still charge and leave VRAM and the caches exactly as the model does.
TEST_F(RasterDifferential, TrianglesBesideTheDrawingAreaAgreeWithTheModel) {
    const uint32_t first = envOr("GPU_RASTER_SEED", 1);
    const uint32_t seeds = envOr("GPU_RASTER_SEEDS", 4);
    RasterReference model;
    // A drawing area, now and then with its edges the wrong way round; the model takes it from the core.
    auto area = [this](RasterReference& reference) {
        GPU.ClipX0 = chance(30) ? 0 : range(0, 900);
        GPU.ClipX1 = chance(10) ? range(0, 1023) : chance(30) ? 1023 : range(GPU.ClipX0, 1023);
        GPU.ClipY0 = chance(50) ? 0 : range(0, 300);
        GPU.ClipY1 = chance(10) ? range(0, 511) : chance(50) ? 511 : range(GPU.ClipY0, 511);
        GPU.DrawTimeAvail = 0;
        reference.captureFrom(GPU);
        reference.drawTime = 0;
    };
    auto beside = [this](PolyVertex* v) {
        const int side = range(0, 7);
        const int32_t width = chance(30) ? range(0, 3) : range(0, 120);
        const int32_t height = chance(20) ? range(0, 2) : range(1, 400);
        int32_t x = range(-200, 1100);
        int32_t y = range(-300, 700);
        bool right = true, down = true;
        // The column or row the triangle keeps to one side of: the right edge + 1, the left edge, a column
        // wrap end; the bottom edge + 1, the top edge, a row wrap end.
        switch (side) {
        case 0:
            x = GPU.ClipX1 + 1;
            break;
        case 1:
            x = GPU.ClipX0, right = false;
            break;
        case 2:
            x = chance(50) ? 1023 : -1024, right = chance(50);
            break;
        case 3:
            y = GPU.ClipY1 + 1;
            break;
        case 4:
            y = GPU.ClipY0, down = false;
            break;
        default:
            y = chance(50) ? 1024 : -1024, down = chance(50);
            break;
        }
        for (int i = 0; i < 3; ++i) {
            // Now and then one vertex one column or row over the edge, so that the triangle crosses it.
            const bool over = i == 0 && chance(25);
            const int32_t across =
                side < 3 ? (right ? range(0, width) : -range(0, width)) : range(-width, width);
            const int32_t along =
                side >= 3 ? (down ? range(0, height) : -range(0, height)) : range(0, height);
            const int32_t dx = over && side < 3 ? (right ? -1 : 1) : across;
            const int32_t dy = over && side >= 3 ? (down ? -1 : 1) : along;
            v[i] = vertex(x + dx, y + dy, range(0, 255), range(0, 255), range(0, 255), range(0, 255),
                          range(0, 255));
        }
        // Now and then an edge along a row or a column, whose row or column is drawn when it is the top or
        // left edge and not when it is the bottom or right one.
        if (chance(30)) v[1].y = v[0].y;
        if (chance(20)) v[2].x = v[0].x;
    };
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        for (const FlatRasterMember& m : kFlatRasterMembers) {
            randomiseCore(m.mode, &m == &kFlatRasterMembers[0]);
            area(model);
            for (int n = 0; n < 4; ++n) {
                PolyVertex product[3];
                beside(product);
                PolyVertex reference[3] = {product[0], product[1], product[2]};
                const std::string what = describe(seed, m.triangleName, product, false);
                drawFlat(m, product, false);
                model.drawFlatTriangle(modelMember(m), reference, false);
                expectSame(model, product, reference, what);
                if (HasFatalFailure()) return;
            }
        }
        for (const GouraudRasterMember& m : kGouraudRasterMembers) {
            randomiseCore(m.mode, false);
            area(model);
            for (int n = 0; n < 4; ++n) {
                PolyVertex product[3];
                beside(product);
                PolyVertex reference[3] = {product[0], product[1], product[2]};
                const std::string what = describe(seed, m.triangleName, product, false);
                m.triangle(&GPU, product);
                model.drawGouraudTriangle(
                    RasterMember{m.textured != 0, m.blend, m.modulated != 0, m.mode, m.maskEval != 0},
                    reference);
                expectSame(model, product, reference, what);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(RasterDifferential, EveryGouraudMemberAgreesWithTheModel) {
    const uint32_t first = envOr("GPU_RASTER_SEED", 1);
    const uint32_t seeds = envOr("GPU_RASTER_SEEDS", 4);
    RasterReference model;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        for (const GouraudRasterMember& m : kGouraudRasterMembers) {
            randomiseCore(m.mode, &m == &kGouraudRasterMembers[0]);
            model.captureFrom(GPU);
            model.drawTime = 0;
            for (int n = 0; n < 8; ++n) {
                PolyVertex product[3];
                randomTriangle(product);
                // Shaded: mostly each vertex its own colour, its green now and then the complement of its
                // red; else the colours randomTriangle gave, mostly one for all three.
                if (!chance(15)) {
                    for (PolyVertex& v : product) {
                        v.r = range(0, 255);
                        v.g = chance(20) ? 255 - v.r : range(0, 255);
                        v.b = range(0, 255);
                    }
                }
                PolyVertex reference[3] = {product[0], product[1], product[2]};
                const std::string what = describe(seed, m.triangleName, product, false);
                m.triangle(&GPU, product);
                model.drawGouraudTriangle(RasterMember{m.textured != 0, m.blend, m.modulated != 0, m.mode,
                                                       m.maskEval != 0},
                                          reference);
                expectSame(model, product, reference, what);
                if (HasFatalFailure()) return;
            }
        }
    }
}

} // namespace
} // namespace gpu_test
