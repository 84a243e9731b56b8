// The record planner's region work: VRAM fills, copies and uploads; the canvases (margin and crop band)
// and how drawing reaches them; the crop seed; the read-back capture and its mapping.
#include "psx/gpu/record_raster_builder.h"

#include <algorithm>
#include <cmath>

namespace psx::gpu {

using psx::present::DrawPrimitive;

namespace {

// C++ division truncates toward zero, so the quotient is stepped down when a remainder is left and
// the signs differ: -3 / 2 gives -1, and this returns -2. The divisor must not be 0; the callers
// here divide by the scale, which start() holds at 1 or more.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Negating twice turns the floor into a ceiling: ceilDiv(3, 2) is -floorDiv(-3, 2), which is -(-2)
// = 2.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return -floorDiv(-a, b);
}

// Rectangles that do not overlap give x0 >= x1 or y0 >= y1, so a caller tests the result for
// emptiness before emitting it.
RecordRect intersect(const RecordRect& a, const RecordRect& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// The canvas's picture without its margins, in VRAM texels.
RecordRect pictureOf(const RecordCanvas& c) {
    return {c.x0, c.y0, c.x1, c.y1};
}

// The whole target pixels a sub-texel offset moves an edge, rounded down for either sign: at scale
// 4, 0.3 gives 1 and -0.3 gives -2. At scale 1 the offset is dropped.
std::int32_t subShift(std::int32_t scale, float sub) {
    return scale > 1 ? static_cast<std::int32_t>(std::floor(static_cast<float>(scale) * sub)) : 0;
}

std::uint32_t maskFlags(bool check, bool set) {
    return (check ? op_flag::kMaskCheck : 0u) | (set ? op_flag::kMaskSet : 0u);
}

// v << k in 32-bit two's complement: a stored depth below -29 makes the shift 2 - depth pass 31, where C++
// leaves the shift undefined and the 32-bit product keeps none of v's bits.
std::int32_t texelShift(std::int32_t v, std::int64_t k) {
    return k >= 32 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << k);
}

} // namespace

// --- Canvas shapes -------------------------------------------------------------------------------------

RecordCanvas cropCanvas(const RecordRect& picture, std::int32_t a, std::int32_t c, std::int32_t e) {
    RecordCanvas canvas;
    const std::int64_t h = std::int64_t(picture.y1) - picture.y0;
    // The band keeps a/c of the picture's height and sits in its middle: 240 rows at 3/4 leave
    // 180, from row 30 to row 210 of the picture. A zero c gives a band without rows.
    const std::int64_t bandH = c != 0 ? h * a / c : 0;
    canvas.x0 = picture.x0;
    canvas.x1 = picture.x1;
    canvas.y0 = static_cast<std::int32_t>(picture.y0 + (h - bandH) / 2);
    canvas.y1 = static_cast<std::int32_t>(canvas.y0 + bandH);
    // The two scales make the whole picture at a * e as tall as the band at c * e: with e = 1, 240
    // * 3 and 180 * 4 are both 720, so either view fills the same plane.
    canvas.bandScale = c * e;
    canvas.uncroppedScale = a * e;
    canvas.uncroppedX0 = picture.x0;
    canvas.uncroppedY0 = picture.y0;
    canvas.uncroppedX1 = picture.x1;
    canvas.uncroppedY1 = picture.y1;
    // This origin is subtracted from scaled columns, and centres the uncropped picture across the
    // band's wider plane. For columns 0 to 320 at 3/4 with e = 1 it is -160, so the picture covers
    // 160 to 1120 of 1280 pixels.
    canvas.uncroppedOriginX = static_cast<std::int32_t>(
        std::int64_t(a) * e * picture.x0 - (std::int64_t(picture.x1) - picture.x0) * (std::int64_t(c) * e - std::int64_t(a) * e) / 2);
    canvas.uncroppedOriginY = static_cast<std::int32_t>(std::int64_t(a) * e * picture.y0);
    return canvas;
}

