#pragma once
// The record planner's builder, shared by its two source files: record_raster_setup.cpp (plan start,
// commit and batching, primitives) and record_raster_regions.cpp (fills, copies, uploads, canvases,
// margins, the crop band and read-back). Internal to the planner and its test.
#include "psx/gpu/record_raster_setup.h"

#include <emmintrin.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace psx::gpu {

// An op cleared by ten plain vector stores: value-initialising one (or a loop of zero stores, which the
// compiler turns back into a memset) becomes a rep stos whose start-up costs more than filling the op.
inline void clearOp(RecordOp& op) {
    static_assert(kOpWords == 40);
    const __m128i zero = _mm_setzero_si128();
    auto* words = reinterpret_cast<__m128i*>(op.data());
    _mm_storeu_si128(words + 0, zero);
    _mm_storeu_si128(words + 1, zero);
    _mm_storeu_si128(words + 2, zero);
    _mm_storeu_si128(words + 3, zero);
    _mm_storeu_si128(words + 4, zero);
    _mm_storeu_si128(words + 5, zero);
    _mm_storeu_si128(words + 6, zero);
    _mm_storeu_si128(words + 7, zero);
    _mm_storeu_si128(words + 8, zero);
    _mm_storeu_si128(words + 9, zero);
}

// The texture colour depth an op carries in word 0 bits 18-19 and shifts the page by (2 - depth). The
// console samples depth 3 as 15-bit direct, as depth 2; any other depth past 0..2 has no 2-bit code, and its
// shift may be negative or pass the word (undefined), so it is carried as the nearest depth there is.
inline std::int32_t opColourDepth(std::int32_t mode) {
    return std::clamp<std::int32_t>(mode, 0, 2);
}

struct TriVertex {
    std::int32_t x = 0, y = 0, u = 0, v = 0, r = 0, g = 0, b = 0;
};

struct TrianglePart {
    std::int64_t origin = 0; // added to unwrapped rows to give target rows
    // 32.32 edge x at unwrapped row 0. A part not walked yet (wrap 0) holds its triangle's three vertices in
    // left, right and leftStep instead (x in the high words), and which part it is in origin.
    std::int64_t left = 0, right = 0;
    std::int64_t leftStep = 0, rightStep = 0;
    std::int64_t first = 0, end = 0; // target rows, half-open
    std::int64_t wrap = 0;           // 1024 x S
    bool empty() const { return first >= end; }
};

struct TriangleWalk {
    std::array<int, 3> sorted{}; // indices top, middle, bottom
    std::int64_t denominator = 0;
    std::array<TrianglePart, 2> parts{};
};

// The columns of a triangle part over its rows inside a clip, taken from the edges' ends (a box that holds
// every row). Plain when no edge position passes 64 bits and the left edge stays inside the 11-bit range:
// the box is then also the columns that part covers.
struct NativeBox {
    RecordRect box;
    bool plain = false;
};

// An inclusive clip rectangle of one target, in native VRAM coordinates (a triangle's scaled copy of one, in
// target pixels).
struct PlaneClip {
    int target = 0;
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
using PlaneClips = FixedList<PlaneClip, 3>;

// A texel range [lo, hi] (inclusive); empty when lo > hi.
struct TexelRange {
    std::int32_t lo = 1, hi = 0;
    bool empty() const { return lo > hi; }
    void add(std::int32_t a, std::int32_t b) {
        if (a > b) std::swap(a, b);
        if (empty()) {
            lo = a;
            hi = b;
        } else {
            lo = std::min(lo, a);
            hi = std::max(hi, b);
        }
    }
};

// Division truncating toward zero, as the / operator divides, by one divisor many times. While the dividend
// lies below 2^52 in magnitude a double division is exact enough: the quotient's rounding error stays below
// 1 / |divisor|, the least distance from a fraction to an integer, so truncating it gives the integer
// quotient (a faster path than a reciprocal with a remainder check). Larger operands divide as integers.
class TruncatingDivider {
public:
    explicit TruncatingDivider(std::int64_t divisor)
        : divisor_(divisor), wide_(divisor <= -kExact || divisor >= kExact), real_(static_cast<double>(divisor)) {}

