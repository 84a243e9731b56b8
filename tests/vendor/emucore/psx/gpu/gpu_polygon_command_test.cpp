// The polygon commands (GP0 0x20-0x3F) through the GP0 port: every member against the polygon model on
// seeded random commands (VRAM, charges, caches and the quad state after every pass), and the cases of the
// rules one by one: decoding, size limits, charges, CLUT reloads, the dispatch's waits, the page a textured
// command leaves, the quad walk, resets and saved states between a quad's passes, and the precise-vertex
// body (its source is wrapped at link time, so a test can script what it answers).
// GPU_POLYGON_SEEDS sets the number of seeds of the differential (2 in CI), GPU_POLYGON_SEED the first.
#include "emucore/psx/gpu/gpu_families.h"
#include "emucore/psx/gpu/gpu_polygon.h"
#include "emucore/state/emuss.h"
#include "gpu_test_support.h"
#include "polygon_reference.h"

#include <tallow/log.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace gpu_test {

// What this program's precise-vertex source answers: the scripted answers in order while any are left, then
// what the product's source answers (nothing). Every question is recorded, with the CLUT tag at that moment.
struct ScriptedVertex {
    float x, y, w;
    uint8_t valid;
};
std::vector<ScriptedVertex> preciseAnswers;
struct PreciseQuestion {
    uint32_t index;
    uint32_t word;
    uint32_t clutTag;
    uint32_t fifoDepth; // the words left in the FIFO while the member runs
    int32_t budget;
    bool cleared; // the record arrived with every field 0
};
std::vector<PreciseQuestion> preciseQuestions;

} // namespace gpu_test

extern "C" int32_t __real_PVX_GetVertex(uint32_t index, const uint32_t* word, PreciseVertexAnswer* answer,
                                        int32_t a, int32_t b);
extern "C" int32_t __wrap_PVX_GetVertex(uint32_t index, const uint32_t* word, PreciseVertexAnswer* answer,
                                        int32_t a, int32_t b) {
    using gpu_test::preciseAnswers;
    using gpu_test::preciseQuestions;
    const size_t asked = preciseQuestions.size();
    const bool cleared = answer->x == 0.0f && answer->y == 0.0f && answer->unused == 0 && answer->w == 0.0f &&
                         answer->valid == 0;
    preciseQuestions.push_back(
        {index, *word, GPU.CLUT_Cache_Tag, GPU_BlitterFIFO.in_count, GPU.DrawTimeAvail, cleared});
    if (asked >= preciseAnswers.size()) return __real_PVX_GetVertex(index, word, answer, a, b);
    const gpu_test::ScriptedVertex& scripted = preciseAnswers[asked];
    answer->x = scripted.x;
    answer->y = scripted.y;
    answer->w = scripted.w;
    answer->valid = scripted.valid;
    return 0;
}

