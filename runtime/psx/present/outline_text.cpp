// The outline-text builder: marking a record's glyphs, reading them from VRAM, and the atlas's
// bookkeeping (layout, per-font redraws, asking for fields, landing and placing them).
#include "psx/present/outline_text.h"

#include "psx/gpu/texture_feedback.h"
#include "psx/input/glyph_set.h"
#include "tallow/log.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace psx::present {

namespace {

constexpr const char* kOutlineTextChannel = "outline";
// An index entry's values are bytes: a glyph with a texel value past this keeps its bitmap.
constexpr std::int32_t kMaxIndexedValue = 255;

// The built-in remainder keeps the dividend's sign, so -1 % 512 is -1; this gives 511.
std::int64_t floorMod(std::int64_t value, std::int64_t modulus) {
    std::int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// Zero is never shadow, even if a font lists it among its shadow values.
bool shadowTexel(const OutlineFont& font, std::int32_t value) {
    return value != 0 && std::find(font.shadowValues.begin(), font.shadowValues.end(), value) != font.shadowValues.end();
}

// Depends on bitmap.shadowed being settled already. In a glyph that is not shadowed, texels with a
// shadow value count as ink too, so a glyph drawn entirely in such a value is still visible text.
bool inkTexel(const OutlineFont& font, const BitmapGlyph& bitmap, std::int32_t value) {
    return value != 0 && !(bitmap.shadowed && shadowTexel(font, value));
}

// Every value an index entry would carry fits in a byte (only 15-bit sheets can break this).
bool fitsIndex(const BitmapGlyph& bitmap) {
    return std::all_of(bitmap.texels.begin(), bitmap.texels.end(),
                       [](std::int32_t v) { return v >= 0 && v <= kMaxIndexedValue; });
}

// Building a std::string from a null pointer is undefined, so an unnamed face becomes an empty
// name.
std::string assetName(const char* name) { return name != nullptr ? std::string(name) : std::string(); }

// Font numbers index fixed arrays such as states_, so a longer list ends the program before
// anything is indexed past its end.
[[noreturn]] void tooManyFonts(std::size_t count) {
    tallow::error(kOutlineTextChannel, "a title names {} fonts, more than {}", count, kMaxOutlineFonts);
    std::abort();
}

// A row's most frequent value among the texels `counted` picks (the lowest on a tie), 0 for none; then,
// unless the glyph is one row high, each empty row takes the nearest non-empty row's value as counted,
// the row above first.
template <typename Counted>
std::vector<std::uint8_t> rowIndices(const BitmapGlyph& bitmap, Counted counted) {
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(bitmap.h), 0);
    for (std::int32_t y = 0; y < bitmap.h; ++y) {
        std::array<std::int32_t, 256> bins{};
        for (std::int32_t x = 0; x < bitmap.w; ++x) {
            std::int32_t v = bitmap.texels[static_cast<std::size_t>(y) * bitmap.w + x];
            // The range test guards the bins array, since counted() may accept values beyond a
            // byte.
            if (counted(v) && v >= 0 && v <= kMaxIndexedValue) ++bins[static_cast<std::size_t>(v)];
        }
        std::int32_t best = 0, bestCount = 0;
        // Starting at 1 leaves 0 free to mean an empty row, and the strict comparison keeps the
        // lowest value on a tie.
        for (std::size_t v = 1; v < bins.size(); ++v)
            if (bins[v] > bestCount) {
                best = static_cast<std::int32_t>(v);
                bestCount = bins[v];
            }
        rows[static_cast<std::size_t>(y)] = static_cast<std::uint8_t>(best);
    }
    if (bitmap.h <= 1) return rows;
    // Neighbours are looked up in rows, and only filled is written, so a filled row never becomes
    // a source. For 0,5,0,0,7 the fourth row takes 7 from directly below; filling in place would
    // have given it the 5 copied into the third.
    std::vector<std::uint8_t> filled = rows;
    for (std::int32_t y = 0; y < bitmap.h; ++y) {
        if (rows[static_cast<std::size_t>(y)] != 0) continue;
        for (std::int32_t d = 1; d < bitmap.h; ++d) {
            if (y - d >= 0 && rows[static_cast<std::size_t>(y - d)] != 0) {
                filled[static_cast<std::size_t>(y)] = rows[static_cast<std::size_t>(y - d)];
                break;
            }
            if (y + d < bitmap.h && rows[static_cast<std::size_t>(y + d)] != 0) {
                filled[static_cast<std::size_t>(y)] = rows[static_cast<std::size_t>(y + d)];
                break;
            }
        }
    }
    return filled;
}

} // namespace

