#pragma once
// Outlines as the distance-field generator sees them: contours of line, quadratic and cubic segments in
// a y-up plane, each segment carrying the colour (the set of the field's three channels) it belongs to.
// Plain values, no threads, no globals.
#include <cstdint>
#include <vector>

namespace fieldgen {

struct Vector2 {
    double x = 0;
    double y = 0;
};

inline Vector2 operator+(Vector2 a, Vector2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vector2 operator-(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vector2 operator*(double s, Vector2 a) { return {s * a.x, s * a.y}; }
inline double dot(Vector2 a, Vector2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vector2 a, Vector2 b) { return a.x * b.y - a.y * b.x; }
double length(Vector2 a);
Vector2 normalize(Vector2 a); // a zero vector stays zero

// Channel bits: red 1, green 2, blue 4. A segment seen by two channels is "yellow", "magenta" or "cyan".
enum class EdgeColor : std::uint8_t {
    black = 0, red = 1, green = 2, yellow = 3, blue = 4, magenta = 5, cyan = 6, white = 7
};
inline bool hasChannel(EdgeColor c, int channel) { return (static_cast<unsigned>(c) >> channel) & 1u; }

// One segment: degree 1 (p[0], p[1]), 2 (p[0..2]) or 3 (p[0..3]).
struct EdgeSegment {
    int degree = 1;
    Vector2 p[4];
    EdgeColor color = EdgeColor::white;

    static EdgeSegment line(Vector2 a, Vector2 b, EdgeColor c = EdgeColor::white);
    static EdgeSegment quadratic(Vector2 a, Vector2 b, Vector2 c, EdgeColor color = EdgeColor::white);
    static EdgeSegment cubic(Vector2 a, Vector2 b, Vector2 c, Vector2 d, EdgeColor color = EdgeColor::white);

    Vector2 start() const { return p[0]; }
    Vector2 end() const { return p[degree]; }
    Vector2 point(double t) const;
    // The derivative; where it vanishes, the chord (a cubic first tries the span, in the direction of
    // travel, between its nearer end and the control point two away).
    Vector2 direction(double t) const;
    // The closest point's parameter and its signed distance: positive on the left of the direction of
    // travel. Where the closest point is an end and the origin lies beyond it along the end's tangent,
    // the parameter falls below 0 or past 1 by how far, for pseudoDistance. `orthogonality` (0..1) breaks
    // ties between segments that meet at a point.
    double signedDistance(Vector2 origin, double& param, double& orthogonality) const;
    // The distance to the segment's tangent line beyond the end the parameter fell off, when that is no
    // farther than `distance`; otherwise `distance` unchanged.
    double pseudoDistance(Vector2 origin, double param, double distance) const;
    void bound(double& l, double& b, double& r, double& t) const;
    void splitInThirds(EdgeSegment& a, EdgeSegment& b, EdgeSegment& c) const;
    void reverse();
};

struct Contour {
    std::vector<EdgeSegment> edges;
    // Twice the signed area of the closed polygon through the control points of a fine flattening:
    // positive for a counter-clockwise contour.
    double area() const;
    // +1 counter-clockwise, -1 clockwise, 0 degenerate.
    int winding() const;
};

struct Shape {
    std::vector<Contour> contours;
    // Drops zero-length segments (a contour made only of them keeps them) and splits any contour left
    // with a single segment into thirds, so that it can take three colours.
    void normalize();
    // Every contour closed within a small tolerance and non-empty.
    bool validate() const;
    // Widens (l, b, r, t) to the exact bounds of the segments; callers start from +inf, +inf, -inf, -inf,
    // which an empty shape leaves as they are.
    void bound(double& l, double& b, double& r, double& t) const;
    std::size_t edgeCount() const;
};

// Winding numbers around points, each curve flattened finely once (exact for lines).
class WindingTester {
public:
    explicit WindingTester(const Shape& shape);
    int contour(std::size_t index, Vector2 point) const;
    int shape(Vector2 point) const;

private:
    std::vector<std::vector<Vector2>> polygons_;
};

} // namespace fieldgen
