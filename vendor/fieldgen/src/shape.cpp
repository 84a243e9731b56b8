/*
 * Provides the geometry a field is measured against: line, quadratic and cubic segments, the
 * contours they form, and winding tests for points. Distances and bounds are worked out on the
 * curves themselves, while areas and winding numbers use polygons sampled from them.
 * signedDistance returns a parameter that runs past 0 or 1 beyond an end, and pseudoDistance takes
 * it back to extend that end along its tangent. With y upward, positive distances lie to the left
 * of a segment's direction and counter-clockwise contours wind +1.
 */
#include "fieldgen/shape.h"

#include "solve.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fieldgen {

double length(Vector2 a) { return std::sqrt(dot(a, a)); }

// A zero vector stays zero instead of becoming NaN, so later cross and dot products with it are
// simply 0.
Vector2 normalize(Vector2 a) {
    double len = length(a);
    return len == 0 ? Vector2{0, 0} : Vector2{a.x / len, a.y / len};
}

namespace {

Vector2 lerp(Vector2 a, Vector2 b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Zero counts as positive. A point straight ahead of a segment's end has a cross product of 0 but
// a real distance, which a sign of 0 would erase.
int signOf(double v) { return v < 0 ? -1 : 1; }

// Steps a curve is cut into where only its polygon matters (areas and winding numbers). Fine enough that
// the chord never strays from the curve by a noticeable part of a field texel at glyph sizes.
int flatteningSteps(int degree) { return degree == 1 ? 1 : degree == 2 ? 16 : 24; }

// Leaves out the point at t = 1, because the next segment starts there; a closed contour therefore
// gets no doubled vertices.
void flatten(const EdgeSegment& e, std::vector<Vector2>& out) {
    int steps = flatteningSteps(e.degree);
    for (int i = 0; i < steps; ++i) out.push_back(e.point(static_cast<double>(i) / steps));
}

// De Casteljau split at t: `head` covers 0..t, `tail` t..1.
void splitAt(const EdgeSegment& e, double t, EdgeSegment& head, EdgeSegment& tail) {
    // The copies carry over the degree, the colour and the outer end points; the branches below
    // replace the remaining points.
    head = e;
    tail = e;
    if (e.degree == 1) {
        Vector2 m = lerp(e.p[0], e.p[1], t);
        head.p[1] = m;
        tail.p[0] = m;
    } else if (e.degree == 2) {
        Vector2 a = lerp(e.p[0], e.p[1], t), b = lerp(e.p[1], e.p[2], t), m = lerp(a, b, t);
        head.p[1] = a; head.p[2] = m;
        tail.p[0] = m; tail.p[1] = b;
    } else {
        Vector2 a = lerp(e.p[0], e.p[1], t), b = lerp(e.p[1], e.p[2], t), c = lerp(e.p[2], e.p[3], t);
        Vector2 ab = lerp(a, b, t), bc = lerp(b, c, t), m = lerp(ab, bc, t);
        head.p[1] = a; head.p[2] = ab; head.p[3] = m;
        tail.p[0] = m; tail.p[1] = bc; tail.p[2] = c;
    }
}

// Only widens the box, so the caller must start from a valid box or an inverted one.
void include(double& l, double& b, double& r, double& t, Vector2 p) {
    l = std::min(l, p.x); b = std::min(b, p.y); r = std::max(r, p.x); t = std::max(t, p.y);
}

} // namespace

EdgeSegment EdgeSegment::line(Vector2 a, Vector2 b, EdgeColor c) {
    EdgeSegment e;
    e.degree = 1; e.p[0] = a; e.p[1] = b; e.color = c;
    return e;
}

EdgeSegment EdgeSegment::quadratic(Vector2 a, Vector2 b, Vector2 c, EdgeColor color) {
    EdgeSegment e;
    e.degree = 2; e.p[0] = a; e.p[1] = b; e.p[2] = c; e.color = color;
    return e;
}

EdgeSegment EdgeSegment::cubic(Vector2 a, Vector2 b, Vector2 c, Vector2 d, EdgeColor color) {
    EdgeSegment e;
    e.degree = 3; e.p[0] = a; e.p[1] = b; e.p[2] = c; e.p[3] = d; e.color = color;
    return e;
}

// For curves the weights become exactly 0 or 1 at t = 0 and t = 1, so the ends are reproduced
// without rounding.
Vector2 EdgeSegment::point(double t) const {
    double s = 1 - t;
    switch (degree) {
    case 1: return lerp(p[0], p[1], t);
    case 2: return (s * s) * p[0] + (2 * s * t) * p[1] + (t * t) * p[2];
    default: return (s * s * s) * p[0] + (3 * s * s * t) * p[1] + (3 * s * t * t) * p[2] + (t * t * t) * p[3];
    }
}

// The derivative, not scaled to unit length. Where it vanishes because control points coincide, a
// chord stands in, so the result is zero only when the points used for the chord coincide as well.
Vector2 EdgeSegment::direction(double t) const {
    Vector2 d;
    double s = 1 - t;
    switch (degree) {
    case 1: return p[1] - p[0];
    case 2:
        d = 2 * (s * (p[1] - p[0]) + t * (p[2] - p[1]));
        if (d.x == 0 && d.y == 0) d = p[2] - p[0];
        return d;
    default:
        d = 3 * ((s * s) * (p[1] - p[0]) + (2 * s * t) * (p[2] - p[1]) + (t * t) * (p[3] - p[2]));
        if (d.x == 0 && d.y == 0) {
            // A control point on its end point: the tangent there is towards the next distinct point.
            if (t <= 0.5) d = p[2] - p[0];
            else d = p[3] - p[1];
            if (d.x == 0 && d.y == 0) d = p[3] - p[0];
        }
        return d;
    }
}

// Returns the distance to the closest point, positive on the left of the direction of travel.
// param receives that point's parameter, extended past the ends, and orthogonality breaks ties
// between segments that share an end.
double EdgeSegment::signedDistance(Vector2 origin, double& param, double& orthogonality) const {
    // Candidates for the closest point: the two ends and the interior points where the vector to the
    // origin is perpendicular to the curve.
    double candidates[8];
    int count = 0;
    candidates[count++] = 0;
    candidates[count++] = 1;
    if (degree == 1) {
        Vector2 ab = p[1] - p[0];
        double len2 = dot(ab, ab);
        // A line of zero length skips the division and is measured by its ends.
        if (len2 > 0) candidates[count++] = std::clamp(dot(origin - p[0], ab) / len2, 0.0, 1.0);
    } else if (degree == 2) {
        // B(t) - O = qa + 2t ab + t^2 br; d/dt |B - O|^2 = 0 is a cubic in t.
        Vector2 qa = p[0] - origin, ab = p[1] - p[0], br = p[2] - 2 * p[1] + p[0];
        double roots[3];
        // The coefficients come from (qa + 2t ab + t^2 br) . (ab + t br) = 0. When br is 0 the
        // leading ones vanish and the solver drops to a lower degree.
        int n = solveCubic(roots, dot(br, br), 3 * dot(ab, br), 2 * dot(ab, ab) + dot(qa, br), dot(qa, ab));
        // A solver result of -1, given when all coefficients are zero, simply runs no iterations.
        for (int i = 0; i < n; ++i)
            if (roots[i] > 0 && roots[i] < 1) candidates[count++] = roots[i];
    } else {
        // No closed form worth having: Newton's method from evenly spaced starts.
        constexpr int kStarts = 6;
        // Seven starts could overrun the array after the two ends, so the count check stops at six
        // interior candidates.
        for (int i = 0; i <= kStarts && count < 8; ++i) {
            double t = static_cast<double>(i) / kStarts;
            for (int step = 0; step < 6; ++step) {
                Vector2 q = point(t) - origin;
                double s = 1 - t;
                Vector2 d1 = 3 * ((s * s) * (p[1] - p[0]) + (2 * s * t) * (p[2] - p[1]) + (t * t) * (p[3] - p[2]));
                Vector2 d2 = 6 * (s * (p[2] - 2 * p[1] + p[0]) + t * (p[3] - 2 * p[2] + p[1]));
                // f is half the derivative of the squared distance and df the derivative of f, so
                // the step below is a plain Newton step, clamped to the segment.
                double f = dot(q, d1), df = dot(d1, d1) + dot(q, d2);
                if (df == 0) break;
                t = std::clamp(t - f / df, 0.0, 1.0);
            }
            if (t > 0 && t < 1) candidates[count++] = t;
        }
    }
    double best = std::numeric_limits<double>::infinity();
    double bestT = 0;
    for (int i = 0; i < count; ++i) {
        double d = length(point(candidates[i]) - origin);
        // Candidates are compared by measured distance, so a root at a maximum does no harm. The
        // strict test lets the ends, listed first, win ties, which keeps bestT exactly 0 or 1 for
        // the checks below.
        if (d < best) {
            best = d;
            bestT = candidates[i];
        }
    }
    Vector2 q = point(bestT);
    Vector2 dir = direction(bestT);
    Vector2 toOrigin = origin - q;
    // The sine of the angle between the tangent and the line to the point: 1 when seen squarely, 0
    // when straight ahead of an end.
    orthogonality = std::fabs(cross(normalize(dir), normalize(toOrigin)));
    // A point on the curve has no direction to it and would read 0; it counts as a perfect hit.
    if (toOrigin.x == 0 && toOrigin.y == 0) orthogonality = 1;
    param = bestT;
    // Past an end, the parameter says by how much, along the end's tangent, so pseudo-distances know.
    double dirLen2 = dot(dir, dir);
    if (bestT == 0 && dirLen2 > 0) {
        double along = dot(toOrigin, dir) / dirLen2;
        if (along < 0) param = along;
    } else if (bestT == 1 && dirLen2 > 0) {
        // For the line (0,0) to (4,0) and the point (6,1), toOrigin is (2,1) and along is 8 / 16 =
        // 0.5, so param becomes 1.5.
        double along = dot(toOrigin, dir) / dirLen2;
        if (along > 0) param = 1 + along;
    }
    return signOf(cross(dir, toOrigin)) * best;
}

// Takes param and distance as signedDistance returned them for the same point. Beyond an end it
// gives the signed distance to the tangent line there; elsewhere the distance is returned
// unchanged.
double EdgeSegment::pseudoDistance(Vector2 origin, double param, double distance) const {
    if (param < 0) {
        Vector2 dir = normalize(direction(0));
        Vector2 aq = origin - p[0];
        if (dot(aq, dir) < 0) {
            double pd = cross(dir, aq);
            if (std::fabs(pd) <= std::fabs(distance)) return pd;
        }
    } else if (param > 1) {
        Vector2 dir = normalize(direction(1));
        Vector2 bq = origin - end();
        if (dot(bq, dir) > 0) {
            // In the example of (6,1) past the line's end at (4,0), this is 1, against a true
            // distance of about 2.24.
            double pd = cross(dir, bq);
            if (std::fabs(pd) <= std::fabs(distance)) return pd;
        }
    }
    return distance;
}

// Widens the caller's box to hold the curve itself, not its control points, by adding the ends and
// any interior turning points.
void EdgeSegment::bound(double& l, double& b, double& r, double& t) const {
    include(l, b, r, t, p[0]);
    include(l, b, r, t, end());
    if (degree == 2) {
        // Per axis the derivative is linear: one extremum at most.
        for (int axis = 0; axis < 2; ++axis) {
            double a0 = axis ? p[0].y : p[0].x, a1 = axis ? p[1].y : p[1].x, a2 = axis ? p[2].y : p[2].x;
            double den = a0 - 2 * a1 + a2;
            if (den != 0) {
                // For heights 0, 2, 0, den is -4 and s is 0.5, where the curve reaches 1; the
                // control point at 2 does not enter the box.
                double s = (a0 - a1) / den;
                if (s > 0 && s < 1) include(l, b, r, t, point(s));
            }
        }
    } else if (degree == 3) {
        for (int axis = 0; axis < 2; ++axis) {
            double a0 = axis ? p[0].y : p[0].x, a1 = axis ? p[1].y : p[1].x;
            double a2 = axis ? p[2].y : p[2].x, a3 = axis ? p[3].y : p[3].x;
            // Derivative / 3 = A s^2 + B s + C.
            double A = -a0 + 3 * a1 - 3 * a2 + a3, B = 2 * (a0 - 2 * a1 + a2), C = a1 - a0;
            double roots[2];
            // An axis on which the curve does not move gives -1, and the loop below is skipped.
            int n = solveQuadratic(roots, A, B, C);
            for (int i = 0; i < n; ++i)
                if (roots[i] > 0 && roots[i] < 1) include(l, b, r, t, point(roots[i]));
        }
    }
}

void EdgeSegment::splitInThirds(EdgeSegment& a, EdgeSegment& b, EdgeSegment& c) const {
    EdgeSegment rest;
    splitAt(*this, 1.0 / 3.0, a, rest);
    // rest covers the last two thirds, so halving it cuts the original at t = 2/3.
    splitAt(rest, 0.5, b, c);
    // The cut points are shared exactly, so the contour stays closed.
    b.p[0] = a.end();
    c.p[0] = b.end();
}

// Swaps the points in use and leaves the colour. Left and right trade places, so signed distances
// change sign.
void EdgeSegment::reverse() { std::reverse(p, p + degree + 1); }

// Sums the cross products of neighbouring polygon vertices, positive for counter-clockwise
// contours. The square (0,0), (1,0), (1,1), (0,1) gives 0 + 1 + 1 + 0 = 2.
double Contour::area() const {
    std::vector<Vector2> polygon;
    for (const EdgeSegment& e : edges) flatten(e, polygon);
    double sum = 0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Vector2& a = polygon[i];
        const Vector2& b = polygon[(i + 1) % polygon.size()];
        sum += cross(a, b);
    }
    return sum;
}