// Unpacks one glyph cell from VRAM into one value per texel, then classifies ink and shadow and
// finds the ink's box. vram must span 1024 by 512 halfwords, since the wrapped coordinates reach
// all of it.
BitmapGlyph readGlyph(const OutlineFont& font, const OutlineGlyphPlace& glyph, std::span<const std::uint16_t> vram) {
    BitmapGlyph b;
    b.w = glyph.w;
    b.h = glyph.h;
    b.texels.assign(static_cast<std::size_t>(b.w) * b.h, 0);
    // Depth 0, 1 and 2 give 4, 2 and 1 texels per halfword, so 4, 8 and 16 bits each. A larger
    // depth would make the shift negative; layout() aborts on one before drew() reads any glyph.
    const int shift = 2 - font.depth;
    const int bits = 16 >> shift;
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::int32_t r = 0; r < b.h; ++r) {
        for (std::int32_t c = 0; c < b.w; ++c) {
            const std::int64_t x = std::int64_t{glyph.x} + c;
            // A sheet origin or cell can put the sum on either side of VRAM: wrap both ways.
            const std::int64_t row = floorMod(std::int64_t{glyph.y} + r + font.vramY, 512);
            const std::int64_t column = floorMod((x >> shift) + font.vramX, 1024);
            const std::uint16_t halfword = vram[static_cast<std::size_t>(row * 1024 + column)];
            // Position inside the halfword, lowest bits first. At depth 0, texel x=6 lies in
            // halfword 1 at place 2, which is bits 8 to 11.
            const int within = static_cast<int>(x & ((std::int64_t{1} << shift) - 1));
            b.texels[static_cast<std::size_t>(r) * b.w + c] = static_cast<std::int32_t>((halfword >> (bits * within)) & mask);
        }
    }
    // Shadow only counts as such next to ink. A glyph with nothing but shadow values keeps
    // shadowed false, and inkTexel() then treats those values as ink, so this has to be decided
    // before the box is measured.
    bool ink = false, shadow = false;
    for (std::int32_t v : b.texels) {
        if (v == 0) continue;
        if (shadowTexel(font, v)) shadow = true;
        else ink = true;
    }
    b.shadowed = ink && shadow;
    // The box starts inverted so that the first ink texel sets all four sides; without ink it
    // stays that way. x1 and y1 are exclusive.
    b.x0 = b.w;
    b.y0 = b.h;
    b.x1 = 0;
    b.y1 = 0;
    for (std::int32_t r = 0; r < b.h; ++r)
        for (std::int32_t c = 0; c < b.w; ++c)
            if (inkTexel(font, b, b.texels[static_cast<std::size_t>(r) * b.w + c])) {
                b.x0 = std::min(b.x0, c);
                b.y0 = std::min(b.y0, r);
                b.x1 = std::max(b.x1, c + 1);
                b.y1 = std::max(b.y1, r + 1);
            }
    return b;
}

// Owns the atlas and the state behind it: the geometry it was laid out for, each font's last
// bitmaps and codes, and the fields received or still awaited. Everything per font is indexed by
// the font's position in the list, everything per glyph by the glyph's position in its font, so a
// change of geometry discards it all.
class OutlineText::Builder {
    // The builder's own types: a member's type must not be file-local, since a batched build takes this
    // file for a header.
    struct FontPlaces {
        std::int32_t vramX = 0, vramY = 0;
        std::uint32_t reserved = 0;
        std::uint8_t depth = 0;
        // x, y, width and height of each glyph, in the font's order.
        std::vector<std::array<std::uint16_t, 4>> rects;
    };

    // Takes copies, so laidOut() can compare a later font list with this one after the caller's
    // data has changed.
    static FontPlaces placesOf(const OutlineFont& font) {
        FontPlaces p{font.vramX, font.vramY, font.reserved, font.depth, {}};
        for (const OutlineGlyphPlace& g : font.glyphs) p.rects.push_back({g.x, g.y, g.w, g.h});
        return p;
    }

    // Top left texel of a glyph's field in the atlas, inside its border: the cell itself begins
    // one texel further left and up.
    struct Tile {
        std::int32_t x = 0, y = 0;
    };