namespace gpu_test {
namespace {

uint32_t envOr(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The core with the whole of VRAM as its drawing area.
struct PolygonFixture : GpuFixture {
    void SetUp() override {
        GpuFixture::SetUp();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
    }
    static bool vramUntouched() {
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            if (GPU.GPURAM[i] != 0) return false;
        return true;
    }
};

// ---- The differential -------------------------------------------------------------------------------------

struct PolygonDifferential : PolygonFixture {
    std::mt19937 rng;
    int32_t range(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }
    uint32_t junk(uint32_t mask) { return static_cast<uint32_t>(rng()) & mask; }

    // Draw-mode commands through the port, so the core and its registers are as a stream leaves them.
    // Words as the device writes them: the budget is granted before each.
    static void send(uint32_t word) {
        zentrix_gpu_grant_drawtime();
        gp0(word);
    }
    static void send1(uint32_t word) {
        zentrix_gpu_grant_drawtime();
        gp1(word);
    }

    void randomDrawMode(uint32_t abr, uint32_t texMode, bool maskEval) {
        const uint32_t page = static_cast<uint32_t>(range(0, 31)) | abr << 5 | texMode << 7;
        send(0xE1000000 | page | (chance(50) ? 0x200u : 0) | (chance(70) ? 0x400u : 0) | junk(0x3800));
        send(0xE2000000 | (chance(60) ? 0 : junk(0xFFFFF)));
        const uint32_t x0 = chance(50) ? 0 : static_cast<uint32_t>(range(0, 600));
        const uint32_t y0 = chance(50) ? 0 : static_cast<uint32_t>(range(0, 300));
        const uint32_t x1 = chance(50) ? 1023 : static_cast<uint32_t>(range(static_cast<int32_t>(x0), 1023));
        const uint32_t y1 = chance(50) ? 511 : static_cast<uint32_t>(range(static_cast<int32_t>(y0), 1023));
        send(0xE3000000 | x0 | y0 << 10);
        send(0xE4000000 | x1 | y1 << 10);
        const int32_t ox = chance(50) ? 0 : range(-1024, 1023);
        const int32_t oy = chance(50) ? 0 : range(-1024, 1023);
        send(0xE5000000 | (static_cast<uint32_t>(ox) & 0x7FF) | (static_cast<uint32_t>(oy) & 0x7FF) << 11);
        send(0xE6000000 | (maskEval ? 2u : 0u) | (chance(30) ? 1u : 0u));
        if (chance(10)) send(0x01000000);
        send1(0x08000000 | (chance(30) ? 0x24u : 0u));
        send1(0x09000000 | (chance(20) ? 1u : 0u));
    }

    // Positions and v coordinates of a triangle or quad around a centre, sometimes past the limits, and now
    // and then one row high with v constant along the rows and falling downwards (the texture fix's case).
    void randomLayout(int32_t* x, int32_t* y, uint32_t* v, int count) {
        const int spread = chance(10) ? 700 : chance(20) ? 300 : chance(50) ? 40 : 8;
        const int32_t cx = range(-100, 1100) - GPU.OffsX;
        const int32_t cy = range(-100, 600) - GPU.OffsY;
        for (int i = 0; i < count; ++i) {
            x[i] = std::clamp(chance(10) ? cx : cx + range(-spread, spread), -1024, 1023);
            y[i] = std::clamp(cy + range(-spread / 2, spread / 2), -1024, 1023);
            v[i] = junk(0xFF);
        }
        if (chance(20)) {
            // Vertices 0 and 1 share a row; vertex 2 (and a quad's vertex 3) lies one row below or above.
            const int32_t step = chance(50) ? 1 : -1;
            const uint32_t top = static_cast<uint32_t>(range(20, 235));
            const uint32_t fall = static_cast<uint32_t>(range(1, 19));
            y[0] = y[1] = std::clamp(cy, -1023, 1022);
            y[2] = y[3] = y[0] + step;
            v[0] = v[1] = top;
            v[2] = v[3] = step > 0 ? top - fall : top + fall;
        }
    }
    uint32_t positionWord(int32_t x, int32_t y) { return pos(x, y) | (chance(10) ? junk(0xF800F800) : 0); }
};

std::string describe(uint32_t seed, const char* member, const std::vector<uint32_t>& words) {
    std::ostringstream out;
    out << "seed " << seed << ", " << member << ", words" << std::hex;
    for (uint32_t w : words)
        out << " " << w;
    return out.str();
}

// What a pass leaves, core against model: the charge, the CLUT cache, the texture cache's tags, the quad
// state, abr, the texture mode and VRAM.
void expectSameAfterPass(const PolygonReference& model, int64_t charged, const std::string& what) {
    ASSERT_EQ(charged, model.raster.drawTime) << what << ": charge";
    ASSERT_EQ(GPU.CLUT_Cache_Tag, model.raster.clutTag) << what;
    ASSERT_EQ(std::memcmp(GPU.CLUT_Cache, model.raster.clut, sizeof GPU.CLUT_Cache), 0) << what;
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(GPU.TexCache[i].Tag, model.raster.texTag[i]) << what << ": texture cache " << i;
    ASSERT_EQ(GPU.InCmd, model.quadPending ? kInCmdQuadHalf : kInCmdNone) << what;
    ASSERT_EQ(GPU.killQuadPart, model.killQuadPart) << what;
    ASSERT_EQ(GPU.abr, model.abr) << what;
    ASSERT_EQ(GPU.TexMode, model.raster.texMode) << what;
    if (model.quadPending) {
        ASSERT_EQ(GPU.InCmd_CC, model.quadCommand) << what;
        ASSERT_EQ(GPU.InQuad_clut, model.heldClut) << what;
        ASSERT_EQ(GPU.InQuad_invalidW, model.heldInvalidW) << what;
        ASSERT_EQ(std::memcmp(GPU.InQuad_F3Vertices, model.held, sizeof model.held), 0) << what << ": held";
    }
    if (std::memcmp(GPU.GPURAM, model.raster.vram.data(), kGpuVramWords * 2) != 0) {
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            ASSERT_EQ(GPU.GPURAM[i], model.raster.vram[i])
                << what << ": VRAM differs at column " << i % 1024 << ", row " << i / 1024;
    }
}

TEST_F(PolygonDifferential, EveryMemberAgreesWithTheModelThroughThePort) {
    const uint32_t first = envOr("GPU_POLYGON_SEED", 1);
    const uint32_t seeds = envOr("GPU_POLYGON_SEEDS", 2);
    PolygonReference model;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        rng.seed(seed);
        GPU_Power();
        for (uint32_t i = 0; i < kGpuVramWords; ++i) {
            const uint32_t r = rng();
            GPU.GPURAM[i] = (r & 7) == 0 ? 0 : static_cast<uint16_t>(r >> 8);
        }
        for (GpuFamily family : {GpuFamily::flatTriangles, GpuFamily::flatQuads, GpuFamily::gouraudTriangles,
                                 GpuFamily::gouraudQuads}) {
            for (uint16_t index = 0; index < kGpuPolygonFamilySize; ++index) {
                const GpuFamilyMember member{family, index};
                const char* name = GPU_FamilyMemberName(member);
                // The member's choices, from its place in the grid.
                const bool textured = index >= 10;
                const uint32_t mask = index & 1;
                const uint32_t rest = textured ? (index - 10u) / 2 : index / 2u;
                const uint32_t mode = textured ? rest % 3 : 0;
                const uint32_t modulated = textured ? (rest / 3) % 2 : 0;
                const uint32_t blend = textured ? rest / 6 : rest;
                const bool quad = family == GpuFamily::flatQuads || family == GpuFamily::gouraudQuads;
                const bool gouraud =
                    family == GpuFamily::gouraudTriangles || family == GpuFamily::gouraudQuads;
                const uint32_t abr = blend != 0 ? blend - 1 : static_cast<uint32_t>(range(0, 3));
                const uint32_t texMode = mode == 2  ? static_cast<uint32_t>(range(2, 3))
                                         : textured ? mode
                                                    : static_cast<uint32_t>(range(0, 3));
                uint32_t command = 0x20 | (gouraud ? 0x10u : 0u) | (quad ? 8u : 0u) | (textured ? 4u : 0u) |
                                   (blend != 0 ? 2u : 0u);
                if (textured ? modulated == 0 : chance(50)) command |= 1;
                ASSERT_EQ(GPU_CommandCellMember(static_cast<uint8_t>(command), abr, texMode + mask * 4).index,
                          index)
                    << name;

                for (int n = 0; n < 2; ++n) {
                    // Untextured commands take abr from the draw mode; textured ones from their own page.
                    randomDrawMode(textured ? static_cast<uint32_t>(range(0, 3)) : abr,
                                   textured ? static_cast<uint32_t>(range(0, 3)) : texMode, mask != 0);
                    int32_t x[4], y[4];
                    uint32_t tv[4];
                    randomLayout(x, y, tv, 4);
                    const uint32_t colour = static_cast<uint32_t>(chance(40) ? 0x808080 : junk(0xFFFFFF));
                    const uint32_t clut =
                        chance(50) ? 0x7A31 : static_cast<uint32_t>(range(0, 0xFFFF)); // repeats now and then
                    const uint32_t page = static_cast<uint32_t>(range(0, 31)) | abr << 5 | texMode << 7 |
                                          junk(0xF800) | (chance(50) ? 0x800u : 0u);
                    std::vector<uint32_t> words{command << 24 | colour};
                    for (int i = 0; i < 3; ++i) {
                        // A gouraud vertex after the first brings its own colour, whose top byte is not read.
                        if (gouraud && i > 0) {
                            words.push_back(junk(0xFF000000) |
                                            (chance(30) ? colour : static_cast<uint32_t>(junk(0xFFFFFF))));
                        }
                        words.push_back(positionWord(x[i], y[i]));
                        if (textured) {
                            const uint32_t high = i == 0 ? clut : i == 1 ? page : junk(0xFFFF);
                            words.push_back(tex(junk(0xFF), tv[i], high));
                        }
                    }
                    std::vector<uint32_t> continuation;
                    if (gouraud) continuation.push_back(junk(0xFFFFFFFF));
                    continuation.push_back(positionWord(x[3], y[3]));
                    if (textured) continuation.push_back(tex(junk(0xFF), tv[3], junk(0xFFFF)));

                    std::vector<uint32_t> all = words;
                    if (quad) all.insert(all.end(), continuation.begin(), continuation.end());
                    const std::string what = describe(seed, name, all);
                    model.captureFrom(GPU);
                    model.raster.drawTime = 0;
                    for (uint32_t w : words) {
                        zentrix_gpu_grant_drawtime();
                        gp0(w);
                    }
                    model.command(words.data());
                    ASSERT_NO_FATAL_FAILURE(expectSameAfterPass(
                        model, int64_t{kGpuDrawTimeGrant} - GPU.DrawTimeAvail, what + " (first pass)"));
                    ASSERT_EQ(model.quadPending, quad) << what;
                    if (!quad) continue;
                    model.raster.drawTime = 0;
                    for (uint32_t w : continuation) {
                        zentrix_gpu_grant_drawtime();
                        gp0(w);
                    }
                    model.secondPass(continuation.data());
                    ASSERT_NO_FATAL_FAILURE(expectSameAfterPass(
                        model, int64_t{kGpuDrawTimeGrant} - GPU.DrawTimeAvail, what + " (second pass)"));
                }
            }
        }
    }
}

// ---- Decoding and size limits -----------------------------------------------------------------------------

// The first pass of an untextured quad holds its three decoded vertices whole, so the decoding is seen there.
TEST_F(PolygonFixture, PositionsDecodeAsSigned11BitFieldsPlusTheOffset) {
    const struct {
        uint32_t offset; // the GP0 0xE5 word's fields
        uint32_t word;
        int32_t x, y;
    } cases[] = {
        {0, 0x000003FF, 1023, 0},
        {0, 0x00000400, -1024, 0},
        {0, 0x07FF0000, 0, -1},
        {0, 0xF805F805 & ~0x07FF0000u, 5, 0},       // bits 11-15 and 27-31 are ignored
        {0, 0xF8000000 | pos(7, 9) | 0xF800, 7, 9}, // likewise
        {1023 | 1023 << 11, pos(1023, 1023), 2046, 2046},
        {0x400 | 0x400 << 11, pos(-1024, -1024), -2048, -2048},
    };
    for (const auto& c : cases) {
        GPU_Power();
        gp0(0xE5000000 | c.offset);
        gp0({0x28406080, c.word, pos(0, 0), pos(0, 0)});
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        const PolyVertex& v = GPU.InQuad_F3Vertices[0];
        EXPECT_EQ(v.x, c.x) << std::hex << c.word;
        EXPECT_EQ(v.y, c.y) << std::hex << c.word;
        EXPECT_EQ(v.precise[0], static_cast<float>(c.x));
        EXPECT_EQ(v.precise[2], 1.0f);
        EXPECT_EQ(v.r, 0x80);
        EXPECT_EQ(v.g, 0x60);
        EXPECT_EQ(v.b, 0x40);
        EXPECT_EQ(v.u, 0);
    }
}

TEST_F(PolygonFixture, SizeLimitsDropTrianglesAtFiveHundredTwelveRowsAndTenTwentyFourColumns) {
    const struct {
        int32_t v[3][2];
        bool drawn;
    } cases[] = {
        {{{0, 0}, {0, 511}, {1023, 0}}, true},   {{{0, 0}, {0, 512}, {1, 1}}, false},
        {{{-512, 0}, {512, 0}, {0, 10}}, false}, {{{-512, 0}, {511, 0}, {0, 10}}, true},
        {{{0, 0}, {0, -256}, {0, 256}}, false}, // vertices 1 and 2 are 512 rows apart
        {{{5, 5}, {5, 5}, {5, 5}}, true},       // handed on; the rasterizer draws nothing
    };
    // Whether the rasterizer was reached shows in its own charges on top of the command path's; a triangle of
    // no area (three vertices in one column here) reaches it and is charged nothing more.
    for (const auto& c : cases) {
        for (bool textured : {false, true}) {
            GPU_Power();
            gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE5000000 | 300 | 100 << 11});
            GPU.killQuadPart = 3;
            const int64_t charged = textured
                                        ? sendCharged({0x24FFFFFF, pos(c.v[0][0], c.v[0][1]),
                                                       tex(0, 0, 0x0040), pos(c.v[1][0], c.v[1][1]),
                                                       tex(0, 0, 0), pos(c.v[2][0], c.v[2][1]), tex(0, 0)})
                                        : sendCharged({0x20FFFFFF, pos(c.v[0][0], c.v[0][1]),
                                                       pos(c.v[1][0], c.v[1][1]), pos(c.v[2][0], c.v[2][1])});
            EXPECT_EQ(GPU.killQuadPart, 0u) << "a triangle clears 3, drawn or dropped";
            const int64_t commandPath = textured ? 2 + 262 + 16 : 2 + 82;
            const bool degenerate = c.v[0][0] == c.v[1][0] && c.v[1][0] == c.v[2][0];
            EXPECT_EQ(charged > commandPath, c.drawn && !degenerate) << c.v[1][0] << "," << c.v[1][1];
            EXPECT_GE(charged, commandPath) << "charged before the limits";
            if (!c.drawn) {
                EXPECT_TRUE(vramUntouched());
            }
        }
    }
}

