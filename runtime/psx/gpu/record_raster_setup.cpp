#include "psx/gpu/record_raster_setup.h"

#include "psx/gpu/record_raster_builder.h"
#include "psx/present/guest_widescreen.h"
#include "tallow/log.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::RecordDrawState;

namespace {

constexpr std::int64_t kOne32 = std::int64_t{1} << 32;

std::int32_t hi32(std::int64_t v) {
    return static_cast<std::int32_t>(v >> 32);
}

// base + row * step with the wrap of 64-bit two's complement (the console's fixed point wraps too).
std::int64_t along(std::int64_t base, std::int64_t row, std::int64_t step) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                     static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(step));
}

std::int64_t setupFloorDiv(std::int64_t a, std::int64_t b) {
    // Scales are mostly powers of two, and a plan divides by its scale for every quad's union: a shift
    // floors as the division does, without its latency.
    if (b > 0 && (b & (b - 1)) == 0) return a >> std::countr_zero(static_cast<std::uint64_t>(b));
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t setupCeilDiv(std::int64_t a, std::int64_t b) {
    return -setupFloorDiv(-a, b);
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    return a - setupFloorDiv(a, b) * b;
}

// How far a column must move to land in [-w, w) (the 11-bit wrap at scale); almost always 0.
std::int64_t wrapShift(std::int64_t x, std::int64_t w) {
    if (x >= -w && x < w) return 0;
    return floorMod(x + w, 2 * w) - w - x;
}

// Division truncating toward zero; a double division gives the same quotient while the dividend lies below
// 2^52 in magnitude (see TruncatingDivider), at a fraction of a 64-bit integer division's latency.
std::int64_t truncatingDivide(std::int64_t num, std::int64_t den) {
    constexpr std::int64_t kExact = std::int64_t{1} << 52;
    if (num <= -kExact || num >= kExact || den <= -kExact || den >= kExact) [[unlikely]]
        return num / den;
    return static_cast<std::int64_t>(static_cast<double>(num) / static_cast<double>(den));
}

// 32.32 step of an edge over dy rows; an edge without height has step 0 (its part is empty).
std::int64_t edgeStep(std::int64_t dx, std::int64_t dy) {
    if (dy == 0) return 0;
    std::int64_t num = dx * kOne32;
    if (dx < 0) num -= dy - 1;
    if (num > 0) num += dy - 1;
    return truncatingDivide(num, dy);
}

std::uint32_t u32(std::int64_t v) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

std::uint32_t floatBits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// std::floor converted to an int32, without the library call where the value fits.
template <typename F>
std::int32_t floorInt(F x) {
    if (x > F(-2147483648.0) && x < F(2147483647.0)) {
        const auto i = static_cast<std::int32_t>(x);
        return static_cast<F>(i) > x ? i - 1 : i;
    }
    return static_cast<std::int32_t>(std::floor(x));
}

std::int32_t scaledPosition(std::int32_t v, float sub, std::int32_t scale) {
    if (scale <= 1) return v;
    return scale * v + floorInt(static_cast<float>(scale) * sub);
}

void putPart(RecordOp& op, std::size_t at, const TrianglePart& part) {
    op[at] = u32(part.origin);
    op[at + 1] = u32(part.left);
    op[at + 2] = u32(part.left >> 32);
    op[at + 3] = u32(part.right);
    op[at + 4] = u32(part.right >> 32);
    op[at + 5] = u32(part.leftStep);
    op[at + 6] = u32(part.leftStep >> 32);
    op[at + 7] = u32(part.rightStep);
    op[at + 8] = u32(part.rightStep >> 32);
}

// A rectangle stored by one vector store: the box is copied whole soon after, and a whole load waits long on
// the four narrow stores the compiler otherwise makes.
inline RecordRect wholeRect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    static_assert(sizeof(RecordRect) == 16);
    RecordRect r;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r), _mm_setr_epi32(x0, y0, x1, y1));
    return r;
}

// The planner asks this per lazy part and per tested rectangle: inline, unlike the shared helper.
inline bool meets(const RecordRect& a, const RecordRect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// meets() against one rectangle for a run of boxes, its four comparisons made at once: a scan of a batch's
// lazy boxes takes no branch per box, where meets() takes up to four the boxes' scatter makes unpredictable.
class BoxProbe {
public:
    explicit BoxProbe(const RecordRect& b)
        : far_(_mm_setr_epi32(b.x1, b.y1, 0, 0)), near_(_mm_setr_epi32(0, 0, b.x0, b.y0)),
          farMask_(_mm_setr_epi32(0, 0, -1, -1)) {}
    // (b.x1, b.y1, a.x1, a.y1) > (a.x0, a.y0, b.x0, b.y0) in every lane.
    bool meets(const RecordRect& a) const {
        static_assert(sizeof(RecordRect) == 16);
        const __m128i box = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a));
        const __m128i greater = _mm_or_si128(_mm_and_si128(box, farMask_), far_);
        const __m128i lesser = _mm_or_si128(_mm_andnot_si128(farMask_, box), near_);
        return _mm_movemask_epi8(_mm_cmpgt_epi32(greater, lesser)) == 0xFFFF;
    }

private:
    __m128i far_, near_, farMask_;
};

std::uint32_t colourWord(const psx::present::RecordVertex& v) {
    return std::uint32_t(v.r) | std::uint32_t(v.g) << 8 | std::uint32_t(v.b) << 16;
}

} // namespace

// --- Written maps and wrap helpers ---------------------------------------------------------------------

void WrittenMap::markRect(RecordRect rect) {
    rect.x0 = std::max(rect.x0, 0);
    rect.y0 = std::max(rect.y0, 0);
    rect.x1 = std::min(rect.x1, kWidth);
    rect.y1 = std::min(rect.y1, kHeight);
    if (rect.empty()) return;
    const std::int32_t w0 = rect.x0 / 64, w1 = (rect.x1 - 1) / 64;
    const std::uint64_t m0 = ~std::uint64_t{0} << (rect.x0 % 64);
    const std::uint64_t m1 = ~std::uint64_t{0} >> (63 - (rect.x1 - 1) % 64);
    for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
        dirtyRows_[static_cast<std::size_t>(y / 64)] |= std::uint64_t{1} << (y % 64);
        std::uint64_t* row = &bits_[static_cast<std::size_t>(y) * (kWidth / 64)];
        if (w0 == w1) {
            row[w0] |= m0 & m1;
            continue;
        }
        row[w0] |= m0;
        for (std::int32_t w = w0 + 1; w < w1; ++w)
            row[w] = ~std::uint64_t{0};
        row[w1] |= m1;
    }
    grow(rect);
    growMarked(rect);
}

bool WrittenMap::any(RecordRect rect) const {
    if (bounds_.empty() || rect.empty()) return false;
    if (std::int64_t(rect.x1) - rect.x0 == 1 && std::int64_t(rect.y1) - rect.y0 == 1) {
        // A line's pixel: every mark grows the bounds, so no texel outside them is marked.
        if (rect.x0 < bounds_.x0 || rect.x0 >= bounds_.x1 || rect.y0 < bounds_.y0 || rect.y0 >= bounds_.y1 ||
            rect.x0 < 0 || rect.x0 >= kWidth || rect.y0 < 0 || rect.y0 >= kHeight)
            return false;
        return (bits_[static_cast<std::size_t>(rect.y0) * (kWidth / 64) + static_cast<std::size_t>(rect.x0 / 64)] >>
                (rect.x0 % 64)) &
               1;
    }
    rect.x0 = std::max({rect.x0, bounds_.x0, 0});
    rect.y0 = std::max({rect.y0, bounds_.y0, 0});
    rect.x1 = std::min({rect.x1, bounds_.x1, kWidth});
    rect.y1 = std::min({rect.y1, bounds_.y1, kHeight});
    if (rect.empty()) return false;
    const std::int32_t w0 = rect.x0 / 64, w1 = (rect.x1 - 1) / 64;
    const std::uint64_t m0 = ~std::uint64_t{0} << (rect.x0 % 64);
    const std::uint64_t m1 = ~std::uint64_t{0} >> (63 - (rect.x1 - 1) % 64);
    for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
        const std::uint64_t* row = &bits_[static_cast<std::size_t>(y) * (kWidth / 64)];
        if (w0 == w1) {
            if (row[w0] & m0 & m1) return true;
            continue;
        }
        if (row[w0] & m0 || row[w1] & m1) return true;
        for (std::int32_t w = w0 + 1; w < w1; ++w)
            if (row[w]) return true;
    }
    return false;
}

void WrittenMap::clear() {
    // Only the marked box's words of the dirty rows hold bits; when they lie in eight words, eight words
    // are cleared (a fixed store the compiler keeps inline).
    const std::size_t w0 = anyMarked() ? static_cast<std::size_t>(std::max(marked_.x0, 0) / 64) : 0;
    const std::size_t w1 = anyMarked() ? static_cast<std::size_t>((std::min(marked_.x1, kWidth) + 63) / 64) : 0;
    const bool narrow = w1 <= w0 + 8;
    const std::size_t first = std::min<std::size_t>(w0, kWidth / 64 - 8);
    for (std::size_t w = 0; w < dirtyRows_.size(); ++w) {
        std::uint64_t rows = dirtyRows_[w];
        while (rows) {
            const int bit = std::countr_zero(rows);
            rows &= rows - 1;
            const std::size_t y = w * 64 + static_cast<std::size_t>(bit);
            if (narrow)
                std::fill_n(&bits_[y * (kWidth / 64) + first], 8, std::uint64_t{0});
            else
                std::fill_n(&bits_[y * (kWidth / 64)], kWidth / 64, std::uint64_t{0});
        }
        dirtyRows_[w] = 0;
    }
    bounds_ = {};
    marked_ = {};
}

WrappedRects wrappedRects(VramRect rect) {
    WrappedRects out;
    if (rect.width < 1 || rect.height < 1) return out;
    const std::int32_t x = rect.x & 1023, y = rect.y & 511;
    const std::int32_t w = std::min(rect.width, 1024), h = std::min(rect.height, 512);
    const std::int32_t mainW = std::min(w, 1024 - x), mainH = std::min(h, 512 - y);
    const std::int32_t restW = w - mainW, restH = h - mainH;
    out.push({x, y, x + mainW, y + mainH});
    if (restW > 0) out.push({0, y, restW, y + mainH});
    if (restH > 0) out.push({x, 0, x + mainW, restH});
    if (restW > 0 && restH > 0) out.push({0, 0, restW, restH});
    return out;
}

bool RingRun::overlaps(RingRun other, std::int32_t ring) const {
    if (length < 1 || other.length < 1 || ring < 1) return false;
    auto pieces = [ring](RingRun run, std::int32_t (&lo)[2], std::int32_t (&hi)[2]) {
        const std::int32_t start = static_cast<std::int32_t>(floorMod(run.start, ring));
        const std::int32_t len = std::min(run.length, ring);
        lo[0] = start;
        hi[0] = std::min(start + len, ring);
        lo[1] = 0;
        hi[1] = start + len - ring; // may be <= 0: empty
    };
    std::int32_t alo[2], ahi[2], blo[2], bhi[2];
    pieces(*this, alo, ahi);
    pieces(other, blo, bhi);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            if (alo[i] < ahi[i] && blo[j] < bhi[j] && alo[i] < bhi[j] && blo[j] < ahi[i]) return true;
    return false;
}

// --- Triangle setup ------------------------------------------------------------------------------------

std::optional<TriangleWalk> walkTriangle(const TriVertex* v, int scale) {
    TriangleWalk walk;
    if (!walkTriangle(v, scale, walk)) return std::nullopt;
    return walk;
}

bool walkTriangle(const TriVertex* v, int scale, TriangleWalk& walk) {
    const std::int64_t s = std::max(scale, 1);
    for (int i = 0; i < 3; ++i) {
        const TriVertex& a = v[i];
        const TriVertex& b = v[(i + 1) % 3];
        if (std::llabs(std::int64_t(b.y) - a.y) >= 512 * s || std::llabs(std::int64_t(b.x) - a.x) >= 1024 * s)
            return false;
    }
    walk.sorted = {0, 1, 2};
    // By row, vertices of one row in their given order (an insertion sort of three).
    std::array<int, 3>& order = walk.sorted;
    if (v[order[1]].y < v[order[0]].y) std::swap(order[0], order[1]);
    if (v[order[2]].y < v[order[1]].y) {
        std::swap(order[1], order[2]);
        if (v[order[1]].y < v[order[0]].y) std::swap(order[0], order[1]);
    }
    const TriVertex& A = v[walk.sorted[0]];
    const TriVertex& B = v[walk.sorted[1]];
    const TriVertex& C = v[walk.sorted[2]];
    if (A.y == C.y) return false;
    walk.denominator = (std::int64_t(B.x) - A.x) * (std::int64_t(C.y) - B.y) -
                       (std::int64_t(C.x) - B.x) * (std::int64_t(B.y) - A.y);
    if (walk.denominator == 0) return false;

    const std::int64_t longStep = edgeStep(std::int64_t(C.x) - A.x, std::int64_t(C.y) - A.y);
    const std::int64_t upperStep = edgeStep(std::int64_t(B.x) - A.x, std::int64_t(B.y) - A.y);
    const std::int64_t lowerStep = edgeStep(std::int64_t(C.x) - B.x, std::int64_t(C.y) - B.y);
    const auto start = [](const TriVertex& p) { return std::int64_t(p.x) * kOne32 + kOne32 - 2048; };
    const auto atRow0 = [](std::int64_t value, std::int64_t row, std::int64_t step) {
        return along(value, -row, step);
    };
    const bool longLeft = A.y == B.y ? A.x < B.x : longStep < upperStep;

    // The anchor of the interpolants (the leftmost vertex by the console's rule) decides which way the
    // console walks each part, and so which row it walks first.
    int anchor;
    if (v[0].x < v[1].x)
        anchor = v[2].x < v[0].x ? 2 : 0;
    else
        anchor = v[1].x < v[2].x ? 1 : 2;
    const bool upperUp = anchor == walk.sorted[1] || anchor == walk.sorted[2];
    const bool lowerUp = anchor == walk.sorted[2];
    const std::int64_t wrap = 1024 * s;

    const std::int64_t longEdge = atRow0(start(A), A.y, longStep);
    const std::int64_t upperEdge = atRow0(start(A), A.y, upperStep);
    const std::int64_t lowerEdge = atRow0(start(B), B.y, lowerStep);
    const auto place = [&](TrianglePart& part, std::int64_t first, std::int64_t end, bool up) {
        const std::int64_t walked = up ? end - 1 : first;
        part.origin = walked >= -wrap && walked < wrap ? 0 : -setupFloorDiv(walked + wrap, 2 * wrap) * (2 * wrap);
        part.first = first + part.origin;
        part.end = end + part.origin;
        part.wrap = wrap;
    };
    TrianglePart& upper = walk.parts[0];
    TrianglePart& lower = walk.parts[1];
    upper.left = longLeft ? longEdge : upperEdge;
    upper.leftStep = longLeft ? longStep : upperStep;
    upper.right = longLeft ? upperEdge : longEdge;
    upper.rightStep = longLeft ? upperStep : longStep;
    lower.left = longLeft ? longEdge : lowerEdge;
    lower.leftStep = longLeft ? longStep : lowerStep;
    lower.right = longLeft ? lowerEdge : longEdge;
    lower.rightStep = longLeft ? lowerStep : longStep;
    place(upper, A.y, B.y, upperUp);
    place(lower, B.y, C.y, lowerUp);
    return true;
}

