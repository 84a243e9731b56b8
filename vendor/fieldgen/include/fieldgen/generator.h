#pragma once
// Multi-channel signed distance fields of a shape: each of the three channels holds the distance to the
// segments of its colour, so the median of the three keeps corners sharp where a single distance would
// round them. The steps are separate calls so a caller decides their order and parameters: colour the
// edges, generate, correct the signs by a fill rule, then repair the texels whose channels would clash
// when interpolated. Deterministic: the same input gives the same bytes. No threads, no globals.
#include "fieldgen/shape.h"

#include <cstdint>
#include <vector>

namespace fieldgen {

// Shape coordinates to bitmap coordinates: pixel = scale * (shape + translate). Pixel centres are at
// half-integers; row 0 is the bottom row.
struct Projection {
    Vector2 scale{1, 1};
    Vector2 translate{0, 0};
    Vector2 project(Vector2 c) const { return {scale.x * (c.x + translate.x), scale.y * (c.y + translate.y)}; }
    Vector2 unproject(Vector2 c) const { return {c.x / scale.x - translate.x, c.y / scale.y - translate.y}; }
};

// Maps a signed distance in shape units linearly, unclamped: `lower` goes to 0, `upper` to 1, 0 to the
// middle when the range is symmetric.
struct DistanceMapping {
    double lower = -1;
    double upper = 1;
    double operator()(double d) const { return (d - lower) / (upper - lower); }
};

// Three float channels per pixel, rows bottom to top.
struct Bitmap3 {
    int width = 0;
    int height = 0;
    std::vector<float> pixels;
    Bitmap3() = default;
    Bitmap3(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3, 0.f) {}
    float* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const float* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

float median(float a, float b, float c);

enum class FillRule : std::uint8_t { nonZero, evenOdd };

struct ErrorCorrectionConfig {
    enum class Mode : std::uint8_t {
        disabled,     // leave the channels as generated
        indiscriminate, // repair clashing texels wherever they lie
        edgePriority, // repair clashing texels, but never those that carry a corner or an edge
    } mode = Mode::edgePriority;
    enum class DistanceCheck : std::uint8_t { none, atEdge, always } distanceCheck = DistanceCheck::none;
    // A clash is a texel pair whose interpolated median lands on the other side of the edge from what
    // the pair's own medians say, by more than (this ratio - 1) times the expected gap.
    double minDeviationRatio = 10.0 / 9.0;
    // Of a clashing pair, a texel is repaired only when its own channel spread exceeds the other's by
    // at least this ratio (both when neither does).
    double minImprovementRatio = 10.0 / 9.0;
};

struct GeneratorConfig {
    // Resolve overlapping contours: a contour's edge counts only where it separates filled from empty
    // under the non-zero rule; where no contour's does, the contour holding the texel farthest from its
    // edge stands in.
    bool overlapSupport = true;
    ErrorCorrectionConfig errorCorrection{ErrorCorrectionConfig::Mode::disabled,
                                          ErrorCorrectionConfig::DistanceCheck::atEdge};
};

// Colours each contour's segments so that two segments meeting at a corner (a turn sharper than
// pi - angleThreshold) share exactly one channel. The seed picks among the equivalent colourings.
void edgeColoringSimple(Shape& shape, double angleThreshold, std::uint64_t seed);

// The field of the whole bitmap. Each texel: the mapped pseudo-distance per channel (far outside for a
// shape without segments); then msdfErrorCorrection, unless config.errorCorrection disables it.
void generateMSDF(Bitmap3& output, const Shape& shape, const Projection& projection,
                  const DistanceMapping& mapping, const GeneratorConfig& config = {});
// The single-channel field (true distance), for comparison.
void generateSDF(std::vector<float>& output, int width, int height, const Shape& shape,
                 const Projection& projection, const DistanceMapping& mapping);

// Sets every texel's side by the fill rule evaluated at its centre: a texel whose median says the other
// side has its channels mirrored around 0.5; one whose median is exactly 0.5 is left as it is.
void distanceSignCorrection(Bitmap3& bitmap, const Shape& shape, const Projection& projection, FillRule rule);

// Finds texel pairs whose channels would interpolate into a false edge and flattens the offending
// texels to their median.
void msdfErrorCorrection(Bitmap3& bitmap, const Shape& shape, const Projection& projection,
                         const DistanceMapping& mapping, const ErrorCorrectionConfig& config);

// Bilinear sample of a field at a bitmap position (pixel centres at half-integers), clamped at the border.
void sampleBilinear(const Bitmap3& bitmap, Vector2 at, float out[3]);

} // namespace fieldgen