// A canvas can be kept when its margin capacity and width are unchanged, since these fix its
// plane's columns. A margin of 0 always answers false, even against a capacity of 0.
bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin) {
    return margin > 0 && margin == canvas.marginCapacity && canvas.x1 - canvas.x0 == width;
}

RecordCanvas viewShape(const RecordView& view, std::int32_t scale) {
    const std::int32_t s = std::max(scale, 1);
    if (view.hasBand()) {
        const std::int32_t a = view.bandNumerator;
        // The last argument is scale / a rounded up, the smallest factor that brings the uncropped
        // scale a * e up to the asked scale: scale 4 with a = 3 gives 2, so the scales are 6 and
        // 8. The numerator divides here, so it must not be 0 for a view with a band.
        return cropCanvas(view.rect, a, view.bandDenominator, (a + s - 1) / a);
    }
    RecordCanvas canvas;
    canvas.x0 = view.rect.x0;
    canvas.y0 = view.rect.y0;
    canvas.x1 = view.rect.x1;
    canvas.y1 = view.rect.y1;
    // The capacity, not the margin in use, sets the plane's left origin in targetCanvas(), so the
    // picture keeps its plane column while the margins in use change.
    canvas.marginCapacity = view.marginCapacity;
    return canvas;
}

// --- Transfers -----------------------------------------------------------------------------------------

void RecordPlanner::Builder::emitTransferRects(const WrappedRects& pieces) {
    // The quads take their op number from nextOp() and stay pending until the caller commits that
    // op; no other commit may come between.
    target(0);
    for (const RecordRect& piece : pieces)
        emit(piece, 0);
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        // Crop bands have scales of their own and are served by emitCropTransferRects().
        if (c.cropBand() || c.empty()) continue;
        target(static_cast<int>(i) + 1);
        for (const RecordRect& piece : pieces)
            if (const RecordRect part = intersect(piece, pictureOf(c)); !part.empty()) emit(part, 0);
    }
    target(0);
}

// Emits the pieces into one crop band, either at the band's scale and clipped to the band, or at
// the uncropped scale and clipped to the whole picture.
void RecordPlanner::Builder::emitCropInto(int t, const WrappedRects& pieces, bool uncropped) {
    const RecordCanvas& c = canvas(t);
    const std::int32_t savedScale = scale_;
    const bool savedUi = cropUi_;
    // The scale and cropUi_ are set before target(), because targetCanvas() derives the plane's
    // mode and scaled origin from them.
    scale_ = std::max(uncropped ? c.uncroppedScale : c.bandScale, 1);
    cropUi_ = uncropped;
    target(t);
    const RecordRect region =
        uncropped ? RecordRect{c.uncroppedX0, c.uncroppedY0, c.uncroppedX1, c.uncroppedY1} : pictureOf(c);
    for (const RecordRect& piece : pieces)
        if (const RecordRect part = intersect(piece, region); !part.empty()) emit(part, 0);
    // Both are restored before target(0), so the VRAM target's origin is worked out at the plan's
    // own scale again.
    cropUi_ = savedUi;
    scale_ = savedScale;
    target(0);
}

void RecordPlanner::Builder::emitCropTransferRects(const WrappedRects& pieces, bool uncropped) {
    if (!hasCrop_) return;
    for (std::size_t i = 0; i < out.canvases.size(); ++i)
        if (out.canvases[i].cropBand()) emitCropInto(static_cast<int>(i) + 1, pieces, uncropped);
}

// cells are the native texels the transfer touches, for the written maps; scaled is its exact box
// in target pixels, before place() subtracts the target's origin.
void RecordPlanner::Builder::emitPlacedTransfer(const RecordRect& cells, const RecordQuad& scaled) {
    const std::int64_t s = scale_;
    target(0);
    emit(cells, scaled);
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        if (c.cropBand() || c.empty()) continue;
        const RecordRect part = intersect(cells, pictureOf(c));
        if (part.empty()) continue;
        target(static_cast<int>(i) + 1);
        RecordQuad q = scaled;
        // The exact box is cut to the picture, or it would run into the margins: at scale 4 a box
        // from pixel 254 on a canvas starting at column 64 starts at 256.
        q.x0 = static_cast<std::int32_t>(std::max<std::int64_t>(q.x0, s * part.x0));
        q.y0 = static_cast<std::int32_t>(std::max<std::int64_t>(q.y0, s * part.y0));
        q.x1 = static_cast<std::int32_t>(std::min<std::int64_t>(q.x1, s * part.x1));
        q.y1 = static_cast<std::int32_t>(std::min<std::int64_t>(q.y1, s * part.y1));
        if (q.x0 < q.x1 && q.y0 < q.y1) emit(part, q);
    }
    target(0);
}