RecordRect coveredColumns(const TrianglePart& part, RecordRect rows, bool marginCanvas) {
    RecordRect out{rows.x0, rows.y0, rows.x1, rows.y1};
    if (rows.y0 >= rows.y1 || rows.x0 >= rows.x1) return {};
    const std::int64_t w = part.wrap;
    const std::int64_t firstRow = rows.y0 - part.origin, lastRow = rows.y1 - 1 - part.origin;
    const std::int64_t leftFirst = hi32(along(part.left, firstRow, part.leftStep));
    const std::int64_t leftLast = hi32(along(part.left, lastRow, part.leftStep));
    const std::int64_t shiftFirst = wrapShift(leftFirst, w);
    const std::int64_t shiftLast = wrapShift(leftLast, w);
    if (shiftFirst != shiftLast) return out; // this part crosses the wrap: the whole clip
    const std::int64_t rightFirst = hi32(along(part.right, firstRow, part.rightStep));
    const std::int64_t rightLast = hi32(along(part.right, lastRow, part.rightStep));
    std::int64_t lo = std::min(leftFirst, leftLast) + shiftFirst;
    std::int64_t hi = std::max(rightFirst, rightLast) + shiftFirst;
    if (marginCanvas && shiftFirst != 0) {
        lo = std::min(lo, lo - shiftFirst);
        hi = std::max(hi, hi - shiftFirst);
    }
    lo = std::max<std::int64_t>(lo, rows.x0);
    hi = std::min<std::int64_t>(hi, rows.x1);
    if (lo >= hi) return {};
    out.x0 = static_cast<std::int32_t>(lo);
    out.x1 = static_cast<std::int32_t>(hi);
    return out;
}

void adjustUv(TriVertex* v, int scale, bool& adjustU, bool& adjustV) {
    const std::int64_t s = std::max(scale, 1);
    auto X = [&](int i) { return std::int64_t(v[i].x); };
    auto Y = [&](int i) { return std::int64_t(v[i].y); };
    auto U = [&](int i) { return std::int64_t(v[i].u); };
    auto V = [&](int i) { return std::int64_t(v[i].v); };
    const std::int64_t det = (Y(0) - Y(2)) * (X(2) - X(1)) - (Y(2) - Y(1)) * (X(0) - X(2));
    if (det == 0) return;
    if ((V(2) - V(0)) * (U(1) - U(0)) - (V(1) - V(0)) * (U(2) - U(0)) == 0) return;
    const std::int64_t sign = det > 0 ? 1 : -1;
    auto nx = [&](auto A) { return -(A(2) * (Y(1) - Y(0)) + A(0) * (Y(2) - Y(1)) + A(1) * (Y(0) - Y(2))); };
    auto ny = [&](auto A) { return A(1) * (X(0) - X(2)) + A(0) * (X(2) - X(1)) + A(2) * (X(1) - X(0)); };
    const std::int64_t nux = nx(U), nuy = ny(U), nvx = nx(V), nvy = ny(V);
    adjustU = (nux * sign < 0 && nuy == 0) || (nux == 0 && nuy * sign < 0);
    adjustV = (nvx * sign < 0 && nvy == 0) || (nvx == 0 && nvy * sign < 0);
    if (nvx != 0 || nvy * sign >= 0) return;
    const std::int64_t d01 = Y(1) - Y(0), d12 = Y(2) - Y(1), d20 = Y(0) - Y(2);
    const bool up = d01 == s || d12 == s || d20 == s;
    const bool down = d01 == -s || d12 == -s || d20 == -s;
    const bool sharedRow = d01 == 0 || d12 == 0 || d20 == 0;
    if (!up || !down || !sharedRow) return;
    if (Y(1) - Y(0) == -s)
        v[0].v = v[1].v - 1;
    else if (Y(2) - Y(1) == -s)
        v[1].v = v[2].v - 1;
    else if (Y(0) - Y(2) == -s)
        v[2].v = v[0].v - 1;
    if (Y(1) - Y(0) == s)
        v[1].v = v[0].v - 1;
    else if (Y(2) - Y(1) == s)
        v[2].v = v[1].v - 1;
    else if (Y(0) - Y(2) == s)
        v[0].v = v[2].v - 1;
}

// --- The planner ---------------------------------------------------------------------------------------

RecordPlanner::RecordPlanner() : builder_(std::make_unique<Builder>()) {
    for (int t = 0; t < kPlanTargets; ++t) {
        builder_->batchMaps_[static_cast<std::size_t>(t)] = std::make_unique<WrittenMap>();
        builder_->depthMaps_[static_cast<std::size_t>(t)] = std::make_unique<WrittenMap>();
    }
}

RecordPlanner::~RecordPlanner() = default;

namespace {

// Whether an entry keeps every op it gives inside the pools; fail(why) names the fault when it does not. The
// refusal message and the planning loop check through this one routine. Only reads past the pools are
// refused: every other value an entry holds is planned, and where no op covers it (a primitive kind past 2,
// an upload of no pixels) it plans nothing.
template <typename Fail>
bool entrySafe(const psx::present::RecordEntry& entry, std::size_t i, std::uint64_t clutSize, std::uint64_t poolSize,
               Fail&& fail) {
    if (const auto* prim = std::get_if<DrawPrimitive>(&entry)) {
        // The CLUT the shader reads: 16 halfwords at the op's depth 0, 256 at depth 1.
        const std::int32_t depth = opColourDepth(prim->drawState.mode);
        if (prim->textured && depth < 2) {
            const std::uint64_t need = depth == 0 ? 16 : 256;
            const std::uint64_t index = prim->clutIndex == FrameRecord::kNoClut ? 0 : prim->clutIndex;
            if (index + need > clutSize)
                return fail([&] {
                    return "entry " + std::to_string(i) + " reads CLUT halfwords " + std::to_string(index) + "+" +
                           std::to_string(need) + " past the pool of " + std::to_string(clutSize);
                });
        }
    } else if (const auto* upload = std::get_if<psx::present::VramUpload>(&entry)) {
        // The shader reads pixel (column, row) of the upload at offset + row x width + column, with the columns
        // and rows its pieces cover: at most 1024 and 512. An upload of no pixels plans nothing and reads
        // nothing, so its offset may lie anywhere, as a loaded record's may.
        if (upload->width > 0 && upload->height > 0) {
            const std::uint64_t rows = std::uint64_t(std::min(upload->height, 512));
            const std::uint64_t need =
                (rows - 1) * std::uint64_t(upload->width) + std::uint64_t(std::min(upload->width, 1024));
            if (std::uint64_t(upload->poolOffset) + need > poolSize)
                return fail([&] {
                    return "entry " + std::to_string(i) + " reads pixels " + std::to_string(upload->poolOffset) +
                           "+" + std::to_string(need) + " past the pool of " + std::to_string(poolSize);
                });
        }
    }
    return true;
}

} // namespace

std::string RecordPlanner::refusal(const FrameRecord& record) {
    std::string why;
    const auto fail = [&](auto message) {
        why = message();
        return false;
    };
    for (std::size_t i = 0; i < record.entries.size(); ++i)
        if (!entrySafe(record.entries[i], i, record.clutPool.size(), record.uploadPool.size(), fail)) break;
    return why;
}

const RecordRasterPlan& RecordPlanner::plan(const FrameRecord& record, int scale,
                                            std::span<const RecordCanvas> canvases,
                                            const std::optional<RecordReadBack>& readBack, bool allowReadBack,
                                            const psx::present::DepthTest* depth) {
    Builder& b = *builder_;
    b.start(scale, canvases, depth, readBack, allowReadBack);
    b.out.clutPool = record.clutPool;
    b.out.pixelPool = record.uploadPool;
    // Each entry is checked as the loop reaches it, while it is in cache, rather than in a pass of its own; a
    // refused record then leaves what the plan before it left (the depth groups' parity) and an empty plan,
    // as refusing before planning did.
    const std::uint32_t parity = b.groupParity_;
    const auto refuseUnsafe = [&] {
        b.groupParity_ = parity;
        b.out.depthGroups = 0;
        b.out.lines = 0;
        b.refuse(record.sequence, refusal(record));
        return &b.out;
    };
    const std::uint64_t clutSize = record.clutPool.size(), poolSize = record.uploadPool.size();
    const auto unsafe = [](auto) { return false; };
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
        const auto& entry = record.entries[i];
        if (!entrySafe(entry, i, clutSize, poolSize, unsafe)) [[unlikely]]
            return *refuseUnsafe();
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, DrawPrimitive>)
                    b.addPrimitive(e);
                else if constexpr (std::is_same_v<T, psx::present::VramFill>)
                    b.addFill(e);
                else if constexpr (std::is_same_v<T, psx::present::VramCopy>)
                    b.addCopy(e);
                else if constexpr (std::is_same_v<T, psx::present::VramUpload>)
                    b.addUpload(e);
                else
                    b.addReadBack(e);
            },
            entry);
        if (b.overflowed()) break;
    }
    if (b.overflowed()) {
        // An unsafe entry past the overflow refuses the record as it would have before planning.
        if (!refusal(record).empty()) return *refuseUnsafe();
        b.refuse(record.sequence, "the plan passes " + std::to_string(kMaxOps) + " ops or " +
                                      std::to_string(kMaxQuads) + " quads");
        return b.out;
    }
    b.closeBatch();
    b.out.readBackOut = b.readBackRecorded_ ? b.readBackRecorded_ : b.readBackIn_;
    b.finish(record.sequence);
    return b.out;
}

const RecordRasterPlan& RecordPlanner::planVramUpload(std::span<const std::uint16_t> vram, int scale,
                                                      std::span<const RecordCanvas> canvases) {
    Builder& b = *builder_;
    b.start(scale, canvases, nullptr, std::nullopt, false);
    b.out.pixelPool = vram;
    if (vram.size() >= std::size_t{1024} * 512) {
        psx::present::VramUpload whole;
        whole.width = 1024;
        whole.height = 512;
        b.addUpload(whole);
    }
    b.closeBatch();
    b.finish(0);
    return b.out;
}

const RecordRasterPlan& RecordPlanner::planCropSeed(int scale, std::span<const RecordCanvas> canvases) {
    Builder& b = *builder_;
    b.start(scale, canvases, nullptr, std::nullopt, false);
    b.addCropSeed();
    b.closeBatch();
    b.finish(0);
    return b.out;
}

// --- Builder: plan state, commit and batching ----------------------------------------------------------

void RecordPlanner::Builder::start(int scale, std::span<const RecordCanvas> canvases,
                                   const psx::present::DepthTest* depth,
                                   const std::optional<RecordReadBack>& readBack, bool allowReadBack) {
    planScale_ = scale_ = std::max(scale, 1);
    cropPass_ = cropUi_ = false;
    depth_ = depth;
    readBackIn_ = readBack;
    readBackRecorded_.reset();
    allowReadBack_ = allowReadBack;
    overflow_ = false;
    out.scale = planScale_;
    out.ops.clear();
    opStaged_ = false;
    for (auto& q : out.quads)
        q.clear();
    out.batches.clear();
    out.clutPool = {};
    out.pixelPool = {};
    out.capture.reset();
    out.readBackOut.reset();
    // Targets 1 and 2 are the first two canvases.
    out.canvases = canvases.first(std::min<std::size_t>(canvases.size(), kPlanTargets - 1));
    out.complete = true;
    out.depthGroups = 0;
    out.lines = 0;
    for (int t = 0; t < kPlanTargets; ++t)
        planeUnit_[static_cast<std::size_t>(t)] =
            t >= 1 && static_cast<std::size_t>(t) <= out.canvases.size() && canvas(t).cropBand()
                ? std::max(canvas(t).bandScale, 1)
                : planScale_;
    clipCache_.valid = false;
    hasCrop_ = std::any_of(out.canvases.begin(), out.canvases.end(), [](const RecordCanvas& c) { return c.cropBand(); });
    quadMarks_ = {};
    pendingFirst_ = {};
    modelKeys_.clear();
    clearPending();
    partArena_.clear();
    groupOpen_ = false;
    mapping_ = {};
    for (auto& map : batchMaps_)
        map->clear();
    for (auto& list : lazyParts_)
        list.clear();
    for (auto& arena : texelArena_)
        arena.clear();
    for (auto& map : depthMaps_)
        map->clear();
    target(0);
}

void RecordPlanner::Builder::finish(std::uint64_t sequence) {
    tallow::debug("record_plan", "record {} scale {}: {} ops, {} quads, {} batches, {} depth groups, {} lines",
                  sequence, out.scale, out.ops.size(), out.quadCount(), out.batches.size(), out.depthGroups,
                  out.lines);
}

// A refused record plans nothing: the plan is left empty and marked incomplete, and the record rasterizer,
// seeing it incomplete, draws none of it and re-seeds its planes from VRAM, as the line tells.
void RecordPlanner::Builder::refuse(std::uint64_t sequence, const std::string& why) {
    out.ops.clear();
    opStaged_ = false;
    for (auto& q : out.quads)
        q.clear();
    pendingFirst_ = {};
    out.batches.clear();
    out.capture.reset();
    out.readBackOut.reset();
    out.complete = false;
    for (auto& map : batchMaps_)
        map->clear();
    for (auto& list : lazyParts_)
        list.clear();
    for (auto& map : depthMaps_)
        map->clear();
    groupOpen_ = false;
    tallow::warn("record_plan", "record {} is not planned: {}; the field is shown from VRAM", sequence, why);
}

