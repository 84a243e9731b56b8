#pragma once
// The record planner: turns one sealed frame record into a plan the host GPU executes at an integer
// internal resolution S. A plan is a flat list of ops (40 words each, read by the record shaders), one
// list of screen quads per draw target (the VRAM image and up to two canvases), and batches: ranges of
// quads after which each target's newly written area is copied into its read-only snapshot, so that later
// blending, mask tests and texture reads see earlier writes.
//
// The planner reproduces the console GPU's decisions (coverage, clipping, 11-bit wrap, interlaced row
// skipping, texture windows) so that the shaders only evaluate per-pixel formulas. Quads are always
// rectangles; coverage inside one is decided per pixel from the op's words.
//
// A record is outside input (save states carry records): every entry is checked before it is planned, so
// that no op can make a shader read past the CLUT or pixel pool, and the plan's size is capped. A refused
// record gives an empty plan marked incomplete (with one warn line on "record_plan"); the record
// rasterizer then draws nothing of it and re-seeds its planes from VRAM, so the field shows VRAM.
//
// Emulation thread only. The returned plan is a view into the planner and stays valid until the next
// planning call.
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/record_geometry.h"
#include "psx/gpu/texture_feedback.h"
#include "psx/present/depth_test.h"
#include "psx/present/frame_record.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace psx::gpu {

inline constexpr int kPlanTargets = 3;
inline constexpr std::size_t kOpWords = 40;
using RecordOp = std::array<std::uint32_t, kOpWords>;

enum class RecordOpKind : std::uint32_t {
    Triangle = 0,
    Rectangle = 1,
    Line = 2,
    Fill = 3,
    Copy = 4,
    Upload = 5,
    DepthPlane = 6,
};

// Flags of op word 0 beyond the kind.
namespace op_flag {
inline constexpr std::uint32_t kTextured = 1u << 8;
inline constexpr std::uint32_t kModulated = 1u << 9;
inline constexpr std::uint32_t kGouraud = 1u << 10;
inline constexpr std::uint32_t kSemiTransparent = 1u << 12;
inline constexpr std::uint32_t kMaskCheck = 1u << 13;
inline constexpr std::uint32_t kMaskSet = 1u << 14;
inline constexpr std::uint32_t kSkipRows = 1u << 20;
inline constexpr std::uint32_t kSkipOdd = 1u << 21;
inline constexpr std::uint32_t kFlipX = 1u << 22;
inline constexpr std::uint32_t kFlipY = 1u << 23;
inline constexpr std::uint32_t kReadBack = 1u << 24;
inline constexpr std::uint32_t kDepthTested = 1u << 25;
inline constexpr std::uint32_t kDepthAlways = 1u << 26;
inline constexpr std::uint32_t kDepthParity = 1u << 27;
inline constexpr std::uint32_t kDepthStencil = 1u << 28;
// Texels may come from the outline-text atlas; bits 30-31 hold the font.
inline constexpr std::uint32_t kOutline = 1u << 29;
inline constexpr std::uint32_t kOutlineFontShift = 30;
} // namespace op_flag

// The record vertex shader's storage-buffer element: a half-open rectangle in target pixels relative to
// the plane origin.
struct RecordQuad {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint32_t op = 0;
    // Triangle part 0 or 1; a line's pixel colour; otherwise 0.
    std::uint32_t part = 0;
    // 0 VRAM image or margin canvas, 1 crop-band canvas, 2 crop-band canvas in its uncropped frame (a
    // UI-layer primitive, or an upload smaller than VRAM).
    std::uint32_t mode = 0;
    std::uint32_t spare = 0;
};
static_assert(sizeof(RecordQuad) == 32);

struct RecordPlaneBatch {
    std::uint32_t firstQuad = 0;
    std::uint32_t endQuad = 0;
    // The area the batch wrote, in the plane's native texels; all 0 when it wrote nothing.
    RecordRect dirty;
};

struct RecordBatch {
    std::array<RecordPlaneBatch, kPlanTargets> planes{};
};

// A canvas region to copy before the given batch runs.
struct RecordCapture {
    std::uint32_t batch = 0;
    std::uint32_t target = 0;
    RecordRect rect;
};