    [[gnu::always_inline]] std::int64_t operator()(std::int64_t x) const {
        if (wide_ || x <= -kExact || x >= kExact) [[unlikely]]
            return x / divisor_;
        return static_cast<std::int64_t>(static_cast<double>(x) / real_);
    }

private:
    static constexpr std::int64_t kExact = std::int64_t{1} << 52;
    std::int64_t divisor_;
    bool wide_;
    double real_;
};

std::optional<TriangleWalk> walkTriangle(const TriVertex* v, int scale);
// The same into a walk the caller keeps; false where the above gives none.
bool walkTriangle(const TriVertex* v, int scale, TriangleWalk& walk);
// Columns of a part over the rows, within the clip columns; the rows are kept, and the whole is empty where
// no column is.
RecordRect coveredColumns(const TrianglePart& part, RecordRect rows, bool marginCanvas);
void adjustUv(TriVertex* v, int scale, bool& adjustU, bool& adjustV);

class RecordPlanner::Builder {
public:
    // The edges' columns at the first and last rows of a part, kept for the next clip with the same rows.
    // Only the mark starts cleared: a triangle takes four, and the rest is written before it is read.
    struct EdgeEnds {
        bool valid = false;
        bool plain;
        std::int64_t y0, y1;
        std::int64_t lo, hi;
    };
    RecordRasterPlan out;

    void start(int scale, std::span<const RecordCanvas> canvases, const psx::present::DepthTest* depth,
               const std::optional<RecordReadBack>& readBack, bool allowReadBack);
    void finish(std::uint64_t sequence);
    void refuse(std::uint64_t sequence, const std::string& why);
    bool overflowed() const { return overflow_; }

    // Targets and emission.
    // Inline: a triangle asks once per target.
    void target(int t) {
        target_ = t;
        mode_ = 0;
        if (t == 0) {
            originX_ = originY_ = 0;
            scaledOriginX_ = scaledOriginY_ = 0;
            return;
        }
        targetCanvas(t);
    }
    void targetCanvas(int t);
    RecordRect planeRect(RecordRect native) const;
    void markWritten(RecordRect native);
    void markReached(RecordRect native);
    // A box (native texels) holding every row of a triangle part inside the clip; empty when the part has no
    // row there, or when its edges are plain and their ends leave no column.
    [[gnu::always_inline]] static inline RecordRect nativeRowsBox(const TrianglePart& part, const PlaneClip& clip,
                                                                  EdgeEnds* ends);
    void markBandRows(const TrianglePart& part, const PlaneClip& clip, bool margin);
    void emit(const RecordRect& native, std::uint32_t part);
    void emit(const RecordRect& native, const RecordQuad& scaled);
    [[gnu::always_inline]] inline void place(const RecordQuad& scaled);
    void addRead(const RecordRect& rect) { reads_.push_back(rect); }
    RecordOp primitiveOp(const psx::present::DrawPrimitive& prim, RecordOpKind kind) const {
        RecordOp op;
        clearOp(op);
        fillPrimitiveOp(op, prim, kind);
        return op;
    }
    // The words primitiveOp sets, into a cleared op.
    void fillPrimitiveOp(RecordOp& op, const psx::present::DrawPrimitive& prim, RecordOpKind kind) const;
    void commit(const RecordOp& op, bool readsDestination, const RecordOp* depthPlane = nullptr);
    void clearPending();
    // Whether any rectangle or row written by the pending primitive meets a map of its target.
    bool writtenMeets(const std::array<std::unique_ptr<WrittenMap>, kPlanTargets>& maps) const;
    void markWrittenInto(std::array<std::unique_ptr<WrittenMap>, kPlanTargets>& maps) const;
    struct PartRows;
    // Marks the rows of a part (or, without Mark, only grows the map by them).
    template <bool Mark>
    void markPartRows(WrittenMap& map, const PartRows& rows) const;
    template <bool Mark>
    static void markPartRows(WrittenMap& map, const TrianglePart& part, const PartRows& rows);
    bool partRowsMeet(const WrittenMap& map, const PartRows& rows) const;
    static bool partRowsMeet(const WrittenMap& map, const TrianglePart& part, const PartRows& rows);
    // Whether a rectangle of plane texels, or the rows of another part, meets the rows of this one as marked.
    bool rectMeetsPart(const RecordRect& rect, const PartRows& rows) const;
    bool partsMeet(const PartRows& a, const PartRows& b) const;
    static bool trianglePartsMeet(const TrianglePart& pa, const PartRows& a, const TrianglePart& pb,
                                  const PartRows& b);
    // The batch maps mark the rows of a triangle part only when a test could meet them, or when a lazy list
    // grows past kLazyParts.
    void deferWritten();
    void settle(int t, const RecordRect& box);
    bool batchAny(int t, const RecordRect& rect);
    bool batchWrittenMeets();
    void closeBatch();
    std::uint32_t depthGroup();
    void closeDepthGroup();
    std::uint32_t modelId(std::uint32_t key);