// One op serves the quads of all targets, so they are emitted first and committed together at the
// end.
void RecordPlanner::Builder::addFill(const psx::present::VramFill& fill) {
    const WrappedRects pieces = wrappedRects({fill.x, fill.y, fill.width, fill.height});
    if (pieces.empty()) return;
    emitTransferRects(pieces);
    emitCropTransferRects(pieces, false);
    // A fill across the whole picture width is the background: it continues into the margins in use.
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        if (c.cropBand() || c.empty()) continue;
        target(static_cast<int>(i) + 1);
        for (const RecordRect& p : pieces) {
            // Each wrapped piece is tested on its own: it must reach both sides of the picture and
            // share rows with it.
            if (p.x0 > c.x0 || p.x1 < c.x1 || p.y0 >= c.y1 || p.y1 <= c.y0) continue;
            const std::int32_t y0 = std::max(p.y0, c.y0), y1 = std::min(p.y1, c.y1);
            // The picture's own columns were emitted above, so the margins take just the strips
            // beside it.
            if (c.marginLeft > 0) emit(RecordRect{c.x0 - c.marginLeft, y0, c.x0, y1}, 0);
            if (c.marginRight > 0) emit(RecordRect{c.x1, y0, c.x1 + c.marginRight, y1}, 0);
        }
    }
    target(0);
    RecordOp op;
    clearOp(op);
    op[0] = static_cast<std::uint32_t>(RecordOpKind::Fill);
    // Parity 0 skips the even rows and 1 the odd ones; another value fills them all.
    if (fill.skipParity == 0) op[0] |= op_flag::kSkipRows;
    if (fill.skipParity == 1) op[0] |= op_flag::kSkipRows | op_flag::kSkipOdd;
    op[1] = fill.colour & 0x7FFFu;
    // A fill reads neither a source nor its destination, so this commit does not split the batch.
    commit(op, false);
}