TEST_F(PolygonFixture, KillQuadPartOtherThanThreeSurvivesATriangle) {
    for (uint32_t before : {1u, 2u}) {
        GPU.killQuadPart = before;
        gp0({0x20000000, pos(0, 0), pos(0, 0), pos(0, 0)});
        EXPECT_EQ(GPU.killQuadPart, before);
    }
}

// ---- Charges and CLUT reloads -----------------------------------------------------------------------------

// The flat forms (the gouraud ones are in gpu_gouraud_command_test.cpp). Three equal vertices pass the
// limits and draw nothing, so only the command path's charges remain.
TEST_F(PolygonFixture, ChargesOfEveryFormBeforeTheRasterizer) {
    const uint32_t same = pos(9, 9);
    EXPECT_EQ(sendCharged({0x20000000, same, same, same}), 2 + 82);
    EXPECT_EQ(sendCharged({0x22000000, same, same, same}), 2 + 82);
    // Textured triangles: MO2 (page mode 2), then MO0 and MO1 with their reloads and hits.
    const auto textured = [&](uint32_t command, uint32_t clut, uint32_t mode) {
        return sendCharged(
            {command << 24, same, tex(0, 0, clut), same, tex(0, 0, mode << 7), same, tex(0, 0)});
    };
    EXPECT_EQ(textured(0x24, 0x1234, 2), 264);
    EXPECT_EQ(textured(0x25, 0x1234, 3), 264) << "mode 3 draws as direct texels";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0xFFFFFFFFu) << "direct texels leave the CLUT cache alone";
    EXPECT_EQ(textured(0x24, 0x1234, 0), 2 + 262 + 16);
    EXPECT_EQ(textured(0x24, 0x1234, 0), 264) << "same CLUT, same width: a hit";
    EXPECT_EQ(textured(0x24, 0x9234, 0), 264) << "bit 15 of the CLUT takes no part";
    EXPECT_EQ(textured(0x24, 0x1234, 1), 2 + 262 + 256) << "4-bit then 8-bit: a reload";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x11234u);
    EXPECT_EQ(textured(0x24, 0x1234, 0), 264) << "8-bit then 4-bit at the same position: the cached entries";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x1234u);
    EXPECT_EQ(textured(0x24, 0x1234, 1), 2 + 262 + 256) << "and back to 8-bit: all 256 again";
    EXPECT_EQ(textured(0x24, 0x1234, 0), 264) << "and the cached entries again";
    gp0(0x01000000);
    EXPECT_EQ(textured(0x24, 0x1234, 0), 2 + 262 + 16) << "GP0 0x01 empties the tag";

    // Quads: 2 + first pass, then the second pass alone.
    EXPECT_EQ(sendCharged({0x28000000, same, same, same}), 2 + 82);
    EXPECT_EQ(sendCharged({same}), 46);
    EXPECT_EQ(sendCharged({0x2C000000, same, tex(0, 0, 0x0042), same, tex(0, 0, 1 << 7), same, tex(0, 0)}),
              2 + 262 + 256);
    EXPECT_EQ(GPU.InQuad_clut, 0x0042u << 4);
    EXPECT_EQ(sendCharged({same, tex(0, 0, 0xFFFF)}), 226) << "the second pass loads no CLUT";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10042u);
    EXPECT_EQ(sendCharged({0x2E000000, same, tex(0, 0, 0xFFFF), same, tex(0, 0, 2 << 7), same, tex(0, 0)}),
              264);
    EXPECT_EQ(GPU.InQuad_clut, 0xFFFF0u) << "kept in every texture mode";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x10042u);
    EXPECT_EQ(sendCharged({same, tex(0, 0)}), 226);
}

// Two textured triangles with one CLUT field and VRAM repainted at the palette in between: whether the
// second reads VRAM again follows the key, except that a 4-bit command after an 8-bit one takes the entries
// the 8-bit load cached, as the console does; what a load reads lands where it says.
struct ClutWidthCase {
    const char* name;
    uint32_t first, second; // page texture modes: 0 4-bit, 1 8-bit
    int64_t secondCharge;
    uint32_t tag;
    uint16_t entry0, entry16; // entries 0 and 16 after the second command
};

class ClutWidths : public PolygonFixture, public ::testing::WithParamInterface<ClutWidthCase> {};

TEST_P(ClutWidths, TheSecondCommandReloadsExactlyWhenTheKeyDiffers) {
    const ClutWidthCase& c = GetParam();
    constexpr uint32_t kClut = 0x1234; // column 52 * 16 = 832, row 72
    for (uint32_t i = 0; i < 256; ++i)
        vram(832 + i, 72) = static_cast<uint16_t>(0x200 + i);
    const uint32_t same = pos(9, 9);
    const auto textured = [&](uint32_t mode, uint32_t clut) {
        return sendCharged({0x24000000, same, tex(0, 0, clut), same, tex(0, 0, mode << 7), same, tex(0, 0)});
    };
    textured(c.first, kClut);
    for (uint32_t i = 0; i < 256; ++i)
        vram(832 + i, 72) = static_cast<uint16_t>(0x4000 + i);
    // Bit 15 of the field takes no part in the key.
    EXPECT_EQ(textured(c.second, kClut | 0x8000), c.secondCharge);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, c.tag);
    EXPECT_EQ(GPU.CLUT_Cache[0], c.entry0);
    EXPECT_EQ(GPU.CLUT_Cache[16], c.entry16);
}