    // Entries.
    void addPrimitive(const psx::present::DrawPrimitive& prim);
    void addShape(const psx::present::DrawPrimitive& prim);
    void addPolygon(const psx::present::DrawPrimitive& prim);
    void addTriangle(const TriVertex* scaled, const TriVertex* native, const psx::present::DrawPrimitive& prim,
                     int index, bool adjustU, bool adjustV);
    void addSprite(const psx::present::DrawPrimitive& prim);
    void addLine(const psx::present::DrawPrimitive& prim);
    void addCanvasMargins(const psx::present::DrawPrimitive& prim);
    void addFill(const psx::present::VramFill& fill);
    void addCopy(const psx::present::VramCopy& copy);
    void addUpload(const psx::present::VramUpload& upload);
    void addReadBack(const psx::present::ReadBackTexture& entry);
    void addCropSeed();
    // The read-back mapping of a primitive that samples the captured region, when it applies.
    void mapPrimitive(const psx::present::DrawPrimitive& prim);
    void emitCropInto(int t, const WrappedRects& pieces, bool uncropped);

    // The clips of a drawing area, by reference to the cache: primitives in a row mostly share their area.
    // The reference holds until the next call.
    const PlaneClips& planeClips(const psx::present::RecordDrawState& state) const {
        const ClipCache& cache = clipCache_;
        if (cache.valid && cache.area == areaKey(state) && cache.cropPass == cropPass_ && cache.cropUi == cropUi_)
            return cache.clips;
        return refreshClips(state);
    }
    const PlaneClips& refreshClips(const psx::present::RecordDrawState& state) const;
    // The four corners of the area as one word.
    static std::uint64_t areaKey(const psx::present::RecordDrawState& state) {
        return std::uint64_t(std::uint16_t(state.areaX0)) | std::uint64_t(std::uint16_t(state.areaY0)) << 16 |
               std::uint64_t(std::uint16_t(state.areaX1)) << 32 | std::uint64_t(std::uint16_t(state.areaY1)) << 48;
    }
    PlaneClips clipsOf(const psx::present::RecordDrawState& state) const;
    void textureReads(const psx::present::RecordDrawState& state, TexelRange u, TexelRange v);
    void emitTransferRects(const WrappedRects& pieces);
    void emitCropTransferRects(const WrappedRects& pieces, bool uncropped);
    void emitPlacedTransfer(const RecordRect& cells, const RecordQuad& scaled);

    const RecordCanvas& canvas(int t) const { return out.canvases[static_cast<std::size_t>(t - 1)]; }
    bool marginCanvasTarget(int t) const { return t >= 1 && !canvas(t).cropBand(); }

    // Plan-wide state.
    std::int32_t planScale_ = 1;
    std::int32_t scale_ = 1; // the current scale (a crop band's during the crop pass)
    bool cropPass_ = false;
    bool cropUi_ = false;
    bool hasCrop_ = false;
    const psx::present::DepthTest* depth_ = nullptr;
    std::optional<RecordReadBack> readBackIn_;
    std::optional<RecordReadBack> readBackRecorded_;
    bool allowReadBack_ = false;
    bool overflow_ = false;

    // The current target.
    int target_ = 0;
    std::int32_t originX_ = 0, originY_ = 0;             // native plane origin
    std::int64_t scaledOriginX_ = 0, scaledOriginY_ = 0; // in target pixels
    std::uint32_t mode_ = 0;

