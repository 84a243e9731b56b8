/*
 * Turns a vector shape into distance-field bitmaps and repairs them. Colouring comes first, since
 * the three-channel generator lets a segment contribute only to the channels its colour names.
 * That generator measures segments from texel centres, uses winding numbers to decide which
 * contours count, and sends the distances through the mapping. Error correction needs the finished
 * bitmap, because it compares neighbouring texels and flattens those whose interpolation would
 * draw a false edge. The single-channel generator ignores colours and takes its sign from the
 * winding number. Sign and error correction both read a median above 0.5 as filled.
 */
#include "fieldgen/generator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fieldgen {

// The larger of min(a, b) and the smaller of max(a, b) and c. For 0.2, 0.9, 0.6 that is max(0.2,
// min(0.9, 0.6)) = 0.6.
float median(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

namespace {

constexpr double kPi = 3.14159265358979323846;

// The turn from the direction arriving at a junction to the one leaving it, 0..pi.
double turnAngle(Vector2 in, Vector2 out) { return std::atan2(std::fabs(cross(in, out)), dot(in, out)); }

// Two-channel colours, each pair of which shares exactly one channel.
constexpr EdgeColor kPairColours[3] = {EdgeColor::cyan, EdgeColor::magenta, EdgeColor::yellow};

// A small deterministic generator for the colouring's choices.
struct Chooser {
    std::uint64_t state;
    unsigned next(unsigned n) {
        // A linear congruential step; unsigned overflow supplies the modulus of 2^64, so the same
        // seed gives the same sequence on every platform.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat with short periods, so the result is drawn from
        // the high ones. n must not be 0.
        return static_cast<unsigned>((state >> 33) % n);
    }
};

// One segment's distance from one point.
struct EdgeHit {
    // Signed, and infinite at first, so that the first segment measured replaces it.
    double distance = std::numeric_limits<double>::infinity();
    double orthogonality = 0;
    double param = 0;
    // Stays null until a segment has been taken; it points into the shape, which must outlive the
    // hit.
    const EdgeSegment* edge = nullptr;
};

// Orders hits by unsigned distance. Two segments meeting at a corner are equally far from a point
// whose closest spot is that corner, so the tie goes to the one seen more squarely. When both
// values match the answer is false, and the hit found earlier stays.
bool closer(const EdgeHit& a, const EdgeHit& b) {
    double da = std::fabs(a.distance), db = std::fabs(b.distance);
    if (da != db) return da < db;
    return a.orthogonality > b.orthogonality;
}

// The per-contour facts the overlap resolution needs, computed once per shape.
struct ContourInfo {
    const Contour* contour;
    int orientation; // the winding number inside the contour, +1 or -1
};

// Entries keep the order of shape.contours, so one index serves here and in WindingTester. A
// contour with no net area is given +1, because the overlap test adds the orientation to a winding
// number and a 0 would change nothing.
std::vector<ContourInfo> contourInfo(const Shape& shape) {
    std::vector<ContourInfo> info;
    for (const Contour& c : shape.contours) {
        int w = c.winding();
        info.push_back({&c, w == 0 ? 1 : w});
    }
    return info;
}

// The parity test also holds for negative windings: -1 & 1 is 1, and -2 & 1 is 0.
bool filledBy(int winding, FillRule rule) { return rule == FillRule::nonZero ? winding != 0 : (winding & 1) != 0; }

} // namespace

// Gives segments their channels so that the colour changes at corners, where the median of the
// channels can then stay sharp. The threshold is subtracted from pi: 3.0 makes any turn above
// about 0.14 radians, some 8 degrees, a corner. The same shape, threshold and seed give the same
// colours.
void edgeColoringSimple(Shape& shape, double angleThreshold, std::uint64_t seed) {
    Chooser chooser{seed};
    double cornerTurn = kPi - angleThreshold;
    for (Contour& contour : shape.contours) {
        std::vector<EdgeSegment>& edges = contour.edges;
        if (edges.empty()) continue;
        std::vector<std::size_t> corners;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            // Adding the size before subtracting 1 keeps the unsigned index from wrapping below
            // zero; for i = 0 this is the last segment.
            const EdgeSegment& before = edges[(i + edges.size() - 1) % edges.size()];
            // A corner is recorded as the index of the segment that leaves it. A zero-length
            // direction yields a turn of 0.
            if (turnAngle(normalize(before.direction(1)), normalize(edges[i].direction(0))) > cornerTurn)
                corners.push_back(i);
        }
        if (corners.empty()) {
            // A smooth contour: every channel sees every segment.
            for (EdgeSegment& e : edges) e.color = EdgeColor::white;
            continue;
        }
        // Drawn after the smooth contours have been skipped, so those do not advance the chooser.
        unsigned first = chooser.next(3);
        if (corners.size() == 1) {
            // One corner: the contour needs three stretches (one colour, white, another colour) so the
            // corner is sharp from both sides; short contours are cut into more segments first.
            while (edges.size() < 3) {
                std::vector<EdgeSegment> split;
                for (const EdgeSegment& e : edges) {
                    EdgeSegment a, b, c;
                    e.splitInThirds(a, b, c);
                    split.insert(split.end(), {a, b, c});
                }
                // Each segment becomes three, so the corner stays at the start of its first piece:
                // index 1 of two segments becomes index 3 of six.
                std::size_t corner = corners[0] * 3;
                edges = std::move(split);
                corners[0] = corner;
            }
            // The first and last stretches meet at the corner, so their colours must differ; the
            // white one between them shares two channels with either side.
            EdgeColor sides[3] = {kPairColours[first], EdgeColor::white, kPairColours[(first + 1) % 3]};
            std::size_t n = edges.size();
            // Spreads n segments over the three stretches, counted from the corner. With n = 4, k
            // = 0..3 gives 0, 0, 1, 2; n of at least 3 leaves no stretch empty.
            for (std::size_t k = 0; k < n; ++k) edges[(corners[0] + k) % n].color = sides[(3 * k) / n];
            continue;
        }
        // Several corners: each stretch between corners gets a pair colour different from the one
        // before it, and the last also differs from the first.
        std::size_t n = edges.size();
        unsigned colour = first;
        unsigned firstColour = first;
        std::size_t cornerIndex = 0;
        // Starting at the first corner means that a stretch running past the end of the segment
        // list is not cut in two.
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t i = (corners[0] + k) % n;
            // The corners were collected in ascending order, so comparing with the next one is
            // enough.
            if (k > 0 && cornerIndex + 1 < corners.size() && i == corners[cornerIndex + 1]) {
                ++cornerIndex;
                bool last = cornerIndex + 1 == corners.size();
                // A step of 1 or 2 modulo 3 cannot land on the current colour.
                unsigned step = 1 + chooser.next(2);
                unsigned candidate = (colour + step) % 3;
                // Stepping the other way reaches the third colour. With first colour 0, current
                // colour 2 and step 1, the candidate is 0, and this line turns it into (2 + 3 - 1)
                // % 3 = 1.
                if (last && candidate == firstColour) candidate = (colour + 3 - step) % 3;
                if (last && candidate == firstColour) candidate = (candidate + 1) % 3;
                colour = candidate;
            }
            edges[i].color = kPairColours[colour];
        }
    }
}

