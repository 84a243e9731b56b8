// Random valid frame records through the planner: it never crashes, every quad lies inside its target's
// plane, every quad names an existing op, and the batches cover the quads in order. Seeded; the seed is
// printed on failure. ZENTRIX_PLANNER_FUZZ_SEEDS runs more seeds than CI does.
#include "psx/gpu/record_raster_setup.h"

#include "plan_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <random>
#include <vector>

namespace zentrix::test {
namespace {

using namespace psx::gpu;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using zentrix::test::Digest;

// The draws of one seed come from a single generator, so their order decides the record: adding,
// dropping or moving one changes the values after it, and with them the pinned digest. The
// standard fixes the sequence of mt19937 but leaves the distributions' algorithms to the library,
// so a seed names the same record only under the same standard library.
struct Random {
    std::mt19937 rng;
    // Both ends are included, and lo must not exceed hi, which the distribution requires.
    std::int32_t in(std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); }
    // A percent of 30 is met by the draws 0 to 29; 0 never succeeds and 100 always does.
    bool chance(int percent) { return in(0, 99) < percent; }
    // Most offsets are exactly zero, so that records mix vertices on whole pixels with shifted
    // ones.
    float sub() { return chance(70) ? 0.0f : std::uniform_real_distribution<float>(-1.9f, 1.9f)(rng); }
};

psx::present::RecordDrawState drawState(Random& r) {
    psx::present::RecordDrawState ds;
    if (r.chance(30)) {
        ds.areaX0 = 0;
        ds.areaX1 = 1023;
        ds.areaY0 = 0;
        ds.areaY1 = 511;
    } else {
        // The edges are drawn independently, so an area may have its start past its end, and
        // areaY1 may lie below VRAM's last row, 511. The planner has to cope with both.
        ds.areaX0 = r.in(0, 1023);
        ds.areaX1 = r.in(0, 1023);
        ds.areaY0 = r.in(0, 511);
        ds.areaY1 = r.in(0, 1023);
    }
    // Page corners fall on multiples of 64 across, 0 to 960, and on 0 or 256 down.
    ds.pageX = r.in(0, 15) * 64;
    ds.pageY = r.in(0, 1) * 256;
    ds.mode = r.in(0, 2);
    ds.blend = r.in(0, 3);
    if (r.chance(20)) {
        ds.windowMaskX = r.in(0, 31);
        ds.windowMaskY = r.in(0, 31);
        ds.windowOffsetX = r.in(0, 31);
        ds.windowOffsetY = r.in(0, 31);
    }
    ds.maskSet = r.chance(10);
    ds.maskCheck = r.chance(10);
    ds.skipParity = r.in(-1, 1);
    return ds;
}

// Builds 0 to 120 entries: of the ten values of what, six give a primitive and one each a fill, a
// copy, an upload and a read-back. Fields are kept within ranges that validation should accept,
// since the first two tests plan these records without validating them.
FrameRecord randomRecord(Random& r) {
    FrameRecord rec;
    // Room for four tables of 256 entries, which the primitives below address by the offsets 0,
    // 256, 512 and 768.
    rec.clutPool.assign(256 * 4, 0);
    rec.uploadPool.assign(4096, 0);
    const int entries = r.in(0, 120);
    for (int i = 0; i < entries; ++i) {
        const int what = r.in(0, 9);
        if (what < 6) {
            DrawPrimitive p;
            p.kind = static_cast<std::uint8_t>(r.in(0, 2));
            // The count follows the kind: three or four vertices for kind 0, two for kind 1 and
            // one for kind 2.
            p.vertexCount = p.kind == 0 ? r.in(3, 4) : p.kind == 1 ? 2 : 1;
            // Flags are set only on kinds that take them. Where the left side of && is false,
            // chance() is not called and no number is drawn, so swapping the operands would change
            // the records that follow.
            p.textured = p.kind != 1 && r.chance(50);
            p.gouraud = p.kind != 2 && r.chance(50);
            p.semiTransparent = r.chance(30);
            p.cropLayer = r.chance(30);
            p.modulated = p.textured && r.chance(50);
            p.flipX = p.kind == 2 && r.chance(20);
            p.flipY = p.kind == 2 && r.chance(20);
            p.width = r.in(0, 300);
            p.height = r.in(0, 300);
            // Drawn once per primitive, so its vertices are either all spread over -1024 to 1023
            // or all near the visible picture.
            const bool wild = r.chance(10);
            // The whole array is filled, whatever vertexCount says, so a triangle's spare vertex
            // also holds random values.
            for (auto& v : p.vertices) {
                v.x = wild ? r.in(-1024, 1023) : r.in(-50, 700);
                v.y = wild ? r.in(-1024, 1023) : r.in(-50, 500);
                v.u = static_cast<std::uint8_t>(r.in(0, 255));
                v.v = static_cast<std::uint8_t>(r.in(0, 255));
                v.r = static_cast<std::uint8_t>(r.in(0, 255));
                v.subX = r.sub();
                v.subY = r.sub();
                // With only four tags, vertices of different primitives often share one.
                v.placeTag = static_cast<std::uint32_t>(r.in(0, 3));
                v.placeZ = static_cast<float>(r.in(-5, 500));
            }
            p.drawState = drawState(r);
            // Modes 0 and 1 look their colours up in a table; mode 2 and untextured primitives
            // name none. The draw state must be filled first, because its mode decides this.
            p.clutIndex = p.textured && p.drawState.mode < 2 ? static_cast<std::uint32_t>(r.in(0, 3) * 256)
                                                               : FrameRecord::kNoClut;
            rec.entries.push_back(p);
        } else if (what == 6) {
            // Positions and widths are multiples of 16. A fill at x 1008 may be 1024 wide and so
            // run past the right edge. A braced list is evaluated left to right, which keeps the
            // order of the draws fixed.
            psx::present::VramFill f{r.in(0, 63) * 16, r.in(0, 511), r.in(0, 64) * 16, r.in(0, 300), 0x1234,
                                     r.in(-1, 1)};
            rec.entries.push_back(f);
        } else if (what == 7) {
            // Copies are mostly at most 200 by 40; each side has its own 5 percent chance of a
            // limit as large as VRAM. Source and destination are drawn separately and may overlap.
            psx::present::VramCopy c{r.in(0, 1023), r.in(0, 511), r.in(0, 1023), r.in(0, 511),
                                     r.in(1, r.chance(5) ? 1024 : 200), r.in(1, r.chance(5) ? 512 : 40)};
            if (r.chance(30)) {
                c.dstSubX = r.sub();
                c.srcSubY = r.sub();
                c.sizeSubX = r.sub();
            }
            rec.entries.push_back(c);
        } else if (what == 8) {
            psx::present::VramUpload u{r.in(0, 1023), r.in(0, 511), r.in(1, 64), r.in(1, 64)};
            // The offset is drawn after the size so that the upload's words stay inside the pool
            // of 4096: 64 by 64 leaves only offset 0, while 10 by 10 allows up to 3996.
            u.poolOffset = static_cast<std::uint32_t>(r.in(0, 4096 - u.width * u.height));
            rec.entries.push_back(u);
        } else {
            psx::present::ReadBackTexture b;
            b.x = r.in(0, 400);
            b.y = r.in(0, 300);
            b.width = r.in(1, 320);
            b.height = r.in(1, 240);
            b.texX = r.in(0, 800);
            b.texY = r.in(0, 400);
            b.texWidth = r.in(1, 100);
            b.texHeight = r.in(1, 100);
            b.mode = r.in(0, 2);
            rec.entries.push_back(b);
        }
    }
    return rec;
}

// Target 0 is VRAM at the plan's scale, and target t above it is canvas t - 1. A failed ASSERT
// returns from this function only, so callers must look at HasFatalFailure() before they go on.
void checkPlan(const RecordRasterPlan& plan, std::span<const RecordCanvas> canvases, int scale) {
    const std::int64_t s = scale;
    for (int t = 0; t < kPlanTargets; ++t) {
        std::int64_t width = 1024 * s, height = 512 * s;
        if (t >= 1) {
            // A target without a canvas has no plane to draw into, so it must have no quads.
            if (std::size_t(t) > canvases.size()) {
                EXPECT_TRUE(plan.quads[std::size_t(t)].empty());
                continue;
            }
            const RecordCanvas& c = canvases[std::size_t(t - 1)];
            if (c.cropBand()) {
                // The band zoomed by c / a; the uncropped picture (UI layers) at a x e, centred.
                width = (std::int64_t(c.x1) - c.x0) * c.bandScale;
                // The plane holds either picture, so its height is that of the taller one.
                height = std::max<std::int64_t>((std::int64_t(c.y1) - c.y0) * c.bandScale,
                                                (std::int64_t(c.uncroppedY1) - c.uncroppedY0) * c.uncroppedScale);
            } else {
                // The margin's capacity counts on both sides, whatever part of it is in use: 320
                // columns with a capacity of 64 make 448, or 896 at scale 2.
                width = (std::int64_t(c.x1) - c.x0 + 2 * c.marginCapacity) * s;
                height = (std::int64_t(c.y1) - c.y0) * s;
            }
        }
        for (const RecordQuad& q : plan.quads[std::size_t(t)]) {
            // Strictly less, so empty quads fail as well as reversed ones.
            ASSERT_LT(q.x0, q.x1);
            ASSERT_LT(q.y0, q.y1);
            ASSERT_GE(q.x0, 0) << "target " << t;
            ASSERT_GE(q.y0, 0) << "target " << t;
            ASSERT_LE(q.x1, width) << "target " << t;
            ASSERT_LE(q.y1, height) << "target " << t;
            ASSERT_LT(q.op, plan.ops.size());
        }
        // Follows the batches through this target's quads: the first starts at 0, each later one
        // where the previous ended, and the last ends at the quad count. For seven quads, 0 to 3,
        // 3 to 3 and 3 to 7 passes, since a batch may be empty in one plane; a gap, an overlap or
        // a leftover quad fails.
        std::uint32_t next = 0;
        for (const RecordBatch& b : plan.batches) {
            ASSERT_EQ(b.planes[std::size_t(t)].firstQuad, next);
            ASSERT_GE(b.planes[std::size_t(t)].endQuad, next);
            next = b.planes[std::size_t(t)].endQuad;
        }
        ASSERT_EQ(next, plan.quads[std::size_t(t)].size());
    }
    if (plan.capture) {
        // Equality is allowed: a capture may come after the last batch.
        ASSERT_LE(plan.capture->batch, plan.batches.size());
    }
}

// Plans the record at each scale over one 320x240 canvas with room for margins of 64, checks each plan, and
// hands each plan's read-back to the next; a fatal failure ends it.
void planAtScales(RecordPlanner& planner, const FrameRecord& rec, std::initializer_list<int> scales) {
    RecordCanvas canvas;
    canvas.x1 = 320;
    canvas.y1 = 240;
    canvas.marginCapacity = 64;
    const std::vector<RecordCanvas> canvases{canvas};
    // Empty for the first scale, so a record starts here without a read-back from another record.
    std::optional<RecordReadBack> readBack;
    for (const int scale : scales) {
        const auto& plan = planner.plan(rec, scale, canvases, readBack, true, nullptr);
        checkPlan(plan, canvases, scale);
        // Without this check the loop would go on to the next scale after a failed ASSERT in
        // checkPlan.
        if (::testing::Test::HasFatalFailure()) return;
        // Copied into a local, so the next call does not take its input from the plan it is
        // replacing.
        readBack = plan.readBackOut;
    }
}

TEST(RecordPlanFuzz, RandomValidRecordsPlanInsideTheirTargets) {
    int seeds = 24;
    // The variable can only raise the count. Text that is no number reads as 0 and leaves it at
    // 24.
    if (const char* more = std::getenv("ZENTRIX_PLANNER_FUZZ_SEEDS")) seeds = std::max(seeds, std::atoi(more));
    // The planner and the read-back outlive a seed, so each record is planned with what earlier
    // ones left behind. A failure may therefore need the seeds before it to show again.
    RecordPlanner planner;
    std::optional<RecordReadBack> readBack;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r{std::mt19937(static_cast<std::uint32_t>(seed))};
        const FrameRecord rec = randomRecord(r);
        const int scale = r.in(1, 4);
        std::vector<RecordCanvas> canvases;
        if (r.chance(70)) {
            RecordCanvas c;
            const std::int32_t width = r.chance(50) ? 320 : r.in(8, 640);
            // Keeps the canvas inside VRAM: a width of 640 allows x0 up to 384. The height is
            // bounded likewise, so that y1 is at most 511.
            c.x0 = r.in(0, 1024 - width);
            c.x1 = c.x0 + width;
            c.y0 = r.in(0, 300);
            c.y1 = c.y0 + r.in(1, 511 - c.y0);
            c.marginCapacity = std::min(r.in(0, 128), (1024 - width) / 2);
            // The margins in use may differ from side to side but must not exceed the capacity.
            c.marginLeft = r.in(0, c.marginCapacity);
            c.marginRight = r.in(0, c.marginCapacity);
            canvases.push_back(c);
        }
        if (r.chance(25)) {
            const std::int32_t x0 = r.in(0, 600), y0 = r.in(0, 200);
            // Keeping a below c makes the band's zoom c / a greater than one.
            const std::int32_t c = r.in(2, 8), a = r.in(1, c - 1);
            // The last argument is scale / a rounded up: scale 4 with a = 3 gives (4 + 2) / 3 = 2.
            // This canvas may stand alone or follow the one above, so the crop band is tried as
            // target 1 and as target 2.
            canvases.push_back(cropCanvas({x0, y0, x0 + r.in(8, 400), y0 + r.in(8, 300)}, a, c, (a + scale - 1) / a));
        }
        const auto& plan = planner.plan(rec, scale, canvases, readBack, true, nullptr);
        // These records must be planned in full; a plan cut short could pass the bounds checks
        // with quads left out.
        ASSERT_TRUE(plan.complete);
        checkPlan(plan, canvases, scale);
        if (HasFatalFailure()) return;
        readBack = plan.readBackOut;
    }
}