    struct PlaneRect {
        int target = 0;
        RecordRect rect;
    };
    // Parts that the batch's part rows (and the pending primitive's) walk; a closing batch keeps only the
    // pending primitive's, the newest.
    // Above scale 1 a part may wait unwalked (see DeferredTriangle): the first read walks its triangle in
    // place, both parts at once (a triangle's parts are side by side, the upper first), since a read of one
    // mostly comes with a read of the other.
    mutable std::vector<TrianglePart> partArena_;
    std::size_t pendingParts_ = 0;
    const TrianglePart& partAt(std::uint32_t index) const {
        TrianglePart& part = partArena_[index];
        if (part.wrap == 0) [[unlikely]]
            walkDeferred(&partArena_[index - static_cast<std::uint32_t>(part.origin)]);
        return part;
    }
    // Calls f(part) with each part a row record holds until f returns false; false when it did.
    template <typename F>
    bool forParts(const PartRows& rows, F&& f) const {
        for (std::uint32_t i = rows.part, end = rows.part + rows.parts; i < end; ++i)
            if (!f(partAt(i))) return false;
        return true;
    }
    static void walkDeferred(TrianglePart* parts);
    // A triangle's native vertices whose walk waits: its rows sorted (the rows of its parts run between
    // them), and the vertices' columns, which hold every column of its rows.
    struct DeferredTriangle {
        // Takes the vertices in place: a temporary copied over the triangle became a rep movs, whose start-up
        // outweighs the copy.
        void take(const TriVertex* v);
        std::array<std::int32_t, 3> x{}, y{}, rows{};
        std::int32_t minX = 0, maxX = 0;
    };
    // The box of a part of such a triangle inside a clip: its rows and those columns (native texels).
    [[gnu::always_inline]] static inline RecordRect deferredBox(const DeferredTriangle& tri, int p,
                                                                const PlaneClip& clip);
    // Keeps a triangle's parts whose boxes (native texels) are not empty as one row record of the target,
    // the triangle's two parts added to the arena the first time a target asks (arenaBase kNoPart until
    // then): the native walk's parts, or the deferred triangle's.
    void keepTriangleRows(const std::array<RecordRect, 2>& boxes, std::uint32_t& arenaBase, const PlaneClip& clip,
                          bool margin, const TriangleWalk* nativeWalk, const DeferredTriangle& deferred);
    static constexpr std::uint32_t kNoPart = 0xFFFFFFFFu;
    // A lazy line read from its quads' corners (at scale 1) or from the batch's texel arena rather than a
    // part.
    static constexpr std::uint32_t kLinePart = 0xFFFFFFFEu;
    template <typename F>
    bool forQuadTexels(const PartRows& line, F&& f) const {
        const auto t = static_cast<std::size_t>(line.clip.target);
        if (line.texels) {
            const Texel* texels = texelArena_[t].data();
            for (std::uint32_t i = line.firstQuad; i < line.endQuad; ++i)
                if (!f(texels[i].x, texels[i].y)) return false;
            return true;
        }
        const std::vector<RecordQuad>& quads = out.quads[t];
        for (std::uint32_t q = line.firstQuad; q < line.endQuad; ++q)
            if (!f(quads[q].x0, quads[q].y0)) return false;
        return true;
    }
    void markQuadTexels(WrittenMap& map, const PartRows& line) const;
    void keepPendingParts();
    // The rows of a triangle's parts inside a clip, written to a target: a triangle writes one span per row,
    // so its parts are kept whole and their rows walked where they are marked or tested. The triangle's
    // parts themselves are kept once for all targets, in the batch's arena, and one record of a target holds
    // both where both have rows there.
    struct PartRows {
        std::uint32_t part = 0; // the first in partArena_
        PlaneClip clip;
        bool margin = false;
        // The quads of this part, grown into a batch map, already hold its rows (the rows were walked at the
        // quads' own scale 1).
        bool covered = false;
        // A line's texels are the range firstQuad..endQuad of the target's texel arena, not its quads.
        bool texels = false;
        std::int32_t originX = 0, originY = 0; // of the target's plane
        // In plane texels, a box that holds every row; empty when this part has no row.
        RecordRect box;
        // A line's texels (part kLinePart): the corners of its target's quads in this range.
        std::uint32_t firstQuad = 0, endQuad = 0;
        // How many parts from `part` on: 1 or 2.
        std::uint32_t parts = 1;
    };
    [[gnu::always_inline]] static inline NativeBox nativeBox(const TrianglePart& part, const PlaneClip& clip,
                                                             EdgeEnds* ends = nullptr);
    // A part (or, with part kNoPart, a rectangle: its box; with kLinePart, a line's texels) committed to the
    // current batch whose rows are not marked in the batch map yet: it is marked when a read's test of the
    // map (batchAny) meets its box, or when the list grows past kLazyParts, and forgotten when the batch
    // closes, so that most parts of a batch are never marked. The map's bounds hold it already.
    // The boxes apart from the rows, so that a test scans only the boxes. The pending primitive's part rows
    // are written straight into the list as its tail from `pending` on: commit moves the mark past them
    // instead of copying them in, and a dropped primitive cuts the list back.
    struct LazyParts {
        std::vector<RecordRect> boxes;
        std::vector<PartRows> rows;
        std::size_t pending = 0;
        std::size_t size() const { return boxes.size(); }
        // Whether the batch holds no lazy entry (the pending tail aside).
        bool empty() const { return pending == 0; }
        void clear() {
            boxes.clear();
            rows.clear();
            pending = 0;
        }
        // A new entry of the box, its row record cleared for the caller to fill where it stays: a record
        // built aside and copied in is read back whole from its narrower stores, which stalls.
        PartRows& push(const RecordRect& box) {
            boxes.push_back(box);
            return rows.emplace_back();
        }
        // Forgets the pending tail.
        void cut() {
            boxes.resize(pending);
            rows.resize(pending);
        }
        // Forgets the committed entries; the pending tail moves to the front.
        void keepTail() {
            boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(pending));
            rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(pending));
            pending = 0;
        }
    };
    static constexpr std::size_t kLazyParts = 256; // per target, before all are marked
    std::array<LazyParts, kPlanTargets> lazyParts_;
    // Whether the pending primitive wrote part rows into the lists' tails, and whether any of them is not
    // covered by its quads (only above scale 1).
    bool pendingRows_ = false;
    bool pendingUncovered_ = false;
    // The pending primitive's quads are the tail of each target's list from here: they are placed where
    // they stay, and dropped by cutting the list back.
    std::array<std::size_t, kPlanTargets> pendingFirst_{};
    // The union of each target's pending non-empty quads (empty while x0 >= x1), grown where a quad is
    // placed: a placed quad names the op its primitive commits next, so commit passes over no quad.
    struct QuadUnion {
        std::int32_t x0 = std::numeric_limits<std::int32_t>::max(), y0 = std::numeric_limits<std::int32_t>::max();
        std::int32_t x1 = std::numeric_limits<std::int32_t>::min(), y1 = std::numeric_limits<std::int32_t>::min();
        void add(std::int32_t ax0, std::int32_t ay0, std::int32_t ax1, std::int32_t ay1) {
            if (ax0 >= ax1 || ay0 >= ay1) return;
            x0 = std::min(x0, ax0);
            y0 = std::min(y0, ay0);
            x1 = std::max(x1, ax1);
            y1 = std::max(y1, ay1);
        }
        void add(const QuadUnion& u) {
            x0 = std::min(x0, u.x0);
            y0 = std::min(y0, u.y0);
            x1 = std::max(x1, u.x1);
            y1 = std::max(y1, u.y1);
        }
    };
    std::array<QuadUnion, kPlanTargets> pendingUnion_{};
    std::uint32_t nextOp() const { return static_cast<std::uint32_t>(out.ops.size() - (opStaged_ ? 1 : 0)); }
    // A triangle's op is built in its slot at the end of the op list, which commit keeps and a dropped
    // primitive gives back: built aside, the op was copied in whole right after its words were stored one
    // by one, and a whole load waits long on narrower stores.
    bool opStaged_ = false;
    RecordOp& stageOp() {
        opStaged_ = true;
        // A copy of a cleared op, not a value-initialised one, which becomes a rep stos (see clearOp).
        static constexpr RecordOp kCleared{};
        out.ops.push_back(kCleared);
        return out.ops.back();
    }
    std::vector<PlaneRect> written_;
    // Calls f(rows) with each part row record of the pending primitive (the lazy lists' tails) until f
    // returns false; false when it did.
    template <typename F>
    bool forPendingParts(F&& f) const {
        if (!pendingRows_) return true;
        for (const LazyParts& list : lazyParts_)
            for (std::size_t i = list.pending, n = list.size(); i < n; ++i)
                if (!f(list.rows[i])) return false;
        return true;
    }
    // The pending line's written texels, by target, in plane texels: a line is one record of its texels
    // rather than a rectangle per texel, marked into a map in one pass that grows it once.
    struct Texel {
        std::int32_t x = 0, y = 0;
    };
    std::array<std::vector<Texel>, kPlanTargets> lineTexels_;
    // The pending line's pixels, walked once for all its frames (a line has at most 1024).
    struct LinePixel {
        std::int32_t x, y, shX, shY;
        std::uint32_t colour;
    };
    std::array<LinePixel, 1024> linePixels_;
    // One frame's quads and texels of the pending line before they join their lists.
    std::array<RecordQuad, 1024> lineQuads_;
    std::array<Texel, 1024> lineTexelScratch_;
    bool lineTexelsAny_ = false;
    // At scale 1 outside a crop band's interface pass a line's quads are its texels: each target's texels
    // are then the corners of its quads from lineQuadFirst_ on, and lineTexels_ stays empty.
    bool lineFromQuads_ = false;
    std::array<std::size_t, kPlanTargets> lineQuadFirst_{};
    // There, the box of each target's texels (empty for none); above scale 1 too where lineBoxed_ holds
    // (no frame kept a texel outside the loop that keeps the box).
    std::array<RecordRect, kPlanTargets> lineBox_{};
    bool lineBoxed_ = false;
    // Above scale 1 a line's texels, where all lie inside the map, are copied here and wait in the lazy
    // list like a part instead of being marked; the batch's closing empties it.
    std::array<std::vector<Texel>, kPlanTargets> texelArena_;
    // Calls f(x, y) with each plane texel the pending line wrote to target t until f returns false; false
    // when it did.
    template <typename F>
    bool forLineTexels(int t, F&& f) const {
        const auto i = static_cast<std::size_t>(t);
        if (lineFromQuads_) {
            const std::vector<RecordQuad>& quads = out.quads[i];
            for (std::size_t q = lineQuadFirst_[i], n = quads.size(); q < n; ++q)
                if (!f(quads[q].x0, quads[q].y0)) return false;
            return true;
        }
        for (const Texel& p : lineTexels_[i])
            if (!f(p.x, p.y)) return false;
        return true;
    }
    // Whether a texel of the pending line meets the rectangle (plane texels of the target).
    bool lineMeets(int t, const RecordRect& rect) const;
    void markLineInto(int t, WrittenMap& map) const;
    std::vector<PlaneRect> reached_;
    std::vector<RecordRect> reads_;
    bool pending_ = false;

    std::array<std::unique_ptr<WrittenMap>, kPlanTargets> batchMaps_;
    std::array<std::unique_ptr<WrittenMap>, kPlanTargets> depthMaps_;
    bool groupOpen_ = false;
    std::uint32_t groupParity_ = 0; // carries over from plan to plan
    std::vector<std::uint32_t> modelKeys_;
    std::array<std::size_t, kPlanTargets> quadMarks_{};
    // Per target, the scale of its plane's pixels over its native texels (a crop band's own scale).
    std::array<std::int64_t, kPlanTargets> planeUnit_{};

    // The triangle being planned: its walk at the current scale and its native walk.
    std::array<TriangleWalk, 2> walks_{};
    // The clips of the last drawing area asked for (the canvases stay for the whole plan).
    struct ClipCache {
        bool valid = false;
        std::uint64_t area = 0;
        bool cropPass = false, cropUi = false;
        PlaneClips clips;
    };
    mutable ClipCache clipCache_;

    // The primitive being planned: its read-back mapping, when active.
    struct Mapping {
        bool active = false;
        std::int32_t shiftX = 0, shiftY = 0;
        RecordRect widened;
        std::int32_t weights = 0;
    } mapping_;
};

} // namespace psx::gpu