// Writes three mapped distances per texel from the segments of the contours that matter there.
// Without overlap support the windings stay 0, all contours take part, and the sign comes straight
// from the nearest segments' directions, so contours must then be wound consistently.
void generateMSDF(Bitmap3& output, const Shape& shape, const Projection& projection,
                  const DistanceMapping& mapping, const GeneratorConfig& config) {
    std::vector<ContourInfo> contours = contourInfo(shape);
    WindingTester tester(shape);
    std::vector<int> windings(contours.size());
    std::vector<char> chosen(contours.size());
    std::vector<EdgeHit> hits;
    for (int y = 0; y < output.height; ++y) {
        for (int x = 0; x < output.width; ++x) {
            // Texel centres lie at half-integer positions; the sampling and correction code below
            // relies on the same convention.
            Vector2 p = projection.unproject({x + 0.5, y + 0.5});
            int total = 0;
            for (std::size_t i = 0; i < contours.size(); ++i) {
                windings[i] = config.overlapSupport ? tester.contour(i, p) : 0;
                total += windings[i];
            }
            bool filled = total != 0;
            std::fill(chosen.begin(), chosen.end(), 1);
            if (config.overlapSupport) {
                // A contour's nearest edge counts when crossing it would change filled to empty or back.
                // Where no contour's does (deep inside overlapping contours), the contour holding the
                // point farthest from its edge stands in: the true edge is at least that far.
                bool any = false;
                for (std::size_t i = 0; i < contours.size(); ++i) {
                    int w = windings[i];
                    // Crossing an edge from inside a contour takes one turn off the total, and
                    // from outside adds the contour's own. With two overlapping +1 contours and a
                    // point in the first alone, total is 1: the first gives 0 and is chosen, the
                    // second gives 2 and is not. At an empty point any such step leaves 0, so all
                    // contours are chosen.
                    int across = total + (w != 0 ? (w > 0 ? -1 : 1) : contours[i].orientation);
                    chosen[i] = filled != (across != 0);
                    any = any || chosen[i];
                }
                if (!any) {
                    // Below any real distance, so a contour whose edge passes through the point
                    // can still be picked.
                    double farthest = -1;
                    std::size_t pick = 0;
                    for (std::size_t i = 0; i < contours.size(); ++i) {
                        // Contours that do not hold the point say nothing about how deep it lies
                        // in the fill.
                        if (filled && windings[i] == 0) continue;
                        double nearest = std::numeric_limits<double>::infinity();
                        for (const EdgeSegment& e : contours[i].contour->edges) {
                            double param, orth;
                            nearest = std::min(nearest, std::fabs(e.signedDistance(p, param, orth)));
                        }
                        if (nearest > farthest) {
                            farthest = nearest;
                            pick = i;
                        }
                    }
                    for (std::size_t i = 0; i < contours.size(); ++i) chosen[i] = i == pick;
                }
            }
            // One hit across all colours and one per channel; the first supplies the sign check
            // and stands in for a channel that no chosen segment carries.
            EdgeHit nearest, channel[3];
            for (std::size_t i = 0; i < contours.size(); ++i) {
                if (!chosen[i]) continue;
                for (const EdgeSegment& e : contours[i].contour->edges) {
                    EdgeHit hit;
                    hit.distance = e.signedDistance(p, hit.param, hit.orthogonality);
                    hit.edge = &e;
                    if (closer(hit, nearest)) nearest = hit;
                    for (int c = 0; c < 3; ++c)
                        if (hasChannel(e.color, c) && closer(hit, channel[c])) channel[c] = hit;
                }
            }
            float* out = output.at(x, y);
            // No segment was measured, as for an empty shape: write a distance far outside instead
            // of following a null pointer.
            if (nearest.edge == nullptr) {
                for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(mapping(-1e30));
                continue;
            }
            double values[3];
            for (int c = 0; c < 3; ++c) {
                const EdgeHit& h = channel[c].edge ? channel[c] : nearest;
                // The distance to the segment extended along its end tangent. Near a corner the
                // channels can thus follow different straight lines, which is what lets their
                // median form a sharp point.
                values[c] = h.edge->pseudoDistance(p, h.param, h.distance);
            }
            // A contour wound the other way than its neighbours reads inside as outside: the fill decides.
            if (config.overlapSupport && (nearest.distance > 0) != filled)
                for (double& v : values) v = -v;
            for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(mapping(values[c]));
        }
    }
    // Runs after the loops because it compares each texel with neighbours that must already be
    // written.
    if (config.errorCorrection.mode != ErrorCorrectionConfig::Mode::disabled)
        msdfErrorCorrection(output, shape, projection, mapping, config.errorCorrection);
}

