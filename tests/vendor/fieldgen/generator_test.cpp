// The generator's properties on shapes small enough to reason about: a square's corners stay sharp when
// the field is drawn back much larger, overlapping contours fill by the winding rule with no seam where
// one contour's edge runs inside another, and the colouring gives the two segments at each corner exactly
// one shared channel.
#include "fieldgen/generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fieldgen::Bitmap3;
using fieldgen::Contour;
using fieldgen::EdgeSegment;
using fieldgen::Shape;
using fieldgen::Vector2;

// A rectangle contour, counter-clockwise unless `clockwise`.
Contour rectangle(double x0, double y0, double x1, double y1, bool clockwise = false) {
    std::vector<Vector2> corners = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    if (clockwise) corners = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    Contour c;
    for (std::size_t i = 0; i < corners.size(); ++i)
        c.edges.push_back(EdgeSegment::line(corners[i], corners[(i + 1) % corners.size()]));
    return c;
}

// The whole pipeline as the outline worker runs it, at `scale` texels per shape unit with a margin of
// `pad` texels, a range of two texels either side of the edge.
struct Field {
    Bitmap3 bitmap;
    fieldgen::Projection projection;
    fieldgen::DistanceMapping mapping;
};

Field build(Shape shape, double scale, double pad, int w, int h) {
    shape.normalize();
    fieldgen::edgeColoringSimple(shape, 3.0, 0);
    Field f;
    f.bitmap = Bitmap3(w, h);
    f.projection.scale = {scale, scale};
    f.projection.translate = {pad / scale, pad / scale};
    f.mapping = {-2 / scale, 2 / scale};
    fieldgen::GeneratorConfig config;
    config.overlapSupport = true;
    fieldgen::generateMSDF(f.bitmap, shape, f.projection, f.mapping, config);
    fieldgen::distanceSignCorrection(f.bitmap, shape, f.projection, fieldgen::FillRule::nonZero);
    fieldgen::msdfErrorCorrection(f.bitmap, shape, f.projection, f.mapping,
                                  {fieldgen::ErrorCorrectionConfig::Mode::edgePriority,
                                   fieldgen::ErrorCorrectionConfig::DistanceCheck::none, 10.0 / 9.0, 10.0 / 9.0});
    return f;
}

float medianAt(const Field& f, Vector2 shapePoint) {
    float px[3];
    fieldgen::sampleBilinear(f.bitmap, f.projection.project(shapePoint), px);
    return fieldgen::median(px[0], px[1], px[2]);
}

// Walks from inside a corner outwards along its diagonal in steps of 1/64 texel and returns how far
// (in texels, along each axis) before the corner the drawn shape stops being inside.
double cornerLoss(const std::vector<float>& single, const Field& f, Vector2 corner, Vector2 outward, bool useSingle) {
    Vector2 at = f.projection.project(corner);
    for (int step = 64; step >= -64; --step) {
        double s = step / 64.0; // texels before the corner along each axis
        Vector2 p = {at.x - outward.x * s, at.y - outward.y * s};
        float value;
        if (useSingle) {
            double fx = std::clamp(p.x - 0.5, 0.0, static_cast<double>(f.bitmap.width - 1));
            double fy = std::clamp(p.y - 0.5, 0.0, static_cast<double>(f.bitmap.height - 1));
            int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            double tx = fx - x0, ty = fy - y0;
            auto v = [&](int x, int y) { return single[static_cast<std::size_t>(y) * f.bitmap.width + x]; };
            value = static_cast<float>((1 - ty) * ((1 - tx) * v(x0, y0) + tx * v(x0 + 1, y0)) +
                                       ty * ((1 - tx) * v(x0, y0 + 1) + tx * v(x0 + 1, y0 + 1)));
        } else {
            float px[3];
            fieldgen::sampleBilinear(f.bitmap, p, px);
            value = fieldgen::median(px[0], px[1], px[2]);
        }
        if (value <= 0.5f) return s;
    }
    return -1;
}

TEST(FieldgenCorners, ASquareDrawnBackEightTimesLargerKeepsItsCorners) {
    Shape square;
    square.contours.push_back(rectangle(0, 0, 1, 1));
    // 8 texels per unit, 4 texels of margin: the square covers texels 4..12.
    Field f = build(square, 8, 4, 16, 16);
    std::vector<float> single;
    fieldgen::generateSDF(single, 16, 16, square, f.projection, f.mapping);
    struct Corner {
        Vector2 at, outward;
    } corners[] = {{{0, 0}, {-1, -1}}, {{1, 0}, {1, -1}}, {{1, 1}, {1, 1}}, {{0, 1}, {-1, 1}}};
    for (const Corner& c : corners) {
        SCOPED_TRACE(testing::Message() << "corner (" << c.at.x << ", " << c.at.y << ")");
        double multi = cornerLoss(single, f, c.at, c.outward, false);
        double one = cornerLoss(single, f, c.at, c.outward, true);
        // The multi-channel field keeps the corner within a tenth of a field texel; the single distance
        // rounds it off by about a fifth of a texel per axis.
        EXPECT_LE(std::fabs(multi), 0.1) << "multi-channel corner lost " << multi << " texels";
        EXPECT_GT(one, 0.15) << "single-channel corner lost only " << one << " texels";
    }
}