void RecordPlanner::Builder::targetCanvas(int t) {
    const RecordCanvas& c = canvas(t);
    originX_ = c.x0 - c.marginCapacity;
    originY_ = c.y0;
    scaledOriginX_ = std::int64_t(originX_) * scale_;
    scaledOriginY_ = std::int64_t(originY_) * scale_;
    if (c.cropBand()) {
        mode_ = cropUi_ ? 2 : 1;
        if (cropUi_) {
            scaledOriginX_ = c.uncroppedOriginX;
            scaledOriginY_ = c.uncroppedOriginY;
        }
    }
}

RecordRect RecordPlanner::Builder::planeRect(RecordRect r) const {
    if (mode_ == 2) {
        const std::int64_t u = std::max(canvas(target_).bandScale, 1);
        const std::int64_t s = scale_;
        return {static_cast<std::int32_t>(setupFloorDiv(s * r.x0 - scaledOriginX_, u)),
                static_cast<std::int32_t>(setupFloorDiv(s * r.y0 - scaledOriginY_, u)),
                static_cast<std::int32_t>(setupFloorDiv(s * r.x1 - scaledOriginX_ - 1 + u, u)),
                static_cast<std::int32_t>(setupFloorDiv(s * r.y1 - scaledOriginY_ - 1 + u, u))};
    }
    return {r.x0 - originX_, r.y0 - originY_, r.x1 - originX_, r.y1 - originY_};
}

namespace {

// Calls f(y, x0, x1) with the plane row and half-open columns of every row of a part inside the clip that
// holds columns, top to bottom, until f returns false; false when it did.
template <typename F>
bool walkPartRows(const TrianglePart& part, const RecordPlanner::Builder::PartRows& rows, F&& f) {
    const PlaneClip& clip = rows.clip;
    const std::int64_t n0 = std::max<std::int64_t>(clip.y0, part.first);
    const std::int64_t n1 = std::min<std::int64_t>(clip.y1 + 1, part.end);
    const std::int64_t w = part.wrap;
    // The edges step by addition, which wraps as along() does.
    std::uint64_t leftAt = static_cast<std::uint64_t>(along(part.left, n0 - part.origin, part.leftStep));
    std::uint64_t rightAt = static_cast<std::uint64_t>(along(part.right, n0 - part.origin, part.rightStep));
    for (std::int64_t y = n0; y < n1; ++y, leftAt += static_cast<std::uint64_t>(part.leftStep),
                      rightAt += static_cast<std::uint64_t>(part.rightStep)) {
        const std::int64_t left = hi32(static_cast<std::int64_t>(leftAt));
        const std::int64_t right = hi32(static_cast<std::int64_t>(rightAt));
        const std::int64_t shift = wrapShift(left, w);
        std::int64_t lo = left + shift, hi = right + shift;
        if (rows.margin && shift != 0) {
            lo = std::min(lo, lo - shift);
            hi = std::max(hi, hi - shift);
        }
        lo = std::max<std::int64_t>(lo, clip.x0);
        hi = std::min<std::int64_t>(hi, std::int64_t(clip.x1) + 1);
        if (lo >= hi) continue;
        if (!f(static_cast<std::int32_t>(y) - rows.originY, static_cast<std::int32_t>(lo) - rows.originX,
               static_cast<std::int32_t>(hi) - rows.originX))
            return false;
    }
    return true;
}

} // namespace

RecordRect RecordPlanner::Builder::nativeRowsBox(const TrianglePart& part, const PlaneClip& clip, EdgeEnds* ends) {
    if (std::max<std::int64_t>(clip.y0, part.first) >= std::min<std::int64_t>(clip.y1 + 1, part.end)) return {};
    return nativeBox(part, clip, ends).box;
}

void RecordPlanner::Builder::DeferredTriangle::take(const TriVertex* v) {
    for (int i = 0; i < 3; ++i) {
        x[i] = v[i].x;
        y[i] = v[i].y;
    }
    std::int32_t a = v[0].y, b = v[1].y, c = v[2].y;
    if (b < a) std::swap(a, b);
    if (c < b) std::swap(b, c);
    if (b < a) std::swap(a, b);
    rows = {a, b, c};
    // An edge's columns over its rows lie between its ends' columns.
    minX = std::min({v[0].x, v[1].x, v[2].x});
    maxX = std::max({v[0].x, v[1].x, v[2].x});
}

RecordRect RecordPlanner::Builder::deferredBox(const DeferredTriangle& tri, int p, const PlaneClip& clip) {
    // The rows of part p inside the clip and the vertices' columns: a box that holds every row the walk
    // gives.
    const std::int32_t y0 = std::max(clip.y0, tri.rows[static_cast<std::size_t>(p)]);
    const std::int32_t y1 = std::min(clip.y1 + 1, tri.rows[static_cast<std::size_t>(p) + 1]);
    const std::int32_t x0 = std::max(clip.x0, tri.minX);
    const std::int32_t x1 = std::min(clip.x1 + 1, tri.maxX);
    if (y0 >= y1 || x0 >= x1) return {};
    return {x0, y0, x1, y1};
}

void RecordPlanner::Builder::keepTriangleRows(const std::array<RecordRect, 2>& boxes, std::uint32_t& arenaBase,
                                              const PlaneClip& clip, bool margin, const TriangleWalk* nativeWalk,
                                              const DeferredTriangle& deferred) {
    const bool upper = !boxes[0].empty(), lower = !boxes[1].empty();
    if (!upper && !lower) return;
    if (arenaBase == kNoPart) {
        arenaBase = static_cast<std::uint32_t>(partArena_.size());
        if (nativeWalk) {
            partArena_.push_back(nativeWalk->parts[0]);
            partArena_.push_back(nativeWalk->parts[1]);
        } else {
            // Unwalked (wrap 0): the vertices, packed, and which part it is.
            const auto pack = [&](int i) {
                return static_cast<std::int64_t>(
                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(deferred.x[i])) << 32 |
                    static_cast<std::uint32_t>(deferred.y[i]));
            };
            for (int p = 0; p < 2; ++p) {
                TrianglePart& part = partArena_.emplace_back();
                part.left = pack(0);
                part.right = pack(1);
                part.leftStep = pack(2);
                part.origin = p;
                part.wrap = 0;
            }
        }
        pendingParts_ += 2;
    }
    // The boxes were stored a word at a time moments ago: they are read a word at a time, and the record is
    // written where it stays, since loading a whole box or record back from narrower stores stalls.
    const RecordRect& a = upper ? boxes[0] : boxes[1];
    const RecordRect& b = lower ? boxes[1] : boxes[0];
    const std::int32_t ox = originX_, oy = originY_;
    const std::int32_t x0 = std::min(a.x0, b.x0) - ox, y0 = std::min(a.y0, b.y0) - oy;
    const std::int32_t x1 = std::max(a.x1, b.x1) - ox, y1 = std::max(a.y1, b.y1) - oy;
    LazyParts& list = lazyParts_[static_cast<std::size_t>(target_)];
    RecordRect& planeBox = list.boxes.emplace_back();
    planeBox.x0 = x0;
    planeBox.y0 = y0;
    planeBox.x1 = x1;
    planeBox.y1 = y1;
    PartRows& rows = list.rows.emplace_back();
    rows.part = arenaBase + (upper ? 0u : 1u);
    rows.clip = clip;
    rows.margin = margin;
    rows.covered = scale_ == 1 && nativeWalk;
    rows.originX = ox;
    rows.originY = oy;
    rows.box.x0 = x0;
    rows.box.y0 = y0;
    rows.box.x1 = x1;
    rows.box.y1 = y1;
    rows.parts = upper && lower ? 2 : 1;
    pendingRows_ = true;
    pendingUncovered_ = pendingUncovered_ || !rows.covered;
}

void RecordPlanner::Builder::walkDeferred(TrianglePart* parts) {
    TriVertex v[3];
    const std::int64_t packed[3] = {parts[0].left, parts[0].right, parts[0].leftStep};
    for (int i = 0; i < 3; ++i) {
        const auto word = static_cast<std::uint64_t>(packed[i]);
        v[i].x = static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32));
        v[i].y = static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
    }
    TriangleWalk walk;
    const bool walked = walkTriangle(v, 1, walk);
    // Deferred only when the walk gives parts; were it to give none, both would stay empty and walked.
    TrianglePart none;
    none.wrap = 1024;
    for (std::size_t p = 0; p < 2; ++p)
        if (parts[p].wrap == 0) parts[p] = walked ? walk.parts[p] : none;
}

void RecordPlanner::Builder::markBandRows(const TrianglePart& part, const PlaneClip& clip, bool margin) {
    // The scaled plane of a crop band's interface pass takes rectangles; rows whose span repeats the row
    // above extend its rectangle (straight vertical edges).
    RecordRect run{};
    walkPartRows(part, PartRows{0, clip, margin, false, 0, 0}, [&](std::int32_t row, std::int32_t x0, std::int32_t x1) {
        if (!run.empty() && run.x0 == x0 && run.x1 == x1 && run.y1 == row) {
            run.y1 = row + 1;
            return true;
        }
        markWritten(run);
        run = {x0, row, x1, row + 1};
        return true;
    });
    markWritten(run);
}

void RecordPlanner::Builder::markWritten(RecordRect native) {
    if (native.empty()) return;
    written_.push_back({target_, mode_ == 2 ? planeRect(native)
                                            : RecordRect{native.x0 - originX_, native.y0 - originY_,
                                                         native.x1 - originX_, native.y1 - originY_}});
}

void RecordPlanner::Builder::markReached(RecordRect native) {
    if (native.empty()) return;
    reached_.push_back({target_, planeRect(native)});
}

void RecordPlanner::Builder::emit(const RecordRect& native, std::uint32_t part) {
    RecordQuad q;
    q.x0 = static_cast<std::int32_t>(std::int64_t(native.x0) * scale_ - scaledOriginX_);
    q.y0 = static_cast<std::int32_t>(std::int64_t(native.y0) * scale_ - scaledOriginY_);
    q.x1 = static_cast<std::int32_t>(std::int64_t(native.x1) * scale_ - scaledOriginX_);
    q.y1 = static_cast<std::int32_t>(std::int64_t(native.y1) * scale_ - scaledOriginY_);
    q.op = nextOp();
    q.part = part;
    q.mode = mode_;
    out.quads[static_cast<std::size_t>(target_)].push_back(q);
    pendingUnion_[static_cast<std::size_t>(target_)].add(q.x0, q.y0, q.x1, q.y1);
    markWritten(native);
    pending_ = true;
}

void RecordPlanner::Builder::emit(const RecordRect& native, const RecordQuad& scaled) {
    place(scaled);
    markWritten(native);
}

void RecordPlanner::Builder::place(const RecordQuad& q) {
    // Built whole and appended: an appended default quad would be cleared first.
    const RecordQuad placed{static_cast<std::int32_t>(q.x0 - scaledOriginX_), static_cast<std::int32_t>(q.y0 - scaledOriginY_),
                            static_cast<std::int32_t>(q.x1 - scaledOriginX_), static_cast<std::int32_t>(q.y1 - scaledOriginY_),
                            nextOp(), q.part, mode_, q.spare};
    out.quads[static_cast<std::size_t>(target_)].push_back(placed);
    pendingUnion_[static_cast<std::size_t>(target_)].add(placed.x0, placed.y0, placed.x1, placed.y1);
    pending_ = true;
}

void RecordPlanner::Builder::fillPrimitiveOp(RecordOp& op, const DrawPrimitive& prim, RecordOpKind kind) const {
    const RecordDrawState& ds = prim.drawState;
    const std::uint32_t depth = static_cast<std::uint32_t>(opColourDepth(ds.mode));
    std::uint32_t flags = static_cast<std::uint32_t>(kind);
    if (prim.textured) flags |= op_flag::kTextured;
    if (prim.textured && prim.outlineFont)
        flags |= op_flag::kOutline | (static_cast<std::uint32_t>(*prim.outlineFont & 3) << op_flag::kOutlineFontShift);
    if (prim.modulated) flags |= op_flag::kModulated;
    if (prim.gouraud) flags |= op_flag::kGouraud;
    if (prim.semiTransparent) flags |= op_flag::kSemiTransparent;
    if (ds.maskCheck) flags |= op_flag::kMaskCheck;
    if (ds.maskSet) flags |= op_flag::kMaskSet;
    flags |= (static_cast<std::uint32_t>(ds.blend) & 3) << 16;
    flags |= depth << 18;
    if (!cropPass_ && ds.skipParity == 0) flags |= op_flag::kSkipRows;
    if (!cropPass_ && ds.skipParity == 1) flags |= op_flag::kSkipRows | op_flag::kSkipOdd;
    if (kind == RecordOpKind::Rectangle && prim.textured) {
        if (prim.flipX) flags |= op_flag::kFlipX;
        if (prim.flipY) flags |= op_flag::kFlipY;
    }
    op[0] = flags;
    op[1] = colourWord(prim.vertices[0]);
    const std::uint32_t maskX = static_cast<std::uint32_t>(ds.windowMaskX) & 31;
    const std::uint32_t maskY = static_cast<std::uint32_t>(ds.windowMaskY) & 31;
    const std::uint32_t offX = static_cast<std::uint32_t>(ds.windowOffsetX) & 31;
    const std::uint32_t offY = static_cast<std::uint32_t>(ds.windowOffsetY) & 31;
    op[2] = ~(maskX * 8);
    op[3] = (maskX & offX) * 8 + (static_cast<std::uint32_t>(ds.pageX) << (2 - depth));
    op[4] = ~(maskY * 8);
    op[5] = (maskY & offY) * 8 + static_cast<std::uint32_t>(ds.pageY);
    op[6] = prim.clutIndex == FrameRecord::kNoClut ? 0 : prim.clutIndex;
}