    // A field as the worker delivered it, with the key it was made for. Empty texels record that
    // the worker had no field for that key.
    struct GlyphField {
        FieldKey key;
        std::vector<std::uint8_t> texels;
    };

    struct FontState {
        // False until the glyphs have been read since the last layout; it forces the first draw.
        bool read = false;
        std::vector<BitmapGlyph> bitmaps;
        std::vector<std::int32_t> codes;
        // Received fields stay here after their bitmap changes, so a redraw with the same key
        // needs no new job.
        std::map<std::size_t, GlyphField> fields;
        // Key of the latest job per glyph still awaiting its answer.
        std::map<std::size_t, FieldKey> asked;
        std::vector<Tile> tiles;
        // Glyphs drawn at any time since the last layout; marks are added and never removed until
        // the next one.
        std::vector<bool> seen;
    };

public:
    explicit Builder(std::unique_ptr<FieldSource> worker) : worker_(std::move(worker)) {}

    void drew(std::span<const OutlineFont> fonts, const DrawnGlyphs& drawn, std::span<const std::uint16_t> vram,
              const psx::input::GlyphSet& glyphSet);
    const OutlineAtlas& atlas() const { return atlas_; }

private:
    bool laidOut(std::span<const OutlineFont> fonts) const;
    void layout(std::span<const OutlineFont> fonts);
    void draw(const OutlineFont& font, std::size_t index);
    bool land(std::span<const OutlineFont> fonts);
    void place(const OutlineFont& font, std::size_t index, std::size_t glyph, const GlyphField& field);
    FieldKey keyOf(const OutlineFont& font, std::size_t index, std::size_t glyph) const;

    std::vector<FontPlaces> places_;
    // Number of the current layout. Jobs carry it, and land() drops answers from any other, whose
    // font and glyph numbers may mean something else now.
    std::uint64_t generation_ = 0;
    std::array<FontState, kMaxOutlineFonts> states_;
    // Fields received and, below, jobs sent since the last atlas message; both restart at zero
    // when it is logged.
    std::int32_t landed_ = 0;
    std::int32_t asked_ = 0;
    OutlineAtlas atlas_;
    std::unique_ptr<FieldSource> worker_;
};

// Brings the atlas up to date after a draw. A changed geometry starts a new layout, finished
// fields are taken in, and then each font drawn this time is reread and redrawn if its texels or
// codes differ from last time.
void OutlineText::Builder::drew(std::span<const OutlineFont> fonts, const DrawnGlyphs& drawn,
                                std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphSet) {
    if (fonts.size() > kMaxOutlineFonts) tooManyFonts(fonts.size());
    if (!laidOut(fonts)) {
        places_.clear();
        for (const OutlineFont& f : fonts) places_.push_back(placesOf(f));
        // Must precede layout(), which stores the new tiles in these states.
        for (FontState& s : states_) s = FontState{};
        ++generation_;
        worker_->forgetBefore(generation_);
        layout(fonts);
    }
    // Finished fields enter the atlas here and nowhere else, so they wait until the next call.
    // Taking them in first also lets a redraw below find them instead of asking again.
    bool changed = land(fonts);
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const std::vector<bool>& mine = drawn[i];
        // A font with no glyph marked is not reread and keeps its previous bitmaps and entries.
        if (std::find(mine.begin(), mine.end(), true) == mine.end()) continue;
        const OutlineFont& font = fonts[i];
        FontState& state = states_[i];
        const std::size_t count = font.glyphs.size();
        state.seen.resize(count, false);
        // Marks accumulate, so the comparison below covers every glyph seen since the layout, not
        // just those in this draw. A short mark list leaves the remaining glyphs as they were.
        for (std::size_t g = 0; g < count && g < mine.size(); ++g)
            if (mine[g]) state.seen[g] = true;
        std::vector<BitmapGlyph> bitmaps(count);
        std::vector<std::int32_t> codes(count, 0);
        for (std::size_t g = 0; g < count; ++g) {
            if (!state.seen[g]) continue;
            const OutlineGlyphPlace& place = font.glyphs[g];
            bitmaps[g] = readGlyph(font, place, vram);
            if (place.button != 0) {
                // Code 0 means no outline. It is used for artwork that already shows PlayStation
                // buttons while such a pad is in use, and also when the glyph set has no symbol
                // for the button.
                const bool native = place.nativePlayStation == 1 && glyphSet.family() == psx::input::PadFamily::playstation;
                codes[g] = native ? 0 : static_cast<std::int32_t>(glyphSet.glyph(place.button).value_or(0));
            } else {
                codes[g] = static_cast<std::int32_t>(place.code);
            }
        }
        // Unseen glyphs have empty texels on both sides and compare equal. A glyph seen for the
        // first time now has texels where the stored bitmap has none, so it triggers a redraw.
        bool same = state.read && codes == state.codes && state.bitmaps.size() == count;
        for (std::size_t g = 0; same && g < count; ++g) same = bitmaps[g].texels == state.bitmaps[g].texels;
        if (same) continue;
        // The new bitmaps and codes have to be in place before draw(), which reads them from the
        // state to build its keys.
        state.bitmaps = std::move(bitmaps);
        state.codes = std::move(codes);
        state.read = true;
        changed = true;
        draw(font, i);
    }
    if (changed) {
        // Raised at most once per call, however many fonts changed. The first raise is also what
        // makes OutlineText::atlas() return something.
        ++atlas_.version;
        tallow::info(kOutlineTextChannel, "atlas {}: {} fonts, {} fields landed, {} asked", atlas_.version, fonts.size(), landed_,
                     asked_);
        landed_ = 0;
        asked_ = 0;
    }
}