// A copy takes one of three routes: small pieces when source and destination overlap, one
// whole-texel piece when it has no sub-texel offsets, and otherwise a single op placed to the
// target pixel.
void RecordPlanner::Builder::addCopy(const psx::present::VramCopy& copy) {
    const std::int32_t w = copy.width, h = copy.height;
    const std::uint32_t flags = static_cast<std::uint32_t>(RecordOpKind::Copy) | maskFlags(copy.maskCheck, copy.maskSet);
    // Each call commits an op of its own. The source goes in as a read, so commit() closes the
    // batch when that batch has already written any of it; a piece without area emits no quads and
    // commit() drops it.
    const auto piece = [&](VramPoint src, VramRect dst) {
        const WrappedRects pieces = wrappedRects(dst);
        emitTransferRects(pieces);
        emitCropTransferRects(pieces, false);
        for (const RecordRect& r : wrappedRects({src.x, src.y, dst.width, dst.height}))
            addRead(r);
        RecordOp op;
        clearOp(op);
        op[0] = flags;
        // The corners are wrapped as wrappedRects() wraps the quads, so column 1030 becomes 6.
        op[22] = static_cast<std::uint32_t>(dst.x & 1023);
        op[23] = static_cast<std::uint32_t>(dst.y & 511);
        op[24] = static_cast<std::uint32_t>(src.x & 1023);
        op[25] = static_cast<std::uint32_t>(src.y & 511);
        commit(op, copy.maskCheck);
    };

    // The rectangles meet only if their runs overlap on both rings, 1024 columns and 512 rows. A
    // row 300 wide is then copied as 128, 128 and 44 texels, at whole texels whatever the
    // sub-texel offsets, and the loops stop once the plan overflows.
    if (RingRun{copy.srcX, w}.overlaps({copy.dstX, w}, 1024) && RingRun{copy.srcY, h}.overlaps({copy.dstY, h}, 512)) {
        // The console copies row by row through a 128-word buffer: an overlapping copy reads what its
        // earlier pieces wrote.
        for (std::int32_t i = 0; i < h && !overflow_; ++i)
            for (std::int32_t off = 0; off < w && !overflow_; off += 128)
                piece({copy.srcX + off, copy.srcY + i}, {copy.dstX + off, copy.dstY + i, std::min(128, w - off), 1});
        return;
    }
    const bool placed = copy.srcSubX != 0.0f || copy.srcSubY != 0.0f || copy.dstSubX != 0.0f ||
                        copy.dstSubY != 0.0f || copy.sizeSubX != 0.0f || copy.sizeSubY != 0.0f;
    if (!placed) {
        piece({copy.srcX, copy.srcY}, {copy.dstX, copy.dstY, w, h});
        return;
    }

    const std::int64_t s = scale_;
    const auto edge = [&](std::int32_t v, float sub) { return s * v + subShift(scale_, sub); };
    const std::int64_t DX0 = edge(copy.dstX, copy.dstSubX), DY0 = edge(copy.dstY, copy.dstSubY);
    // The two fractions are added before the floor so that the far edge is rounded once: at scale
    // 4, 0.2 + 0.2 moves it by 1 pixel, where separate floors would give 0.
    const std::int64_t DX1 = s * (std::int64_t(copy.dstX) + w) + subShift(scale_, copy.dstSubX + copy.sizeSubX);
    const std::int64_t DY1 = s * (std::int64_t(copy.dstY) + h) + subShift(scale_, copy.dstSubY + copy.sizeSubY);
    if (DX0 >= DX1 || DY0 >= DY1) return;
    // Rounded outward, so partly covered texels count as written: at scale 4, pixels 254 to 270
    // touch texels 63 to 67, the box 63 to 68.
    const RecordRect cells{static_cast<std::int32_t>(floorDiv(DX0, s)), static_cast<std::int32_t>(floorDiv(DY0, s)),
                           static_cast<std::int32_t>(ceilDiv(DX1, s)), static_cast<std::int32_t>(ceilDiv(DY1, s))};
    const std::int64_t SX0 = edge(copy.srcX, copy.srcSubX), SY0 = edge(copy.srcY, copy.srcSubY);
    // The source has the destination's size in target pixels, measured from its own shifted
    // corner, and is also rounded outward so that the read covers each texel touched.
    const RecordRect source{static_cast<std::int32_t>(floorDiv(SX0, s)), static_cast<std::int32_t>(floorDiv(SY0, s)),
                            static_cast<std::int32_t>(ceilDiv(SX0 + (DX1 - DX0), s)),
                            static_cast<std::int32_t>(ceilDiv(SY0 + (DY1 - DY0), s))};
    const auto inside = [](const RecordRect& r) { return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= 1024 && r.y1 <= 512; };
    // This route does not wrap round VRAM, so a box that leaves it falls back to the whole-texel
    // copy, which does.
    if (!inside(cells) || !inside(source)) {
        piece({copy.srcX, copy.srcY}, {copy.dstX, copy.dstY, w, h});
        return;
    }
    emitPlacedTransfer(cells, RecordQuad{static_cast<std::int32_t>(DX0), static_cast<std::int32_t>(DY0),
                                         static_cast<std::int32_t>(DX1), static_cast<std::int32_t>(DY1), 0, 0, 0, 0});
    addRead(source);
    // Crop bands take the copy at whole texels, without the sub-texel placement.
    emitCropTransferRects(wrappedRects({copy.dstX, copy.dstY, w, h}), false);
    RecordOp op;
    clearOp(op);
    op[0] = flags;
    op[22] = static_cast<std::uint32_t>(copy.dstX);
    op[23] = static_cast<std::uint32_t>(copy.dstY);
    op[24] = static_cast<std::uint32_t>(copy.srcX);
    op[25] = static_cast<std::uint32_t>(copy.srcY);
    if (scale_ > 1) {
        // The source's shift less the destination's, in target pixels: at scale 4, offsets 0.5 and
        // 0.25 give 2 - 1 = 1. A negative difference is stored in two's complement.
        op[12] = static_cast<std::uint32_t>(subShift(scale_, copy.srcSubX) - subShift(scale_, copy.dstSubX));
        op[13] = static_cast<std::uint32_t>(subShift(scale_, copy.srcSubY) - subShift(scale_, copy.dstSubY));
    }
    // A mask check reads the destination, so commit() must also look for earlier writes of the
    // batch under this copy.
    commit(op, copy.maskCheck);
}