void RecordPlanner::Builder::clearPending() {
    if (opStaged_) {
        out.ops.pop_back();
        opStaged_ = false;
    }
    for (std::size_t t = 0; t < kPlanTargets; ++t)
        if (out.quads[t].size() != pendingFirst_[t]) out.quads[t].resize(pendingFirst_[t]);
    pendingUnion_ = {};
    written_.clear();
    if (pendingRows_) {
        for (LazyParts& list : lazyParts_)
            list.cut();
        pendingRows_ = pendingUncovered_ = false;
    }
    pendingParts_ = 0;
    reached_.clear();
    reads_.clear();
    if (lineTexelsAny_) {
        for (auto& texels : lineTexels_)
            texels.clear();
        lineTexelsAny_ = lineFromQuads_ = lineBoxed_ = false;
    }
    pending_ = false;
}

bool RecordPlanner::Builder::lineMeets(int t, const RecordRect& rect) const {
    return !forLineTexels(t, [&](std::int32_t x, std::int32_t y) {
        return !(x >= rect.x0 && x < rect.x1 && y >= rect.y0 && y < rect.y1);
    });
}

void RecordPlanner::Builder::markLineInto(int t, WrittenMap& map) const {
    // Texels outside the map mark nothing and do not grow it, as marking each as a rectangle would.
    std::int32_t x0 = WrittenMap::kWidth, y0 = WrittenMap::kHeight, x1 = 0, y1 = 0;
    forLineTexels(t, [&](std::int32_t x, std::int32_t y) {
        if (static_cast<std::uint32_t>(x) >= std::uint32_t{WrittenMap::kWidth} ||
            static_cast<std::uint32_t>(y) >= std::uint32_t{WrittenMap::kHeight})
            return true;
        map.rowWords(y)[static_cast<std::uint32_t>(x) / 64] |= std::uint64_t{1} << (x % 64);
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
        return true;
    });
    if (x0 >= x1) return;
    // Rows of the box a skipping line left alone are cleared needlessly, and hold no bit.
    map.touchRows(y0, y1);
    map.grow({x0, y0, x1, y1});
    map.growMarked({x0, y0, x1, y1});
}

void RecordPlanner::Builder::markQuadTexels(WrittenMap& map, const PartRows& line) const {
    // Its texels lie inside the map, and the map grew by their box when the line was deferred.
    forQuadTexels(line, [&](std::int32_t x, std::int32_t y) {
        map.rowWords(y)[static_cast<std::uint32_t>(x) / 64] |= std::uint64_t{1} << (x % 64);
        return true;
    });
    map.touchRows(line.box.y0, line.box.y1);
    map.growMarked(line.box);
}

bool RecordPlanner::Builder::writtenMeets(const std::array<std::unique_ptr<WrittenMap>, kPlanTargets>& maps) const {
    for (const PlaneRect& w : written_)
        if (maps[static_cast<std::size_t>(w.target)]->any(w.rect)) return true;
    if (lineTexelsAny_)
        for (int t = 0; t < kPlanTargets; ++t) {
            const WrittenMap& map = *maps[static_cast<std::size_t>(t)];
            if (!forLineTexels(t, [&](std::int32_t x, std::int32_t y) { return !map.any({x, y, x + 1, y + 1}); }))
                return true;
        }
    return !forPendingParts([&](const PartRows& rows) {
        const WrittenMap& map = *maps[static_cast<std::size_t>(rows.clip.target)];
        if (map.empty()) return true;
        return forParts(rows, [&](const TrianglePart& part) {
            return walkPartRows(part, rows, [&](std::int32_t y, std::int32_t x0, std::int32_t x1) {
                return !map.any({x0, y, x1, y + 1});
            });
        });
    });
}

void RecordPlanner::Builder::markWrittenInto(std::array<std::unique_ptr<WrittenMap>, kPlanTargets>& maps) const {
    for (const PlaneRect& w : written_)
        maps[static_cast<std::size_t>(w.target)]->mark(w.rect);
    if (lineTexelsAny_)
        for (int t = 0; t < kPlanTargets; ++t)
            markLineInto(t, *maps[static_cast<std::size_t>(t)]);
    forPendingParts([&](const PartRows& rows) {
        markPartRows<true>(*maps[static_cast<std::size_t>(rows.clip.target)], rows);
        return true;
    });
}

NativeBox RecordPlanner::Builder::nativeBox(const TrianglePart& part, const PlaneClip& clip, EdgeEnds* ends) {
    const std::int64_t y0 = std::max<std::int64_t>(clip.y0, part.first);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(clip.y1) + 1, part.end);
    if (y0 >= y1) return {};
    EdgeEnds local;
    EdgeEnds& e = ends ? *ends : local;
    if (!e.valid || e.y0 != y0 || e.y1 != y1) {
        // An edge's column is monotonic over the rows unless its 64-bit position wraps; then, or when a row
        // leaves the 11-bit range (it moves by the wrap), the box takes the clip's columns.
        const auto at = [&](std::int64_t base, std::int64_t step, std::int64_t y, std::int64_t& column) {
            std::int64_t product, sum;
            if (!__builtin_mul_overflow(y - part.origin, step, &product) &&
                !__builtin_add_overflow(base, product, &sum)) {
                column = hi32(sum);
                return true;
            }
            const __int128 exact = static_cast<__int128>(base) + static_cast<__int128>(y - part.origin) * step;
            column = hi32(static_cast<std::int64_t>(exact));
            return exact == static_cast<__int128>(static_cast<std::int64_t>(exact));
        };
        std::int64_t lf = 0, ll = 0, rf = 0, rl = 0;
        const std::int64_t w = part.wrap;
        e.valid = true;
        e.y0 = y0;
        e.y1 = y1;
        e.plain = at(part.left, part.leftStep, y0, lf) && at(part.left, part.leftStep, y1 - 1, ll) &&
                  at(part.right, part.rightStep, y0, rf) && at(part.right, part.rightStep, y1 - 1, rl) && lf >= -w &&
                  lf < w && ll >= -w && ll < w;
        e.lo = std::min(lf, ll);
        e.hi = std::max(rf, rl);
    }
    std::int64_t lo = clip.x0, hi = std::int64_t(clip.x1) + 1;
    if (e.plain) {
        lo = std::max(lo, e.lo);
        hi = std::min(hi, e.hi);
    }
    if (lo >= hi) return {{}, e.plain};
    return {wholeRect(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(hi),
                      static_cast<std::int32_t>(y1)),
            e.plain};
}

void RecordPlanner::Builder::deferWritten() {
    // The pending primitive's part rows are the lazy lists' tails already: the map must grow by the rows'
    // own bounds unless it holds them (their box inside the bounds): at scale 1 the quads of each part hold
    // them, at higher scales the bounds mostly do. Then the tails join the batch.
    if (pendingRows_) {
        for (std::size_t t = 0; t < kPlanTargets; ++t) {
            LazyParts& list = lazyParts_[t];
            WrittenMap& map = *batchMaps_[t];
            for (std::size_t i = list.pending, n = pendingUncovered_ ? list.size() : i; i < n; ++i) {
                const PartRows& rows = list.rows[i];
                if (rows.covered) continue;
                const RecordRect& box = rows.box;
                const RecordRect clamped{std::max(box.x0, 0), std::max(box.y0, 0),
                                         std::min(box.x1, WrittenMap::kWidth), std::min(box.y1, WrittenMap::kHeight)};
                if (!map.holds(clamped)) markPartRows<false>(map, rows);
            }
            list.pending = list.size();
        }
        pendingRows_ = pendingUncovered_ = false;
    }
    // Rectangles (sprites, transfers) wait in the lazy list like triangle parts, as their box clipped to
    // the map: the map grows by it now and marks it only when a test meets it.
    for (const PlaneRect& w : written_) {
        const auto t = static_cast<std::size_t>(w.target);
        const RecordRect clipped{std::max(w.rect.x0, 0), std::max(w.rect.y0, 0),
                                 std::min(w.rect.x1, WrittenMap::kWidth), std::min(w.rect.y1, WrittenMap::kHeight)};
        if (clipped.empty()) continue;
        batchMaps_[t]->grow(clipped);
        PartRows& rect = lazyParts_[t].push(clipped);
        rect.part = kNoPart;
        rect.box = clipped;
        lazyParts_[t].pending = lazyParts_[t].size();
    }
    if (lineTexelsAny_)
        for (int t = 0; t < kPlanTargets; ++t) {
            const auto i = static_cast<std::size_t>(t);
            const RecordRect& box = lineBox_[i];
            // A line whose texels all lie inside the map waits in the lazy list like a part: the map grows by
            // its texels' box now and marks them only when a test meets it. It is read from its quads at
            // scale 1, and from a copy of its texels above.
            if (!(lineFromQuads_ || lineBoxed_) || box.x0 < 0 || box.y0 < 0 || box.x1 > WrittenMap::kWidth ||
                box.y1 > WrittenMap::kHeight) {
                markLineInto(t, *batchMaps_[i]);
                continue;
            }
            if (box.empty()) continue;
            batchMaps_[i]->grow(box);
            PartRows& line = lazyParts_[i].push(box);
            line.part = kLinePart;
            line.clip.target = t;
            line.box = box;
            if (lineFromQuads_) {
                line.firstQuad = static_cast<std::uint32_t>(lineQuadFirst_[i]);
                line.endQuad = static_cast<std::uint32_t>(out.quads[i].size());
            } else {
                std::vector<Texel>& arena = texelArena_[i];
                line.texels = true;
                line.firstQuad = static_cast<std::uint32_t>(arena.size());
                arena.insert(arena.end(), lineTexels_[i].begin(), lineTexels_[i].end());
                line.endQuad = static_cast<std::uint32_t>(arena.size());
            }
            lazyParts_[i].pending = lazyParts_[i].size();
        }
    // Past its length a list is marked whole: marking early gives every test the answer marking late would.
    for (int t = 0; t < kPlanTargets; ++t)
        if (lazyParts_[static_cast<std::size_t>(t)].size() > kLazyParts) {
            constexpr std::int32_t kLo = std::numeric_limits<std::int32_t>::min();
            constexpr std::int32_t kHi = std::numeric_limits<std::int32_t>::max();
            settle(t, RecordRect{kLo, kLo, kHi, kHi});
        }
    // A long batch whose lazy parts were all marked needs none of its parts: the pending primitive's rows
    // are not walked again either.
    if (partArena_.size() > 4 * kLazyParts &&
        std::all_of(lazyParts_.begin(), lazyParts_.end(), [](const LazyParts& list) { return list.size() == 0; })) {
        partArena_.clear();
        pendingParts_ = 0;
    }
}

void RecordPlanner::Builder::settle(int t, const RecordRect& box) {
    LazyParts& list = lazyParts_[static_cast<std::size_t>(t)];
    WrittenMap& map = *batchMaps_[static_cast<std::size_t>(t)];
    // Only the committed entries: the pending tail is not the batch's yet, and moves down behind them.
    const std::size_t n = list.pending;
    RecordRect* boxes = list.boxes.data();
    const BoxProbe probe(box);
    std::size_t i = 0;
    while (i < n && !probe.meets(boxes[i]))
        ++i;
    if (i == n) return;
    std::size_t keep = i;
    for (; i < n; ++i) {
        if (probe.meets(boxes[i])) {
            if (list.rows[i].part == kNoPart)
                map.mark(list.rows[i].box);
            else if (list.rows[i].part == kLinePart)
                markQuadTexels(map, list.rows[i]);
            else
                markPartRows<true>(map, list.rows[i]);
        } else {
            boxes[keep] = boxes[i];
            list.rows[keep] = list.rows[i];
            ++keep;
        }
    }
    const std::size_t tail = list.size() - n;
    for (std::size_t j = 0; j < tail; ++j) {
        boxes[keep + j] = boxes[n + j];
        list.rows[keep + j] = list.rows[n + j];
    }
    list.boxes.resize(keep + tail);
    list.rows.resize(keep + tail);
    list.pending = keep;
}

bool RecordPlanner::Builder::batchAny(int t, const RecordRect& rect) {
    const WrittenMap& map = *batchMaps_[static_cast<std::size_t>(t)];
    if (map.empty() || rect.empty() || !meets(rect, map.bounds())) return false;
    if (!lazyParts_[static_cast<std::size_t>(t)].empty()) settle(t, rect);
    return map.any(rect);
}

bool RecordPlanner::Builder::batchWrittenMeets() {
    // What is marked is tested in the map first; then the lazy parts whose boxes meet the union of what is
    // tested are each tested row by row against the pending primitive's pieces as the scan finds them, and
    // stay unmarked: a semi-transparent primitive mostly closes the batch, so marking them would not pay,
    // and the first lazy part met ends the scan.
    std::array<RecordRect, kPlanTargets> box{};
    std::array<bool, kPlanTargets> tested{};
    const auto candidate = [&](int target, const RecordRect& r) {
        const WrittenMap& map = *batchMaps_[static_cast<std::size_t>(target)];
        return !map.empty() && !r.empty() && meets(r, map.bounds());
    };
    const auto add = [&](int target, const RecordRect& r) {
        if (!candidate(target, r)) return;
        const auto t = static_cast<std::size_t>(target);
        if (!tested[t]) {
            box[t] = r;
            tested[t] = true;
            return;
        }
        box[t] = {std::min(box[t].x0, r.x0), std::min(box[t].y0, r.y0), std::max(box[t].x1, r.x1),
                  std::max(box[t].y1, r.y1)};
    };
    const auto markedMeets = [&](int target, const RecordRect& r) {
        const WrittenMap& map = *batchMaps_[static_cast<std::size_t>(target)];
        return map.anyMarked() && meets(r, map.markedBox()) && map.any(r);
    };
    for (const PlaneRect& w : written_) {
        add(w.target, w.rect);
        if (candidate(w.target, w.rect) && markedMeets(w.target, w.rect)) return true;
    }
    // A line's texels join the union as their box: the union only picks the lazy parts worth testing.
    std::array<RecordRect, kPlanTargets> lineBox{};
    if (lineTexelsAny_)
        for (int t = 0; t < kPlanTargets; ++t) {
            RecordRect& b = lineBox[static_cast<std::size_t>(t)];
            forLineTexels(t, [&](std::int32_t x, std::int32_t y) {
                b.unite({x, y, x + 1, y + 1});
                return true;
            });
            add(t, b);
            if (!candidate(t, b)) continue;
            const bool clear = forLineTexels(t, [&](std::int32_t x, std::int32_t y) {
                const RecordRect r{x, y, x + 1, y + 1};
                return !(candidate(t, r) && markedMeets(t, r));
            });
            if (!clear) return true;
        }
    const bool rowsClear = forPendingParts([&](const PartRows& rows) {
        add(rows.clip.target, rows.box);
        if (!candidate(rows.clip.target, rows.box)) return true;
        const WrittenMap& map = *batchMaps_[static_cast<std::size_t>(rows.clip.target)];
        return !(map.anyMarked() && meets(rows.box, map.markedBox()) && partRowsMeet(map, rows));
    });
    if (!rowsClear) return true;
    // Whether lazy entry i of target t meets a piece of the pending primitive.
    const auto lazyMeets = [&](int target, std::size_t i) {
        const auto t = static_cast<std::size_t>(target);
        const RecordRect& lazyBox = lazyParts_[t].boxes[i];
        const PartRows& lazy = lazyParts_[t].rows[i];
        for (const PlaneRect& w : written_)
            if (w.target == target && candidate(target, w.rect) && meets(lazyBox, w.rect) && rectMeetsPart(w.rect, lazy))
                return true;
        if (lineTexelsAny_ && candidate(target, lineBox[t]) && meets(lazyBox, lineBox[t])) {
            const bool clear = forLineTexels(target, [&](std::int32_t x, std::int32_t y) {
                const RecordRect r{x, y, x + 1, y + 1};
                return !(candidate(target, r) && meets(lazyBox, r) && rectMeetsPart(r, lazy));
            });
            if (!clear) return true;
        }
        if (!pendingRows_) return false;
        const LazyParts& list = lazyParts_[t];
        for (std::size_t j = list.pending, n = list.size(); j < n; ++j) {
            const PartRows& rows = list.rows[j];
            if (candidate(target, rows.box) && meets(lazyBox, rows.box) && partsMeet(rows, lazy)) return true;
        }
        return false;
    };
    for (int target = 0; target < kPlanTargets; ++target) {
        const auto t = static_cast<std::size_t>(target);
        if (!tested[t]) continue;
        const LazyParts& list = lazyParts_[t];
        const BoxProbe probe(box[t]);
        for (std::size_t i = 0; i < list.pending; ++i)
            if (probe.meets(list.boxes[i]) && lazyMeets(target, i)) return true;
    }
    return false;
}