// The plans of the seeded records (random draw states, read-backs handed on, margin and crop-band canvases)
// keep the digest pinned here: a change meant only to plan faster must plan the same quads.
TEST(RecordPlanFuzz, SeededRecordsKeepTheDigestOfTheirPlans) {
    RecordPlanner planner;
    std::optional<RecordReadBack> readBack;
    Digest digest;
    for (int seed = 1; seed <= 60; ++seed) {
        // Uses the seeds 1001 to 1060. The environment variable has no say here, as another count
        // would give another digest.
        Random r{std::mt19937(static_cast<std::uint32_t>(seed) + 1000)};
        const FrameRecord rec = randomRecord(r);
        std::vector<RecordCanvas> canvases;
        if (r.chance(60)) {
            RecordCanvas c;
            c.x0 = r.in(0, 300);
            c.x1 = c.x0 + 320;
            c.y0 = r.in(0, 200);
            c.y1 = c.y0 + 240;
            c.marginCapacity = 64;
            c.marginLeft = r.in(0, 64);
            c.marginRight = r.in(0, 64);
            canvases.push_back(c);
        }
        // The left edge is at most 300 and the right at least 400, so the band is never less than
        // 100 columns wide.
        if (r.chance(30)) canvases.push_back(cropCanvas({r.in(0, 300), 16, r.in(400, 700), 256}, 3, 4, 2));
        // Sixty records at four scales put 240 plans into one digest, in this order. The read-back
        // of scale 4 goes on to the next record's scale 1, so a difference in one plan can carry
        // into later ones.
        for (int scale : {1, 2, 3, 4}) {
            const auto& plan = planner.plan(rec, scale, canvases, readBack, true, nullptr);
            digest.plan(plan);
            readBack = plan.readBackOut;
        }
    }
    // The failure message prints the digest in hexadecimal, in the form the constant is written
    // in.
    EXPECT_EQ(digest.value, 0xEE3A9540CCC75798u) << std::hex << "0x" << digest.value;
}