// Compares sheet origin, depth and every glyph rectangle in order; reordered glyphs count as a new
// layout, because tiles and fields are kept by glyph number.
bool OutlineText::Builder::laidOut(std::span<const OutlineFont> fonts) const {
    if (places_.size() != fonts.size()) return false;
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const FontPlaces& p = places_[i];
        const OutlineFont& f = fonts[i];
        if (p.vramX != f.vramX || p.vramY != f.vramY || p.depth != f.depth || p.rects.size() != f.glyphs.size())
            return false;
        for (std::size_t g = 0; g < f.glyphs.size(); ++g) {
            const OutlineGlyphPlace& q = f.glyphs[g];
            if (p.rects[g] != std::array<std::uint16_t, 4>{q.x, q.y, q.w, q.h}) return false;
        }
    }
    return true;
}

// Plans two surfaces. Fields are packed in shelves, left to right across a fixed width, and the
// index map stacks one box per font, each as large as the area its glyph rectangles cover. The
// plan is built in a local atlas that replaces atlas_ at the end, with all bytes zero.
void OutlineText::Builder::layout(std::span<const OutlineFont> fonts) {
    OutlineAtlas next;
    // The version carries over so that it keeps rising across layouts.
    next.version = atlas_.version;
    std::int64_t shelfX = 0, shelfY = 0, shelfHeight = 0;
    std::int32_t indexRow = 0;
    std::size_t buttons = 0;
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const OutlineFont& font = fonts[i];
        if (font.depth > 2) {
            tallow::error(kOutlineTextChannel, "font {} has texel depth {}, past 2", i, font.depth);
            std::abort();
        }
        std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
        bool first = true;
        // Finds the rectangle enclosing all glyphs, in texels relative to the sheet's origin.
        for (const OutlineGlyphPlace& g : font.glyphs) {
            if (first) {
                minX = g.x; minY = g.y; maxX = g.x + g.w; maxY = g.y + g.h;
                first = false;
            } else {
                minX = std::min<std::int32_t>(minX, g.x);
                minY = std::min<std::int32_t>(minY, g.y);
                maxX = std::max<std::int32_t>(maxX, g.x + g.w);
                maxY = std::max<std::int32_t>(maxY, g.y + g.h);
            }
        }
        OutlineFontBox& box = next.fonts[i];
        box.indexRow = indexRow;
        if (!first && maxX > minX && maxY > minY) {
            // VRAM columns are halfwords, so the origin is scaled to texels of the font's depth:
            // vramX=640 at depth 0 becomes 2560 before minX is added.
            box.originX = static_cast<std::int32_t>((std::int64_t{font.vramX} << (2 - font.depth)) + minX);
            box.originY = font.vramY + minY;
            box.width = maxX - minX;
            box.height = maxY - minY;
        }
        indexRow += box.height;
        // All boxes share the width of the widest, so a row's offset is a plain multiplication;
        // narrower fonts leave the rest of their rows unused.
        next.indexWidth = std::max(next.indexWidth, box.width);
        next.indexHeight += box.height;

        FontState& state = states_[i];
        state.tiles.assign(font.glyphs.size(), Tile{});
        for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
            const OutlineGlyphPlace& place = font.glyphs[g];
            // The extra 2 gives one border texel on every side, which place() fills with copies of
            // the edge.
            const std::int64_t cellW = kCellScale * std::int64_t{place.w} + 2;
            const std::int64_t cellH = kCellScale * std::int64_t{place.h} + 2;
            if (cellW > kFieldAtlasWidth) {
                // Its field could not sit in one row of the atlas.
                tallow::error(kOutlineTextChannel, "glyph {} of font {} needs a field {} texels wide, past the atlas's {}", g, i,
                              cellW, kFieldAtlasWidth);
                std::abort();
            }
            // A cell that does not fit opens a new shelf below the tallest cell of the current
            // one: after cells 34 and 50 texels high, the next shelf starts 50 lower.
            if (shelfX + cellW > kFieldAtlasWidth) {
                shelfY += shelfHeight;
                shelfX = 0;
                shelfHeight = 0;
            }
            state.tiles[g] = Tile{static_cast<std::int32_t>(shelfX + 1), static_cast<std::int32_t>(shelfY + 1)};
            shelfX += cellW;
            shelfHeight = std::max(shelfHeight, cellH);
            // Collects each button once, in order of first appearance. Its position decides the
            // slot number place() writes and the colour buttonFaceColours() returns for it.
            if (place.button != 0 &&
                std::find(next.buttons.begin(), next.buttons.begin() + static_cast<std::ptrdiff_t>(buttons), place.button) ==
                    next.buttons.begin() + static_cast<std::ptrdiff_t>(buttons)) {
                if (buttons == kMaxOutlineButtons) {
                    tallow::error(kOutlineTextChannel, "fonts name more than {} buttons", kMaxOutlineButtons);
                    std::abort();
                }
                next.buttons[buttons++] = place.button;
            }
        }
    }
    const std::int64_t height = shelfY + shelfHeight;
    // An index entry is two texels of the map: its width in texels is twice its entries.
    if (height > kMaxFieldSide || next.indexWidth > kMaxFieldSide / 2 || next.indexHeight > kMaxFieldSide) {
        tallow::error(kOutlineTextChannel, "fonts need a {}x{} field atlas and a {}x{} index map, past {} a side", kFieldAtlasWidth,
                      height, 2 * std::int64_t{next.indexWidth}, next.indexHeight, kMaxFieldSide);
        std::abort();
    }
    next.fieldSize = {kFieldAtlasWidth, static_cast<std::int32_t>(height)};
    // Four bytes per field texel, eight per index entry.
    next.field.assign(static_cast<std::size_t>(kFieldAtlasWidth) * static_cast<std::size_t>(height) * 4, 0);
    next.index.assign(static_cast<std::size_t>(next.indexWidth) * static_cast<std::size_t>(next.indexHeight) * 8, 0);
    atlas_ = std::move(next);
}

