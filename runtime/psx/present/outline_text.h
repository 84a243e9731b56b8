#pragma once
// Outline text: a title's bitmap font glyphs drawn from multi-channel distance fields instead, so guest
// text stays sharp at the host's internal resolution. A title describes its font sheets in VRAM
// (`OutlineFont`) and names, per GPU packet, the font a primitive draws from (`OutlineGlyphs`). Each sealed
// record's textured primitives are marked with their font; the glyphs they touch are read back from
// VRAM, the worker thread builds a field per distinct glyph from a real font, and the fields are packed
// into a field atlas plus an index map that the record rasterizer samples in place of the sheet.
//
// Every Game owns one `OutlineText` and with it one idle worker thread. All of this runs on the main
// thread except the worker (outline_worker.h); the atlas and the per-font state are the main thread's.
// A limit broken by a title's data is fatal: one error line on channel "outline", then abort. A texel
// value too wide for an index entry's byte is the exception: that glyph keeps its bitmap.
#include "psx/present/frame_record.h"
#include "psx/present/outline_worker.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace psx::input {
class GlyphSet;
}

namespace psx::present {

inline constexpr std::size_t kMaxOutlineFonts = 4;
inline constexpr std::int32_t kMaxFieldSide = 8192;
inline constexpr std::int32_t kFieldAtlasWidth = 2048;
inline constexpr std::int32_t kCellScale = 4;
inline constexpr std::size_t kMaxOutlineButtons = 4;

// One glyph of a sheet (20 bytes).
struct OutlineGlyphPlace {
    std::uint16_t x = 0, y = 0; // cell's top-left in texels of the sheet's depth, from the sheet origin
    std::uint16_t w = 0, h = 0;
    std::uint32_t code = 0;     // Unicode code point (text glyphs)
    std::uint8_t face = 0;      // 0 the font's face, 1 its altFace
    std::uint8_t pad0 = 0;
    std::uint16_t button = 0;   // pad button mask shown by a button glyph; 0 for text
    std::uint8_t nativePlayStation = 0; // the sheet's own art is the PlayStation button
    std::uint8_t pad1[3] = {};
};
static_assert(sizeof(OutlineGlyphPlace) == 20);

// One font sheet in VRAM.
struct OutlineFont {
    std::int32_t vramX = 0; // halfwords
    std::int32_t vramY = 0; // lines
    std::uint32_t reserved = 0;
    std::uint8_t depth = 0; // 0 4-bit, 1 8-bit, 2 15-bit
    std::span<const OutlineGlyphPlace> glyphs;
    const char* face = nullptr;    // font asset of face 0
    double weight = 0;             // "wght" axis value for face 0; 0 leaves the axis alone
    const char* altFace = nullptr; // font asset of face 1
    bool fitToMetrics = false;
    std::span<const std::int32_t> shadowValues;
    std::array<std::int32_t, 2> shadowOffset{}; // sheet texels, right and down
};

// Implemented by a title: which font a primitive's packet draws from.
class OutlineGlyphs {
public:
    virtual ~OutlineGlyphs() = default;
    virtual std::optional<std::uint8_t> fontOf(std::uint32_t packetAddress) const = 0;
};

struct OutlineFontBox {
    std::int32_t originX = 0, originY = 0; // VRAM texel coordinates of the font's depth
    std::int32_t width = 0, height = 0;
    std::int32_t indexRow = 0;
    friend bool operator==(const OutlineFontBox&, const OutlineFontBox&) = default;
};

// The published atlas. Index entries are 8 bytes: ink value, shadow value, button slot, 0xFF, then the
// field-atlas x and y of the texel's 4x4 cell (16 bits each, little-endian); all 0 where no field covers
// the texel.
struct OutlineAtlas {
    std::int32_t cellScale = kCellScale;
    std::int32_t indexWidth = 0;
    std::int32_t indexHeight = 0;
    std::array<std::int32_t, 2> fieldSize{kFieldAtlasWidth, 0};
    std::array<OutlineFontBox, kMaxOutlineFonts> fonts{};
    std::array<std::uint16_t, kMaxOutlineButtons> buttons{};
    std::vector<std::uint8_t> field; // RGBA8, rows top to bottom
    std::vector<std::uint8_t> index;
    std::uint64_t version = 0;
};

// One glyph read from VRAM.
struct BitmapGlyph {
    std::int32_t w = 0, h = 0;
    std::vector<std::int32_t> texels; // raw texel values, row-major, top row first
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // ink box, half-open; empty when x0 >= x1
    bool shadowed = false;
    bool inkless() const { return x0 >= x1; }
};

BitmapGlyph readGlyph(const OutlineFont& font, const OutlineGlyphPlace& glyph, std::span<const std::uint16_t> vram);

using DrawnGlyphs = std::array<std::vector<bool>, kMaxOutlineFonts>;

class OutlineText {
public:
    // Starts the worker thread over the UI asset fonts; throws std::system_error ("thread constructor
    // failed") when the thread cannot start.
    OutlineText();
    explicit OutlineText(std::unique_ptr<FieldSource> source);
    ~OutlineText();
    OutlineText(const OutlineText&) = delete;
    OutlineText& operator=(const OutlineText&) = delete;

    // One record's drawn glyphs per font (indexed by glyph); vram is the 1024 x 512 halfword array.
    void drew(std::span<const OutlineFont> fonts, const DrawnGlyphs& drawn, std::span<const std::uint16_t> vram,
              const psx::input::GlyphSet& glyphSet);
    // None until the builder has built something.
    const OutlineAtlas* atlas() const;

    class Builder;

private:
    std::unique_ptr<Builder> builder_;
};

// Marks a sealed record's textured primitives with their font and hands the glyphs they touch to the
// builder. Returns at once when the title names no fonts or no glyph finder.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* glyphs, std::vector<RecordEntry>& entries,
                OutlineText& outlineText, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphSet);

// The 15-bit VRAM colour of each atlas button's face in the current family; 0 for none.
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphSet);

} // namespace psx::present