// The pieces share one op that keeps the upload's unwrapped corner and its full size. plan() has
// already checked through entrySafe() that the pixels lie inside the pool.
void RecordPlanner::Builder::addUpload(const psx::present::VramUpload& upload) {
    const WrappedRects pieces = wrappedRects({upload.x, upload.y, upload.width, upload.height});
    if (pieces.empty()) return;
    emitTransferRects(pieces);
    // Less than the whole VRAM lands in crop bands at the picture's uncropped scale.
    emitCropTransferRects(pieces, upload.height < 512 || upload.width < 1024);
    RecordOp op;
    clearOp(op);
    op[0] = static_cast<std::uint32_t>(RecordOpKind::Upload) | maskFlags(upload.maskCheck, upload.maskSet);
    op[22] = static_cast<std::uint32_t>(upload.x);
    op[23] = static_cast<std::uint32_t>(upload.y);
    op[24] = static_cast<std::uint32_t>(upload.width);
    op[25] = static_cast<std::uint32_t>(upload.height);
    op[26] = upload.poolOffset;
    commit(op, upload.maskCheck);
}

// --- Canvases ------------------------------------------------------------------------------------------

void RecordPlanner::Builder::addCanvasMargins(const DrawPrimitive& prim) {
    // Margins continue a flat rectangle, or a textured one whose pixels come from the read-back
    // capture; other textured ones have no texels for columns beyond the picture.
    if (prim.gouraud || (prim.textured && !mapping_.active)) return;
    const std::optional<AxisRectangle> rect = axisRectangle(prim);
    if (!rect || rect->leftSub != 0.0f || rect->rightSub != 0.0f) return;
    const std::int64_t s = scale_;
    bool any = false;
    for (const PlaneClip& clip : planeClips(prim.drawState)) {
        if (!marginCanvasTarget(clip.target)) continue;
        const RecordCanvas& c = canvas(clip.target);
        // Clip rows are inclusive, hence y1 + 1 for the lower edge, and the rectangle's vertical
        // sub-texel shift is kept so the strips line up with the shape beside them.
        const std::int64_t r0 = std::max<std::int64_t>(s * clip.y0, s * rect->top + subShift(scale_, rect->topSub));
        const std::int64_t r1 =
            std::min<std::int64_t>(s * (clip.y1 + 1), s * rect->bottom + subShift(scale_, rect->bottomSub));
        if (r0 >= r1) continue;
        const bool startsLeft = rect->left <= c.x0, reachesRight = rect->right >= c.x1;
        // A flat rectangle must span the whole picture before either margin is filled. A mapped
        // one extends each side it reaches, since the capture may hold that side's margin.
        const bool left = mapping_.active ? startsLeft : (startsLeft && reachesRight);
        const bool right = mapping_.active ? reachesRight : (startsLeft && reachesRight);
        std::int32_t lower = std::max(clip.x0, c.x0 - c.marginLeft);
        std::int32_t upper = std::min(clip.x1 + 1, c.x1 + c.marginRight);
        if (mapping_.active) {
            // Column x reads capture column x + shiftX, so x is held where the capture has data:
            // widened columns -40 to 360 with a shift of 10 allow -50 to 350.
            lower = std::max(lower, mapping_.widened.x0 - mapping_.shiftX);
            upper = std::min(upper, mapping_.widened.x1 - mapping_.shiftX);
        }
        const std::int32_t n0 = static_cast<std::int32_t>(floorDiv(r0, s)), n1 = static_cast<std::int32_t>(ceilDiv(r1, s));
        target(clip.target);
        const auto quad = [&](std::int32_t x0, std::int32_t x1) {
            if (x0 >= x1) return;
            emit(RecordRect{x0, n0, x1, n1},
                 RecordQuad{static_cast<std::int32_t>(s * x0), static_cast<std::int32_t>(r0),
                            static_cast<std::int32_t>(s * x1), static_cast<std::int32_t>(r1), 0, 0, 0, 0});
            any = true;
        };
        // addShape() has drawn the rectangle itself, so each strip stops at the picture's edge or
        // at the rectangle's, whichever lies further out, and no pixel is blended twice.
        if (left) quad(lower, std::min(rect->left, c.x0));
        if (right) quad(std::max(rect->right, c.x1), upper);
    }
    target(0);
    if (!any) return;
    RecordOp op = primitiveOp(prim, RecordOpKind::Rectangle);
    op[0] &= ~(op_flag::kFlipX | op_flag::kFlipY);
    if (mapping_.active) {
        op[0] |= op_flag::kReadBack;
        // Added to a native column this gives the column inside the capture: shift 10 and
        // widened.x0 -40 give 50, so column -50 reads capture column 0.
        op[10] = static_cast<std::uint32_t>(mapping_.shiftX - mapping_.widened.x0);
        op[11] = static_cast<std::uint32_t>(mapping_.shiftY - mapping_.widened.y0);
        op[15] = static_cast<std::uint32_t>(mapping_.weights);
    }
    commit(op, prim.drawState.maskCheck || prim.semiTransparent);
}