// Fills a row-major, single-channel field. The segments supply the magnitude alone; the sign comes
// from the non-zero winding rule, so the direction of a contour does not matter.
void generateSDF(std::vector<float>& output, int width, int height, const Shape& shape,
                 const Projection& projection, const DistanceMapping& mapping) {
    output.assign(static_cast<std::size_t>(width) * height, 0.f);
    WindingTester tester(shape);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Vector2 p = projection.unproject({x + 0.5, y + 0.5});
            EdgeHit nearest;
            for (const Contour& c : shape.contours) {
                for (const EdgeSegment& e : c.edges) {
                    EdgeHit hit;
                    hit.distance = e.signedDistance(p, hit.param, hit.orthogonality);
                    hit.edge = &e;
                    if (closer(hit, nearest)) nearest = hit;
                }
            }
            double d = std::fabs(nearest.distance);
            bool filled = tester.shape(p) != 0;
            output[static_cast<std::size_t>(y) * width + x] = static_cast<float>(mapping(filled ? d : -d));
        }
    }
}

void distanceSignCorrection(Bitmap3& bitmap, const Shape& shape, const Projection& projection, FillRule rule) {
    WindingTester tester(shape);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            bool filled = filledBy(tester.shape(projection.unproject({x + 0.5, y + 0.5})), rule);
            float* px = bitmap.at(x, y);
            float m = median(px[0], px[1], px[2]);
            if (m != 0.5f && (m > 0.5f) != filled)
                for (int c = 0; c < 3; ++c) px[c] = 1.f - px[c];
        }
    }
}