namespace {

// The rows of a part as markPartRows marks them: the rows and columns of its clip inside the map's window, in
// native texels, and each row's span (empty when lo >= hi).
struct PartWindow {
    std::int64_t y0 = 0, y1 = 0, xlo = 0, xhi = 0, wrap = 0;
    PartWindow(const TrianglePart& part, const RecordPlanner::Builder::PartRows& rows) : wrap(part.wrap) {
        const PlaneClip& clip = rows.clip;
        const std::int64_t oy = rows.originY, ox = rows.originX;
        y0 = std::max<std::int64_t>(std::max<std::int64_t>(clip.y0, part.first), oy);
        y1 = std::min<std::int64_t>({std::int64_t(clip.y1) + 1, part.end, oy + WrittenMap::kHeight});
        xlo = std::max<std::int64_t>(clip.x0, ox);
        xhi = std::min<std::int64_t>(std::int64_t(clip.x1) + 1, ox + WrittenMap::kWidth);
    }
    bool empty() const { return y0 >= y1 || xlo >= xhi; }
};

struct RowSpan {
    std::int64_t lo = 0, hi = 0;
};

// The span of native row y (inside the window) in plane texels; inline in every row walk.
[[gnu::always_inline]] inline RowSpan spanAt(const RecordPlanner::Builder::PartRows& rows, const PartWindow& win, std::uint64_t leftAt,
               std::uint64_t rightAt) {
    const std::int64_t w = win.wrap;
    std::int64_t lo = hi32(static_cast<std::int64_t>(leftAt));
    std::int64_t hi = hi32(static_cast<std::int64_t>(rightAt));
    if (lo < -w || lo >= w) [[unlikely]] {
        const std::int64_t shift = wrapShift(lo, w);
        lo += shift;
        hi += shift;
        if (rows.margin && shift != 0) {
            lo = std::min(lo, lo - shift);
            hi = std::max(hi, hi - shift);
        }
    }
    lo = std::max(lo, win.xlo);
    hi = std::min(hi, win.xhi);
    return {lo - rows.originX, hi - rows.originX};
}

} // namespace

bool RecordPlanner::Builder::rectMeetsPart(const RecordRect& rect, const PartRows& rows) const {
    // A lazy rectangle's box lies inside the map, so meeting it is meeting the rectangle as the map tests it.
    if (rows.part == kNoPart) return meets(rect, rows.box);
    if (rows.part == kLinePart)
        return !forQuadTexels(rows, [&](std::int32_t x, std::int32_t y) {
            return !(x >= rect.x0 && x < rect.x1 && y >= rect.y0 && y < rect.y1);
        });
    return !forParts(rows, [&](const TrianglePart& part) {
        const PartWindow win(part, rows);
        if (win.empty()) return true;
        const std::int64_t oy = rows.originY;
        // The rectangle as the map tests it: inside the map.
        const std::int64_t rx0 = std::max(rect.x0, 0), rx1 = std::min(rect.x1, WrittenMap::kWidth);
        const std::int64_t y0 = std::max<std::int64_t>(win.y0, std::int64_t(std::max(rect.y0, 0)) + oy);
        const std::int64_t y1 =
            std::min<std::int64_t>(win.y1, std::int64_t(std::min(rect.y1, WrittenMap::kHeight)) + oy);
        if (rx0 >= rx1 || y0 >= y1) return true;
        std::uint64_t leftAt = static_cast<std::uint64_t>(along(part.left, y0 - part.origin, part.leftStep));
        std::uint64_t rightAt = static_cast<std::uint64_t>(along(part.right, y0 - part.origin, part.rightStep));
        for (std::int64_t y = y0; y < y1; ++y, leftAt += static_cast<std::uint64_t>(part.leftStep),
                          rightAt += static_cast<std::uint64_t>(part.rightStep)) {
            const RowSpan span = spanAt(rows, win, leftAt, rightAt);
            if (span.lo < span.hi && span.lo < rx1 && rx0 < span.hi) return false;
        }
        return true;
    });
}

bool RecordPlanner::Builder::partsMeet(const PartRows& a, const PartRows& b) const {
    if (b.part == kNoPart) return rectMeetsPart(b.box, a);
    if (b.part == kLinePart)
        return !forQuadTexels(b, [&](std::int32_t x, std::int32_t y) {
            return !rectMeetsPart({x, y, x + 1, y + 1}, a);
        });
    if (a.part == kNoPart) return rectMeetsPart(a.box, b);
    return !forParts(a, [&](const TrianglePart& pa) {
        return forParts(b, [&](const TrianglePart& pb) { return !trianglePartsMeet(pa, a, pb, b); });
    });
}

bool RecordPlanner::Builder::trianglePartsMeet(const TrianglePart& pa, const PartRows& a, const TrianglePart& pb,
                                               const PartRows& b) {
    const PartWindow wa(pa, a), wb(pb, b);
    if (wa.empty() || wb.empty()) return false;
    // Rows compare in plane rows: both parts lie on one target.
    const std::int64_t y0 = std::max(wa.y0 - a.originY, wb.y0 - b.originY);
    const std::int64_t y1 = std::min(wa.y1 - a.originY, wb.y1 - b.originY);
    if (y0 >= y1) return false;
    std::uint64_t aLeft = static_cast<std::uint64_t>(along(pa.left, y0 + a.originY - pa.origin, pa.leftStep));
    std::uint64_t aRight = static_cast<std::uint64_t>(along(pa.right, y0 + a.originY - pa.origin, pa.rightStep));
    std::uint64_t bLeft = static_cast<std::uint64_t>(along(pb.left, y0 + b.originY - pb.origin, pb.leftStep));
    std::uint64_t bRight = static_cast<std::uint64_t>(along(pb.right, y0 + b.originY - pb.origin, pb.rightStep));
    for (std::int64_t y = y0; y < y1; ++y) {
        const RowSpan sa = spanAt(a, wa, aLeft, aRight);
        const RowSpan sb = spanAt(b, wb, bLeft, bRight);
        if (sa.lo < sa.hi && sb.lo < sb.hi && sa.lo < sb.hi && sb.lo < sa.hi) return true;
        aLeft += static_cast<std::uint64_t>(pa.leftStep);
        aRight += static_cast<std::uint64_t>(pa.rightStep);
        bLeft += static_cast<std::uint64_t>(pb.leftStep);
        bRight += static_cast<std::uint64_t>(pb.rightStep);
    }
    return false;
}

// Whether a row of a part meets a marked texel: markPartRows' walk, testing instead of marking. Every
// mark grows the map's bounds, so the texels outside them need no clipping.
bool RecordPlanner::Builder::partRowsMeet(const WrittenMap& map, const PartRows& rows) const {
    return !forParts(rows, [&](const TrianglePart& part) { return !partRowsMeet(map, part, rows); });
}

bool RecordPlanner::Builder::partRowsMeet(const WrittenMap& map, const TrianglePart& part, const PartRows& rows) {
    const PartWindow win(part, rows);
    if (win.empty()) return false;
    std::uint64_t leftAt = static_cast<std::uint64_t>(along(part.left, win.y0 - part.origin, part.leftStep));
    std::uint64_t rightAt = static_cast<std::uint64_t>(along(part.right, win.y0 - part.origin, part.rightStep));
    const auto leftStep = static_cast<std::uint64_t>(part.leftStep);
    const auto rightStep = static_cast<std::uint64_t>(part.rightStep);
    const std::uint64_t* row = map.rowWords(static_cast<std::int32_t>(win.y0 - rows.originY));
    for (std::int64_t y = win.y0; y < win.y1;
         ++y, leftAt += leftStep, rightAt += rightStep, row += WrittenMap::kWidth / 64) {
        const RowSpan span = spanAt(rows, win, leftAt, rightAt);
        if (span.lo >= span.hi) continue;
        // Plane columns are 0..1023 here, so the word and bit arithmetic is unsigned.
        const auto a = static_cast<std::uint32_t>(span.lo), b = static_cast<std::uint32_t>(span.hi);
        const std::uint32_t last = b - 1, w0 = a / 64, w1 = last / 64;
        const std::uint64_t m0 = ~std::uint64_t{0} << (a % 64);
        const std::uint64_t m1 = ~std::uint64_t{0} >> (63 - last % 64);
        if (w0 == w1) {
            if (row[w0] & m0 & m1) return true;
            continue;
        }
        if ((row[w0] & m0) || (row[w1] & m1)) return true;
        for (std::uint32_t k = w0 + 1; k < w1; ++k)
            if (row[k]) return true;
    }
    return false;
}

// The rows of a part, clipped to the clip and to the map, marked (without Mark, only measured); the map
// grows by the rows' clipped bounds either way, as marking each row as a rectangle would grow it. This is
// walkPartRows with the map's own clipping folded into the clip: most of a plan's time is spent here.
template <bool Mark>
void RecordPlanner::Builder::markPartRows(WrittenMap& map, const PartRows& rows) const {
    forParts(rows, [&](const TrianglePart& part) {
        markPartRows<Mark>(map, part, rows);
        return true;
    });
}

template <bool Mark>
void RecordPlanner::Builder::markPartRows(WrittenMap& map, const TrianglePart& part, const PartRows& rows) {
    const PartWindow win(part, rows);
    if (win.empty()) return;
    const std::int64_t oy = rows.originY;
    std::uint64_t leftAt = static_cast<std::uint64_t>(along(part.left, win.y0 - part.origin, part.leftStep));
    std::uint64_t rightAt = static_cast<std::uint64_t>(along(part.right, win.y0 - part.origin, part.rightStep));
    const auto leftStep = static_cast<std::uint64_t>(part.leftStep);
    const auto rightStep = static_cast<std::uint64_t>(part.rightStep);
    // Plane columns are 0..1023 here, so the word and bit arithmetic is unsigned.
    std::uint32_t bx0 = WrittenMap::kWidth, bx1 = 0;
    std::int64_t by0 = -1, by1 = 0;
    std::uint64_t* row = map.rowWords(static_cast<std::int32_t>(win.y0 - oy));
    for (std::int64_t y = win.y0; y < win.y1;
         ++y, leftAt += leftStep, rightAt += rightStep, row += WrittenMap::kWidth / 64) {
        const RowSpan span = spanAt(rows, win, leftAt, rightAt);
        if (span.lo >= span.hi) continue;
        const auto a = static_cast<std::uint32_t>(span.lo), b = static_cast<std::uint32_t>(span.hi);
        bx0 = std::min(bx0, a);
        bx1 = std::max(bx1, b);
        if (by0 < 0) by0 = y;
        by1 = y + 1;
        if constexpr (!Mark) continue;
        const std::uint32_t last = b - 1, w0 = a / 64, w1 = last / 64;
        const std::uint64_t m0 = ~std::uint64_t{0} << (a % 64);
        const std::uint64_t m1 = ~std::uint64_t{0} >> (63 - last % 64);
        if (w0 == w1) {
            row[w0] |= m0 & m1;
            continue;
        }
        row[w0] |= m0;
        for (std::uint32_t k = w0 + 1; k < w1; ++k)
            row[k] = ~std::uint64_t{0};
        row[w1] |= m1;
    }
    if (by0 < 0) return;
    const RecordRect grown{static_cast<std::int32_t>(bx0), static_cast<std::int32_t>(by0 - oy),
                           static_cast<std::int32_t>(bx1), static_cast<std::int32_t>(by1 - oy)};
    if constexpr (Mark) {
        map.touchRows(grown.y0, grown.y1);
        map.growMarked(grown);
    }
    map.grow(grown);
}