const ClutWidthCase kClutWidthCases[] = {
    {"EightThenEight", 1, 1, 2 + 262, 0x11234, 0x200, 0x210},
    // Nothing is read: entries 0-15 (and 16-255) still hold the 8-bit palette, the tag takes the 4-bit key.
    {"EightThenFour", 1, 0, 2 + 262, 0x1234, 0x200, 0x210},
    {"FourThenEight", 0, 1, 2 + 262 + 256, 0x11234, 0x4000, 0x4010},
    {"FourThenFour", 0, 0, 2 + 262, 0x1234, 0x200, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, ClutWidths, ::testing::ValuesIn(kClutWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the console draws: a 4-bit triangle after an 8-bit one at the same CLUT position takes its colours
// from the entries the 8-bit command cached, though the palette was repainted in VRAM in between. Entry 0
// was 0x0000 (transparent) when cached and is 0x7FFF in VRAM now: those texels leave the background alone.
TEST_F(PolygonFixture, AFourBitTriangleAfterAnEightBitOneDrawsTheCachedPalette) {
    constexpr uint32_t kClut = 480 << 6 | 2; // columns 32-287 of row 480
    constexpr uint32_t kPage = 10;           // texels from column 640 of row 0
    constexpr uint16_t kBackground = 0x1111;
    const auto cached = [](uint32_t n) { return static_cast<uint16_t>(n == 0 ? 0 : 0x0100 + n); };
    std::vector<uint16_t> palette(256);
    for (uint32_t n = 0; n < 256; ++n)
        palette[n] = cached(n);
    upload(32, 480, 256, 1, palette);
    // 4-bit texel (u, v) is (u + v) & 15: nibble u & 3 of the halfword at column 640 + u / 4.
    for (uint32_t v = 0; v < 32; ++v)
        for (uint32_t k = 0; k < 8; ++k) {
            uint32_t word = 0;
            for (uint32_t q = 0; q < 4; ++q)
                word |= ((4 * k + q + v) & 15) << (4 * q);
            vram(640 + k, v) = static_cast<uint16_t>(word);
        }
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            vram(x, y) = kBackground;
    const auto triangle = [&](int32_t x, uint32_t mode) {
        return sendCharged({0x25000000, pos(x, 0), tex(0, 0, kClut), pos(x + 16, 0), tex(16, 0, kPage | mode << 7),
                            pos(x, 16), tex(0, 16)});
    };
    triangle(200, 1);
    upload(32, 480, 256, 1, std::vector<uint16_t>(256, 0x7FFF));
    const int64_t charged = triangle(0, 0);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, kClut);
    gp0(0x01000000);
    EXPECT_EQ(triangle(300, 0), charged + 16) << "the same 4-bit draw with the CLUT loaded pays 16 more";
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t n = (x + y) & 15;
            EXPECT_EQ(vram(x, y), n == 0 ? kBackground : cached(n)) << "pixel " << x << "," << y;
            EXPECT_EQ(vram(300 + x, y), 0x7FFF) << "pixel " << 300 + x << "," << y << " after GP0 0x01";
        }
}

TEST_F(PolygonFixture, DroppedTexturedTriangleHasStillLoadedItsClut) {
    for (int i = 0; i < 256; ++i)
        vram(1008 + i, 511) = static_cast<uint16_t>(0x100 + i); // columns 1008-1023, then 0-239 of row 511
    const int64_t charged = sendCharged(
        {0x24000000, pos(0, 0), tex(0, 0, 0xFFFF), pos(0, 600), tex(0, 0, 1 << 7), pos(1, 1), tex(0, 0)});
    EXPECT_EQ(charged, 2 + 262 + 256);
    EXPECT_EQ(GPU.CLUT_Cache_Tag, 0x17FFFu);
    EXPECT_EQ(GPU.CLUT_Cache[15], 0x10F);
    EXPECT_EQ(GPU.CLUT_Cache[16], 0x110) << "the 8-bit CLUT wraps to column 0 of the same row";
}

// ---- Raw texels under the additive, subtractive and quarter blends (GP0 0x27) ------------------------------

// One member per case: abr 1-3 by texture mode (0 4-bit, 1 8-bit, 2 direct) by mask evaluation.
struct RawBlendCase {
    uint32_t abr, mode;
    bool maskEval;
};

class RawBlendTriangles : public PolygonFixture, public ::testing::WithParamInterface<RawBlendCase> {
protected:
    static constexpr uint32_t kClut = 300 << 6 | 5; // row 300, column 80
    uint32_t page() const { return 10 | GetParam().abr << 5 | GetParam().mode << 7; }
    void SetUp() override {
        PolygonFixture::SetUp();
        // Texels at page (640, 0), a palette at row 300 and a background to blend with, some of it masked.
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                vram(640 + x, y) = static_cast<uint16_t>((x * 0x1357 + y * 0x2468) ^ (x * y));
                vram(x, y) = static_cast<uint16_t>(0x1084 * ((x + y) % 4) | ((x ^ y) % 5 == 0 ? 0x8000 : 0));
            }
        for (uint32_t i = 0; i < 256; ++i)
            vram(80 + i, 300) = static_cast<uint16_t>(i * 0x0123 | (i % 3 == 0 ? 0x8000 : 0));
        // Dithering on: raw texels never read it.
        gp0({0xE1000200, GetParam().maskEval ? 0xE6000002u : 0xE6000000u});
    }
    std::vector<uint32_t> triangle(uint32_t colour, int32_t x2, int32_t y2) const {
        return {0x27000000 | colour, pos(0, 0),   tex(0, 0, kClut),   pos(40, 2),
                tex(40, 2, page()),   pos(x2, y2), tex(3, 40, 0xFFFF)};
    }
};

TEST_P(RawBlendTriangles, DrawTheSamePixelsWhateverTheColour) {
    const std::vector<uint16_t> before(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    for (uint32_t w : triangle(0xFFFFFF, 2, 40))
        gp0(w);
    const std::vector<uint16_t> white(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    EXPECT_TRUE(white != before) << "the triangle draws";
    std::copy(before.begin(), before.end(), GPU.GPURAM);
    for (uint32_t w : triangle(0x000000, 2, 40))
        gp0(w);
    EXPECT_TRUE(std::equal(white.begin(), white.end(), GPU.GPURAM));
}

TEST_P(RawBlendTriangles, ADroppedTriangleKeepsItsChargesClutAndTexelOffsets) {
    const RawBlendCase& c = GetParam();
    const std::vector<uint16_t> before(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    const int64_t load = c.mode == 0 ? 16 : c.mode == 1 ? 256 : 0;
    GPU.killQuadPart = 3;
    // Vertex 1 is 512 rows below vertex 0; u falls to the right and is constant down the rows.
    std::vector<uint32_t> words = {0x27FFFFFF, pos(0, 0),   tex(10, 0, kClut), pos(0, 512),
                                   tex(10, 5, page()), pos(1, 1), tex(0, 7)};
    int64_t charged = 0;
    for (uint32_t w : words)
        charged = sendCharged({w});
    EXPECT_EQ(charged, 2 + 262 + load);
    EXPECT_EQ(GPU.killQuadPart, 0u) << "3 is cleared; a dropped triangle marks nothing";
    EXPECT_EQ(GPU.CLUT_Cache_Tag, c.mode == 2 ? 0xFFFFFFFFu : c.mode << 16 | kClut);
    EXPECT_EQ(GPU.UVOffsetU, 1) << "the texel offsets stand for a dropped triangle";
    EXPECT_EQ(GPU.UVAxisAligned, 1);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), GPU.GPURAM));
    // The same CLUT again hits; 1 and 2 stay in killQuadPart.
    GPU.killQuadPart = 1;
    for (uint32_t w : words)
        charged = sendCharged({w});
    EXPECT_EQ(charged, 2 + 262);
    EXPECT_EQ(GPU.killQuadPart, 1u);
}

std::vector<RawBlendCase> rawBlendCases() {
    std::vector<RawBlendCase> cases;
    for (uint32_t abr = 1; abr <= 3; ++abr)
        for (uint32_t mode = 0; mode <= 2; ++mode)
            for (bool mask : {false, true})
                cases.push_back({abr, mode, mask});
    return cases;
}
std::string rawBlendName(const ::testing::TestParamInfo<RawBlendCase>& info) {
    static const char* const kBlends[] = {"avg", "add", "sub", "addq"};
    return std::string(kBlends[info.param.abr]) + "_MO" + std::to_string(info.param.mode) +
           (info.param.maskEval ? "_ME1" : "_ME0");
}
INSTANTIATE_TEST_SUITE_P(Members, RawBlendTriangles, ::testing::ValuesIn(rawBlendCases()), rawBlendName);

// ---- The dispatch around the members ----------------------------------------------------------------------