// A copy of the displayed picture rectangle that is larger than VRAM allows: a margin canvas (columns left
// and right of the picture) or a crop-band canvas (a vertically cropped band at a higher scale).
struct RecordCanvas {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::int32_t marginCapacity = 0;
    std::int32_t marginLeft = 0, marginRight = 0;
    std::int32_t bandScale = 0;
    std::int32_t uncroppedScale = 0;
    std::int32_t uncroppedX0 = 0, uncroppedY0 = 0, uncroppedX1 = 0, uncroppedY1 = 0;
    std::int32_t uncroppedOriginX = 0, uncroppedOriginY = 0;

    bool cropBand() const { return uncroppedScale > 0; }
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    friend bool operator==(const RecordCanvas&, const RecordCanvas&) = default;
};

// What the record-path presentation asks to see: the displayed rectangle, the margin capacity (0: none)
// and the crop band a / c (a band exists when 0 < a < c).
struct RecordView {
    RecordRect rect;
    std::int32_t marginCapacity = 0;
    std::int32_t bandNumerator = 0, bandDenominator = 0;
    bool hasBand() const { return bandNumerator > 0 && bandNumerator < bandDenominator; }
};

// A texture region captured at internal resolution and handed to the next plan.
struct RecordReadBack {
    RecordRect texels;   // in texels of its colour depth
    RecordRect words;    // the same region in VRAM words
    std::int32_t depth = 0;
    RecordRect source;   // where that region was drawn
    RecordRect widened;  // the source widened by the canvas margins in use at the picture edges
    std::int32_t weights = 0;
};

struct RecordRasterPlan {
    std::int32_t scale = 1;
    std::vector<RecordOp> ops;
    std::array<std::vector<RecordQuad>, kPlanTargets> quads;
    std::vector<RecordBatch> batches;
    std::span<const std::uint16_t> clutPool;
    std::span<const std::uint16_t> pixelPool;
    std::optional<RecordCapture> capture;
    std::optional<RecordReadBack> readBackOut;
    std::span<const RecordCanvas> canvases;
    // False when the record was refused (an entry whose op would make a shader read past the CLUT or
    // pixel pool, or a plan past the size caps): the plan is then empty, and its caller shows the field
    // from VRAM.
    bool complete = true;
    // The depth groups opened and the lines planned.
    std::uint64_t depthGroups = 0;
    std::uint64_t lines = 0;

    std::size_t quadCount() const { return quads[0].size() + quads[1].size() + quads[2].size(); }
};

// A 1024 x 512 bit map of written texels with a bounding box; clearing touches only the dirty rows.
class WrittenMap {
public:
    static constexpr std::int32_t kWidth = 1024;
    static constexpr std::int32_t kHeight = 512;

    // Marks the rectangle (clipped to the map).
    void mark(RecordRect rect) {
        // A line's pixel: one texel of one row.
        if (rect.x1 == rect.x0 + 1 && rect.y1 == rect.y0 + 1 && rect.x0 >= 0 && rect.x0 < kWidth && rect.y0 >= 0 &&
            rect.y0 < kHeight) {
            dirtyRows_[static_cast<std::size_t>(rect.y0 / 64)] |= std::uint64_t{1} << (rect.y0 % 64);
            bits_[static_cast<std::size_t>(rect.y0) * (kWidth / 64) + static_cast<std::size_t>(rect.x0 / 64)] |=
                std::uint64_t{1} << (rect.x0 % 64);
            grow(rect);
            growMarked(rect);
            return;
        }
        markRect(rect);
    }
    // The 16 words of row y (0 <= y < kHeight), for callers that mark many spans of known rows; they mark
    // the rows [y0, y1) dirty and grow the bounding and marked boxes themselves.
    std::uint64_t* rowWords(std::int32_t y) { return &bits_[static_cast<std::size_t>(y) * (kWidth / 64)]; }
    const std::uint64_t* rowWords(std::int32_t y) const { return &bits_[static_cast<std::size_t>(y) * (kWidth / 64)]; }
    void touchRows(std::int32_t y0, std::int32_t y1) {
        for (std::int32_t y = y0; y < y1;) {
            const std::int32_t end = std::min(y1, (y / 64 + 1) * 64);
            const std::uint64_t bits = ~std::uint64_t{0} >> (64 - (end - y));
            dirtyRows_[static_cast<std::size_t>(y / 64)] |= bits << (y % 64);
            y = end;
        }
    }
    // Grows the box of the marked texels (inside the bounding box: what is marked was grown by).
    void growMarked(const RecordRect& rect) { marked_.unite(rect); }
    // A box holding every marked texel, or nothing: the bounding box also holds what is written but not
    // marked yet.
    bool anyMarked() const { return !marked_.empty(); }
    const RecordRect& markedBox() const { return marked_; }
    // Grows the bounding box without marking texels. Inline: every commit grows each target's map.
    [[gnu::always_inline]] void grow(const RecordRect& rect) {
        if (rect.empty()) return;
        if (bounds_.empty()) {
            bounds_ = rect;
            return;
        }
        bounds_.x0 = std::min(bounds_.x0, rect.x0);
        bounds_.y0 = std::min(bounds_.y0, rect.y0);
        bounds_.x1 = std::max(bounds_.x1, rect.x1);
        bounds_.y1 = std::max(bounds_.y1, rect.y1);
    }
    bool any(RecordRect rect) const;
    void clear();
    bool empty() const { return bounds_.empty(); }
    RecordRect bounds() const { return bounds_; }
    // Whether growing by the rectangle would leave the bounding box as it is.
    bool holds(const RecordRect& rect) const {
        return rect.empty() || (!bounds_.empty() && rect.x0 >= bounds_.x0 && rect.y0 >= bounds_.y0 && rect.x1 <= bounds_.x1 &&
                                rect.y1 <= bounds_.y1);
    }

private:
    void markRect(RecordRect rect);