void RecordPlanner::Builder::commit(const RecordOp& opIn, bool readsDestination, const RecordOp* depthPlane) {
    if (!pending_) {
        clearPending();
        return;
    }
    if (nextOp() + std::size_t{2} > RecordPlanner::kMaxOps || out.quadCount() > RecordPlanner::kMaxQuads) {
        overflow_ = true;
        clearPending();
        return;
    }
    bool split = false;
    for (const RecordRect& r : reads_)
        if (batchAny(0, r)) {
            split = true;
            break;
        }
    if (!split && readsDestination) split = batchWrittenMeets();
    if (split) closeBatch();

    const std::uint32_t group =
        (opIn[0] & op_flag::kDepthTested) && !(opIn[0] & (op_flag::kDepthAlways | op_flag::kDepthStencil))
            ? depthGroup()
            : 0;
    if (opStaged_)
        opStaged_ = false; // opIn is the op's slot already
    else
        out.ops.push_back(opIn);
    out.ops.back()[0] |= group;
    if (depthPlane) out.ops.push_back(*depthPlane);

    // Each target's quads are in place already. The maps grow by the union of each target's quads, in its
    // native texels (the floor and ceiling divisions are monotonic, so dividing the union's corners gives
    // the union of the divided quads).
    for (std::size_t t = 0; t < kPlanTargets; ++t) {
        std::vector<RecordQuad>& quads = out.quads[t];
        const std::size_t first = pendingFirst_[t];
        if (first == quads.size()) continue;
        pendingFirst_[t] = quads.size();
        const QuadUnion& pendingUnion = pendingUnion_[t];
        if (pendingUnion.x0 >= pendingUnion.x1) continue;
        const RecordRect g{pendingUnion.x0, pendingUnion.y0, pendingUnion.x1, pendingUnion.y1};
        const std::int64_t u = planeUnit_[t];
        if (u == 1) {
            batchMaps_[t]->grow(g);
            continue;
        }
        batchMaps_[t]->grow({static_cast<std::int32_t>(setupFloorDiv(g.x0, u)), static_cast<std::int32_t>(setupFloorDiv(g.y0, u)),
                             static_cast<std::int32_t>(setupCeilDiv(g.x1, u)), static_cast<std::int32_t>(setupCeilDiv(g.y1, u))});
    }
    // The pending part rows are read here before they join the batch.
    if (readBackIn_) {
        const RecordRect words = readBackIn_->words;
        const auto hits = [&](const std::vector<PlaneRect>& list) {
            for (const PlaneRect& r : list)
                if (r.target == 0 && meets(r.rect, words)) return true;
            return false;
        };
        const bool rowHits = !forPendingParts([&](const PartRows& rows) {
            return rows.clip.target != 0 || forParts(rows, [&](const TrianglePart& part) {
                       return walkPartRows(part, rows, [&](std::int32_t y, std::int32_t x0, std::int32_t x1) {
                           return !meets({x0, y, x1, y + 1}, words);
                       });
                   });
        });
        if (hits(written_) || rowHits || hits(reached_) || (lineTexelsAny_ && lineMeets(0, words)))
            readBackIn_.reset();
    }
    deferWritten();
    clearPending();
}

void RecordPlanner::Builder::keepPendingParts() {
    // The pending primitive's parts are the arena's newest: they move to its start.
    const std::size_t first = partArena_.size() - pendingParts_;
    if (first == 0) return;
    std::copy(partArena_.begin() + static_cast<std::ptrdiff_t>(first), partArena_.end(), partArena_.begin());
    partArena_.resize(pendingParts_);
    for (LazyParts& list : lazyParts_)
        for (std::size_t i = list.pending, n = list.size(); i < n; ++i)
            list.rows[i].part -= static_cast<std::uint32_t>(first);
}

void RecordPlanner::Builder::closeBatch() {
    closeDepthGroup();
    keepPendingParts();
    // No line is pending in a lazy list (a line joins it once committed), so none keeps its texels.
    for (auto& arena : texelArena_)
        arena.clear();
    RecordBatch batch;
    bool any = false;
    for (int t = 0; t < kPlanTargets; ++t) {
        const auto i = static_cast<std::size_t>(t);
        RecordPlaneBatch& plane = batch.planes[i];
        plane.firstQuad = static_cast<std::uint32_t>(quadMarks_[i]);
        // A primitive that splits the batch has its quads placed already: they open the next batch.
        plane.endQuad = static_cast<std::uint32_t>(pendingFirst_[i]);
        plane.dirty = batchMaps_[i]->bounds();
        batchMaps_[i]->clear();
        lazyParts_[i].keepTail();
        any = any || plane.endQuad > plane.firstQuad;
        quadMarks_[i] = pendingFirst_[i];
    }
    if (any) out.batches.push_back(batch);
}

std::uint32_t RecordPlanner::Builder::depthGroup() {
    bool overlap = writtenMeets(depthMaps_);
    for (const PlaneRect& r : reached_)
        overlap = overlap || depthMaps_[static_cast<std::size_t>(r.target)]->any(r.rect);
    if (groupOpen_ && overlap) closeDepthGroup();
    if (!groupOpen_) {
        groupOpen_ = true;
        ++out.depthGroups;
    }
    markWrittenInto(depthMaps_);
    for (const PlaneRect& r : reached_)
        depthMaps_[static_cast<std::size_t>(r.target)]->mark(r.rect);
    return groupParity_;
}

void RecordPlanner::Builder::closeDepthGroup() {
    if (!groupOpen_) return;
    for (auto& map : depthMaps_)
        map->clear();
    groupParity_ ^= op_flag::kDepthParity;
    groupOpen_ = false;
}

std::uint32_t RecordPlanner::Builder::modelId(std::uint32_t key) {
    auto it = std::find(modelKeys_.begin(), modelKeys_.end(), key);
    std::size_t position = static_cast<std::size_t>(it - modelKeys_.begin());
    if (it == modelKeys_.end()) modelKeys_.push_back(key);
    return static_cast<std::uint32_t>(position % 127) + 1;
}

// --- Builder: primitives -------------------------------------------------------------------------------

const PlaneClips& RecordPlanner::Builder::refreshClips(const RecordDrawState& ds) const {
    ClipCache& cache = clipCache_;
    cache.clips = clipsOf(ds);
    cache.area = areaKey(ds);
    cache.cropPass = cropPass_;
    cache.cropUi = cropUi_;
    cache.valid = true;
    return cache.clips;
}

PlaneClips RecordPlanner::Builder::clipsOf(const RecordDrawState& ds) const {
    PlaneClips clips;
    const std::int32_t ax0 = ds.areaX0, ay0 = ds.areaY0, ax1 = ds.areaX1, ay1 = std::min<std::int32_t>(ds.areaY1, 511);
    const auto add = [&](int t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
        if (x0 <= x1 && y0 <= y1) clips.push({t, x0, y0, x1, y1});
    };
    if (!cropPass_) add(0, ax0, ay0, ax1, ay1);
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        const int t = static_cast<int>(i) + 1;
        if (c.cropBand() != cropPass_) continue;
        if (cropPass_) {
            const RecordRect r = cropUi_ ? RecordRect{c.uncroppedX0, c.uncroppedY0, c.uncroppedX1, c.uncroppedY1}
                                         : RecordRect{c.x0, c.y0, c.x1, c.y1};
            if (r.empty()) continue;
            add(t, std::max(ax0, r.x0), std::max(ay0, r.y0), std::min(ax1, r.x1 - 1), std::min(ay1, r.y1 - 1));
            continue;
        }
        if (c.empty() || ay0 > c.y1 - 1 || ay1 < c.y0) continue;
        std::int32_t x0, x1;
        if (ax0 == c.x0 && ax1 == c.x1 - 1) {
            x0 = c.x0 - c.marginLeft;
            x1 = c.x1 - 1 + c.marginRight;
        } else {
            x0 = std::max(ax0, c.x0);
            x1 = std::min(ax1, c.x1 - 1);
        }
        add(t, x0, std::max(ay0, c.y0), x1, std::min(ay1, c.y1 - 1));
    }
    return clips;
}

void RecordPlanner::Builder::textureReads(const RecordDrawState& ds, TexelRange u, TexelRange v) {
    if (u.empty() || v.empty()) return;
    const std::int32_t k = 2 - opColourDepth(ds.mode);
    const std::int32_t maskX = ds.windowMaskX & 31, maskY = ds.windowMaskY & 31;
    const std::int32_t offX = ds.windowOffsetX & 31, offY = ds.windowOffsetY & 31;
    const std::int32_t base = (maskX & offX) * 8 + (ds.pageX << k);
    const std::int32_t ulo = maskX != 0 ? 0 : u.lo;
    const std::int32_t uhi = maskX != 0 ? (~(maskX * 8) & 255) : u.hi;
    const std::int32_t col0 = (ulo + base) >> k, col1 = (uhi + base) >> k;
    const std::int32_t width = std::min(col1 - col0 + 1, 1024);
    const std::int32_t row0 = (ds.pageY + (maskY != 0 ? 0 : v.lo) + (maskY & offY) * 8) & 511;
    const std::int32_t rows = std::min((maskY != 0 ? (~(maskY * 8) & 255) : v.hi - v.lo) + 1, 512);
    for (const RecordRect& r : wrappedRects({col0, row0, width, rows}))
        addRead(r);
}

void RecordPlanner::Builder::addPrimitive(const DrawPrimitive& prim) {
    if (hasCrop_) {
        cropPass_ = true;
        cropUi_ = prim.cropLayer;
        for (const RecordCanvas& c : out.canvases)
            if (c.cropBand()) {
                scale_ = std::max(cropUi_ ? c.uncroppedScale : c.bandScale, 1);
                break;
            }
        addShape(prim);
        cropPass_ = cropUi_ = false;
        scale_ = planScale_;
    }
    mapping_ = {};
    mapPrimitive(prim);
    addShape(prim);
    addCanvasMargins(prim);
    mapping_ = {};
}

void RecordPlanner::Builder::addShape(const DrawPrimitive& prim) {
    switch (prim.kind) {
    case 0: addPolygon(prim); break;
    case 1: addLine(prim); break;
    case 2: addSprite(prim); break;
    default: break;
    }
}

void RecordPlanner::Builder::addPolygon(const DrawPrimitive& prim) {
    // A polygon has three vertices or four; one of fewer holds no triangle, and a triangle through a vertex
    // it does not have would draw what no GPU drew. A fourth vertex, and only a fourth, adds the second.
    if (prim.vertexCount < 3) return;
    const int triangles = prim.vertexCount == 4 ? 2 : 1;
    // All four are set, whatever the count: clearing the rest first cost more than setting them.
    std::array<TriVertex, 4> scaled, native;
    // A triangle's vertices are three in a row of the polygon's; only a textured one, whose texture rows may
    // be adjusted, takes a copy. The first triangle's copy is stored with the vertices: copied from them
    // right after, it would be read back whole from their narrower stores, which stalls.
    TriVertex s3[3];
    for (int i = 0; i < 4; ++i) {
        const auto& rv = prim.vertices[static_cast<std::size_t>(i)];
        native[i] = {rv.x, rv.y, rv.u, rv.v, rv.r, rv.g, rv.b};
        const TriVertex v{scaledPosition(rv.x, rv.subX, scale_), scaledPosition(rv.y, rv.subY, scale_), rv.u, rv.v,
                          rv.r, rv.g, rv.b};
        scaled[i] = v;
        if (i < 3) s3[i] = v;
    }
    for (int t = 0; t < triangles; ++t) {
        bool adjustU = false, adjustV = false;
        if (prim.textured) {
            if (t > 0) {
                s3[0] = scaled[t];
                s3[1] = scaled[t + 1];
                s3[2] = scaled[t + 2];
            }
            adjustUv(s3, scale_, adjustU, adjustV);
            addTriangle(s3, &native[t], prim, t, adjustU, adjustV);
        } else {
            addTriangle(&scaled[t], &native[t], prim, t, false, false);
        }
        if (overflow_) return;
    }
}