// Two equal keys stand for the same field, so this decides both reuse and acceptance of answers.
// It needs bitmaps and codes already read for the glyph. Face 2 stands for the prompt font and
// overrides the glyph's own face whenever it shows a button.
FieldKey OutlineText::Builder::keyOf(const OutlineFont& font, std::size_t index, std::size_t glyph) const {
    const FontState& state = states_[index];
    const BitmapGlyph& b = state.bitmaps[glyph];
    const OutlineGlyphPlace& place = font.glyphs[glyph];
    return FieldKey{state.codes[glyph], static_cast<std::uint8_t>(place.button != 0 ? 2 : place.face), b.x0, b.y0,
                    b.x1, b.y1, b.shadowed};
}

// Redraws one font from scratch: wipes its index rows and tiles, then for each glyph places a
// field already received or asks for one. Until an answer lands, the glyph's entries stay zero.
void OutlineText::Builder::draw(const OutlineFont& font, std::size_t index) {
    const OutlineFontBox& box = atlas_.fonts[index];
    for (std::int32_t r = 0; r < box.height; ++r) {
        std::uint8_t* row = &atlas_.index[(static_cast<std::size_t>(box.indexRow + r) * atlas_.indexWidth) * 8];
        std::fill(row, row + static_cast<std::size_t>(box.width) * 8, 0);
    }
    FontState& state = states_[index];
    for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
        const OutlineGlyphPlace& cell = font.glyphs[g];
        const Tile& tile = state.tiles[g];
        // Runs from one row above to one row below the field and begins one texel to its left, so
        // the border is wiped too.
        for (std::int32_t r = -1; r <= kCellScale * cell.h; ++r) {
            std::uint8_t* row = &atlas_.field[(static_cast<std::size_t>(tile.y + r) * kFieldAtlasWidth + (tile.x - 1)) * 4];
            std::fill(row, row + (static_cast<std::size_t>(kCellScale) * cell.w + 2) * 4, 0);
        }
        const BitmapGlyph& bitmap = state.bitmaps[g];
        // Such a glyph gets neither field nor entries: it has no ink, no character to outline, or
        // a texel value that an entry's byte cannot hold.
        if (bitmap.inkless() || state.codes[g] == 0 || !fitsIndex(bitmap)) continue;
        const FieldKey key = keyOf(font, index, g);
        auto landed = state.fields.find(g);
        if (landed != state.fields.end() && landed->second.key == key) {
            place(font, index, g, landed->second);
            continue;
        }
        auto asked = state.asked.find(g);
        // The same job is already under way. Without this, each redraw before the answer would
        // send it again.
        if (asked != state.asked.end() && asked->second == key) continue;
        // Replaces an older request for this glyph; land() refuses that one's answer when its key
        // no longer fits.
        state.asked[g] = key;
        FieldJob job;
        job.generation = generation_;
        job.font = index;
        job.glyph = g;
        job.key = key;
        // The prompt font for buttons, the alternative face for face 1, the main face otherwise.
        // Only face 0 passes the font's weight on.
        job.fontAsset = key.face == 2 ? std::string(kPromptFontAsset) : assetName(key.face == 1 ? font.altFace : font.face);
        job.weight = key.face == 0 ? font.weight : 0;
        job.fitToMetrics = font.fitToMetrics;
        job.shadowDx = font.shadowOffset[0];
        job.shadowDy = font.shadowOffset[1];
        job.x = cell.x;
        job.y = cell.y;
        job.w = cell.w;
        job.h = cell.h;
        worker_->ask(std::move(job));
        ++asked_;
    }
}