namespace {

float lerpF(float a, float b, float t) { return a + (b - a) * t; }

// How far the channels disagree; 0 means that the texel acts as a plain single-channel distance.
float spread(const float* px) {
    return std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
}

// True when interpolating from texel a to texel b shows a false edge: somewhere between them (where two
// channels cross, which is where the median can turn) the median sits on the other side of 0.5 from the
// straight blend of the two texels' medians, by more than the allowed deviation.
bool clashes(const float* a, const float* b, double deviationRatio) {
    // With a = (0.9, 0, 0.8) and b = (0, 0.9, 0.8) both medians are 0.8, yet halfway the channels
    // are 0.45, 0.45, 0.8 with median 0.45: a hole between two filled texels.
    float ma = median(a[0], a[1], a[2]), mb = median(b[0], b[1], b[2]);
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            float da = a[i] - a[j], db = b[i] - b[j];
            // The two channels keep a constant gap, so they have no single crossing and the
            // division below would be by zero.
            if (da == db) continue;
            // Where the gap between the two channels reaches zero: gaps of 0.6 and -0.2 give t =
            // 0.6 / 0.8 = 0.75.
            float t = da / (da - db);
            if (!(t > 0.f && t < 1.f)) continue;
            float mixed[3] = {lerpF(a[0], b[0], t), lerpF(a[1], b[1], t), lerpF(a[2], b[2], t)};
            float mt = median(mixed[0], mixed[1], mixed[2]);
            float lt = lerpF(ma, mb, t);
            if ((mt > 0.5f) == (lt > 0.5f)) continue;
            // The blend's own distance from 0.5 sets the tolerance. In the example above a ratio
            // of 1.1 allows 0.1 * 0.3 = 0.03, and the median is off by 0.05, so it clashes. Larger
            // ratios forgive more.
            if (std::fabs(mt - 0.5f) > (deviationRatio - 1) * std::fabs(lt - 0.5f)) return true;
        }
    }
    return false;
}

} // namespace