void RecordPlanner::Builder::addTriangle(const TriVertex* scaled, const TriVertex* native, const DrawPrimitive& prim,
                                         int index, bool adjustU, bool adjustV) {
    const std::int32_t s = scale_;
    TriangleWalk& walkStore = walks_[0];
    if (!walkTriangle(scaled, s, walkStore)) return;
    const TriangleWalk* walk = &walkStore;
    // At scale 1 the walk has checked these very vertices.
    for (int i = 0; s > 1 && i < 3; ++i) {
        const TriVertex& a = native[i];
        const TriVertex& b = native[(i + 1) % 3];
        if (std::abs(b.y - a.y) > 511 || std::abs(b.x - a.x) > 1023) return;
    }
    // Above scale 1, outside a crop band's interface pass (which marks its rows at once), the native walk
    // waits until something reads the rows it gives, where the native vertices lie inside the 11-bit range:
    // no row or column of it wraps then, and every row of a part lies inside the row range of that part and
    // its vertices' columns. It gives no parts exactly when the vertices are collinear.
    const TriangleWalk* nativeWalk = s == 1 ? walk : nullptr;
    bool hasNative = s == 1;
    DeferredTriangle deferred;
    if (s > 1) {
        const auto inRange = [](const TriVertex& v) { return v.x >= -1024 && v.x < 1024 && v.y >= -1024 && v.y < 1024; };
        if (!(cropPass_ && cropUi_) && inRange(native[0]) && inRange(native[1]) && inRange(native[2])) {
            hasNative = (std::int64_t(native[1].x) - native[0].x) * (std::int64_t(native[2].y) - native[0].y) !=
                        (std::int64_t(native[2].x) - native[0].x) * (std::int64_t(native[1].y) - native[0].y);
            if (hasNative) deferred.take(native);
        } else {
            nativeWalk = walkTriangle(native, 1, walks_[1]) ? &walks_[1] : nullptr;
            hasNative = nativeWalk != nullptr;
        }
    }

    // Interpolants in 8.24 per target pixel.
    const TriVertex& A = scaled[walk->sorted[0]];
    const TriVertex& B = scaled[walk->sorted[1]];
    const TriVertex& C = scaled[walk->sorted[2]];
    const std::int64_t D = walk->denominator;
    struct Gradient {
        std::int64_t dx = 0, dy = 0;
    };
    // Up to ten quotients share the denominator. The walk leaves every edge under 512 S rows and 1024 S
    // columns, and an attribute lies in -1..255, so below scale 2^16 every dividend and the denominator lie
    // under 2^52 in magnitude: a double division truncates to the exact quotient with no range test.
    const TruncatingDivider byD(D);
    const bool narrow = s < 65536;
    const double realD = static_cast<double>(D);
    const auto divide = [&](std::int64_t x) {
        return narrow ? static_cast<std::int64_t>(static_cast<double>(x) / realD) : byD(x);
    };
    const auto gradient = [&](auto attr) {
        const std::int64_t a = attr(A), b = attr(B), c = attr(C);
        Gradient g;
        g.dx = divide(((std::int64_t(C.y) - B.y) * (b - a) - (std::int64_t(B.y) - A.y) * (c - b)) * 4096) * 4096;
        g.dy = divide(((c - b) * (std::int64_t(B.x) - A.x) - (b - a) * (std::int64_t(C.x) - B.x)) * 4096) * 4096;
        return g;
    };
    std::array<Gradient, 5> grad{};
    if (prim.gouraud) {
        grad[0] = gradient([](const TriVertex& p) { return std::int64_t(p.r); });
        grad[1] = gradient([](const TriVertex& p) { return std::int64_t(p.g); });
        grad[2] = gradient([](const TriVertex& p) { return std::int64_t(p.b); });
    }
    if (prim.textured) {
        grad[3] = gradient([](const TriVertex& p) { return std::int64_t(p.u); });
        grad[4] = gradient([](const TriVertex& p) { return std::int64_t(p.v); });
    }
    int anchor;
    if (scaled[0].x < scaled[1].x)
        anchor = scaled[2].x < scaled[0].x ? 2 : 0;
    else
        anchor = scaled[1].x < scaled[2].x ? 1 : 2;
    const TriVertex& P = scaled[anchor];
    const std::array<std::int64_t, 5> at{P.r, P.g, P.b, P.u, P.v};
    std::array<std::int64_t, 5> origin{};
    for (int i = 0; i < 5; ++i) {
        const std::int64_t plane = grad[i].dx * P.x + grad[i].dy * P.y;
        if (i < 3) {
            origin[i] = ((at[i] << 24) | 0x800000) - plane;
        } else {
            origin[i] = (at[i] << 24) + (std::int64_t(2048 / s) << 12) - plane;
            if (s > 1 && (i == 3 ? adjustU : adjustV)) origin[i] += 0x1000000 - (std::int64_t(4096 / s) << 12);
        }
    }

    RecordOp& op = stageOp();
    fillPrimitiveOp(op, prim, RecordOpKind::Triangle);
    for (int i = 0; i < 5; ++i) {
        op[7 + i] = u32(origin[i]);
        op[12 + i] = u32(grad[i].dx);
        op[17 + i] = u32(grad[i].dy);
    }
    putPart(op, 22, walk->parts[0]);
    putPart(op, 31, walk->parts[1]);
    if (mapping_.active) {
        op[0] |= op_flag::kReadBack;
        op[10] = u32(mapping_.shiftX - mapping_.widened.x0);
        op[11] = u32(mapping_.shiftY - mapping_.widened.y0);
        op[15] = static_cast<std::uint32_t>(mapping_.weights);
        op[16] = op[20] = op[21] = 0;
    }

    // The targets' clips mostly share their rows: the edge ends of each part are taken once for all of them.
    std::array<EdgeEnds, 2> ends, scaledEnds;
    std::uint32_t arenaBase = kNoPart;
    for (const PlaneClip& clip : planeClips(prim.drawState)) {
        target(clip.target);
        const bool margin = marginCanvasTarget(clip.target);
        // The clip in target pixels: the same box over it gives the quad's columns when plain.
        const PlaneClip scaledClip{clip.target, s * clip.x0, s * clip.y0, s * (clip.x1 + 1) - 1, s * (clip.y1 + 1) - 1};
        std::array<RecordRect, 2> rowBoxes{};
        for (int p = 0; p < 2; ++p) {
            const TrianglePart& part = walk->parts[static_cast<std::size_t>(p)];
            const std::int64_t r0 = std::max<std::int64_t>(std::int64_t(s) * clip.y0, part.first);
            const std::int64_t r1 = std::min<std::int64_t>(std::int64_t(s) * (clip.y1 + 1), part.end);
            // At scale 1 this part is its native part, and its box is also the native rows' box.
            const NativeBox known = nativeBox(part, scaledClip, s == 1 ? &ends[static_cast<std::size_t>(p)]
                                                                     : &scaledEnds[static_cast<std::size_t>(p)]);
            if (r0 < r1) {
                const RecordRect cols =
                    known.plain ? known.box
                                : coveredColumns(part,
                                                 {s * clip.x0, static_cast<std::int32_t>(r0), s * (clip.x1 + 1),
                                                  static_cast<std::int32_t>(r1)},
                                                 margin);
                if (!cols.empty()) {
                    RecordQuad q{cols.x0, cols.y0, cols.x1, cols.y1, 0, static_cast<std::uint32_t>(p), 0, 0};
                    place(q);
                    if (!hasNative)
                        markReached({static_cast<std::int32_t>(setupFloorDiv(cols.x0, s)),
                                     static_cast<std::int32_t>(setupFloorDiv(cols.y0, s)),
                                     static_cast<std::int32_t>(setupCeilDiv(cols.x1, s)),
                                     static_cast<std::int32_t>(setupCeilDiv(cols.y1, s))});
                }
            }
            if (!nativeWalk && hasNative) {
                rowBoxes[static_cast<std::size_t>(p)] = deferredBox(deferred, p, clip);
            } else if (nativeWalk) {
                const TrianglePart& nativePart = nativeWalk->parts[static_cast<std::size_t>(p)];
                if (mode_ == 2) {
                    if (std::max<std::int64_t>(clip.y0, nativePart.first) <
                        std::min<std::int64_t>(clip.y1 + 1, nativePart.end))
                        markBandRows(nativePart, clip, margin);
                } else {
                    // At scale 1 this part and the clip are the native ones: the box is the quad's.
                    rowBoxes[static_cast<std::size_t>(p)] =
                        s == 1 ? known.box : nativeRowsBox(nativePart, clip, &ends[static_cast<std::size_t>(p)]);
                }
            }
        }
        if (hasNative && mode_ != 2) keepTriangleRows(rowBoxes, arenaBase, clip, margin, nativeWalk, deferred);
    }
    target(0);

    if (prim.textured && !mapping_.active) {
        const std::int64_t widen = 0;
        TexelRange ranges[2];
        for (int axis = 0; axis < 2; ++axis) {
            const Gradient& g = grad[3 + axis];
            std::int64_t lo = 0, hi = 0;
            for (int i = 0; i < 3; ++i) {
                const std::int64_t value = origin[3 + axis] + g.dx * scaled[i].x + g.dy * scaled[i].y;
                lo = i == 0 ? value : std::min(lo, value);
                hi = i == 0 ? value : std::max(hi, value);
            }
            const std::int64_t spread = std::llabs(g.dx) + std::llabs(g.dy) + 1 + widen;
            lo -= spread;
            hi += spread;
            if ((lo >> 32) != (hi >> 32))
                ranges[axis].add(0, 255);
            else
                ranges[axis].add(static_cast<std::int32_t>((lo >> 24) & 255), static_cast<std::int32_t>((hi >> 24) & 255));
        }
        textureReads(prim.drawState, ranges[0], ranges[1]);
    }

    // Depth: only with a table that holds a mark for the primitive's model.
    // Filled only for a depth-tested triangle: most take none, and clearing 40 words for each would show.
    RecordOp plane;
    bool hasPlane = false;
    if (depth_ && !depth_->marks.empty() && prim.kind == 0 && !(cropPass_ && cropUi_) && !prim.semiTransparent) {
        const std::uint32_t key = psx::present::primitiveModelKey(prim);
        const psx::present::DepthMark* mark = key != 0 ? depth_->find(key) : nullptr;
        const std::array<const psx::present::RecordVertex*, 3> tri{&prim.vertices[static_cast<std::size_t>(index)],
                                                                   &prim.vertices[static_cast<std::size_t>(index + 1)],
                                                                   &prim.vertices[static_cast<std::size_t>(index + 2)]};
        bool applies = mark != nullptr;
        const int n = std::clamp(prim.vertexCount, 0, 4);
        for (int i = 0; applies && i < n; ++i)
            applies = prim.vertices[static_cast<std::size_t>(i)].placeZ > 0.0f;
        if (applies && mark->mode == 2) {
            const std::uint32_t group = prim.vertices[0].placeTag;
            for (int i = 0; applies && i < n; ++i)
                applies = group != 0 && prim.vertices[static_cast<std::size_t>(i)].placeTag == group;
        }
        if (applies) {
            op[0] |= op_flag::kDepthTested;
            if (mark->mode == 1) op[0] |= op_flag::kDepthAlways;
            if (mark->mode == 2) op[0] |= op_flag::kDepthStencil;
            double px[3], py[3], w[3];
            float extent = 0.0f;
            for (int i = 0; i < 3; ++i) {
                px[i] = tri[static_cast<std::size_t>(i)]->x + double(tri[static_cast<std::size_t>(i)]->subX);
                py[i] = tri[static_cast<std::size_t>(i)]->y + double(tri[static_cast<std::size_t>(i)]->subY);
                w[i] = 1.0 / double(tri[static_cast<std::size_t>(i)]->placeZ);
                extent = std::max(extent, tri[static_cast<std::size_t>(i)]->placeW);
            }
            const double o = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
            double gx = 0.0, gy = 0.0;
            if (std::fabs(o) > 1e-9) {
                gx = ((py[2] - py[0]) * (w[1] - w[0]) - (py[1] - py[0]) * (w[2] - w[0])) / o;
                gy = ((px[1] - px[0]) * (w[2] - w[0]) - (px[2] - px[0]) * (w[1] - w[0])) / o;
            }
            RecordOp dp;
            clearOp(dp);
            dp[0] = static_cast<std::uint32_t>(RecordOpKind::DepthPlane);
            dp[1] = floatBits(static_cast<float>(w[0]));
            dp[2] = floatBits(static_cast<float>(gx));
            dp[3] = floatBits(static_cast<float>(gy));
            dp[4] = floatBits(static_cast<float>(px[0]));
            dp[5] = floatBits(static_cast<float>(py[0]));
            dp[6] = floatBits(std::max(0.0f, extent) + mark->offset);
            dp[7] = mark->mode == 2 ? modelId(prim.vertices[0].placeTag) : 0;
            plane = dp;
            hasPlane = true;
        }
    }
    commit(op, prim.drawState.maskCheck || prim.semiTransparent, hasPlane ? &plane : nullptr);
}

void RecordPlanner::Builder::addSprite(const DrawPrimitive& prim) {
    const std::int32_t s = scale_;
    const auto& v0 = prim.vertices[0];
    const std::int32_t du = prim.flipX ? -1 : 1, dv = prim.flipY ? -1 : 1;
    const std::int32_t uo = prim.flipX ? (v0.u | 1) : v0.u, vo = v0.v;
    const std::int32_t shX = s > 1 ? floorInt(float(s) * v0.subX) : 0;
    const std::int32_t shY = s > 1 ? floorInt(float(s) * v0.subY) : 0;
    TexelRange uRange, vRange;
    bool any = false;
    for (const PlaneClip& clip : planeClips(prim.drawState)) {
        target(clip.target);
        std::int64_t x = v0.x;
        if (marginCanvasTarget(clip.target) && std::int64_t(v0.x) + 2048 <= clip.x1) x += 2048;
        const std::int64_t X0 = std::max<std::int64_t>(std::int64_t(s) * clip.x0, s * x + shX);
        const std::int64_t X1 = std::min<std::int64_t>(std::int64_t(s) * (clip.x1 + 1), s * (x + prim.width) + shX);
        const std::int64_t Y0 = std::max<std::int64_t>(std::int64_t(s) * clip.y0, std::int64_t(s) * v0.y + shY);
        const std::int64_t Y1 =
            std::min<std::int64_t>(std::int64_t(s) * (clip.y1 + 1), std::int64_t(s) * (v0.y + prim.height) + shY);
        if (X0 >= X1 || Y0 >= Y1) continue;
        const RecordRect native{static_cast<std::int32_t>(setupFloorDiv(X0, s)), static_cast<std::int32_t>(setupFloorDiv(Y0, s)),
                                static_cast<std::int32_t>(setupCeilDiv(X1, s)), static_cast<std::int32_t>(setupCeilDiv(Y1, s))};
        emit(native, RecordQuad{static_cast<std::int32_t>(X0), static_cast<std::int32_t>(Y0),
                                static_cast<std::int32_t>(X1), static_cast<std::int32_t>(Y1), 0, 0, 0, 0});
        any = true;
        if (prim.textured) {
            const auto range = [](TexelRange& r, std::int64_t c0, std::int64_t c1, std::int64_t origin,
                                  std::int32_t d, std::int64_t texOrigin) {
                const std::int64_t t0 = ((c0 - origin) * d + texOrigin) & 255;
                const std::int64_t t1 = t0 + (c1 - c0) * d;
                if (t1 < 0 || t1 > 255)
                    r.add(0, 255);
                else
                    r.add(static_cast<std::int32_t>(t0), static_cast<std::int32_t>(t1));
            };
            range(uRange, native.x0, native.x1 - 1, x, du, uo);
            range(vRange, native.y0, native.y1 - 1, v0.y, dv, vo);
        }
    }
    target(0);
    if (!any) {
        commit({}, false);
        return;
    }
    if (prim.textured && !mapping_.active) textureReads(prim.drawState, uRange, vRange);
    RecordOp op = primitiveOp(prim, RecordOpKind::Rectangle);
    op[12] = static_cast<std::uint32_t>(shX);
    op[13] = static_cast<std::uint32_t>(shY);
    op[22] = static_cast<std::uint32_t>(v0.x);
    op[23] = static_cast<std::uint32_t>(v0.y);
    op[24] = static_cast<std::uint32_t>(uo);
    op[25] = static_cast<std::uint32_t>(vo);
    if (mapping_.active) {
        op[0] |= op_flag::kReadBack;
        op[10] = u32(mapping_.shiftX - mapping_.widened.x0);
        op[11] = u32(mapping_.shiftY - mapping_.widened.y0);
        op[15] = static_cast<std::uint32_t>(mapping_.weights);
    }
    commit(op, prim.drawState.maskCheck || prim.semiTransparent);
}