// Records that validation must refuse, or else plan inside their targets with no undefined behaviour: one
// entry each, at a value where the planner's 32-bit arithmetic would overflow.
TEST(RecordPlanFuzz, EdgeEntriesAreRefusedOrPlanSafely) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        psx::present::RecordEntry entry;
    };
    DrawPrimitive tall;
    tall.kind = 2;
    tall.vertexCount = 1;
    tall.vertices[0].x = 10;
    tall.vertices[0].y = 10;
    tall.width = 16;
    // Added to y 10, this height passes the largest 32-bit value.
    tall.height = kMax;
    tall.drawState.areaX1 = 1023;
    tall.drawState.areaY1 = 511;
    // Copied for its drawing area; the kind, vertices and height are then replaced.
    DrawPrimitive far = tall;
    far.kind = 0;
    far.vertexCount = 3;
    far.height = 0;
    // The x is 2^31 - 16, which fits 32 bits by itself but no longer does when doubled for scale
    // 2.
    far.vertices[1] = {kMax - 15, 10};
    far.vertices[2] = {10, 20};
    const Case cases[] = {
        {"overlapping copy from x 2^31-1", psx::present::VramCopy{kMax, 0, 100, 0, 200, 1}},
        {"sprite of height 2^31-1", tall},
        {"triangle with a vertex at x 2^31-16", far},
        {"read-back of a texture at x 2^31-16", psx::present::ReadBackTexture{0, 0, 320, 240, kMax - 15, 0, 16, 16, 2, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRecord rec;
        rec.entries.push_back(c.entry);
        std::string error;
        // A refusal is a good outcome here, so the case passes without being planned.
        if (!rec.validate(error)) continue;
        // A new planner for each case keeps one extreme entry from affecting the next.
        RecordPlanner planner;
        planAtScales(planner, rec, {1, 2});
        if (HasFatalFailure()) return;
    }
}

// Values at and past the edges of what the GPU produces, for the fields the planner computes with.
std::int32_t wildInt(Random& r) {
    static constexpr std::int32_t kValues[] = {std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(),
                                               0x7FFFFFF0,
                                               -2049,
                                               -1025,
                                               -1024,
                                               -1,
                                               0,
                                               511,
                                               512,
                                               960,
                                               1023,
                                               1024,
                                               2047,
                                               1 << 20};
    // One value in five is an ordinary number up to 4096 either way; the rest come from the table,
    // where limits and their neighbours would seldom turn up by chance.
    return r.chance(20) ? r.in(-4096, 4096) : kValues[r.in(0, static_cast<std::int32_t>(std::size(kValues)) - 1)];
}

float wildFloat(Random& r) {
    // NaN fails every ordered comparison, so a check that only rejects values above or below a
    // limit lets it through. It needs a case of its own beside the infinities.
    static constexpr float kValues[] = {std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::max(),
                                        -std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::denorm_min(),
                                        1e-30f,
                                        1.0f / 65536.0f,
                                        -1.99f,
                                        1.99f,
                                        2.0f,
                                        -2.0f,
                                        1e30f,
                                        16777216.0f,
                                        0.0f};
    return kValues[r.in(0, static_cast<std::int32_t>(std::size(kValues)) - 1)];
}

// A draw-state field as a loaded record holds a stored value: one its type cannot hold loads as the type's
// least value, which validation refuses.
template <typename T>
T asLoaded(std::int32_t v) {
    // A plain cast would keep only the low bits and could turn a wild value into a valid one: 1 <<
    // 20 cast to 16 bits is 0, but here it becomes -32768. A value that fits, such as 512, passes
    // unchanged.
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max() ? static_cast<T>(v)
                                                                                      : std::numeric_limits<T>::min();
}

// One field of one entry set to a wild value.
void mutate(Random& r, FrameRecord& rec) {
    // randomRecord may return no entries, and the draw below would then ask for the range 0 to -1.
    if (rec.entries.empty()) return;
    auto& entry = rec.entries[static_cast<std::size_t>(r.in(0, static_cast<std::int32_t>(rec.entries.size()) - 1))];
    if (auto* p = std::get_if<DrawPrimitive>(&entry)) {
        // Any of the four vertices may be picked, including one past vertexCount.
        auto& v = p->vertices[static_cast<std::size_t>(r.in(0, 3))];
        auto& ds = p->drawState;
        // Pointers are grouped by field type so that a single index can choose among them and the
        // value is stored in the field's own width.
        std::int32_t* ints[] = {&v.x, &v.y, &p->width, &p->height};
        std::int16_t* shorts[] = {&ds.areaX0, &ds.areaY0, &ds.areaX1, &ds.areaY1,
                                  &ds.offsetX, &ds.offsetY, &ds.pageX, &ds.pageY};
        std::int8_t* bytes[] = {&ds.windowMaskX, &ds.windowOffsetY};
        float* floats[] = {&v.subX, &v.subY, &v.placeZ, &v.placeW};
        if (r.chance(50)) {
            // One index runs over the three tables in turn: 0 to 3 are ints, 4 to 11 shorts, 12
            // and 13 bytes. Index 5 is shorts[1], which is areaY0. A field added to a table widens
            // the range by itself, but shifts what later draws mean.
            const auto field = static_cast<std::size_t>(
                r.in(0, static_cast<std::int32_t>(std::size(ints) + std::size(shorts) + std::size(bytes)) - 1));
            const std::int32_t wild = wildInt(r);
            if (field < std::size(ints))
                *ints[field] = wild;
            else if (field < std::size(ints) + std::size(shorts))
                *shorts[field - std::size(ints)] = asLoaded<std::int16_t>(wild);
            else
                *bytes[field - std::size(ints) - std::size(shorts)] = asLoaded<std::int8_t>(wild);
        } else
            *floats[r.in(0, static_cast<std::int32_t>(std::size(floats)) - 1)] = wildFloat(r);
    } else if (auto* c = std::get_if<psx::present::VramCopy>(&entry)) {
        float* floats[] = {&c->srcSubX, &c->srcSubY, &c->dstSubX, &c->dstSubY, &c->sizeSubX, &c->sizeSubY};
        std::int32_t* ints[] = {&c->srcX, &c->srcY, &c->dstX, &c->dstY, &c->width, &c->height};
        // Whole and fractional fields are equally likely, though each table has six.
        if (r.chance(50))
            *ints[r.in(0, static_cast<std::int32_t>(std::size(ints)) - 1)] = wildInt(r);
        else
            *floats[r.in(0, static_cast<std::int32_t>(std::size(floats)) - 1)] = wildFloat(r);
    } else if (auto* u = std::get_if<psx::present::VramUpload>(&entry)) {
        // Only the position is changed; the size and pool offset stay as drawn, so the words
        // remain inside the pool.
        std::int32_t* ints[] = {&u->x, &u->y};
        *ints[r.in(0, static_cast<std::int32_t>(std::size(ints)) - 1)] = wildInt(r);
    } else if (auto* b = std::get_if<psx::present::ReadBackTexture>(&entry)) {
        std::int32_t* ints[] = {&b->texX, &b->texY, &b->texWidth, &b->texHeight, &b->x, &b->width};
        *ints[r.in(0, static_cast<std::int32_t>(std::size(ints)) - 1)] = wildInt(r);
    } else if (auto* f = std::get_if<psx::present::VramFill>(&entry)) {
        std::int32_t* ints[] = {&f->x, &f->y, &f->width, &f->height, &f->skipParity};
        *ints[r.in(0, static_cast<std::int32_t>(std::size(ints)) - 1)] = wildInt(r);
    }
}

// Records with fields pushed to and past the edges of what the GPU produces, planned above scale 1 (where
// sub-pixel offsets and depths are computed with): whatever validation accepts plans inside its targets
// with no undefined behaviour, which the sanitizers watch for. A record validation refuses never reaches
// the planner, as in a loaded state.
TEST(RecordPlanFuzz, WildFieldsAreRefusedOrPlanSafely) {
    int seeds = 48;
    if (const char* more = std::getenv("ZENTRIX_PLANNER_FUZZ_SEEDS")) seeds = std::max(seeds, std::atoi(more));
    // Shared by all seeds, so a record is also planned with buffers and state that earlier wild
    // records left in the planner.
    RecordPlanner planner;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The factor gives this test its own spread of seeds; the product is unsigned, so a large
        // seed wraps without undefined behaviour.
        Random r{std::mt19937(static_cast<std::uint32_t>(seed) * 7919u)};
        FrameRecord rec = randomRecord(r);
        // Several edits may fall on one entry, or even on the same field, where the last one
        // stands.
        const int edits = r.in(1, 6);
        for (int e = 0; e < edits; ++e)
            mutate(r, rec);
        std::string error;
        // Skipping is a pass: the test asks only that what validation lets through can be planned.
        if (!rec.validate(error)) continue;
        planAtScales(planner, rec, {2, 4});
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace zentrix::test