// Fills each crop band from the VRAM texels under it, with a copy whose source and destination
// corners are the same. The quads go to the band's target alone, so VRAM is not written.
void RecordPlanner::Builder::addCropSeed() {
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        if (!c.cropBand()) continue;
        WrappedRects picture;
        picture.push(pictureOf(c));
        emitCropInto(static_cast<int>(i) + 1, picture, false);
        RecordOp op;
        clearOp(op);
        op[0] = static_cast<std::uint32_t>(RecordOpKind::Copy);
        op[22] = op[24] = static_cast<std::uint32_t>(c.x0);
        op[23] = op[25] = static_cast<std::uint32_t>(c.y0);
        commit(op, false);
    }
}

// --- Read-back -----------------------------------------------------------------------------------------

void RecordPlanner::Builder::addReadBack(const psx::present::ReadBackTexture& entry) {
    // Modes above 2 are refused because the texel shift below is 2 - mode.
    if (!allowReadBack_ || entry.mode > 2) return;
    if (entry.width <= 0 || entry.height <= 0) return;
    const RecordRect source{entry.x, entry.y, entry.x + entry.width, entry.y + entry.height};
    for (std::size_t i = 0; i < out.canvases.size(); ++i) {
        const RecordCanvas& c = out.canvases[i];
        if (c.cropBand() || c.empty()) continue;
        // The source must lie wholly inside one canvas's picture; the first canvas that holds it
        // is captured.
        if (source.x0 < c.x0 || source.y0 < c.y0 || source.x1 > c.x1 || source.y1 > c.y1) continue;
        RecordRect widened = source;
        // A margin is added only on a side where the source touches the picture's edge, as
        // elsewhere the neighbouring columns belong to the picture.
        if (source.x0 == c.x0) widened.x0 -= c.marginLeft;
        if (source.x1 == c.x1) widened.x1 += c.marginRight;
        // The capture is placed by the count of batches so far, so the open batch is closed first
        // and the drawing before this entry comes ahead of the capture.
        closeBatch();
        // From here on the record's primitives no longer map to the earlier capture; plan()
        // returns the new one as readBackOut.
        readBackIn_.reset();
        out.capture = RecordCapture{static_cast<std::uint32_t>(out.batches.size()), static_cast<std::uint32_t>(i + 1),
                                    widened};
        // Texture columns are counted in 16-bit words, which hold 4, 2 or 1 texels in modes 0, 1
        // and 2: word 64 in mode 0 is texel 256. words below stays unshifted, because commit()
        // compares it with VRAM writes to drop a stale capture.
        const std::int64_t k = 2 - std::int64_t{entry.mode};
        RecordReadBack rb;
        rb.texels = {texelShift(entry.texX, k), entry.texY, texelShift(entry.texX + entry.texWidth, k),
                     entry.texY + entry.texHeight};
        rb.words = {entry.texX, entry.texY, entry.texX + entry.texWidth, entry.texY + entry.texHeight};
        rb.depth = entry.mode;
        rb.source = source;
        rb.widened = widened;
        rb.weights = static_cast<std::int32_t>(std::uint32_t(entry.extra[0]) | std::uint32_t(entry.extra[1]) << 8 |
                                               std::uint32_t(entry.extra[2]) << 16 | std::uint32_t(entry.extra[3]) << 24);
        readBackRecorded_ = rb;
        return;
    }
}