TEST_F(PolygonFixture, CommandsRunOnTheirLastWordAndWaitWhileTheBudgetIsNegative) {
    const uint32_t textured[] = {0x24FFFFFF,        pos(0, 0),  tex(0, 0), pos(10, 0),
                                 tex(0, 0, 2 << 7), pos(0, 10), 0};
    for (int i = 0; i < 6; ++i) {
        gp0(textured[i]);
        EXPECT_EQ(zentrix_gpu_fifo_depth(), static_cast<uint32_t>(i + 1));
    }
    gp0(textured[6]);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u) << "the seventh word runs it";

    GPU.DrawTimeAvail = -1;
    gp0({0x20FFFFFF, pos(20, 20), pos(30, 20), pos(20, 30)});
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 4u) << "a complete triangle waits while the budget is negative";
    EXPECT_EQ(vram(21, 21), 0);
    GPU.DrawTimeAvail = 0;
    ProcessFIFO(zentrix_gpu_fifo_depth());
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
    EXPECT_NE(vram(21, 21), 0);
    EXPECT_LE(GPU.DrawTimeAvail, -84) << "dispatch and member before the rasterizer's own";
}

TEST_F(PolygonFixture, ATexturedCommandsPageSelectsItsMemberAndStays) {
    // Background 0x4210 (16 in each channel) under a white triangle: add gives 31, sub 0, avg 23.
    const auto fillBackground = [] {
        for (uint32_t y = 0; y < 40; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                vram(x, y) = 0x4210;
    };
    fillBackground();
    gp0(0xE1000000); // abr 0, mode 0
    // GP0 0x26 with its page: abr 2, 8-bit texels (all 0: transparent, nothing drawn).
    // Its texels (page 960, CLUT row 511) are all transparent.
    gp0({0x26FFFFFF, pos(0, 0), tex(0, 0, 511 << 6), pos(30, 0), tex(0, 0, 15 | 2 << 5 | 1 << 7), pos(0, 30),
         tex(0, 0)});
    EXPECT_EQ(GPU.abr, 2u);
    EXPECT_EQ(GPU.TexMode, 1u);
    gp0({0x22FFFFFF, pos(0, 0), pos(30, 0), pos(0, 30)});
    EXPECT_EQ(vram(5, 5), 0) << "subtract blend left by the textured command";
    fillBackground();
    // An opaque textured command still sets abr for later commands.
    gp0({0x24FFFFFF, pos(100, 100), tex(0, 0), pos(101, 100), tex(0, 0, 1 << 5 | 2 << 7), pos(100, 101),
         tex(0, 0)});
    EXPECT_EQ(GPU.abr, 1u);
    gp0({0x23FFFFFF, pos(0, 0), pos(30, 0), pos(0, 30)});
    EXPECT_EQ(vram(5, 5), 0x7FFF) << "add blend";
    // 0x21 draws opaque whatever abr is.
    fillBackground();
    gp0({0x21123456, pos(0, 0), pos(30, 0), pos(0, 30)});
    EXPECT_EQ(vram(5, 5), (0x56 >> 3) | (0x34 >> 3) << 5 | (0x12 >> 3) << 10);
}

// ---- The quad walk ----------------------------------------------------------------------------------------

struct QuadCase {
    const char* name;
    int32_t v[4][2];
    uint32_t killBefore;
    bool firstDrawn, secondDrawn;
    uint32_t killAfterFirst, killAfter;
};

class QuadWalk : public PolygonFixture, public ::testing::WithParamInterface<QuadCase> {};

TEST_P(QuadWalk, HalvesAreDrawnOrDroppedAndRecorded) {
    const QuadCase& c = GetParam();
    GPU.killQuadPart = c.killBefore;
    gp0({0x28FFFFFF, pos(c.v[0][0], c.v[0][1]), pos(c.v[1][0], c.v[1][1]), pos(c.v[2][0], c.v[2][1])});
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf) << "the quad waits for its second pass, drawn or dropped";
    EXPECT_EQ(GPU.InCmd_CC, 0x28);
    EXPECT_EQ(GPU.InQuad_F3Vertices[2].y, c.v[2][1]) << "held whatever the size test said";
    EXPECT_EQ(GPU.InQuad_clut, 0u);
    EXPECT_EQ(GPU.InQuad_invalidW, 1);
    EXPECT_EQ(GPU.killQuadPart, c.killAfterFirst);
    EXPECT_EQ(!vramUntouched(), c.firstDrawn);
    EXPECT_EQ(status() & (1u << 26 | 1u << 28), 0u) << "not ready for a command or a DMA block";
    std::memset(GPU.GPURAM, 0, kGpuVramWords * 2);
    gp0(pos(c.v[3][0], c.v[3][1]));
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.killQuadPart, c.killAfter);
    EXPECT_EQ(!vramUntouched(), c.secondDrawn);
}

const QuadCase kQuadCases[] = {
    {"BothDrawn", {{0, 0}, {20, 0}, {0, 20}, {20, 20}}, 0, true, true, 0, 0},
    {"FirstTooTall", {{0, 0}, {20, 500}, {0, 512}, {20, 520}}, 0, false, true, 1, 1},
    {"SecondTooWide", {{0, 0}, {20, 0}, {-10, 20}, {1023, 20}}, 0, true, false, 0, 2},
    {"BothDropped", {{0, 0}, {0, 600}, {1023, 0}, {-100, 300}}, 0, false, false, 1, 3},
    {"TwoThenFirstDropped", {{0, 0}, {20, 500}, {0, 512}, {20, 520}}, 2, false, true, 3, 0},
    {"ThreeClearedFirst", {{0, 0}, {20, 0}, {0, 20}, {20, 20}}, 3, true, true, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuadWalk, ::testing::ValuesIn(kQuadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PolygonFixture, BothDroppedQuadIsClearedByTheNextPolygonOfAnyKind) {
    gp0({0x28000000, pos(0, 0), pos(0, 600), pos(1023, 0), pos(-100, 300)});
    ASSERT_EQ(GPU.killQuadPart, 3u);
    gp0({0x20000000, pos(0, 0), pos(0, 0), pos(0, 0)});
    EXPECT_EQ(GPU.killQuadPart, 0u);
}

TEST_F(PolygonFixture, SecondPassTakesTheFirstPassColourAndVerticesAsCommanded) {
    // A textured quad whose first triangle is one row high with v falling downwards: the first pass raises
    // vertex 0's v to the upper row's less 1, but the second pass starts again from vertices 1 and 2 as the
    // command gave them.
    gp0({0x2D808080, pos(0, 1), tex(0, 5), pos(0, 0), tex(0, 10, 2 << 7), pos(10, 1), tex(10, 5)});
    EXPECT_EQ(GPU.InQuad_F3Vertices[0].v, 9) << "the held vertex 0 is the adjusted one";
    EXPECT_EQ(GPU.InQuad_F3Vertices[1].v, 10);
    EXPECT_EQ(GPU.InQuad_F3Vertices[2].v, 5);
    EXPECT_EQ(GPU.InQuad_F3Vertices[2].r, 0x80);
    // The second pass's words are a position and a texel word; nothing in them is a command or a colour.
    gp0({pos(10, 0) | 0x28000000, tex(10, 10, 0xFFFF)});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
}

TEST_F(PolygonFixture, BackToBackQuadsAndABrokenOffQuad) {
    // Two quads back to back: the sixth word is a command only after the fifth completed the first quad.
    gp0({0x28FFFFFF, pos(0, 0), pos(10, 0), pos(0, 10), pos(10, 10)});
    gp0({0x2800FF00, pos(100, 0), pos(110, 0), pos(100, 10), pos(110, 10)});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(vram(2, 2), 0x7FFF);
    EXPECT_EQ(vram(8, 8), 0x7FFF);
    EXPECT_EQ(vram(102, 2), 0x1F << 5);
    EXPECT_EQ(vram(108, 8), 0x1F << 5);
    // A GP0 0x2F stream that breaks off: the next two words, a triangle's first two, complete the quad.
    gp0({0x2F000000, pos(200, 0), tex(0, 0), pos(210, 0), tex(0, 0, 2 << 7), pos(200, 10), tex(0, 0)});
    gp0({0x20FF0000, pos(300, 300)});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.InQuad_F3Vertices[1].x, 210);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u);
}