// Takes finished fields from the worker and places those that still fit. An answer is dropped if
// its layout is gone, its glyph is out of range, or the glyph's code or ink has changed since it
// was asked for.
bool OutlineText::Builder::land(std::span<const OutlineFont> fonts) {
    bool any = false;
    for (FieldResult& result : worker_->take()) {
        if (result.generation != generation_) continue;
        if (result.font >= fonts.size() || result.glyph >= fonts[result.font].glyphs.size()) continue;
        FontState& state = states_[result.font];
        auto asked = state.asked.find(result.glyph);
        // Only the answer to the latest request clears it. A late answer to an earlier key leaves
        // the newer one pending.
        if (asked != state.asked.end() && asked->second == result.key) state.asked.erase(asked);
        // The bitmaps are empty until the font is first read after a layout.
        if (result.glyph >= state.bitmaps.size()) continue;
        const BitmapGlyph& bitmap = state.bitmaps[result.glyph];
        const std::int32_t code = state.codes[result.glyph];
        if (bitmap.inkless() || code == 0 || code != result.key.code) continue;
        // Being the latest request does not make an answer current. If code A has landed, B was
        // asked for and the glyph then went back to A, the answer for B is no longer wanted.
        if (!(keyOf(fonts[result.font], result.font, result.glyph) == result.key)) continue;
        if (!result.texels.empty()) ++landed_;
        // An empty result is stored as well, so draw() finds its key and does not ask for the same
        // missing field again.
        GlyphField& field = state.fields[result.glyph];
        field = GlyphField{result.key, std::move(result.texels)};
        place(fonts[result.font], result.font, result.glyph, field);
        any = true;
    }
    return any;
}