// Returns 0 for a contour without segments, or for one whose loops cancel exactly.
int Contour::winding() const {
    double a = area();
    return a > 0 ? 1 : a < 0 ? -1 : 0;
}

// Drops segments shrunk to a single point, then cuts lone segments in three. The order matters,
// since dropping may leave just one.
void Shape::normalize() {
    for (Contour& contour : contours) {
        if (contour.edges.size() > 1) {
            std::vector<EdgeSegment> kept;
            for (const EdgeSegment& e : contour.edges) {
                bool point = true;
                for (int i = 1; i <= e.degree; ++i)
                    if (e.p[i].x != e.p[0].x || e.p[i].y != e.p[0].y) point = false;
                if (!point) kept.push_back(e);
            }
            // If all segments are points the contour keeps them, rather than becoming empty and
            // failing validate().
            if (!kept.empty()) contour.edges = std::move(kept);
        }
        if (contour.edges.size() == 1) {
            EdgeSegment a, b, c;
            contour.edges[0].splitInThirds(a, b, c);
            contour.edges = {a, b, c};
        }
    }
}

// Checks that contours have segments and that each one starts where the previous one ended, within
// 1e-9 per axis. Starting from the last segment's end makes the closing joint part of the check.
bool Shape::validate() const {
    for (const Contour& contour : contours) {
        if (contour.edges.empty()) return false;
        Vector2 corner = contour.edges.back().end();
        for (const EdgeSegment& e : contour.edges) {
            Vector2 gap = e.start() - corner;
            if (std::fabs(gap.x) > 1e-9 || std::fabs(gap.y) > 1e-9) return false;
            corner = e.end();
        }
    }
    return true;
}