// Works in three passes: mark texels to protect, mark texels to flatten, then flatten. The shape
// must still carry the colours used for generation, since colour changes locate the protected
// corners.
void msdfErrorCorrection(Bitmap3& bitmap, const Shape& shape, const Projection& projection,
                         const DistanceMapping&, const ErrorCorrectionConfig& config) {
    if (config.mode == ErrorCorrectionConfig::Mode::disabled) return;
    int w = bitmap.width, h = bitmap.height;
    if (w <= 0 || h <= 0) return;
    std::vector<char> kept(static_cast<std::size_t>(w) * h, 0);
    // Ignores positions outside the bitmap, so callers may pass corners near or beyond its border.
    auto keep = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < w && y < h) kept[static_cast<std::size_t>(y) * w + x] = 1;
    };
    // In the other modes nothing is marked as kept, so any clashing texel may be flattened.
    if (config.mode == ErrorCorrectionConfig::Mode::edgePriority) {
        // The texels around a change of colour carry the corner there.
        for (const Contour& contour : shape.contours) {
            for (std::size_t i = 0; i < contour.edges.size(); ++i) {
                const EdgeSegment& before = contour.edges[(i + contour.edges.size() - 1) % contour.edges.size()];
                if (before.color == contour.edges[i].color) continue;
                Vector2 at = projection.project(contour.edges[i].start());
                // The lower left of the four texels whose centres surround the corner: x = 3.2
                // gives floor(2.7) = 2, so columns 2 and 3, centred at 2.5 and 3.5. floor also
                // rounds negative positions down, where a bare cast would not.
                int x0 = static_cast<int>(std::floor(at.x - 0.5)), y0 = static_cast<int>(std::floor(at.y - 0.5));
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) keep(x0 + dx, y0 + dy);
            }
        }
        // Texels on either side of the edge whose blend crosses it cleanly draw the edge itself.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float* a = bitmap.at(x, y);
                float ma = median(a[0], a[1], a[2]);
                const int steps[2][2] = {{1, 0}, {0, 1}};
                for (const auto& s : steps) {
                    int bx = x + s[0], by = y + s[1];
                    if (bx >= w || by >= h) continue;
                    const float* b = bitmap.at(bx, by);
                    float mb = median(b[0], b[1], b[2]);
                    if ((ma > 0.5f) != (mb > 0.5f) && !clashes(a, b, config.minDeviationRatio)) {
                        keep(x, y);
                        keep(bx, by);
                    }
                }
            }
        }
    }
    // Marks are gathered first and applied later, so that clashes are judged on unmodified texels
    // and the result does not depend on scan order.
    std::vector<char> flatten(static_cast<std::size_t>(w) * h, 0);
    // These four directions visit each of the eight-neighbour pairs once; the last one points down
    // a row, hence the check for by < 0.
    const int steps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (const auto& s : steps) {
                int bx = x + s[0], by = y + s[1];
                if (bx >= w || by < 0 || by >= h) continue;
                const float* a = bitmap.at(x, y);
                const float* b = bitmap.at(bx, by);
                if (!clashes(a, b, config.minDeviationRatio)) continue;
                std::size_t ia = static_cast<std::size_t>(y) * w + x, ib = static_cast<std::size_t>(by) * w + bx;
                float sa = spread(a), sb = spread(b);
                // Flattens the texel whose channels disagree more. With a ratio of 1.1, spreads of
                // 0.5 and 0.3 pick a alone (0.5 >= 0.33, 0.3 < 0.55); two spreads of 0.5 both
                // fail, and the fallback takes both.
                bool fixA = sa >= config.minImprovementRatio * sb;
                bool fixB = sb >= config.minImprovementRatio * sa;
                if (!fixA && !fixB) fixA = fixB = true;
                // Protection wins over correction: a clash between two kept texels remains.
                if (fixA && !kept[ia]) flatten[ia] = 1;
                if (fixB && !kept[ib]) flatten[ib] = 1;
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!flatten[static_cast<std::size_t>(y) * w + x]) continue;
            float* px = bitmap.at(x, y);
            float m = median(px[0], px[1], px[2]);
            // The median itself is unchanged, so the texel stays on its side of the edge and gives
            // up only its corner detail.
            px[0] = px[1] = px[2] = m;
        }
    }
}

// Blends the four texels around a position given in bitmap coordinates; beyond the outermost
// centres the border values repeat. The bitmap must be at least one texel wide and high, or the
// clamp ranges are invalid.
void sampleBilinear(const Bitmap3& bitmap, Vector2 at, float out[3]) {
    double fx = std::clamp(at.x - 0.5, 0.0, static_cast<double>(bitmap.width - 1));
    double fy = std::clamp(at.y - 0.5, 0.0, static_cast<double>(bitmap.height - 1));
    // The clamped values are not negative, so the cast rounds down. at.x = 2.25 gives fx = 1.75,
    // columns 1 and 2, and a weight of 0.75 for column 2.
    int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    int x1 = std::min(x0 + 1, bitmap.width - 1), y1 = std::min(y0 + 1, bitmap.height - 1);
    float tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
    for (int c = 0; c < 3; ++c) {
        float top = lerpF(bitmap.at(x0, y0)[c], bitmap.at(x1, y0)[c], tx);
        float bottom = lerpF(bitmap.at(x0, y1)[c], bitmap.at(x1, y1)[c], tx);
        out[c] = lerpF(top, bottom, ty);
    }
}

} // namespace fieldgen
