// The GP0 command table `Commands`, generated from one rule: a row per command byte (its kind, length, FIFO
// allowance and stall exemption) and a cell per (blend row, texture-mode and mask column), which names a
// member of the command's drawing family and points at it; the row of any other command points every cell
// at its one handler, or at none.
#include "emucore/psx/gpu/gpu.h"

#include "emucore/psx/gpu/gpu_families.h"

#include <cstddef>
#include <iterator>

namespace {

#define GPU_MEMBER_POINTER_POLYGON_(NV, G, T, BM, TM, MO, ME) &GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME),
#define GPU_MEMBER_POINTER_LINE_(P, G, BM, ME) &GPU_LINE_NAME(P, G, BM, ME),
#define GPU_MEMBER_POINTER_SPRITE_(S, T, BM, TM, MO, ME) &GPU_SPRITE_NAME(S, T, BM, TM, MO, ME),
#define GPU_STRINGIFY_(...) #__VA_ARGS__
#define GPU_STRINGIFY(...) GPU_STRINGIFY_(__VA_ARGS__)
#define GPU_MEMBER_NAME_POLYGON_(NV, G, T, BM, TM, MO, ME)                                                   \
    GPU_STRINGIFY(GPU_POLYGON_NAME(NV, G, T, BM, TM, MO, ME)),
#define GPU_MEMBER_NAME_LINE_(P, G, BM, ME) GPU_STRINGIFY(GPU_LINE_NAME(P, G, BM, ME)),
#define GPU_MEMBER_NAME_SPRITE_(S, T, BM, TM, MO, ME) GPU_STRINGIFY(GPU_SPRITE_NAME(S, T, BM, TM, MO, ME)),

constexpr CommandHandler kFlatTriangles[] = {GPU_FLAT_TRIANGLE_MEMBERS(GPU_MEMBER_POINTER_POLYGON_)};
constexpr CommandHandler kFlatQuads[] = {GPU_FLAT_QUAD_MEMBERS(GPU_MEMBER_POINTER_POLYGON_)};
constexpr CommandHandler kGouraudTriangles[] = {GPU_GOURAUD_TRIANGLE_MEMBERS(GPU_MEMBER_POINTER_POLYGON_)};
constexpr CommandHandler kGouraudQuads[] = {GPU_GOURAUD_QUAD_MEMBERS(GPU_MEMBER_POINTER_POLYGON_)};
constexpr CommandHandler kLines[] = {GPU_LINE_MEMBERS(GPU_MEMBER_POINTER_LINE_)};
constexpr CommandHandler kSprites[] = {GPU_SPRITE_MEMBERS(GPU_MEMBER_POINTER_SPRITE_)};

constexpr const char* kFlatTriangleNames[] = {GPU_FLAT_TRIANGLE_MEMBERS(GPU_MEMBER_NAME_POLYGON_)};
constexpr const char* kFlatQuadNames[] = {GPU_FLAT_QUAD_MEMBERS(GPU_MEMBER_NAME_POLYGON_)};
constexpr const char* kGouraudTriangleNames[] = {GPU_GOURAUD_TRIANGLE_MEMBERS(GPU_MEMBER_NAME_POLYGON_)};
constexpr const char* kGouraudQuadNames[] = {GPU_GOURAUD_QUAD_MEMBERS(GPU_MEMBER_NAME_POLYGON_)};
constexpr const char* kLineNames[] = {GPU_LINE_MEMBERS(GPU_MEMBER_NAME_LINE_)};
constexpr const char* kSpriteNames[] = {GPU_SPRITE_MEMBERS(GPU_MEMBER_NAME_SPRITE_)};

static_assert(std::size(kFlatTriangles) == kGpuPolygonFamilySize &&
              std::size(kFlatQuads) == kGpuPolygonFamilySize &&
              std::size(kGouraudTriangles) == kGpuPolygonFamilySize &&
              std::size(kGouraudQuads) == kGpuPolygonFamilySize);
static_assert(std::size(kLines) == kGpuLineFamilySize && std::size(kSprites) == kGpuSpriteFamilySize);
// 600 drawing members and 12 other handlers fill the table.
static_assert(4 * kGpuPolygonFamilySize + kGpuLineFamilySize + kGpuSpriteFamilySize == 600);

struct FamilyList {
    const CommandHandler* handlers;
    const char* const* names;
    uint32_t size;
};

constexpr FamilyList familyList(GpuFamily family) {
    switch (family) {
    case GpuFamily::flatTriangles:
        return {kFlatTriangles, kFlatTriangleNames, kGpuPolygonFamilySize};
    case GpuFamily::flatQuads:
        return {kFlatQuads, kFlatQuadNames, kGpuPolygonFamilySize};
    case GpuFamily::gouraudTriangles:
        return {kGouraudTriangles, kGouraudTriangleNames, kGpuPolygonFamilySize};
    case GpuFamily::gouraudQuads:
        return {kGouraudQuads, kGouraudQuadNames, kGpuPolygonFamilySize};
    case GpuFamily::lines:
        return {kLines, kLineNames, kGpuLineFamilySize};
    case GpuFamily::sprites:
        return {kSprites, kSpriteNames, kGpuSpriteFamilySize};
    case GpuFamily::none:
        break;
    }
    return {nullptr, nullptr, 0};
}

// The generating rule of a drawing cell. Blend: the abr row's mode when command bit 1 (semi-transparent) is
// set, opaque otherwise. Texture mode by column & 3 (4-bit, 8-bit, direct, direct) and mask evaluation by
// column >= 4. Textured commands (polygons and sprites, bit 2) draw raw texels when bit 0 is set and
// modulated ones otherwise; untextured commands repeat one member across the texture-mode columns.
constexpr GpuFamilyMember cellMember(uint32_t command, uint32_t abr, uint32_t column) {
    const uint32_t blend = (command & 2) != 0 ? (abr & 3) + 1 : 0;
    const uint32_t mask = (column & 7) >= 4 ? 1 : 0;
    const uint32_t textured = (command >> 2) & 1;
    const uint32_t mode = textured != 0 ? ((column & 3) < 2 ? (column & 3) : 2) : 0;
    const uint32_t modulated = textured != 0 && (command & 1) == 0 ? 1 : 0;
    if (command >= 0x20 && command <= 0x3F) {
        const bool quad = (command & 0x08) != 0;
        const bool gouraud = (command & 0x10) != 0;
        const GpuFamily family = gouraud ? (quad ? GpuFamily::gouraudQuads : GpuFamily::gouraudTriangles)
                                         : (quad ? GpuFamily::flatQuads : GpuFamily::flatTriangles);
        return {family, gpuGridIndex(textured, blend, modulated, mode, mask)};
    }
    if (command >= 0x40 && command <= 0x5F) {
        // Lines: bit 3 poly-line, bit 4 gouraud; bits 0 and 2 take no part.
        return {GpuFamily::lines, gpuLineIndex((command >> 3) & 1, (command >> 4) & 1, blend, mask)};
    }
    if (command >= 0x60 && command <= 0x7F) {
        const uint32_t size = (command >> 3) & 3;
        return {GpuFamily::sprites,
                static_cast<uint16_t>(size * kGpuPolygonFamilySize +
                                      gpuGridIndex(textured, blend, modulated, mode, mask))};
    }
    return {GpuFamily::none, 0};
}

constexpr CommandHandler memberHandler(GpuFamilyMember member) {
    const FamilyList list = familyList(member.family);
    if (list.handlers == nullptr || member.index >= list.size) return nullptr;
    return list.handlers[member.index];
}

// The handler of a row that is not a drawing family, filling all of its cells.
struct SingleHandler {
    bool present;
    CommandHandler handler;
};

constexpr SingleHandler singleHandler(uint32_t command) {
    switch (command) {
    case 0x01:
        return {true, &Command_ClearCache};
    case 0x02:
        return {true, &Command_FBFill};
    case 0x1F:
        return {true, &Command_IRQ};
    case 0xE1:
        return {true, &Command_DrawMode};
    case 0xE2:
        return {true, &Command_TexWindow};
    case 0xE3:
        return {true, &Command_Clip0};
    case 0xE4:
        return {true, &Command_Clip1};
    case 0xE5:
        return {true, &Command_DrawingOffset};
    case 0xE6:
        return {true, &Command_MaskSetting};
    default:
        break;
    }
    if (command >= 0x80 && command <= 0x9F) return {true, &Command_FBCopy};
    if (command >= 0xA0 && command <= 0xBF) return {true, &Command_FBWrite};
    if (command >= 0xC0 && command <= 0xDF) return {true, &Command_FBRead};
    return {false, nullptr};
}

struct RowShape {
    uint8_t wordCount;
    uint8_t fifoAllowance;
    bool runsWhileStalled;
};

constexpr RowShape rowShape(uint32_t c) {
    if (c == 0x01) return {1, 2, false};
    if (c == 0x02) return {3, 3, false};
    if (c == 0x1F) return {1, 1, false};
    if (c >= 0x20 && c <= 0x3F) {
        // Polygons: colour, then per vertex a position, a texture word when textured and a colour when
        // gouraud (the first colour rides in the command word); a quad counts only its first three vertices.
        const bool textured = (c & 0x04) != 0;
        const bool gouraud = (c & 0x10) != 0;
        const uint8_t words = static_cast<uint8_t>(1 + 3 * (1 + (textured ? 1 : 0)) + (gouraud ? 2 : 0));
        return {words, 1, false};
    }
    if (c >= 0x40 && c <= 0x5F) return {static_cast<uint8_t>((c & 0x10) != 0 ? 4 : 3), 1, false};
    if (c >= 0x60 && c <= 0x7F) {
        const bool textured = (c & 0x04) != 0;
        const bool variable = (c & 0x18) == 0;
        const uint8_t words = static_cast<uint8_t>(2 + (textured ? 1 : 0) + (variable ? 1 : 0));
        // The variable-size and textured rectangles allow 3 words beyond 16, the small untextured ones 2.
        const uint8_t allowance = (variable || textured) ? 3 : 2;
        return {words, allowance, false};
    }
    if (c >= 0x80 && c <= 0x9F) return {4, 2, false};
    if (c >= 0xA0 && c <= 0xDF) return {3, 2, false};
    if (c == 0xE1 || c == 0xE2 || c == 0xE6) return {1, 2, false};
    if (c >= 0xE3 && c <= 0xE5) return {1, 1, true};
    // No operation: 0x00, 0x03-0x1E, 0xE0, 0xE7-0xFF.
    return {1, 1, true};
}

constexpr CommandRow makeRow(uint32_t command) {
    CommandRow row{};
    const RowShape shape = rowShape(command);
    row.wordCount = shape.wordCount;
    row.fifoAllowance = shape.fifoAllowance;
    row.runsWhileStalled = shape.runsWhileStalled;
    const SingleHandler single = singleHandler(command);
    for (uint32_t abr = 0; abr < 4; ++abr) {
        for (uint32_t column = 0; column < 8; ++column) {
            row.handlers[abr][column] =
                single.present ? single.handler : memberHandler(cellMember(command, abr, column));
        }
    }
    return row;
}

} // namespace

#define GPU_ROW1_(n) makeRow(n)
#define GPU_ROW4_(n) GPU_ROW1_(n), GPU_ROW1_(n + 1), GPU_ROW1_(n + 2), GPU_ROW1_(n + 3)
#define GPU_ROW16_(n) GPU_ROW4_(n), GPU_ROW4_(n + 4), GPU_ROW4_(n + 8), GPU_ROW4_(n + 12)
#define GPU_ROW64_(n) GPU_ROW16_(n), GPU_ROW16_(n + 16), GPU_ROW16_(n + 32), GPU_ROW16_(n + 48)

constinit const CommandRow Commands[256] = {GPU_ROW64_(0), GPU_ROW64_(64), GPU_ROW64_(128), GPU_ROW64_(192)};

GpuFamilyMember GPU_CommandCellMember(uint8_t command, uint32_t abr, uint32_t column) {
    return cellMember(command, abr, column);
}

const char* GPU_FamilyMemberName(GpuFamilyMember member) {
    const FamilyList list = familyList(member.family);
    if (list.names == nullptr || member.index >= list.size) return nullptr;
    return list.names[member.index];
}

CommandHandler GPU_FamilyMemberHandler(GpuFamilyMember member) {
    return memberHandler(member);
}