void RecordPlanner::Builder::addLine(const DrawPrimitive& prim) {
    const std::int32_t s = scale_;
    psx::present::RecordVertex a = prim.vertices[0], b = prim.vertices[1];
    const std::int64_t dxAbs = std::llabs(std::int64_t(b.x) - a.x), dyAbs = std::llabs(std::int64_t(b.y) - a.y);
    if (dxAbs > 1023 || dyAbs > 511) return;
    const std::int64_t k = std::max(dxAbs, dyAbs);
    if (k > 0 && b.x < a.x) std::swap(a, b);
    const std::int64_t dx = std::int64_t(b.x) - a.x, dy = std::int64_t(b.y) - a.y;
    const auto lineStep = [k](std::int64_t d) {
        if (k == 0) return std::int64_t{0};
        std::int64_t num = d * kOne32;
        if (d < 0) num -= k - 1;
        if (num > 0) num += k - 1;
        return num / k;
    };
    const std::int64_t stepX = lineStep(dx), stepY = lineStep(dy);
    std::int64_t curX = std::int64_t(a.x) * kOne32 + 0x7FFFFC00;
    std::int64_t curY = std::int64_t(a.y) * kOne32 + (stepY < 0 ? 0x7FFFFC00 : std::int64_t{0x80000000});
    const std::array<std::int64_t, 3> start{a.r, a.g, a.b}, end{b.r, b.g, b.b};
    std::array<std::int64_t, 3> colour{}, colourStep{};
    for (int c = 0; c < 3; ++c) {
        colour[static_cast<std::size_t>(c)] = (start[static_cast<std::size_t>(c)] << 12) + 2048;
        if (prim.gouraud && k > 0)
            colourStep[static_cast<std::size_t>(c)] =
                ((end[static_cast<std::size_t>(c)] - start[static_cast<std::size_t>(c)]) * 4096) / k;
    }
    const std::uint32_t flat = colourWord(prim.vertices[0]);
    const PlaneClips clips = planeClips(prim.drawState);
    const std::int32_t skip = prim.drawState.skipParity;
    // Each pixel is a quad and a written texel per target: the targets' origins are taken once. Every
    // member is set where a frame is taken (a cleared array of them was a rep stos).
    struct Frame {
        PlaneClip clip;
        bool margin;
        std::uint32_t mode;
        std::int32_t originX, originY;
        std::int64_t scaledX, scaledY;
    };
    std::array<Frame, 3> frames;
    std::size_t nFrames = 0;
    bool band = false;
    for (const PlaneClip& clip : clips) {
        target(clip.target);
        frames[nFrames++] = {clip, marginCanvasTarget(clip.target), mode_, originX_, originY_, scaledOriginX_,
                             scaledOriginY_};
        band = band || mode_ == 2;
    }
    // Where a pixel lands in a frame, wrapped to 11 bits unless the frame has a margin; false beside its clip.
    const auto land = [](const Frame& frame, std::int32_t px, std::int32_t py, std::int32_t& x, std::int32_t& y) {
        x = frame.margin ? px : (px & 0x7FF);
        y = frame.margin ? py : (py & 0x7FF);
        const PlaneClip& clip = frame.clip;
        return x >= clip.x0 && x <= clip.x1 && y >= clip.y0 && y <= clip.y1;
    };
    for (std::size_t f = 0; f < nFrames; ++f) {
        const auto t = static_cast<std::size_t>(frames[f].clip.target);
        out.quads[t].reserve(out.quads[t].size() + static_cast<std::size_t>(k + 1));
    }
    // The line's pixels are walked once for all frames: position, sub-pixel shift and colour (the gouraud
    // accumulators' integer parts, else the line's flat colour), skipped rows left out.
    const bool skipping = !cropPass_ && skip >= 0;
    // A pixel's sub-pixel offsets, s * (start + t * (end - start)) in x and y, are worked out side by side.
    const __m128d scaleLanes = _mm_set1_pd(static_cast<double>(s));
    const __m128d subStart = _mm_set_pd(static_cast<double>(a.subY), static_cast<double>(a.subX));
    const __m128d subSpan = _mm_set_pd(double(b.subY) - a.subY, double(b.subX) - a.subX);
    const __m128d intLow = _mm_set1_pd(-2147483648.0), intHigh = _mm_set1_pd(2147483647.0);
    LinePixel* pixels = linePixels_.data();
    std::size_t nPixels = 0;
    {
        std::int64_t atX = curX, atY = curY;
        for (std::int64_t i = 0; i <= k; ++i, atX += stepX, atY += stepY) {
            const std::int32_t px = hi32(atX), py = hi32(atY);
            std::uint32_t pixel = flat;
            if (prim.gouraud) {
                pixel = std::uint32_t((colour[0] >> 12) & 255) | std::uint32_t((colour[1] >> 12) & 255) << 8 |
                        std::uint32_t((colour[2] >> 12) & 255) << 16;
                colour[0] += colourStep[0];
                colour[1] += colourStep[1];
                colour[2] += colourStep[2];
            }
            if (skipping && (py & 1) == skip) continue;
            std::int32_t shX = 0, shY = 0;
            if (s > 1) {
                const double t = k > 0 ? double(i) / double(k) : 0.0;
                // Both offsets at once, each lane computed and floored as floorInt does.
                const __m128d sub = _mm_mul_pd(scaleLanes, _mm_add_pd(subStart, _mm_mul_pd(_mm_set1_pd(t), subSpan)));
                if (_mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(sub, intLow), _mm_cmplt_pd(sub, intHigh))) == 3) {
                    const __m128i truncated = _mm_cvttpd_epi32(sub);
                    const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(truncated), sub);
                    const __m128i floored =
                        _mm_add_epi32(truncated, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
                    shX = _mm_cvtsi128_si32(floored);
                    shY = _mm_cvtsi128_si32(_mm_shuffle_epi32(floored, _MM_SHUFFLE(1, 1, 1, 1)));
                } else {
                    shX = floorInt(s * (a.subX + t * (double(b.subX) - a.subX)));
                    shY = floorInt(s * (a.subY + t * (double(b.subY) - a.subY)));
                }
            }
            pixels[nPixels++] = {px, py, shX, shY, pixel};
        }
    }
    if (s == 1 && !band) {
        // At scale 1 outside a crop band's interface pass each pixel is one quad of one texel inside its clip,
        // and the plane's origin is its scaled origin, so each quad's corner is the texel it writes: the
        // texels are read from the quads rather than kept beside them. Each target walks the line in a loop
        // of its own.
        for (std::size_t t = 0; t < kPlanTargets; ++t) {
            lineQuadFirst_[t] = out.quads[t].size();
            lineBox_[t] = {};
        }
        bool any = false;
        for (std::size_t f = 0; f < nFrames; ++f) {
            const Frame& frame = frames[f];
            std::vector<RecordQuad>& quads = out.quads[static_cast<std::size_t>(frame.clip.target)];
            const std::uint32_t op = nextOp();
            // The quads' corners' box, their union one texel short on the far sides.
            std::int32_t minX = std::numeric_limits<std::int32_t>::max(), minY = minX;
            std::int32_t maxX = std::numeric_limits<std::int32_t>::min(), maxY = maxX;
            RecordQuad* placed = lineQuads_.data();
            std::size_t n = 0;
            for (std::size_t j = 0; j < nPixels; ++j) {
                const LinePixel& p = pixels[j];
                std::int32_t x, y;
                if (!land(frame, p.x, p.y, x, y)) continue;
                const auto qx = static_cast<std::int32_t>(x - frame.scaledX);
                const auto qy = static_cast<std::int32_t>(y - frame.scaledY);
                placed[n++] = RecordQuad{qx, qy, static_cast<std::int32_t>(std::int64_t(x) + 1 - frame.scaledX),
                                         static_cast<std::int32_t>(std::int64_t(y) + 1 - frame.scaledY), op, p.colour,
                                         frame.mode, 0};
                minX = std::min(minX, qx);
                minY = std::min(minY, qy);
                maxX = std::max(maxX, qx);
                maxY = std::max(maxY, qy);
            }
            quads.insert(quads.end(), placed, placed + n);
            if (minX <= maxX) pendingUnion_[static_cast<std::size_t>(frame.clip.target)].add(minX, minY, maxX + 1, maxY + 1);
            lineBox_[static_cast<std::size_t>(frame.clip.target)] =
                minX <= maxX ? RecordRect{minX, minY, maxX + 1, maxY + 1} : RecordRect{};
            any = any || quads.size() != lineQuadFirst_[static_cast<std::size_t>(frame.clip.target)];
        }
        if (any) pending_ = lineTexelsAny_ = lineFromQuads_ = true;
        target(0);
        ++out.lines;
        commit(primitiveOp(prim, RecordOpKind::Line), prim.drawState.maskCheck || prim.semiTransparent);
        return;
    }
    // Above scale 1 (or in a crop band's interface pass) a pixel's quad is its texel scaled, shifted by the
    // sub-pixel position and clipped; the texel is kept beside it. Each frame walks the pixels in a loop of
    // its own, its quads' union taken once; a frame outside a crop band's interface pass (the usual one)
    // takes a loop whose frame values are held in locals, where the general loop reloads them per pixel.
    const std::uint32_t op = nextOp();
    lineBox_ = {};
    lineBoxed_ = true;
    for (std::size_t f = 0; f < nFrames; ++f) {
        const Frame& frame = frames[f];
        const PlaneClip& clip = frame.clip;
        const auto t = static_cast<std::size_t>(clip.target);
        std::vector<RecordQuad>& quads = out.quads[t];
        std::vector<Texel>& texels = lineTexels_[t];
        const std::int64_t cx0 = std::int64_t(s) * clip.x0, cx1 = std::int64_t(s) * (clip.x1 + 1);
        const std::int64_t cy0 = std::int64_t(s) * clip.y0, cy1 = std::int64_t(s) * (clip.y1 + 1);
        // The quads and texels go to scratch arrays first and are appended once: appending one at a time
        // reloads the lists' ends for every pixel.
        RecordQuad* quadOut = lineQuads_.data();
        Texel* texelOut = lineTexelScratch_.data();
        std::size_t n = 0, nTexels = 0;
        QuadUnion placed;
        if (frame.mode != 2 && s > 1) {
            std::int32_t bx0 = std::numeric_limits<std::int32_t>::max(), by0 = bx0;
            std::int32_t bx1 = std::numeric_limits<std::int32_t>::min(), by1 = bx1;
            const bool margin = frame.margin;
            const std::int32_t clipX0 = clip.x0, clipX1 = clip.x1, clipY0 = clip.y0, clipY1 = clip.y1;
            const std::int64_t scaledX = frame.scaledX, scaledY = frame.scaledY;
            const std::int32_t originX = frame.originX, originY = frame.originY;
            const std::uint32_t mode = frame.mode;
            const std::int64_t s64 = s;
            std::int32_t ux0 = placed.x0, uy0 = placed.y0, ux1 = placed.x1, uy1 = placed.y1;
            for (std::size_t j = 0; j < nPixels; ++j) {
                const LinePixel& p = pixels[j];
                const std::int32_t x = margin ? p.x : (p.x & 0x7FF);
                const std::int32_t y = margin ? p.y : (p.y & 0x7FF);
                if (x < clipX0 || x > clipX1 || y < clipY0 || y > clipY1) continue;
                const std::int64_t X0 = std::max<std::int64_t>(s64 * x + p.shX, cx0);
                const std::int64_t X1 = std::min<std::int64_t>(s64 * (x + 1) + p.shX, cx1);
                const std::int64_t Y0 = std::max<std::int64_t>(s64 * y + p.shY, cy0);
                const std::int64_t Y1 = std::min<std::int64_t>(s64 * (y + 1) + p.shY, cy1);
                if (X0 >= X1 || Y0 >= Y1) continue;
                const auto qx0 = static_cast<std::int32_t>(X0 - scaledX), qy0 = static_cast<std::int32_t>(Y0 - scaledY);
                const auto qx1 = static_cast<std::int32_t>(X1 - scaledX), qy1 = static_cast<std::int32_t>(Y1 - scaledY);
                quadOut[n++] = RecordQuad{qx0, qy0, qx1, qy1, op, p.colour, mode, 0};
                ux0 = std::min(ux0, qx0);
                uy0 = std::min(uy0, qy0);
                ux1 = std::max(ux1, qx1);
                uy1 = std::max(uy1, qy1);
                const std::int32_t tx = x - originX, ty = y - originY;
                texelOut[nTexels++] = {tx, ty};
                bx0 = std::min(bx0, tx);
                by0 = std::min(by0, ty);
                bx1 = std::max(bx1, tx);
                by1 = std::max(by1, ty);
            }
            lineBox_[t] = bx0 <= bx1 ? RecordRect{bx0, by0, bx1 + 1, by1 + 1} : RecordRect{};
            placed.x0 = ux0;
            placed.y0 = uy0;
            placed.x1 = ux1;
            placed.y1 = uy1;
        } else {
            for (std::size_t j = 0; j < nPixels; ++j) {
                const LinePixel& p = pixels[j];
                std::int32_t x, y;
                if (!land(frame, p.x, p.y, x, y)) continue;
                std::int64_t X0 = x, X1 = std::int64_t(x) + 1, Y0 = y, Y1 = std::int64_t(y) + 1;
                if (s > 1) { // at scale 1 the pixel lies inside the clip whole
                    X0 = std::max<std::int64_t>(std::int64_t(s) * x + p.shX, cx0);
                    X1 = std::min<std::int64_t>(std::int64_t(s) * (x + 1) + p.shX, cx1);
                    Y0 = std::max<std::int64_t>(std::int64_t(s) * y + p.shY, cy0);
                    Y1 = std::min<std::int64_t>(std::int64_t(s) * (y + 1) + p.shY, cy1);
                    if (X0 >= X1 || Y0 >= Y1) continue;
                }
                const RecordQuad& q = quadOut[n++] = RecordQuad{
                    static_cast<std::int32_t>(X0 - frame.scaledX), static_cast<std::int32_t>(Y0 - frame.scaledY),
                    static_cast<std::int32_t>(X1 - frame.scaledX), static_cast<std::int32_t>(Y1 - frame.scaledY), op,
                    p.colour, frame.mode, 0};
                placed.x0 = std::min(placed.x0, q.x0);
                placed.y0 = std::min(placed.y0, q.y0);
                placed.x1 = std::max(placed.x1, q.x1);
                placed.y1 = std::max(placed.y1, q.y1);
                if (frame.mode == 2) {
                    target(clip.target);
                    markWritten(RecordRect{x, y, x + 1, y + 1});
                } else {
                    texelOut[nTexels++] = {x - frame.originX, y - frame.originY};
                    lineBoxed_ = false;
                }
            }
        }
        quads.insert(quads.end(), quadOut, quadOut + n);
        texels.insert(texels.end(), texelOut, texelOut + nTexels);
        if (placed.x0 < placed.x1) {
            pendingUnion_[t].add(placed);
            pending_ = true;
            if (frame.mode != 2) lineTexelsAny_ = true;
        }
    }
    target(0);
    ++out.lines;
    commit(primitiveOp(prim, RecordOpKind::Line), prim.drawState.maskCheck || prim.semiTransparent);
}

} // namespace psx::gpu