struct OverlapCase {
    std::string name;
    std::vector<Contour> contours;
    std::vector<Vector2> inside;
    std::vector<Vector2> outside;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class FieldgenOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(FieldgenOverlap, FillsByTheWindingRuleWithoutSeams) {
    const OverlapCase& c = GetParam();
    Shape shape;
    shape.contours = c.contours;
    Field f = build(shape, 8, 8, 48, 48);
    // Every probe lies at least half a unit (four texels, twice the range) from the true edge, so its value
    // is past the end of the range: a seam along an inner contour's edge would pull it towards 0.5.
    for (Vector2 p : c.inside) EXPECT_GT(medianAt(f, p), 0.9f) << "inside at (" << p.x << ", " << p.y << ")";
    for (Vector2 p : c.outside) EXPECT_LT(medianAt(f, p), 0.1f) << "outside at (" << p.x << ", " << p.y << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldgenOverlap,
    testing::Values(
        // Two squares wound the same way, overlapping: one filled union; the probes on the inner
        // edges of each square lie inside the other.
        OverlapCase{"crossing_squares",
                    {rectangle(0, 0, 2, 2), rectangle(1, 1, 3, 3)},
                    {{1.5, 1.0}, {1.0, 1.5}, {2.0, 1.5}, {1.5, 2.0}, {0.5, 0.5}, {2.5, 2.5}, {1.5, 1.5}},
                    {{2.5, 0.5}, {0.5, 2.5}}},
        // A square inside a square wound the same way: winding 2 is still filled.
        OverlapCase{"same_way_nested",
                    {rectangle(0, 0, 3, 3), rectangle(1, 1, 2, 2)},
                    {{1.5, 1.5}, {1.0, 1.5}, {0.5, 0.5}},
                    {}},
        // Wound the other way it is a hole, and an island inside the hole is filled again.
        OverlapCase{"hole_and_island",
                    {rectangle(-0.5, -0.5, 4.5, 4.5), rectangle(0.5, 0.5, 3.5, 3.5, true),
                     rectangle(1.5, 1.5, 2.5, 2.5)},
                    {{0, 2}, {2, 4}, {2, 2}},
                    {{1, 1}, {3, 3}, {1, 2.5}}},
        // The same shape with every contour reversed: the winding rule does not care.
        OverlapCase{"reversed_crossing_squares",
                    {rectangle(0, 0, 2, 2, true), rectangle(1, 1, 3, 3, true)},
                    {{1.5, 1.0}, {1.0, 1.5}, {0.5, 0.5}, {2.5, 2.5}},
                    {{2.5, 0.5}, {0.5, 2.5}}}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

TEST(FieldgenColouring, CornersJoinSegmentsThatShareExactlyOneChannel) {
    Shape shape;
    shape.contours.push_back(rectangle(0, 0, 1, 1));
    // A teardrop: one corner, a smooth curve back to it.
    Contour drop;
    drop.edges.push_back(EdgeSegment::quadratic({0, 0}, {2, 0}, {1, 1}));
    drop.edges.push_back(EdgeSegment::quadratic({1, 1}, {0, 2}, {0, 0}));
    shape.contours.push_back(drop);
    shape.normalize();
    fieldgen::edgeColoringSimple(shape, 3.0, 0);
    for (const Contour& c : shape.contours) {
        for (std::size_t i = 0; i < c.edges.size(); ++i) {
            const EdgeSegment& before = c.edges[(i + c.edges.size() - 1) % c.edges.size()];
            Vector2 in = fieldgen::normalize(before.direction(1)), out = fieldgen::normalize(c.edges[i].direction(0));
            bool corner = std::atan2(std::fabs(fieldgen::cross(in, out)), fieldgen::dot(in, out)) > 3.14159265 - 3.0;
            if (!corner) continue;
            unsigned shared = static_cast<unsigned>(before.color) & static_cast<unsigned>(c.edges[i].color);
            EXPECT_TRUE(shared == 1 || shared == 2 || shared == 4) << "edge " << i << " shares channels " << shared;
        }
    }
}

} // namespace
