// Perspective-correct set-up of a textured triangle: the screen steps of 1/w, u/w and v/w and the bounds of
// u and v. Single-precision arithmetic throughout, without contraction (the library builds with
// -ffp-contract=off), so the results are those of the operations as written.
#include "emucore/psx/gpu/gpu_raster.h"

#include <algorithm>
#include <cmath>

extern "C" bool CalcIDeltas_Persp(IDeltas& deltas, const PolyVertex& a, const PolyVertex& b,
                                  const PolyVertex& c) {
    const float ax = a.precise[0], ay = a.precise[1];
    const float bx = b.precise[0], by = b.precise[1];
    const float cx = c.precise[0], cy = c.precise[1];
    const float area = (bx - ax) * (cy - by) - (cx - bx) * (by - ay);
    // Only a small area refuses; a NaN area goes on, as the comparison does not hold for it.
    if (std::fabs(area) < 1e-6f) return false;
    const float r = 1.0f / area;
    const float iw[3] = {1.0f / a.precise[2], 1.0f / b.precise[2], 1.0f / c.precise[2]};
    const float uw[3] = {static_cast<float>(a.u) * iw[0], static_cast<float>(b.u) * iw[1],
                         static_cast<float>(c.u) * iw[2]};
    const float vw[3] = {static_cast<float>(a.v) * iw[0], static_cast<float>(b.v) * iw[1],
                         static_cast<float>(c.v) * iw[2]};
    auto stepX = [&](const float* q) { return ((q[1] - q[0]) * (cy - by) - (q[2] - q[1]) * (by - ay)) * r; };
    auto stepY = [&](const float* q) { return ((bx - ax) * (q[2] - q[1]) - (cx - bx) * (q[1] - q[0])) * r; };
    deltas.dinvw_dx = stepX(iw);
    deltas.dinvw_dy = stepY(iw);
    deltas.duw_dx = stepX(uw);
    deltas.duw_dy = stepY(uw);
    deltas.dvw_dx = stepX(vw);
    deltas.dvw_dy = stepY(vw);
    const float us[3] = {static_cast<float>(a.u), static_cast<float>(b.u), static_cast<float>(c.u)};
    const float vs[3] = {static_cast<float>(a.v), static_cast<float>(b.v), static_cast<float>(c.v)};
    deltas.min_u = std::min({us[0], us[1], us[2]});
    deltas.max_u = std::max({us[0], us[1], us[2]});
    deltas.min_v = std::min({vs[0], vs[1], vs[2]});
    deltas.max_v = std::max({vs[0], vs[1], vs[2]});
    return true;
}