TEST_F(PolygonFixture, ResetBetweenThePassesDropsTheSecondTriangle) {
    for (uint32_t reset : {0x00000000u, 0x01000000u}) {
        GPU_Power();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0({0x28FFFFFF, pos(0, 0), pos(10, 0), pos(0, 10)});
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
        gp1(reset);
        EXPECT_EQ(GPU.InCmd, kInCmdNone);
        EXPECT_EQ(GPU.InCmd_CC, 0x28) << "the held fields stay";
        EXPECT_EQ(GPU.InQuad_F3Vertices[1].x, 10);
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0({0x2000FF00, pos(50, 50), pos(60, 50), pos(50, 60)});
        EXPECT_EQ(vram(51, 51), 0x1F << 5) << "the next word starts a new command";
    }
}

// Held vertices as a loaded state may hold them, at the ends of the 32-bit range: their differences would
// overflow 32 bits, so the size test takes them in 64.
TEST_F(PolygonFixture, HeldVerticesFarApartAreDroppedWithoutOverflow) {
    GPU.InCmd = kInCmdQuadHalf;
    GPU.InCmd_CC = 0x28;
    GPU.InQuad_F3Vertices[1] = PolyVertex{INT32_MIN, 0, 0, 0, 255, 255, 255, {0, 0, 1}};
    GPU.InQuad_F3Vertices[2] = PolyVertex{INT32_MAX, 0, 0, 0, 255, 255, 255, {0, 0, 1}};
    gp0(pos(0, 1));
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.killQuadPart, 2u);
    EXPECT_TRUE(vramUntouched());
}

// ---- Saved states between the passes ----------------------------------------------------------------------

TEST_F(PolygonFixture, StateSavedBetweenThePassesResumesIdentically) {
    for (uint32_t i = 0; i < 64; ++i)
        vram(i, 300) = static_cast<uint16_t>(0x8000 | i * 0x421);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            vram(640 + x, y) = static_cast<uint16_t>(x | y << 4 | (x ^ y) << 8);
    // An 8-bit textured quad at page (640, 0): the first pass loads the CLUT of row 300.
    gp0({0x2C808080, pos(10, 10), tex(0, 0, 300 << 6), pos(40, 12), tex(31, 0, 10 | 1 << 7), pos(8, 40),
         tex(0, 31)});
    ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf);
    std::vector<uint8_t> blob = saveGpuState();
    const uint32_t second[] = {pos(42, 41), tex(31, 31)};

    gp0({second[0], second[1]});
    const std::vector<uint16_t> expected(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    const uint32_t kill = GPU.killQuadPart;
    ASSERT_EQ(GPU.InCmd, kInCmdNone);

    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdQuadHalf);
    EXPECT_EQ(GPU.InCmd_CC, 0x2C);
    gp0({second[0], second[1]});
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(GPU.killQuadPart, kill);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), GPU.GPURAM)) << "the second pass drew the same";
}

// A held quad whose saved command byte is a triangle's is ended with the words queued for it, as GP1 0x01
// ends it but for the budget, which stays as saved: the triangle's handler would read four words where the
// continuation pops one. The load says nothing of it.
TEST_F(PolygonFixture, LoadedQuadStateOfAnotherCommandEndsQuietly) {
    std::vector<std::string> lines;
    tallow::set_sink([&](tallow::Level level, std::string_view line) {
        if (level == tallow::Level::warn) lines.emplace_back(line);
    });
    struct SinkReset {
        ~SinkReset() { tallow::set_sink({}); }
    } sinkReset;
    gp0({0x28FFFFFF, pos(0, 0), pos(10, 0), pos(0, 10)});
    GPU.DrawTimeAvail = -1;
    gp0(pos(10, 10)); // the fourth vertex waits in the FIFO while the budget is negative
    ASSERT_EQ(zentrix_gpu_fifo_depth(), 1u);
    GPU.InCmd_CC = 0x20; // a triangle's byte cannot continue
    std::vector<uint8_t> blob = saveGpuState();
    GPU_Power();
    ASSERT_EQ(loadGpuState(blob), 1);
    EXPECT_EQ(GPU.InCmd, kInCmdNone);
    EXPECT_EQ(zentrix_gpu_fifo_depth(), 0u) << "the command buffer is reset";
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(GPU.DrawTimeAvail, -1) << "the budget is loaded as saved";
    zentrix_gpu_grant_drawtime(); // as the device does before every word
    gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
    gp0({0x2000FF00, pos(50, 50), pos(60, 50), pos(50, 60)});
    EXPECT_EQ(vram(51, 51), 0x1F << 5) << "the next word starts a new command";
}

// ---- The precise-vertex body ------------------------------------------------------------------------------

// Nothing in this system selects the precise body, and its source answers nothing, so every vertex it asks
// about is invalid; the tests select the body by hand, and script the source's answers where they need
// valid vertices.
struct PreciseBody : PolygonFixture {
    void SetUp() override {
        PolygonFixture::SetUp();
        preciseAnswers.clear();
        preciseQuestions.clear();
    }
    void TearDown() override {
        GPU.gMode = 0;
        psx_pvx_2d_tol = -1;
        preciseAnswers.clear();
        preciseQuestions.clear();
        PolygonFixture::TearDown();
    }
    // A fresh core with a patterned VRAM (texels everywhere), the drawing offset, then the words with the
    // precise-vertex mode `mode`; the source answers from the start of its script. Answers VRAM.
    static std::vector<uint16_t> drawFresh(const std::vector<uint32_t>& words, uint32_t mode, int32_t offsetX = 0,
                                           int32_t offsetY = 0) {
        GPU_Power();
        zentrix_gpu_grant_drawtime();
        paintVram();
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10,
             0xE5000000 | (static_cast<uint32_t>(offsetX) & 0x7FF) | (static_cast<uint32_t>(offsetY) & 0x7FF) << 11});
        GPU.gMode = mode;
        preciseQuestions.clear();
        for (uint32_t w : words)
            gp0(w);
        GPU.gMode = 0;
        return std::vector<uint16_t>(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    }
    static void paintVram() {
        for (uint32_t i = 0; i < kGpuVramWords; ++i)
            GPU.GPURAM[i] = static_cast<uint16_t>((i * 2654435761u) >> 13);
    }
    // A triangle command at three positions: a colour per vertex when gouraud, and texel words over direct
    // texels at (640, 0) when textured.
    static std::vector<uint32_t> triangle(uint32_t command, const int32_t (&at)[3][2]) {
        const uint32_t texels[3] = {tex(0, 0), tex(63, 0, 10 | 2 << 7), tex(0, 63)};
        std::vector<uint32_t> words{command << 24 | 0x808080};
        for (int i = 0; i < 3; ++i) {
            if ((command & 0x10) != 0 && i > 0) words.push_back(0x00808080);
            words.push_back(pos(at[i][0], at[i][1]));
            if ((command & 4) != 0) words.push_back(texels[i]);
        }
        return words;
    }
};

bool sameFloat(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The source is asked once per vertex, in vertex order, about its position word, and before the vertex's
// texel word is read: vertex 0 is asked before the CLUT of its texel word is loaded. Every question hands it
// a cleared record, so a source that writes nothing (as this system's) leaves an invalid vertex, not the
// previous vertex's answer or whatever the stack held: vertex 0 is answered here, the others are not.
TEST_F(PreciseBody, TheSourceIsAskedAtEachPositionWordBeforeItsTexelWord) {
    constexpr uint32_t kClut = 0x0123, kNone = 0xFFFFFFFF;
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        uint32_t indexes[3];
        uint32_t tags[3];
    } cases[] = {
        {"gouraud", {0x30FFFFFF, pos(1, 2), 0, pos(11, 2), 0, pos(1, 12)}, {1, 3, 5}, {kNone, kNone, kNone}},
        {"gouraud textured, 8-bit",
         {0x34FFFFFF, pos(1, 2), tex(0, 0, kClut), 0, pos(11, 2), tex(0, 0, 1 << 7), 0, pos(1, 12), tex(0, 0)},
         {1, 4, 7},
         {kNone, 0x10000 | kClut, 0x10000 | kClut}},
        {"flat textured, 4-bit",
         {0x24FFFFFF, pos(1, 2), tex(0, 0, kClut), pos(11, 2), tex(0, 0), pos(1, 12), tex(0, 0)},
         {1, 3, 5},
         {kNone, kClut, kClut}},
        {"flat", {0x20FFFFFF, pos(1, 2), pos(11, 2), pos(1, 12)}, {1, 2, 3}, {kNone, kNone, kNone}},
    };
    GPU.gMode = 0x10;
    for (const auto& c : cases) {
        gp0(0x01000000); // empties the CLUT cache's tag
        preciseAnswers.assign({{1.5f, 2.5f, 3.0f, 1}});
        preciseQuestions.clear();
        for (uint32_t w : c.words)
            gp0(w);
        ASSERT_EQ(preciseQuestions.size(), 3u) << c.what;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(preciseQuestions[i].index, c.indexes[i]) << c.what << ", vertex " << i;
            EXPECT_EQ(preciseQuestions[i].word, c.words[c.indexes[i]]) << c.what << ", vertex " << i;
            EXPECT_EQ(preciseQuestions[i].clutTag, c.tags[i]) << c.what << ", vertex " << i;
            EXPECT_TRUE(preciseQuestions[i].cleared) << c.what << ", vertex " << i;
        }
    }
    preciseAnswers.clear();
    // A flat quad's second pass asks about its fourth vertex alone, at the first word it receives.
    gp0({0x28FFFFFF, pos(1, 2), pos(11, 2), pos(1, 12)});
    preciseQuestions.clear();
    gp0(pos(11, 12));
    ASSERT_EQ(preciseQuestions.size(), 1u);
    EXPECT_EQ(preciseQuestions[0].index, 0u);
    EXPECT_EQ(preciseQuestions[0].word, pos(11, 12));
}