// Copies a field into its tile with a border and fills the glyph's index entries, one per bitmap
// texel. Each entry holds the row's ink value, its shadow value, the button slot, a set marker
// byte and the field position belonging to that texel.
void OutlineText::Builder::place(const OutlineFont& font, std::size_t index, std::size_t glyph, const GlyphField& field) {
    // Nothing to show: the entries stay zero, as draw() left them.
    if (field.texels.empty()) return;
    const OutlineGlyphPlace& g = font.glyphs[glyph];
    const std::int32_t W = kCellScale * g.w, H = kCellScale * g.h;
    if (field.texels.size() != static_cast<std::size_t>(W) * H * 4) return;
    const BitmapGlyph& bitmap = states_[index].bitmaps[glyph];
    if (!fitsIndex(bitmap)) return;
    const Tile& tile = states_[index].tiles[glyph];
    for (std::int32_t r = -1; r <= H; ++r) {
        // Clamping makes rows -1 and H repeat the first and last field rows, so filtering at the
        // tile's edge meets the glyph's own texels and not a neighbour's.
        const std::int32_t s = std::min(std::max(r, 0), H - 1);
        const std::uint8_t* source = &field.texels[static_cast<std::size_t>(s) * W * 4];
        std::uint8_t* row = &atlas_.field[static_cast<std::size_t>(tile.y + r) * kFieldAtlasWidth * 4];
        std::copy_n(source, 4, row + static_cast<std::size_t>(tile.x - 1) * 4);
        // Runs one past the field's width; with W=16, k=16 copies texel 15 again as the right
        // border.
        for (std::int32_t k = 0; k <= W; ++k)
            std::copy_n(source + static_cast<std::size_t>(std::min(k, W - 1)) * 4, 4,
                        row + static_cast<std::size_t>(tile.x + k) * 4);
    }
    // Colour is kept per row, not per texel, so a vertical gradient in the bitmap survives while
    // the shape comes from the field.
    const std::vector<std::uint8_t> ink = rowIndices(bitmap, [&](std::int32_t v) { return inkTexel(font, bitmap, v); });
    std::vector<std::uint8_t> shadow(static_cast<std::size_t>(bitmap.h), 0);
    if (bitmap.shadowed) shadow = rowIndices(bitmap, [&](std::int32_t v) { return shadowTexel(font, v); });
    // 0 means no button, so slots count from 1 in the order of atlas_.buttons.
    std::uint8_t slot = 0;
    if (g.button != 0) {
        auto at = std::find(atlas_.buttons.begin(), atlas_.buttons.end(), g.button);
        slot = static_cast<std::uint8_t>(1 + (at - atlas_.buttons.begin()));
    }
    const OutlineFontBox& box = atlas_.fonts[index];
    // The sheet origin cancels out, leaving the glyph's row within its box plus the box's first
    // row. With the box starting at glyph row 16, g.y=24 and indexRow=40, the result is 48.
    // Columns work the same way, without an offset per font.
    const std::int64_t rowBase = std::int64_t{font.vramY} - box.originY + g.y + box.indexRow;
    const std::int64_t columnBase = (std::int64_t{font.vramX} << (2 - font.depth)) - box.originX + g.x;
    for (std::int32_t y = 0; y < bitmap.h; ++y) {
        for (std::int32_t x = 0; x < bitmap.w; ++x) {
            const std::size_t entry = static_cast<std::size_t>((rowBase + y) * atlas_.indexWidth + columnBase + x) * 8;
            // Each bitmap texel covers kCellScale field texels a side; this is the corner of its
            // square. The position is stored as two 16-bit values, low byte first: 300 becomes 44
            // and 1.
            const std::uint32_t fx = static_cast<std::uint32_t>(tile.x + kCellScale * x);
            const std::uint32_t fy = static_cast<std::uint32_t>(tile.y + kCellScale * y);
            std::uint8_t* e = &atlas_.index[entry];
            e[0] = ink[static_cast<std::size_t>(y)];
            e[1] = shadow[static_cast<std::size_t>(y)];
            e[2] = slot;
            e[3] = 0xFF;
            e[4] = static_cast<std::uint8_t>(fx);
            e[5] = static_cast<std::uint8_t>(fx >> 8);
            e[6] = static_cast<std::uint8_t>(fy);
            e[7] = static_cast<std::uint8_t>(fy >> 8);
        }
    }
}

OutlineText::OutlineText() : OutlineText(std::make_unique<FieldWorker>()) {}

OutlineText::OutlineText(std::unique_ptr<FieldSource> source) : builder_(std::make_unique<Builder>(std::move(source))) {}

// Defined here because unique_ptr needs the complete Builder to destroy it.
OutlineText::~OutlineText() = default;

void OutlineText::drew(std::span<const OutlineFont> fonts, const DrawnGlyphs& drawn, std::span<const std::uint16_t> vram,
                       const psx::input::GlyphSet& glyphSet) {
    builder_->drew(fonts, drawn, vram, glyphSet);
}

const OutlineAtlas* OutlineText::atlas() const {
    // No atlas is handed out until the first change has been drawn; after that the pointer refers
    // to the builder's own atlas, which later calls to drew() alter in place.
    const OutlineAtlas& a = builder_->atlas();
    return a.version != 0 ? &a : nullptr;
}

