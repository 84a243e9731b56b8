#pragma once
// Geometric questions about frame-record entries: the VRAM words an entry writes, the screen bounds of a
// recorded primitive, whether a primitive's vertices mark out an axis-aligned rectangle, and whether its
// drawing area was clipped to exactly a rectangle's width. Pure; an empty answer is the only failure.
#include "psx/gpu/gpu_device.h"
#include "psx/gpu/texture_feedback.h"
#include "psx/present/frame_record.h"

#include <cstdint>
#include <optional>

namespace psx::gpu {

struct VramPoint {
    std::int32_t x = 0, y = 0;
};

struct AxisRectangle {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    float leftSub = 0.0f, topSub = 0.0f, rightSub = 0.0f, bottomSub = 0.0f;
};

// texelBox and drawBounds live with the texture feedback, which needs them while a record is built.
RecordRect clampedVramRect(VramRect rect);
bool rectsOverlap(const RecordRect& a, const RecordRect& b);
RecordRect primitiveBounds(const psx::present::DrawPrimitive& prim);
std::optional<AxisRectangle> axisRectangle(const psx::present::DrawPrimitive& prim);
std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry);
bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect);
bool drawAreaSpansBuffer(const psx::present::RecordDrawState& state, const RecordRect& rect);

} // namespace psx::gpu