// A member starts once the dispatcher has taken all of its words out of the FIFO and charged its 2 units;
// its own charge comes next, before it reads a word (the source is asked at its first position word). The
// words of the next command stay queued.
TEST_F(PreciseBody, AMemberStartsWithItsWordsTakenAndTheDispatchCharged) {
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        int32_t memberCharge;
    } cases[] = {
        {"gouraud", {0x30FFFFFF, pos(1, 2), 0, pos(11, 2), 0, pos(1, 12)}, 370},
        {"gouraud textured, 8-bit (asked before its CLUT load)",
         {0x36FFFFFF, pos(1, 2), tex(0, 0, 0x0123), 0, pos(11, 2), tex(0, 0, 1 << 7), 0, pos(1, 12), tex(0, 0)},
         532},
    };
    GPU.gMode = 0x10;
    for (const auto& c : cases) {
        GPU.DrawTimeAvail = -1; // holds the command back while its words and two of the next queue
        for (uint32_t w : c.words)
            gp0(w);
        gp0({0x30FFFFFF, pos(1, 2)});
        ASSERT_EQ(zentrix_gpu_fifo_depth(), c.words.size() + 2) << c.what;
        preciseQuestions.clear();
        GPU.DrawTimeAvail = 1000;
        ProcessFIFO(zentrix_gpu_fifo_depth());
        ASSERT_EQ(preciseQuestions.size(), 3u) << c.what << ": one command per call";
        EXPECT_EQ(preciseQuestions[0].fifoDepth, 2u) << c.what;
        EXPECT_EQ(preciseQuestions[0].budget, 1000 - 2 - c.memberCharge) << c.what;
        gp1(0x01000000); // drops the queued words
    }
}

// What the precise fields of the three vertices hold after the intake, read from the vertices a gouraud
// quad's first pass holds (drawing offset 5, 7; integer positions (5, 7), (45, 7), (5, 47)).
TEST_F(PreciseBody, ValidityAndToleranceDecideThePrecisePositions) {
    const float nan = std::nanf("");
    const struct {
        const char* what;
        int32_t tolerance;
        ScriptedVertex answers[3];
        float expected[3][3];
        uint8_t invalidW;
    } cases[] = {
        {"all valid: as answered, the offset added",
         -1,
         {{1.5f, 2.5f, 1, 1}, {41.25f, 0.5f, 2, 1}, {0.75f, 40.5f, 3, 1}},
         {{6.5f, 9.5f, 1}, {46.25f, 7.5f, 2}, {5.75f, 47.5f, 3}},
         0},
        {"all valid: no tolerance test, however far",
         0,
         {{100, 100, 1, 1}, {140, 100, 1, 1}, {100, 140, 1, 1}},
         {{105, 107, 1}, {145, 107, 1}, {105, 147, 1}},
         0},
        {"a w that is not a number counts as valid",
         0,
         {{100, 100, nan, 1}, {140, 100, 1, 1}, {100, 140, 1, 1}},
         {{105, 107, nan}, {145, 107, 1}, {105, 147, 1}},
         0},
        {"validity byte 0, tolerance off: the positions stay, every w becomes 1",
         -1,
         {{1.5f, 2.5f, 3, 1}, {41.25f, 0.5f, 2, 0}, {0.75f, 40.5f, 3, 1}},
         {{6.5f, 9.5f, 1}, {46.25f, 7.5f, 1}, {5.75f, 47.5f, 1}},
         1},
        {"w 0",
         -1,
         {{1.5f, 2.5f, 3, 1}, {41.25f, 0.5f, 2, 1}, {0.75f, 40.5f, 0, 1}},
         {{6.5f, 9.5f, 1}, {46.25f, 7.5f, 1}, {5.75f, 47.5f, 1}},
         1},
        {"a negative w",
         -1,
         {{1.5f, 2.5f, -0.5f, 1}, {41.25f, 0.5f, 2, 1}, {0.75f, 40.5f, 3, 1}},
         {{6.5f, 9.5f, 1}, {46.25f, 7.5f, 1}, {5.75f, 47.5f, 1}},
         1},
        {"tolerance 4: 4 away stays, 4.5 away returns whole, a difference not a number stays",
         4,
         {{4, 0, 1, 1}, {44.5f, 2, 1, 1}, {nan, 40, 0, 1}},
         {{9, 7, 1}, {45, 7, 1}, {nan, 47, 1}},
         1},
    };
    for (const auto& c : cases) {
        preciseAnswers.assign(std::begin(c.answers), std::end(c.answers));
        psx_pvx_2d_tol = c.tolerance;
        drawFresh({0x38FFFFFF, pos(0, 0), 0, pos(40, 0), 0, pos(0, 40)}, 0x10, 5, 7);
        ASSERT_EQ(GPU.InCmd, kInCmdQuadHalf) << c.what;
        EXPECT_EQ(GPU.InQuad_invalidW, c.invalidW) << c.what;
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(sameFloat(GPU.InQuad_F3Vertices[i].precise[k], c.expected[i][k]))
                    << c.what << ": vertex " << i << " precise[" << k << "] "
                    << GPU.InQuad_F3Vertices[i].precise[k] << ", expected " << c.expected[i][k];
            }
        }
    }
}