// A shape without segments leaves the caller's box as it was.
void Shape::bound(double& l, double& b, double& r, double& t) const {
    for (const Contour& contour : contours)
        for (const EdgeSegment& e : contour.edges) e.bound(l, b, r, t);
}

std::size_t Shape::edgeCount() const {
    std::size_t n = 0;
    for (const Contour& c : contours) n += c.edges.size();
    return n;
}

// Stores one polygon per contour, even for an empty one, so that indices match shape.contours.
// Later changes to the shape are not seen.
WindingTester::WindingTester(const Shape& shape) {
    for (const Contour& c : shape.contours) {
        std::vector<Vector2>& polygon = polygons_.emplace_back();
        for (const EdgeSegment& e : c.edges) flatten(e, polygon);
    }
}

// Counts signed crossings of a ray running from the point towards +x: +1 for an edge going up, -1
// for one going down.
int WindingTester::contour(std::size_t index, Vector2 point) const {
    const std::vector<Vector2>& polygon = polygons_[index];
    int winding = 0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        Vector2 a = polygon[i], b = polygon[i + 1 == polygon.size() ? 0 : i + 1];
        // The lower end belongs to an edge and the upper does not, so a vertex level with the
        // point counts once. For heights 0, 1, 2 and a point at 1, the first edge is skipped and
        // the second counted; horizontal edges never count.
        if (a.y <= point.y) {
            if (b.y > point.y && cross(b - a, point - a) > 0) ++winding;
        } else if (b.y <= point.y && cross(b - a, point - a) < 0) {
            --winding;
        }
    }
    return winding;
}

// Contours wound the same way add up, giving 2 where two overlap, while a hole wound the opposite
// way cancels its surroundings to 0.
int WindingTester::shape(Vector2 point) const {
    int winding = 0;
    for (std::size_t i = 0; i < polygons_.size(); ++i) winding += contour(i, point);
    return winding;
}

} // namespace fieldgen