    std::array<std::uint64_t, kWidth / 64 * kHeight> bits_{};
    std::array<std::uint64_t, kHeight / 64> dirtyRows_{};
    // Both boxes are empty until something grows them, and clear empties them again.
    RecordRect bounds_;
    RecordRect marked_;
};

// At most N values held in place, a push past N dropped: a VRAM rectangle split at the wrap edges (at most
// four rectangles), a drawing area's clips on the planes (at most three).
template <typename T, std::size_t N>
class FixedList {
public:
    void push(const T& value) {
        if (size_ < N) items_[size_++] = value;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + size_; }

private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
};
using WrappedRects = FixedList<RecordRect, 4>;

// The main rectangle, then its copies wrapped in x, in y, in both; empty for a width or height below 1.
WrappedRects wrappedRects(VramRect rect);

struct RingRun {
    std::int32_t start = 0, length = 0;
    // Whether the runs meet on a ring of this size; a run shorter than 1 meets nothing.
    bool overlaps(RingRun other, std::int32_t ring) const;
};

// The canvas of a crop band a / c at extra factor e, and whether a kept canvas still fits a view.
RecordCanvas cropCanvas(const RecordRect& picture, std::int32_t a, std::int32_t c, std::int32_t e);
bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin);
// The canvas a view asks for at scale S: its crop band, or else its rectangle with its margin capacity and
// nothing more (a capacity of 0 asks for no canvas).
RecordCanvas viewShape(const RecordView& view, std::int32_t scale);

class RecordPlanner {
public:
    // Caps of one plan: past them a record is refused rather than allowed to grow the planner's memory and
    // the GPU buffers, whose sizes are 32-bit byte counts, without bound (a copy alone can become 4096 ops,
    // a line 1024 quads per target, and a record holds up to 262144 entries).
    static constexpr std::size_t kMaxOps = 262144;
    static constexpr std::size_t kMaxQuads = 1048576;

    RecordPlanner();
    ~RecordPlanner();
    RecordPlanner(const RecordPlanner&) = delete;
    RecordPlanner& operator=(const RecordPlanner&) = delete;

    const RecordRasterPlan& plan(const psx::present::FrameRecord& record, int scale,
                                 std::span<const RecordCanvas> canvases,
                                 const std::optional<RecordReadBack>& readBack, bool allowReadBack,
                                 const psx::present::DepthTest* depth);
    // Rewrites every target from the 1024 x 512 words of VRAM.
    const RecordRasterPlan& planVramUpload(std::span<const std::uint16_t> vram, int scale,
                                           std::span<const RecordCanvas> canvases);
    // Fills every crop-band canvas from the VRAM image.
    const RecordRasterPlan& planCropSeed(int scale, std::span<const RecordCanvas> canvases);

    // Why the record cannot be planned safely, or empty.
    static std::string refusal(const psx::present::FrameRecord& record);

    class Builder;

private:
    std::unique_ptr<Builder> builder_;
};

} // namespace psx::gpu