// The precise body draws at the precise positions with their fractions dropped, while the size limits judge
// the positions in the command words: the drawing equals the plain body's at the truncated positions.
TEST_F(PreciseBody, TrianglesDrawAtTruncatedPrecisePositionsAndAreCulledAtTheirCommandPositions) {
    const struct {
        const char* what;
        uint32_t command;
        int32_t offsetX, offsetY;
        int32_t commanded[3][2];
        ScriptedVertex answers[3];
        int32_t drawnAt[3][2]; // the drawing offset included
        bool drawn;
    } cases[] = {
        {"gouraud", 0x30, 5, 7, {{0, 0}, {40, 0}, {0, 40}},
         {{100.7f, 100.2f, 1, 1}, {140.3f, 100.9f, 1, 1}, {99.5f, 141.0f, 1, 1}},
         {{105, 107}, {145, 107}, {104, 148}}, true},
        {"gouraud textured", 0x34, 5, 7, {{0, 0}, {40, 0}, {0, 40}},
         {{100.7f, 100.2f, 1, 1}, {140.3f, 100.9f, 1, 1}, {99.5f, 141.0f, 1, 1}},
         {{105, 107}, {145, 107}, {104, 148}}, true},
        {"flat", 0x20, 5, 7, {{0, 0}, {40, 0}, {0, 40}},
         {{100.7f, 100.2f, 1, 1}, {140.3f, 100.9f, 1, 1}, {99.5f, 141.0f, 1, 1}},
         {{105, 107}, {145, 107}, {104, 148}}, true},
        {"flat textured", 0x24, 5, 7, {{0, 0}, {40, 0}, {0, 40}},
         {{100.7f, 100.2f, 1, 1}, {140.3f, 100.9f, 1, 1}, {99.5f, 141.0f, 1, 1}},
         {{105, 107}, {145, 107}, {104, 148}}, true},
        {"fractions dropped towards zero", 0x30, 0, 0, {{0, 0}, {40, 0}, {0, 40}},
         {{-3.7f, 10.2f, 1, 1}, {30.2f, 10.5f, 1, 1}, {-3.2f, 40.9f, 1, 1}},
         {{-3, 10}, {30, 10}, {-3, 40}}, true},
        {"dropped by its command positions, however close the precise ones", 0x30, 0, 0,
         {{0, 0}, {0, 512}, {1, 1}},
         {{10, 10, 1, 1}, {30, 10, 1, 1}, {10, 30, 1, 1}},
         {{10, 10}, {30, 10}, {10, 30}}, false},
    };
    for (const auto& c : cases) {
        preciseAnswers.assign(std::begin(c.answers), std::end(c.answers));
        const std::vector<uint16_t> precise = drawFresh(triangle(c.command, c.commanded), 0x10, c.offsetX, c.offsetY);
        int32_t at[3][2];
        for (int i = 0; i < 3; ++i) {
            at[i][0] = c.drawnAt[i][0] - c.offsetX;
            at[i][1] = c.drawnAt[i][1] - c.offsetY;
        }
        const std::vector<uint16_t> plain = drawFresh(triangle(c.command, at), 0, c.offsetX, c.offsetY);
        paintVram();
        const std::vector<uint16_t> untouched(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
        ASSERT_FALSE(plain == untouched) << c.what << ": the triangle at those positions draws something";
        EXPECT_TRUE(precise == (c.drawn ? plain : untouched)) << c.what;
    }
    // Rounding down in place of dropping the fraction would draw another triangle.
    const int32_t floored[3][2] = {{-4, 10}, {30, 10}, {-4, 40}};
    const int32_t truncated[3][2] = {{-3, 10}, {30, 10}, {-3, 40}};
    EXPECT_FALSE(drawFresh(triangle(0x30, floored), 0) == drawFresh(triangle(0x30, truncated), 0));
}

// A textured flat triangle is drawn perspective-correct exactly when bit 0x20 of the mode asks for it and
// every vertex came back valid; otherwise it is textured along straight lines.
TEST_F(PreciseBody, PerspectiveOnlyWithBit0x20AndEveryVertexValid) {
    const int32_t at[3][2] = {{100, 100}, {160, 100}, {100, 160}};
    const float w[3] = {1, 4, 2};
    const std::vector<uint32_t> words = triangle(0x24, at);
    const std::vector<uint16_t> affine = drawFresh(words, 0);
    // The perspective drawing, straight from the rasterizer.
    GPU_Power();
    zentrix_gpu_grant_drawtime();
    paintVram();
    gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10, 0xE1000000 | 10 | 2 << 7});
    PolyVertex v[3];
    const int32_t texel[3][2] = {{0, 0}, {63, 0}, {0, 63}};
    for (int i = 0; i < 3; ++i) {
        v[i] = PolyVertex{at[i][0], at[i][1], texel[i][0], texel[i][1], 0x80, 0x80, 0x80,
                          {static_cast<float>(at[i][0]), static_cast<float>(at[i][1]), w[i]}};
    }
    DrawTriangle_g0_t1_BMopaque_TM1_MO2_ME0(&GPU, v, true);
    const std::vector<uint16_t> perspective(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    ASSERT_FALSE(perspective == affine) << "the depths show";

    const struct {
        uint32_t mode;
        uint8_t valid1;
        bool perspective;
    } cases[] = {{0x30, 1, true}, {0x21, 1, true}, {0x10, 1, false}, {0x01, 1, false}, {0x30, 0, false}};
    for (const auto& c : cases) {
        preciseAnswers.clear();
        for (int i = 0; i < 3; ++i) {
            preciseAnswers.push_back({static_cast<float>(at[i][0]), static_cast<float>(at[i][1]), w[i],
                                      static_cast<uint8_t>(i == 1 ? c.valid1 : 1)});
        }
        EXPECT_TRUE(drawFresh(words, c.mode) == (c.perspective ? perspective : affine))
            << "mode " << c.mode << ", vertex 1 valid " << int{c.valid1};
    }
}

TEST_F(PreciseBody, OnlyBits0x01And0x10SelectIt) {
    for (const auto& [mode, selected] : {std::pair{0u, false},
                                         {0x20u, false},
                                         {0x40u, false},
                                         {0x100u, false},
                                         {0x01u, true},
                                         {0x10u, true},
                                         {0x31u, true}}) {
        GPU.gMode = mode;
        EXPECT_EQ(PVX_enabled(), selected) << mode;
    }
}

TEST_F(PreciseBody, WithTheToleranceOffInvalidVerticesKeepTheAnsweredPositions) {
    GPU.gMode = 0x10;
    gp0(0xE5000000 | 5 | 7 << 11);
    // Every answered position is the drawing offset itself, so the triangle collapses to one point.
    EXPECT_EQ(sendCharged({0x28FFFFFF, pos(0, 0), pos(40, 0), pos(0, 40)}), 2 + 82) << "the plain charges";
    EXPECT_TRUE(vramUntouched());
    EXPECT_EQ(GPU.InQuad_invalidW, 1);
    const PolyVertex& held = GPU.InQuad_F3Vertices[1];
    EXPECT_EQ(held.x, 45) << "the integer position stays for the size test";
    EXPECT_EQ(held.precise[0], 5.0f);
    EXPECT_EQ(held.precise[1], 7.0f);
    EXPECT_EQ(held.precise[2], 1.0f);
    EXPECT_EQ(sendCharged({pos(40, 40)}), 46);
    EXPECT_TRUE(vramUntouched());
    EXPECT_EQ(GPU.InQuad_F3Vertices[0].precise[2], 1.0f);
    // The size limits still judge the decoded positions.
    gp0({0x20FFFFFF, pos(0, 0), pos(0, 512), pos(1, 1)});
    EXPECT_TRUE(vramUntouched());
}

TEST_F(PreciseBody, WithAToleranceStrayingVerticesDrawAtTheirPositions) {
    for (uint32_t i = 0; i < 64; ++i)
        vram(640 + i % 8, i / 8) = static_cast<uint16_t>(0x8000 | i * 0x111);
    const auto draw = [] {
        gp0({0xE3000000, 0xE4000000 | 1023 | 511 << 10});
        gp0({0x28FF8040, pos(0, 0), pos(40, 0), pos(0, 40), pos(40, 40)});
        gp0({0x2580FF80, pos(100, 100), tex(0, 0), pos(150, 110), tex(7, 0, 10 | 2 << 7), pos(110, 160),
             tex(0, 7)});
        return std::vector<uint16_t>(GPU.GPURAM, GPU.GPURAM + kGpuVramWords);
    };
    const std::vector<uint16_t> plain = draw();
    for (uint32_t mode : {0x01u, 0x31u}) { // 0x20 asks for perspective, which an invalid triangle never gets
        GPU_Power();
        for (uint32_t i = 0; i < 64; ++i)
            vram(640 + i % 8, i / 8) = static_cast<uint16_t>(0x8000 | i * 0x111);
        zentrix_gpu_grant_drawtime();
        GPU.gMode = mode;
        psx_pvx_2d_tol = 0;
        EXPECT_TRUE(draw() == plain) << "gMode " << mode;
    }
}

TEST(PolygonPrecise, PrecisePositionsAreTruncatedTowardsZero) {
    EXPECT_EQ(gpu_detail::truncatePrecise(-3.7f), -3);
    EXPECT_EQ(gpu_detail::truncatePrecise(3.7f), 3);
    EXPECT_EQ(gpu_detail::truncatePrecise(-0.5f), 0);
    EXPECT_EQ(gpu_detail::truncatePrecise(std::nanf("")), 0);
    EXPECT_EQ(gpu_detail::truncatePrecise(1e10f), INT32_MAX);
    EXPECT_EQ(gpu_detail::truncatePrecise(-1e10f), INT32_MIN);
}

} // namespace
} // namespace gpu_test