// Decides whether a textured primitive shows the captured texture texel for pixel, so that one
// constant shift leads from its columns and rows to the capture's. The mapping is reset first, so
// each early return leaves it inactive.
void RecordPlanner::Builder::mapPrimitive(const DrawPrimitive& prim) {
    mapping_ = {};
    if (!readBackIn_ || !prim.textured) return;
    const RecordReadBack& rb = *readBackIn_;
    const auto& ds = prim.drawState;
    // A texture window would repeat or move texels, and another depth would read the same words as
    // different texels.
    if (ds.mode != rb.depth || ds.windowMaskX != 0 || ds.windowMaskY != 0) return;
    const auto& v0 = prim.vertices[0];
    std::int32_t du = 0, dv = 0;
    if (prim.kind == 2) {
        // A flipped sprite's texels run against its pixels, so no constant shift fits it.
        if (prim.flipX || prim.flipY) return;
        du = v0.u - v0.x;
        dv = v0.v - v0.y;
    } else if (prim.kind == 0) {
        const int n = std::clamp(prim.vertexCount, 0, 4);
        if (n < 3) return;
        du = v0.u - v0.x;
        dv = v0.v - v0.y;
        for (int i = 0; i < n; ++i) {
            const auto& v = prim.vertices[static_cast<std::size_t>(i)];
            // One offset shared by all the vertices means the polygon neither scales nor turns its
            // texture.
            if (v.subX != 0.0f || v.subY != 0.0f || v.u - v.x != du || v.v - v.y != dv) return;
        }
    } else {
        return;
    }
    const RecordRect b = primitiveBounds(prim);
    // Coordinates outside 0 to 255 would wrap within the texture page, which a constant shift
    // cannot follow.
    if (b.x0 + du < 0 || b.x1 + du > 256 || b.y0 + dv < 0 || b.y1 + dv > 256) return;
    const std::int32_t pageX = texelShift(ds.pageX, 2 - std::int64_t{rb.depth});
    if (b.x0 + du + pageX < rb.texels.x0 || b.x1 + du + pageX > rb.texels.x1) return;
    if (b.y0 + dv + ds.pageY < rb.texels.y0 || b.y1 + dv + ds.pageY > rb.texels.y1) return;
    // Leads from a drawn column through its texel to the captured column. With du -20, page texel
    // 256, source.x0 16 and texels.x0 256 the shift is -4: column 20 shows texel 256 and reads
    // column 16.
    const std::int32_t shiftX = du + pageX + rb.source.x0 - rb.texels.x0;
    const std::int32_t shiftY = dv + ds.pageY + rb.source.y0 - rb.texels.y0;
    // The texture may be larger than the captured source, so lying inside its texels does not yet
    // put the primitive inside the capture.
    if (b.x0 + shiftX < rb.widened.x0 || b.x1 + shiftX > rb.widened.x1 || b.y0 + shiftY < rb.widened.y0 ||
        b.y1 + shiftY > rb.widened.y1)
        return;
    mapping_.active = true;
    mapping_.shiftX = shiftX;
    mapping_.shiftY = shiftY;
    mapping_.widened = rb.widened;
    mapping_.weights = rb.weights;
}

} // namespace psx::gpu