// Tags each textured primitive with the font its packet belongs to, marks the glyphs its texture
// area touches, and passes the marks to the atlas builder once all entries are done.
void markGlyphs(std::span<const OutlineFont> fonts, const OutlineGlyphs* glyphs, std::vector<RecordEntry>& entries,
                OutlineText& outlineText, std::span<const std::uint16_t> vram, const psx::input::GlyphSet& glyphSet) {
    if (fonts.empty() || glyphs == nullptr) return;
    if (fonts.size() > kMaxOutlineFonts) tooManyFonts(fonts.size());
    DrawnGlyphs drawn;
    for (std::size_t i = 0; i < fonts.size(); ++i) drawn[i].assign(fonts[i].glyphs.size(), false);
    bool named = false;
    for (RecordEntry& entry : entries) {
        auto* p = std::get_if<DrawPrimitive>(&entry);
        if (p == nullptr) continue;
        if (!p->textured) {
            // Clears a tag left on the entry, since only textured primitives can show glyphs.
            p->outlineFont.reset();
            continue;
        }
        p->outlineFont = glyphs->fontOf(p->packetAddress);
        if (!p->outlineFont) continue;
        const std::size_t index = *p->outlineFont;
        if (index >= fonts.size()) {
            tallow::error(kOutlineTextChannel, "packet {:08X} names font {} of {}", p->packetAddress, index, fonts.size());
            std::abort();
        }
        named = true;
        const OutlineFont& font = fonts[index];
        std::vector<bool>& marks = drawn[index];
        // A texture window remaps coordinates, so the primitive's box no longer tells which texels
        // are read; every glyph of the font is marked instead.
        if (p->drawState.windowMaskX != 0 || p->drawState.windowMaskY != 0) {
            std::fill(marks.begin(), marks.end(), true);
            continue;
        }
        psx::gpu::RecordRect box = psx::gpu::texelBox(*p);
        std::int64_t u0 = box.x0, v0 = box.y0, u1 = box.x1, v1 = box.y1;
        // For these kinds the far edge is pulled in by one texel, but the box never gets narrower
        // than one. A box from 0 to 9 becomes 0 to 8, and a neighbouring glyph that starts at 8 is
        // not marked.
        if (p->kind != 2) {
            u1 = std::max(u0 + 1, u1 - 1);
            v1 = std::max(v0 + 1, v1 - 1);
        }
        // A depth past 2 is fatal when the fonts are laid out, right after this marking; until then the
        // shift stays defined.
        const std::int64_t du = (std::int64_t{p->drawState.pageX} - font.vramX) * (std::int64_t{1} << (2 - std::min<int>(font.depth, 2)));
        const std::int64_t dv = std::int64_t{p->drawState.pageY} - font.vramY;
        // Moves the box from texture page coordinates to the font sheet's. With the page at 704,
        // the sheet at 640 and depth 0, 64 halfwords make a shift of 256 texels.
        u0 += du; u1 += du; v0 += dv; v1 += dv;
        for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
            const OutlineGlyphPlace& q = font.glyphs[g];
            // Both ranges are half-open, so rectangles that only share an edge do not overlap.
            if (q.x < u1 && u0 < std::int64_t{q.x} + q.w && q.y < v1 && v0 < std::int64_t{q.y} + q.h) marks[g] = true;
        }
    }
    // Skipped when no primitive names a font; finished fields then stay with the worker until a
    // later record does.
    if (named) outlineText.drew(fonts, drawn, vram, glyphSet);
}

// Gives each button slot its colour as 15 bits, red lowest; slot n of an index entry is element n
// - 1 here. A button without a colour stays 0. Red 255, green 128, blue 0 become 31, 16 and 0,
// packed as 543.
std::array<std::uint32_t, kMaxOutlineButtons> buttonFaceColours(const OutlineAtlas& atlas,
                                                                const psx::input::GlyphSet& glyphSet) {
    std::array<std::uint32_t, kMaxOutlineButtons> out{};
    for (std::size_t i = 0; i < kMaxOutlineButtons; ++i) {
        std::optional<psx::input::Rgb> c = glyphSet.faceColour(atlas.buttons[i]);
        if (c) out[i] = (c->red >> 3u) | (static_cast<std::uint32_t>(c->green >> 3u) << 5) |
                        (static_cast<std::uint32_t>(c->blue >> 3u) << 10);
    }
    return out;
}

} // namespace psx::present
